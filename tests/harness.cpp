/*
 * Starts programs and servers as child processes, gathers their output, and reads their state from
 * /proc. A Server forks in its constructor; its reader thread then drains both pipes into out_ and
 * err_ under mutex_, while the test waits on changed_ or polls through waitFor. The process fields
 * (pid_, exited_, status_) are not under that mutex, so one thread should drive a Server. The
 * pipes reach end of file only when the last process holding them ends, which is why stop() kills
 * the handlers before it joins the reader. Pbx is the other end: one loopback socket whose reads
 * are bounded by deadlines.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace hop {

TempDir::TempDir()
{
	char tmpl[] = "/tmp/hoptest.XXXXXX";
	if (mkdtemp(tmpl))
		path = tmpl;
}

TempDir::~TempDir()
{
	// With an error code given, a failed removal is ignored instead of throwing out of the
	// destructor.
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

void TempDir::write(const std::string &name, const std::string &contents) const
{
	// The temporary stream is closed at the end of this statement, so a program started next finds
	// the whole file.
	std::ofstream(path / name, std::ios::binary) << contents;
}

void TempDir::routes(const std::string &count, const std::string &table) const
{
	write("nrof_routes.txt", count);
	write("COtable.txt", table);
}

std::string readFile(const std::filesystem::path &path)
{
	// A file that cannot be opened reads as empty; the /proc readers below count on this when a
	// process ends under them.
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

ProgramRun runProgram(const std::string &path, const std::vector<std::string> &args,
	       const std::filesystem::path &dir, const std::string &input, void (*setup)())
{
	// The status stays -1 when the fork fails or a signal ends the program. Files carry the
	// streams, not pipes, so the program can write any amount while the parent sits in waitpid.
	ProgramRun run = {-1, "", ""};
	TempDir io;
	io.write("in", input);
	pid_t pid = fork();
	if (pid == 0) {
		std::vector<char *> argv = {const_cast<char *>(path.c_str())};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		// opened first: a user that setup takes on may not reach it
		int program = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (program < 0 || !freopen((io.path / "in").c_str(), "r", stdin) ||
		    !freopen((io.path / "out").c_str(), "w", stdout) ||
		    !freopen((io.path / "err").c_str(), "w", stderr) || chdir(dir.c_str()) < 0)
			_exit(127);
		if (setup)
			setup();
		// The descriptor is close-on-exec, so the program must be a binary: the interpreter of a
		// script could no longer open it.
		fexecve(program, argv.data(), environ);
		_exit(127);
	}
	int status;
	if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
		run.status = WEXITSTATUS(status);
	run.out = readFile(io.path / "out");
	run.err = readFile(io.path / "err");
	return run;
}

bool portListening(int port)
{
	std::ifstream tcp("/proc/net/tcp");
	std::string line, sl, local, remote, state;
	char want[32];

	snprintf(want, sizeof(want), "0100007F:%04X", port);
	std::getline(tcp, line);
	while (std::getline(tcp, line)) {
		std::istringstream fields(line);
		fields >> sl >> local >> remote >> state;
		// State 0A is LISTEN; connections on the same local port have other states.
		if (local == want && state == "0A")
			return true;
	}
	return false;
}

std::string titleOf(pid_t pid)
{
	std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
	return cmdline.substr(0, cmdline.find('\0'));
}

// handlersOf takes every child not named here for a handler. A helper kind missing from this list
// would keep handlersGone from succeeding and be killed by stop().
static const char *const kHelperTitles[] = {"hopserver: recorder", "hopserver: watcher", "hopserver: indexer"};

std::vector<pid_t> handlersOf(pid_t listener)
{
	std::vector<pid_t> handlers;
	for (pid_t child : childrenOf(listener)) {
		std::string title = titleOf(child);
		if (std::find(std::begin(kHelperTitles), std::end(kHelperTitles), title) == std::end(kHelperTitles))
			handlers.push_back(child);
	}
	return handlers;
}

pid_t helperOf(pid_t pid, const std::string &kind)
{
	for (pid_t child : childrenOf(pid))
		if (titleOf(child) == "hopserver: " + kind)
			return child;
	return 0;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
	std::vector<pid_t> children;
	DIR *proc = opendir("/proc");

	if (!proc)
		return children;
	while (struct dirent *e = readdir(proc)) {
		// Names that are no process, such as "self", give 0 and are skipped.
		pid_t p = atoi(e->d_name);
		if (p <= 0)
			continue;
		std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
		// The command name stands in parentheses and may itself hold spaces or parentheses, so the
		// fields are counted from the last one: "12 (a) b) S 7" gives state S and parent 7.
		size_t close = stat.rfind(')');
		if (close == std::string::npos)
			continue;
		char state;
		pid_t ppid;
		if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
			children.push_back(p);
	}
	closedir(proc);
	return children;
}

int openDescriptors(pid_t pid)
{
	int n = 0;
	for ([[maybe_unused]] auto &e :
	     std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
		n++;
	return n;
}

template <typename Ready>
static bool waitFor(Ready ready, Millis timeout)
{
	// ready is asked before the clock is looked at, so it runs at least once even with a timeout
	// of zero; a slow ready can overrun the timeout.
	auto end = std::chrono::steady_clock::now() + timeout;
	while (!ready()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(2ms);
	}
	return true;
}

void asNobody()
{
	// The group goes first: once the user is no longer root, setgid would be refused.
	if (setgid(65534) != 0 || setuid(65534) != 0)
		_exit(126);
}

bool callsRecorded(const std::string &hoproutes, const std::filesystem::path &dir, long calls, Millis timeout)
{
	return waitFor(
		[&] {
			std::string out = runProgram(hoproutes, {"stats"}, dir).out;
			size_t at = out.find("calls recorded");
			return at != std::string::npos && atol(out.c_str() + at + strlen("calls recorded")) >= calls;
		},
		timeout);
}

PrivateTmpfs::PrivateTmpfs(const std::filesystem::path &dir, const char *options) : at(dir)
{
	// The order matters: the new namespace first, then private propagation, so that the tmpfs does
	// not spread to the namespace it was copied from. Each step runs only if the one before
	// succeeded.
	mounted = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
		  mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
		  mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
}

PrivateTmpfs::~PrivateTmpfs()
{
	// Detaching works even while a process still has files open there.
	if (mounted)
		umount2(at.c_str(), MNT_DETACH);
}

std::string gluedLine(const std::string &console)
{
	static const char *const starts[] = {"Sent:", "EXEC DIAL ", "Another connection", "hopserver: "};
	std::istringstream lines(console);
	std::string line;

	// The search starts at 1, so a line's own beginning does not count.
	while (std::getline(lines, line))
		for (const char *start : starts)
			if (line.find(start, 1) != std::string::npos)
				return line;
	return "";
}

int holdListeningSocket(int port)
{
	struct sockaddr_in addr;
	int on = 1;
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
	    bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 4096) < 0) {
		if (fd >= 0)
			::close(fd);
		return -1;
	}
	return fd;
}

Server::Server(const std::filesystem::path &dir, void (*extraSetup)(), int passedSocket)
{
	int out[2], err[2];
	// the environment is made before fork: the child of a process with
	// threads may not allocate
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		env.emplace_back(*e);
	env.push_back("LISTEN_FDS=1");
	// Kept last, since the child replaces the final entry with its own pid, known only after the
	// fork.
	env.push_back("LISTEN_PID=");
	// Pointers are taken only once env is complete; another push_back could move the strings.
	std::vector<char *> envp;
	for (std::string &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	char pidText[32];

	if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
		return;
	pid_ = fork();
	if (pid_ == 0) {
		// The copies made by dup2 lose close-on-exec and survive into the server, while the
		// original pipe ends close.
		dup2(out[1], 1);
		dup2(err[1], 2);
		// the server starts with the descriptors a service manager gives
		if (passedSocket >= 0) {
			if (passedSocket == 3)
				fcntl(3, F_SETFD, 0); // kept across exec, as dup2 keeps a copy
			else
				dup2(passedSocket, 3);
			// Must come before the program is opened, or it would close that descriptor too.
			closefrom(4);
			snprintf(pidText, sizeof(pidText), "LISTEN_PID=%d", getpid());
			envp[env.size() - 1] = pidText;
		} else {
			closefrom(3);
		}
		// Opened before extraSetup, which may drop root: the user it turns
		// into may not be able to reach the build tree (a clone in a
		// private temporary directory, say).
		int program = open(HOPSERVER_PATH, O_RDONLY | O_CLOEXEC);
		if (program < 0 || chdir(dir.c_str()) < 0)
			_exit(127);
		if (extraSetup)
			extraSetup();
		char name[] = "hopserver";
		char *argv[] = {name, nullptr};
		fexecve(program, argv, passedSocket >= 0 ? envp.data() : environ);
		_exit(127);
	}
	::close(out[1]);
	::close(err[1]);
	// Started before the wait below, so that a talkative server cannot block on a full pipe.
	reader_ = std::thread(&Server::collect, this, out[0], err[0]);
	struct sockaddr_in passed;
	socklen_t len = sizeof(passed);
	int port = passedSocket >= 0 && getsockname(passedSocket, reinterpret_cast<struct sockaddr *>(&passed), &len) == 0
			   ? ntohs(passed.sin_port)
			   : kPort;
	// The wait also ends when the server exits early. With a passed socket the port listens
	// already, so the first look suffices.
	listening_ = waitFor([this, port] { return portListening(port) || exited(); }, 5s) && !exited_;
}

bool Server::exited()
{
	int status;

	// A child can be reaped only once, so the result is kept in exited_ and status_.
	if (!exited_ && waitpid(pid_, &status, WNOHANG) == pid_) {
		exited_ = true;
		// Death by signal is shown as a shell does: SIGKILL (9) gives 137.
		status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}
	return exited_;
}

int Server::exitStatus(Millis timeout)
{
	if (!waitFor([this] { return exited(); }, timeout))
		return -1;
	// After the join, out() and err() are complete. It can outlast the timeout while a handler
	// still holds the pipes.
	if (reader_.joinable())
		reader_.join();
	return status_;
}

Server::~Server()
{
	// A reader_ still joinable at destruction would terminate the test program.
	stop();
}

void Server::collect(int outfd, int errfd)
{
	struct pollfd fds[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
	std::string *sinks[2] = {&out_, &err_};
	int open = 2;
	char buf[65536];

	while (open > 0) {
		if (poll(fds, 2, -1) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
			if (n <= 0) {
				::close(fds[i].fd);
				// poll skips negative descriptors, so the other pipe is still served.
				fds[i].fd = -1;
				open--;
				continue;
			}
			std::lock_guard<std::mutex> lock(mutex_);
			sinks[i]->append(buf, static_cast<size_t>(n));
			changed_.notify_all();
		}
	}
}

bool Server::handlersGone(Millis timeout) const
{
	// a zombie shows no title, so it counts among the handlers
	return waitFor([this] { return handlersOf(pid_).empty(); }, timeout);
}

bool Server::waitStdout(const std::string &text, size_t count, Millis timeout)
{
	std::unique_lock<std::mutex> lock(mutex_);
	// Each wakeup counts afresh over all the output, overlapping matches included.
	return changed_.wait_for(lock, timeout, [&] {
		size_t found = 0;
		for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1))
			found++;
		return found >= count;
	});
}

// The handlers are killed while the listener lives: after its end they get another parent, and
// handlersOf could not find them.
void Server::stop()
{
	if (pid_ <= 0) {
		if (reader_.joinable())
			reader_.join();
		return;
	}
	// Handlers still running are this server's children: end them by pid.
	// Its helpers end with it, the recorder once the handlers are gone.
	for (pid_t child : handlersOf(pid_))
		kill(child, SIGKILL);
	if (!exited_) {
		kill(pid_, SIGTERM);
		waitpid(pid_, nullptr, 0);
	}
	// Makes a second call, such as the destructor's, only join what is left.
	pid_ = -1;
	if (reader_.joinable())
		reader_.join();
}

void Server::terminateListener()
{
	// A pid of -1 would send the signal to every process the user may signal.
	if (pid_ <= 0)
		return;
	kill(pid_, SIGTERM);
	waitpid(pid_, nullptr, 0);
	// Keeps exited() from calling waitpid with -1, which means any child. status_ is not set here,
	// so exitStatus gives -1.
	exited_ = true;
	pid_ = -1; // what the handlers still write is collected until they end
}

std::string Server::out()
{
	std::lock_guard<std::mutex> lock(mutex_);
	return out_;
}

std::string Server::err()
{
	std::lock_guard<std::mutex> lock(mutex_);
	return err_;
}

Pbx::Pbx(bool wait)
{
	struct sockaddr_in addr;
	int on = 1;

	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_port = htons(kPort);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
	if (fd_ < 0)
		return;
	setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	// A connect still in progress keeps fd_, so connected() is true before the connection stands.
	if (connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0 &&
	    (wait || errno != EINPROGRESS))
		close();
}

bool Pbx::waitConnected(Millis timeout)
{
	struct pollfd p = {fd_, POLLOUT, 0};
	int err = -1;
	socklen_t len = sizeof(err);

	// A failed connect also makes the socket writable; only SO_ERROR tells the two apart.
	if (fd_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
	    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
		return false;
	// Back to blocking, since write() takes EAGAIN for a failure.
	return fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK) == 0;
}

Pbx::~Pbx()
{
	close();
}

void Pbx::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

bool Pbx::write(const std::string &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		// Without MSG_NOSIGNAL, writing to a closed connection would kill the test with SIGPIPE.
		ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

bool Pbx::writeLines(const std::string &text)
{
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		// The last piece may lack a line feed: "a\nb" is sent as "a\n" and then "b".
		end = end == std::string::npos ? text.size() : end + 1;
		if (!write(text.substr(at, end - at)))
			return false;
		at = end;
	}
	return true;
}

// Reads into s until done(s), the peer closes, or the deadline passes.
template <typename Done>
static void readUntil(int fd, std::string &s, Done done, Millis timeout)
{
	auto end = std::chrono::steady_clock::now() + timeout;
	char buf[4096];

	while (!done(s)) {
		auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return;
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
			continue;
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return;
		s.append(buf, static_cast<size_t>(n));
	}
}

std::string Pbx::read(size_t size, Millis timeout)
{
	std::string s;
	// May return more than size, as up to 4096 bytes are taken at once; the surplus is not kept
	// for a later read.
	readUntil(fd_, s, [size](const std::string &got) { return got.size() >= size; }, timeout);
	return s;
}

std::string Pbx::readLine(Millis timeout)
{
	std::string s;
	char c;
	auto end = std::chrono::steady_clock::now() + timeout;

	// Taken byte by byte, so that whatever follows the line feed stays in the socket for the next
	// call.
	while (s.empty() || s.back() != '\n') {
		auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
		struct pollfd p = {fd_, POLLIN, 0};
		if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
		    recv(fd_, &c, 1, 0) != 1)
			break;
		s += c;
	}
	return s;
}

std::string Pbx::drain(Millis quiet)
{
	std::string s;
	// Never satisfied, so it lasts the whole period even when bytes arrive, unless the connection
	// ends.
	readUntil(fd_, s, [](const std::string &) { return false; }, quiet);
	return s;
}

bool Pbx::closedByServer(Millis timeout)
{
	struct pollfd p = {fd_, POLLIN, 0};
	char c;
	auto end = std::chrono::steady_clock::now() + timeout;

	for (;;) {
		auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
		if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
			return false;
		// Bytes still arriving are thrown away; a reset counts as a close.
		ssize_t n = recv(fd_, &c, 1, 0);
		if (n == 0 || (n < 0 && errno == ECONNRESET))
			return true;
		if (n < 0)
			return false;
	}
}

} // namespace hop

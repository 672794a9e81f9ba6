// restarts: what restarts, crashes and stops of hopserver cost the calls
// around them. It plays the PBX against 127.0.0.1:4573 at C calls at once
// while it restarts the server N times (SIGTERM, then a new server at
// once), crashes it M times (SIGKILL, then a new server a second later)
// and stops it S times (SIGTERM, the time until the listener has ended
// measured, then a new server), and counts every call by how it fared:
// answered, refused, reset, wrong, timed out.
//
//   restarts --server PATH --dir DIR --socket passed|own [--restarts N] [--crashes M] [--stops S]
//            [--concurrency C]
//
// With --socket passed it holds the listening socket itself, as a service
// manager's socket unit does, and hands it to each server as descriptor 3
// with LISTEN_PID and LISTEN_FDS; with --socket own each server binds its
// own.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const int kPort = 4573;
const int kTimeoutMs = 5000;
const char kVariables[] = "agi_network: yes\nagi_request: agi://127.0.0.1\nagi_extension: 201\nagi_priority: 1\n\n";
const char kReply[] = "EXEC DIAL SIP/201\"\"\n";

enum Outcome { ANSWERED, REFUSED, RESET, WRONG, TIMED_OUT, OUTCOMES };
const char *kNames[OUTCOMES] = {"answered", "refused", "reset", "wrong", "timed_out"};

struct sockaddr_in serverAddress()
{
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(kPort);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return addr;
}

// Reads until a line feed, the peer's close or the time-out; how it ended.
Outcome readLine(int fd, std::string &line)
{
	char c;
	struct pollfd p = {fd, POLLIN, 0};
	while (line.empty() || line.back() != '\n') {
		int ready = poll(&p, 1, kTimeoutMs);
		if (ready == 0)
			return TIMED_OUT;
		ssize_t n = ready < 0 ? -1 : recv(fd, &c, 1, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return RESET;
		line += c;
	}
	return ANSWERED;
}

// Waits for the server's close after HANGUP.
Outcome closed(int fd)
{
	char c;
	struct pollfd p = {fd, POLLIN, 0};
	for (;;) {
		if (poll(&p, 1, kTimeoutMs) <= 0)
			return TIMED_OUT;
		ssize_t n = recv(fd, &c, 1, 0);
		if (n == 0 || (n < 0 && errno == ECONNRESET))
			return ANSWERED;
		if (n < 0 && errno != EINTR)
			return RESET;
	}
}

Outcome call()
{
	struct sockaddr_in addr = serverAddress();
	int on = 1;
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return RESET;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
		Outcome o = errno == ECONNREFUSED ? REFUSED : RESET;
		close(fd);
		return o;
	}
	std::string line;
	Outcome o = send(fd, kVariables, sizeof(kVariables) - 1, MSG_NOSIGNAL) < 0 ? RESET : readLine(fd, line);
	if (o == ANSWERED && line != kReply)
		o = WRONG;
	if (o == ANSWERED) {
		const char hangup[] = "200 result=0\nHANGUP\n";
		o = send(fd, hangup, sizeof(hangup) - 1, MSG_NOSIGNAL) < 0 ? RESET : closed(fd);
	}
	close(fd);
	return o;
}

int holdSocket()
{
	struct sockaddr_in addr = serverAddress();
	int on = 1;
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
	    bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 4096) < 0) {
		perror("restarts: cannot hold 127.0.0.1:4573");
		exit(2);
	}
	return fd;
}

bool listening()
{
	FILE *tcp = fopen("/proc/net/tcp", "r");
	char line[512];
	bool found = false;
	while (tcp && fgets(line, sizeof(line), tcp))
		found = found || strstr(line, " 0100007F:11DD 00000000:0000 0A ") != nullptr;
	if (tcp)
		fclose(tcp);
	return found;
}

// The environment of a server given the held socket, made before any fork:
// the child of a process with threads may not allocate. The child writes
// its own pid into pidEntry.
char pidEntry[32];
std::vector<char *> passedEnvironment()
{
	static char fds[] = "LISTEN_FDS=1";
	std::vector<char *> env;
	for (char **e = environ; *e; e++)
		env.push_back(*e);
	env.push_back(fds);
	env.push_back(pidEntry);
	env.push_back(nullptr);
	return env;
}

// A new server in dir; with held >= 0 it gets that socket as systemd gives one.
pid_t startServer(const char *path, const char *dir, int held, std::vector<char *> &env)
{
	pid_t pid = fork();
	if (pid == 0) {
		int devnull = open("/dev/null", O_WRONLY);
		dup2(devnull, 1);
		dup2(devnull, 2);
		if (held >= 0) {
			if (held == 3)
				fcntl(3, F_SETFD, 0); /* kept across exec, as a copy made by dup2 is */
			else
				dup2(held, 3);
			snprintf(pidEntry, sizeof(pidEntry), "LISTEN_PID=%d", getpid());
		}
		closefrom(held >= 0 ? 4 : 3);
		char *args[] = {const_cast<char *>("hopserver"), nullptr};
		if (chdir(dir) == 0)
			execve(path, args, held >= 0 ? env.data() : environ);
		_exit(127);
	}
	for (int i = 0; held < 0 && i < 500 && !listening(); i++)
		std::this_thread::sleep_for(2ms);
	return pid;
}

// Ends a listener and reaps it.
void end(pid_t pid, int sig)
{
	kill(pid, sig);
	waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char **argv)
{
	const char *server = nullptr, *dir = nullptr, *mode = "passed";
	int restarts = 10, crashes = 3, stops = 0, concurrency = 16;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string opt = argv[i];
		if (opt == "--server")
			server = argv[i + 1];
		else if (opt == "--dir")
			dir = argv[i + 1];
		else if (opt == "--socket")
			mode = argv[i + 1];
		else if (opt == "--restarts")
			restarts = atoi(argv[i + 1]);
		else if (opt == "--crashes")
			crashes = atoi(argv[i + 1]);
		else if (opt == "--stops")
			stops = atoi(argv[i + 1]);
		else if (opt == "--concurrency")
			concurrency = atoi(argv[i + 1]);
	}
	if (!server || !dir) {
		fprintf(stderr, "usage: restarts --server PATH --dir DIR --socket passed|own [--restarts N] "
				"[--crashes M] [--stops S] [--concurrency C]\n");
		return 2;
	}
	char *program = realpath(server, nullptr); /* each server starts in dir */
	if (!program) {
		perror(server);
		return 2;
	}
	server = program;
	signal(SIGPIPE, SIG_IGN);
	int held = strcmp(mode, "passed") == 0 ? holdSocket() : -1;
	std::vector<char *> env = passedEnvironment();
	pid_t listener = startServer(server, dir, held, env);

	std::atomic<bool> stop{false};
	std::atomic<long> counts[OUTCOMES] = {};
	std::vector<std::thread> load;
	for (int i = 0; i < concurrency; i++)
		load.emplace_back([&] {
			while (!stop)
				counts[call()]++;
		});
	auto started = std::chrono::steady_clock::now();
	for (int i = 0; i < restarts; i++) {
		std::this_thread::sleep_for(300ms);
		kill(listener, SIGTERM);
		pid_t old = listener;
		listener = startServer(server, dir, held, env);
		waitpid(old, nullptr, 0);
	}
	for (int i = 0; i < crashes; i++) {
		std::this_thread::sleep_for(300ms);
		end(listener, SIGKILL);
		std::this_thread::sleep_for(1s);
		listener = startServer(server, dir, held, env);
	}
	std::vector<double> stopMs;
	for (int i = 0; i < stops; i++) {
		std::this_thread::sleep_for(300ms);
		auto asked = std::chrono::steady_clock::now();
		end(listener, SIGTERM);
		stopMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
		listener = startServer(server, dir, held, env);
	}
	std::this_thread::sleep_for(300ms);
	stop = true;
	for (std::thread &t : load)
		t.join();
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	end(listener, SIGTERM);

	long calls = 0;
	for (const auto &c : counts)
		calls += c;
	printf("socket %s restarts %d crashes %d concurrency %d calls %ld calls_per_s %.0f", mode, restarts, crashes,
	       concurrency, calls, counts[ANSWERED] / seconds);
	for (int o = 0; o < OUTCOMES; o++)
		printf(" %s %ld", kNames[o], counts[o].load());
	if (!stopMs.empty()) {
		std::sort(stopMs.begin(), stopMs.end());
		printf(" stop_ms_median %.0f stop_ms_max %.0f", stopMs[stopMs.size() / 2], stopMs.back());
	}
	printf("\n");
	return 0;
}

// The listener as the kernel, a service manager and careless neighbours
// treat it: restarts and crashes with the socket held for it, a stop with
// calls queued, an address still in use, a console whose reader stalls, a
// process limit, and peers that never say what they want. Bounded in count
// and time; loopback only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "harness.h"

using namespace hop;

namespace {

const std::string kSip201 = "EXEC DIAL SIP/201\"\"\n";
const std::string kCallVariables = "agi_network: yes\nagi_extension: 201\nagi_priority: 1\n\n";

// How a call fared, as the PBX sees it.
enum class Outcome { answered, refused, reset, wrong, timedOut };

Outcome placeCall(const std::string &variables = kCallVariables, const std::string &expected = kSip201)
{
	Pbx pbx;
	if (!pbx.connected())
		return errno == ECONNREFUSED ? Outcome::refused : Outcome::reset;
	if (!pbx.write(variables))
		return Outcome::reset;
	errno = 0;
	std::string reply = pbx.readLine(5s);
	if (reply.empty())
		return errno == ECONNRESET ? Outcome::reset : Outcome::timedOut;
	if (reply != expected)
		return reply.back() == '\n' ? Outcome::wrong : Outcome::reset;
	if (!pbx.write("200 result=0\nHANGUP\n") || !pbx.closedByServer(5s))
		return Outcome::timedOut;
	return Outcome::answered;
}

// A counter as `hoproutes stats` shows it ("connections timed out  2"),
// once it reaches at least least; what it shows after a while otherwise.
long statsCounter(const std::filesystem::path &dir, const std::string &name, long least)
{
	long value = -1;
	for (int i = 0; i < 200 && value < least; i++) {
		if (i)
			std::this_thread::sleep_for(10ms);
		std::string out = runProgram(HOPROUTES_PATH, {"stats"}, dir).out;
		size_t at = out.find("\n" + name + " ");
		value = at == std::string::npos ? -1 : atol(out.c_str() + at + 1 + name.size());
	}
	return value;
}

// Calls placed by several threads until stopped, counted by outcome.
class Load {
public:
	explicit Load(int atOnce)
	{
		for (int i = 0; i < atOnce; i++)
			threads_.emplace_back([this] {
				while (!stop_)
					counts_[static_cast<int>(placeCall())]++;
			});
	}
	~Load() { finish(); }
	void finish()
	{
		stop_ = true;
		for (std::thread &t : threads_)
			if (t.joinable())
				t.join();
	}
	long count(Outcome o) const { return counts_[static_cast<int>(o)]; }
	long failed() const { return count(Outcome::refused) + count(Outcome::reset) + count(Outcome::wrong) + count(Outcome::timedOut); }
	std::string summary() const
	{
		return "answered " + std::to_string(count(Outcome::answered)) + ", refused " +
		       std::to_string(count(Outcome::refused)) + ", reset " + std::to_string(count(Outcome::reset)) +
		       ", wrong " + std::to_string(count(Outcome::wrong)) + ", timed out " +
		       std::to_string(count(Outcome::timedOut));
	}

private:
	std::atomic<bool> stop_{false};
	std::atomic<long> counts_[5] = {};
	std::vector<std::thread> threads_;
};

class ListenerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// the last test's processes may still be ending
		for (int i = 0; i < 100 && portListening(); i++)
			std::this_thread::sleep_for(20ms);
		ASSERT_FALSE(portListening())
			<< "127.0.0.1:" << kPort << " is taken by another program; stop it to run these tests";
		dir_.routes("2\n", "201->local\n20->192.0.2.7\n");
	}
	void TearDown() override
	{
		if (held_ >= 0)
			close(held_);
	}
	// The socket held as a service manager holds it for the server.
	int held()
	{
		if (held_ < 0)
			held_ = holdListeningSocket();
		return held_;
	}
	std::unique_ptr<Server> startPassed()
	{
		auto server = std::make_unique<Server>(dir_.path, nullptr, held());
		EXPECT_TRUE(server->listening()) << server->err();
		return server;
	}
	TempDir dir_;
	int held_ = -1;
};

// ---- The socket from a service manager ----

TEST_F(ListenerTest, PassedSocketServesCallsWithoutABindOfItsOwn)
{
	ASSERT_GE(held(), 0);
	auto server = startPassed();
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(placeCall(), Outcome::answered) << "call " << i << ": " << server->err();
	server->stop();
	EXPECT_EQ(server->err(), "");
}

// What a service manager might hand over by mistake, on descriptor 3.
struct WrongSocket {
	const char *name;
	int (*make)();
	const char *said;
};

int udpSocket()
{
	return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int tcpSocketNotListening()
{
	return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int regularFile()
{
	return open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
}

int unixListener()
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "hoptest-%d", getpid()); // abstract: leaves no file
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 1) < 0)
		return -1;
	return fd;
}

void PrintTo(const WrongSocket &w, std::ostream *os)
{
	*os << w.name;
}

class PassedWrong : public ListenerTest, public ::testing::WithParamInterface<WrongSocket> {};

TEST_P(PassedWrong, IsNamedAndEndsTheServer)
{
	int fd = GetParam().make();
	ASSERT_GE(fd, 0);
	Server server(dir_.path, nullptr, fd);
	EXPECT_EQ(server.exitStatus(), 1);
	EXPECT_EQ(server.err(), std::string("hopserver: descriptor 3 from the service manager is ") + GetParam().said +
					"; check the socket unit\n");
	EXPECT_FALSE(portListening()) << "no socket of its own instead";
	close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, PassedWrong,
			 ::testing::Values(WrongSocket{"udp", udpSocket, "not a TCP socket"},
					   WrongSocket{"tcp_not_listening", tcpSocketNotListening,
						       "a TCP socket that does not listen"},
					   WrongSocket{"regular_file", regularFile, "not a socket"},
					   WrongSocket{"unix_listener", unixListener, "not a TCP socket"}),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- Restarts and crashes ----

// As systemd restarts the service with its socket unit: the listener gets
// SIGTERM and the next one starts at once on the same socket.
TEST_F(ListenerTest, RestartsUnderLoadFailNoCall)
{
	ASSERT_GE(held(), 0);
	auto server = startPassed();
	Load load(16);
	std::vector<std::unique_ptr<Server>> old;
	for (int i = 0; i < 10; i++) {
		std::this_thread::sleep_for(200ms);
		kill(server->pid(), SIGTERM);
		old.push_back(std::move(server));
		server = startPassed();
		EXPECT_EQ(old.back()->exitStatus(), 0) << "restart " << i << ": the old listener ends by itself";
	}
	std::this_thread::sleep_for(200ms);
	load.finish();
	EXPECT_EQ(load.failed(), 0) << load.summary();
	EXPECT_GT(load.count(Outcome::answered), 100) << load.summary();
}

// A listener killed outright (the OOM killer, SIGKILL) loses at most the
// connection in its hand; the calls that come meanwhile wait in the
// socket's queue for the next server, started a second later.
TEST_F(ListenerTest, CrashesLoseAtMostTheCallInHand)
{
	ASSERT_GE(held(), 0);
	auto server = startPassed();
	Load load(16);
	std::vector<std::unique_ptr<Server>> old;
	for (int i = 0; i < 3; i++) {
		std::this_thread::sleep_for(300ms);
		kill(server->pid(), SIGKILL);
		old.push_back(std::move(server));
		std::this_thread::sleep_for(1s);
		server = startPassed();
	}
	std::this_thread::sleep_for(300ms);
	load.finish();
	EXPECT_EQ(load.count(Outcome::refused), 0) << load.summary();
	EXPECT_LE(load.failed(), 3) << load.summary();
}

// A server with a socket of its own, stopped while connections wait in the
// queue: it answers them before it closes the socket.
TEST_F(ListenerTest, StopAnswersTheQueueOfItsOwnSocket)
{
	Server server(dir_.path);
	ASSERT_TRUE(server.listening());
	ASSERT_EQ(placeCall(), Outcome::answered);
	kill(server.pid(), SIGSTOP);
	std::vector<std::unique_ptr<Pbx>> queued;
	for (int i = 0; i < 20; i++) {
		queued.push_back(std::make_unique<Pbx>());
		ASSERT_TRUE(queued.back()->write(kCallVariables));
	}
	kill(server.pid(), SIGTERM);
	kill(server.pid(), SIGCONT);
	for (size_t i = 0; i < queued.size(); i++) {
		EXPECT_EQ(queued[i]->readLine(), kSip201) << "queued call " << i;
		EXPECT_TRUE(queued[i]->write("200 result=0\nHANGUP\n") && queued[i]->closedByServer()) << i;
	}
	EXPECT_EQ(server.exitStatus(), 0);
}

// The same under 64 callers who call again at once, so that the queue is
// never empty: the stop still ends, and no call queued at it is reset. The
// calls that come after it are refused, as nothing listens then.
TEST_F(ListenerTest, StopUnderLoadEndsAndResetsNoQueuedCall)
{
	Server server(dir_.path);
	ASSERT_TRUE(server.listening());
	Load load(64);
	std::this_thread::sleep_for(500ms);
	kill(server.pid(), SIGTERM);
	EXPECT_EQ(server.exitStatus(5s), 0) << "the stop ends while the load goes on";
	std::this_thread::sleep_for(200ms);
	load.finish();
	EXPECT_EQ(load.count(Outcome::reset) + load.count(Outcome::wrong) + load.count(Outcome::timedOut), 0)
		<< load.summary();
	EXPECT_GT(load.count(Outcome::answered), 100) << load.summary();
}

// SIGTERM ends a handler as it ends any process, and only that handler:
// the listener, whose SIGTERM it inherited, serves on.
TEST_F(ListenerTest, HandlerEndsOnSigtermAndTheListenerServesOn)
{
	Server server(dir_.path);
	ASSERT_TRUE(server.listening());
	ASSERT_EQ(placeCall(), Outcome::answered);
	std::vector<pid_t> before = handlersOf(server.pid());
	Pbx held;
	ASSERT_TRUE(held.write(kCallVariables));
	ASSERT_EQ(held.readLine(), kSip201);
	pid_t handler = 0;
	for (pid_t child : handlersOf(server.pid()))
		if (std::find(before.begin(), before.end(), child) == before.end())
			handler = child;
	ASSERT_GT(handler, 0);
	ASSERT_EQ(kill(handler, SIGTERM), 0);
	EXPECT_TRUE(held.closedByServer());
	EXPECT_EQ(placeCall(), Outcome::answered);
	kill(server.pid(), SIGTERM);
	EXPECT_EQ(server.exitStatus(), 0);
}

TEST_F(ListenerTest, BindWaitsForAnAddressThatIsFreedSoon)
{
	int blocker = holdListeningSocket();
	ASSERT_GE(blocker, 0);
	std::thread release([blocker] {
		std::this_thread::sleep_for(300ms);
		close(blocker);
	});
	Server server(dir_.path);
	release.join();
	for (int i = 0; i < 100 && !portListening(); i++)
		std::this_thread::sleep_for(10ms);
	ASSERT_TRUE(portListening()) << server.err();
	EXPECT_EQ(placeCall(), Outcome::answered);
	server.stop();
	EXPECT_EQ(server.err(), "");
}

TEST_F(ListenerTest, BindGivesUpOnAnAddressHeldForLong)
{
	ASSERT_GE(held(), 0);
	Server server(dir_.path);
	EXPECT_EQ(server.exitStatus(3s), 1);
	EXPECT_EQ(server.err(), "hopserver: cannot bind 127.0.0.1:4573: Address already in use\n");
}

// ---- Peers that never say what they want ----

TEST_F(ListenerTest, ConnectionWithoutAnExtensionIsClosedAfterTenSeconds)
{
	Server server(dir_.path);
	ASSERT_TRUE(server.listening());
	Pbx silent, dripping, answered;
	ASSERT_TRUE(answered.write(kCallVariables));
	ASSERT_EQ(answered.readLine(), kSip201);
	std::atomic<bool> dripped{false};
	std::thread drip([&] {
		const std::string bytes = "agi_network: yes\nagi_request: agi://127.0.0.1\n";
		for (size_t i = 0; i < 12 && dripping.write(bytes.substr(i, 1)); i++)
			std::this_thread::sleep_for(1s);
		dripped = true;
	});
	auto start = std::chrono::steady_clock::now();
	EXPECT_TRUE(silent.closedByServer(13s)) << "a connection that sends nothing";
	EXPECT_TRUE(dripping.closedByServer(3s)) << "one that drips a byte a second";
	EXPECT_GE(std::chrono::steady_clock::now() - start, 9s) << "not before its time";
	drip.join();
	EXPECT_TRUE(answered.write("agi_extension: 20\n")) << "an answered call has no time limit";
	EXPECT_EQ(answered.readLine(), "EXEC DIAL H323/20@192.0.2.7\"\"\n");
	EXPECT_TRUE(answered.write("200 result=0\nHANGUP\n") && answered.closedByServer());
	EXPECT_EQ(statsCounter(dir_.path, "connections timed out", 2), 2);
	server.stop();
	EXPECT_EQ(server.err(), "");
}

// ---- A console whose reader stalls ----

// The server run with both of its console streams on one descriptor of
// the test's, which the test does not read.
struct ConsoleServer {
	ConsoleServer(const std::filesystem::path &dir, int console)
	{
		pid = fork();
		if (pid == 0) {
			dup2(console, 1);
			dup2(console, 2);
			closefrom(3);
			if (chdir(dir.c_str()) == 0)
				execl(HOPSERVER_PATH, "hopserver", static_cast<char *>(nullptr));
			_exit(127);
		}
		for (int i = 0; i < 250 && !portListening(); i++)
			std::this_thread::sleep_for(20ms);
	}
	~ConsoleServer()
	{
		for (pid_t child : childrenOf(pid))
			kill(child, SIGKILL);
		kill(pid, SIGTERM);
		waitpid(pid, nullptr, 0);
	}
	pid_t pid;
};

// What the console's other end holds now, read without waiting.
std::string readWaiting(int fd)
{
	std::string text;
	char buf[65536];
	ssize_t n;
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		text.append(buf, static_cast<size_t>(n));
	return text;
}

// A console: the descriptor the server writes, the end the test would read.
struct Console {
	const char *name;
	bool (*open)(int *server, int *reader);
};

bool pipeConsole(int *server, int *reader)
{
	int p[2];
	if (pipe2(p, O_CLOEXEC) < 0)
		return false;
	*reader = p[0], *server = p[1];
	return true;
}

bool socketConsole(int *server, int *reader)
{
	int s[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) < 0)
		return false;
	*reader = s[0], *server = s[1];
	return true;
}

bool terminalConsole(int *server, int *reader)
{
	return openpty(reader, server, nullptr, nullptr, nullptr) == 0;
}

void PrintTo(const Console &c, std::ostream *os)
{
	*os << c.name;
}

class StalledConsole : public ListenerTest, public ::testing::WithParamInterface<Console> {};

// As a pager, a terminal after Ctrl-S or a busy journal: the reader is
// there but reads nothing. Every call is still answered, lines are
// dropped instead, and once the reader reads again the listener's next
// line says how many. The descriptor the server was given, which others
// share (the shell's terminal), is not made non-blocking.
TEST_P(StalledConsole, StopsNoCall)
{
	int console = -1, reader = -1;
	ASSERT_TRUE(GetParam().open(&console, &reader));
	{
		ConsoleServer server(dir_.path, console);
		ASSERT_TRUE(portListening());
		const std::string refused = "agi_extension: 2$1\nHANGUP\n"; // a message on standard error
		for (int i = 0; i < 3000; i++) {
			if (i % 2) {
				Pbx pbx;
				ASSERT_TRUE(pbx.write(refused) && pbx.closedByServer(5s)) << "refused call " << i;
			} else {
				ASSERT_EQ(placeCall(), Outcome::answered) << "call " << i;
			}
		}
		EXPECT_EQ(fcntl(console, F_GETFL) & O_NONBLOCK, 0);
		std::string before = readWaiting(reader);
		EXPECT_EQ(gluedLine(before), "") << "a line cut short as the console filled";
		EXPECT_EQ(before.find("console lines dropped"), std::string::npos);
		ASSERT_EQ(placeCall(), Outcome::answered);
		std::string after;
		for (int i = 0; i < 100 && after.find("Sent:") == std::string::npos; i++) {
			std::this_thread::sleep_for(10ms);
			after += readWaiting(reader);
		}
		EXPECT_EQ(gluedLine(before + after), "") << "the line after a cut starts on a line of its own";
		size_t said = after.find("hopserver: ");
		ASSERT_NE(said, std::string::npos) << after;
		EXPECT_GT(atol(after.c_str() + said + strlen("hopserver: ")), 0) << after;
		EXPECT_EQ(after.find(" console lines dropped", said), after.find(' ', said + strlen("hopserver: "))) << after;
		EXPECT_LT(said, after.find("Another connection...")) << after;
		long told = atol(after.c_str() + said + strlen("hopserver: "));
		EXPECT_GE(statsCounter(dir_.path, "console lines dropped", told), told) << "counted in the statistics";
	}
	close(console);
	close(reader);
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledConsole,
			 ::testing::Values(Console{"pipe", pipeConsole}, Console{"socket", socketConsole},
					   Console{"terminal", terminalConsole}),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- A process limit ----

// A pids cgroup of the test's own (root only), which the server joins.
std::string cgroupPath;

void joinCgroup()
{
	std::ofstream(cgroupPath + "/cgroup.procs") << "0\n";
}

long cgroupValue(const std::string &name)
{
	return atol(readFile(cgroupPath + "/" + name).c_str());
}

// How a connection ends as the PBX sees it: the server's close (a FIN), a
// reset, or not within the time. What the server sends before is read and
// dropped.
enum class End { closed, reset, open };

End endOf(Pbx &pbx, Millis timeout)
{
	char buf[256];
	auto end = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
		struct pollfd p = {pbx.fd(), POLLIN, 0};
		if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
			return End::open;
		ssize_t n = recv(pbx.fd(), buf, sizeof(buf), 0);
		if (n == 0)
			return End::closed;
		if (n < 0)
			return errno == ECONNRESET ? End::reset : End::open;
	}
}

// When no handler process can be created, the listener holds the
// connection and tries again for about two seconds; from then on each
// connection gets one more try and is closed at once, until a handler can
// be created again. Every call it cannot serve ends with the server's close
// (FIN), never a reset, so that the PBX runs the dialplan's fallback:
// whether the peer sent its variables, sends nothing, or sends them only
// after the close. Each time is said once, with what it came to.
TEST_F(ListenerTest, ProcessLimitClosesTheCallsItCannotServeCleanly)
{
	cgroupPath = "/sys/fs/cgroup/pids/hoptest-" + std::to_string(getpid());
	if (mkdir(cgroupPath.c_str(), 0755) < 0)
		GTEST_SKIP() << "no pids cgroup to limit the server's processes (" << strerror(errno) << ")";
	{
		Server server(dir_.path, joinCgroup);
		ASSERT_TRUE(server.listening());
		ASSERT_EQ(placeCall(), Outcome::answered); // compiles the index, which needs processes too
		for (int i = 0; i < 250 && !std::filesystem::exists(dir_.path / "COtable.cdb"); i++)
			std::this_thread::sleep_for(20ms);
		for (int i = 0; i < 250 && cgroupValue("pids.current") > 2; i++) // the listener and its recorder
			std::this_thread::sleep_for(20ms);
		std::ofstream(cgroupPath + "/pids.max") << cgroupValue("pids.current") + 2 << "\n";

		std::vector<std::unique_ptr<Pbx>> held;
		for (int i = 0; i < 2; i++) {
			held.push_back(std::make_unique<Pbx>());
			ASSERT_TRUE(held.back()->write(kCallVariables));
			ASSERT_EQ(held.back()->readLine(), kSip201);
		}
		Pbx waiting;
		ASSERT_TRUE(waiting.write(kCallVariables));
		EXPECT_EQ(waiting.drain(300ms), "") << "no handler for it yet";
		ASSERT_TRUE(held[0]->write("200 result=0\nHANGUP\n") && held[0]->closedByServer());
		EXPECT_EQ(waiting.readLine(), kSip201) << "served once a handler could be created";

		// five calls at once, none of which can be served: one silent, one
		// that sends its variables only once the server has closed
		const int kSilent = 3, kLate = 4;
		std::vector<std::unique_ptr<Pbx>> unserved;
		for (int i = 0; i < 5; i++) {
			unserved.push_back(std::make_unique<Pbx>());
			ASSERT_TRUE(unserved.back()->connected());
			bool sends = i != kSilent && i != kLate;
			ASSERT_TRUE(!sends || unserved.back()->write(kCallVariables));
		}
		auto first = std::chrono::steady_clock::now();
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(endOf(*unserved[i], 8s), End::closed) << "call " << i;
		EXPECT_LT(std::chrono::steady_clock::now() - first, 4s) << "about 2 s for all, not 2 s for each";
		ASSERT_TRUE(unserved[kLate]->write(kCallVariables));
		std::this_thread::sleep_for(300ms); // more than a tick: the listener has read what came
		EXPECT_TRUE(unserved[kLate]->write("HANGUP\n")) << "the server's end takes what comes after its close";
		EXPECT_EQ(endOf(*unserved[kLate], 100ms), End::closed);

		Pbx told;
		ASSERT_TRUE(told.write(kCallVariables));
		auto tried = std::chrono::steady_clock::now();
		EXPECT_EQ(endOf(told, 8s), End::closed);
		EXPECT_LT(std::chrono::steady_clock::now() - tried, 1s) << "the limit has held for 2 s: told after one try";

		ASSERT_TRUE(held[1]->write("200 result=0\nHANGUP\n") && held[1]->closedByServer());
		for (int i = 0; i < 250 && cgroupValue("pids.current") >= cgroupValue("pids.max"); i++)
			std::this_thread::sleep_for(20ms); // its handler has closed, and is yet to end
		EXPECT_EQ(placeCall(), Outcome::answered);
		EXPECT_TRUE(waiting.write("200 result=0\nHANGUP\n") && waiting.closedByServer());

		std::string err = server.err();
		const std::string trouble = "hopserver: cannot create a handler process: Resource temporarily unavailable; "
					    "trying again for 2 s, then closing each connection unserved until one can be "
					    "created\n";
		size_t once = err.find(trouble), twice = err.find(trouble, once + 1);
		EXPECT_NE(once, std::string::npos) << err;
		EXPECT_NE(twice, std::string::npos) << err;
		EXPECT_EQ(err.find(trouble, twice + 1), std::string::npos) << "once for each time: " << err;
		EXPECT_NE(err.find("connections closed unserved meanwhile: 0\n"), std::string::npos) << err;
		EXPECT_NE(err.find("connections closed unserved meanwhile: 6\n"), std::string::npos) << err;
		EXPECT_EQ(statsCounter(dir_.path, "connections unserved", 6), 6);
		EXPECT_EQ(statsCounter(dir_.path, "connections", 5), 5) << "only those a handler took";
		server.stop();
	}
	for (int i = 0; i < 250 && rmdir(cgroupPath.c_str()) < 0; i++)
		std::this_thread::sleep_for(20ms);
}

// ---- The command line ----

TEST_F(ListenerTest, AnswersVersionAndHelpAndIgnoresAnythingElse)
{
	ProgramRun version = runProgram(HOPSERVER_PATH, {"--version"}, dir_.path);
	EXPECT_EQ(version.status, 0);
	EXPECT_EQ(version.out, std::string("hopserver ") + HOPSERVER_VERSION + "\n");
	EXPECT_NE(std::string(HOPSERVER_VERSION), "");
	ProgramRun help = runProgram(HOPSERVER_PATH, {"--help"}, dir_.path);
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(help.out.rfind("usage: hopserver [--version | --help]\n", 0), 0u) << help.out;
	EXPECT_FALSE(std::filesystem::exists(dir_.path / "hopserver.stats")) << "nothing started";

	pid_t pid = fork();
	if (pid == 0) {
		int devnull = open("/dev/null", O_WRONLY);
		dup2(devnull, 1);
		dup2(devnull, 2);
		closefrom(3);
		if (chdir(dir_.path.c_str()) == 0)
			execl(HOPSERVER_PATH, "hopserver", "--verbose", "-v", static_cast<char *>(nullptr));
		_exit(127);
	}
	for (int i = 0; i < 250 && !portListening(); i++)
		std::this_thread::sleep_for(20ms);
	EXPECT_EQ(placeCall(), Outcome::answered) << "other arguments are ignored";
	kill(pid, SIGTERM);
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

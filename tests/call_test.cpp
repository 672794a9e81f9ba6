// hoproutes call against the real server, a stopped one, none, and a
// stand-in that shows what the tool sends and when it gives up. Loopback
// only; every run is bounded by its time-out.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>

#include "harness.h"

using namespace hop;

namespace {

ProgramRun call(const std::vector<std::string> &args)
{
	TempDir nowhere;
	std::vector<std::string> all = {"call"};
	all.insert(all.end(), args.begin(), args.end());
	return runProgram(HOPROUTES_PATH, all, nowhere.path);
}

const char kTable[] = "201->local\n20->192.0.2.7\n->192.0.2.9\n";

TEST(Call, GetsTheServersReply)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	TempDir dir;
	dir.routes("3\n", kTable);
	Server server(dir.path);
	ASSERT_TRUE(server.listening()) << server.err();
	struct {
		const char *number, *reply;
	} cases[] = {
		{"201", "EXEC DIAL SIP/201\"\"\n"},
		{"2055", "EXEC DIAL H323/2055@192.0.2.7\"\"\n"},
		{"300", "EXEC DIAL H323/300@192.0.2.9\"\"\n"},
	};
	for (auto &c : cases) {
		ProgramRun run = call({c.number});
		EXPECT_EQ(run.out, c.reply);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 0);
	}
	EXPECT_TRUE(server.waitStdout("Sent:\n", 3));
	EXPECT_TRUE(server.handlersGone()) << "each call was hung up and closed";
	server.stop();
	EXPECT_EQ(server.err(), "");
}

// A health check learns that no call can be placed: exit status 1 within the
// time-out when nothing replies, 2 when nothing listens, each with its line.
TEST(Call, NoReplyAndNothingListening)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	ProgramRun none = call({"201"});
	EXPECT_EQ(none.status, 2);
	EXPECT_EQ(none.err, "hoproutes: nothing listens on 127.0.0.1:4573\n");
	EXPECT_EQ(none.out, "");

	TempDir dir;
	dir.routes("3\n", kTable);
	Server server(dir.path);
	ASSERT_TRUE(server.listening()) << server.err();
	const std::string noReply = "hoproutes: no reply from 127.0.0.1:4573 within 0.3 s\n";
	// an extension that the server refuses gets no reply
	ProgramRun refused = call({"2015_9", "--timeout", "0.3"});
	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.err, noReply);
	EXPECT_EQ(refused.out, "");

	// a listener that is stopped takes the connection in its queue, but
	// nothing answers it
	ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
	auto start = std::chrono::steady_clock::now();
	ProgramRun stopped = call({"--timeout", "0.3", "201"});
	auto took = std::chrono::steady_clock::now() - start;
	kill(server.pid(), SIGCONT);
	EXPECT_EQ(stopped.status, 1);
	EXPECT_EQ(stopped.err, noReply);
	EXPECT_LT(took, 3s) << "the time-out ends the wait";
	EXPECT_TRUE(server.handlersGone());
	server.stop();
	EXPECT_NE(server.err().find("hopserver: extension \"2015_9\" refused"), std::string::npos) << server.err();
}

// A stand-in for the server on its port (or another): it serves one
// connection with serve and closes it.
class StandIn {
public:
	explicit StandIn(std::function<void(int fd)> serve, int port = kPort) : listener_(holdListeningSocket(port))
	{
		if (listener_ >= 0)
			thread_ = std::thread([this, serve] {
				struct pollfd p = {listener_, POLLIN, 0};
				int fd = poll(&p, 1, 5000) == 1 ? accept(listener_, nullptr, nullptr) : -1;
				if (fd >= 0) {
					serve(fd);
					close(fd);
				}
			});
	}
	~StandIn()
	{
		if (thread_.joinable())
			thread_.join();
		if (listener_ >= 0)
			close(listener_);
	}
	bool listening() const { return listener_ >= 0; }

private:
	int listener_;
	std::thread thread_;
};

// Reads from fd until what came in ends with end, or the peer closes.
std::string readUntil(int fd, const std::string &end)
{
	std::string got;
	char buf[4096];
	while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
		struct pollfd p = {fd, POLLIN, 0};
		ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, buf, sizeof(buf), 0) : -1;
		if (n <= 0)
			break;
		got.append(buf, static_cast<size_t>(n));
	}
	return got;
}

// The names of the variables in the text of a call, in their order.
std::vector<std::string> variableNames(const std::string &text)
{
	std::vector<std::string> names;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line) && !line.empty();)
		names.push_back(line.substr(0, line.find(':')));
	return names;
}

// The call's variables are those a real PBX sends, in its order, ended by a
// blank line; the reply is answered, then the call hung up.
TEST(Call, SendsWhatThePbxSends)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	std::string variables, after;
	{
		StandIn standIn([&](int fd) {
			variables = readUntil(fd, "\n\n");
			send(fd, "EXEC DIAL SIP/5001\"\"\n", 21, MSG_NOSIGNAL);
			after = readUntil(fd, "HANGUP\n");
		});
		ASSERT_TRUE(standIn.listening());
		ProgramRun run = call({"5001"});
		EXPECT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(run.out, "EXEC DIAL SIP/5001\"\"\n");
	}
	const std::string pbx = readFile(FIXTURES_DIR "/pbx-call-answered.bin");
	EXPECT_EQ(variableNames(variables), variableNames(pbx));
	EXPECT_TRUE(std::regex_search(variables, std::regex("(^|\n)agi_extension: 5001\n"))) << variables;
	EXPECT_TRUE(std::regex_search(variables, std::regex("(^|\n)agi_request: agi://127.0.0.1\n"))) << variables;
	EXPECT_EQ(after, "200 result=0\nHANGUP\n");
}

// Whatever the peer does, the call ends by its time-out, and a reply that
// is not followed by the close is no call that ended well.
TEST(Call, AStandInThatMisbehaves)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	struct {
		const char *name;
		std::function<void(int fd)> serve;
		int status;
		std::string out, err;
	} cases[] = {
		{"closes without a reply", [](int fd) { readUntil(fd, "\n\n"); }, 1, "",
		 "hoproutes: 127.0.0.1:4573 closed the call without a reply\n"},
		{"keeps the call after its hangup",
		 [](int fd) {
			 readUntil(fd, "\n\n");
			 send(fd, "EXEC DIAL SIP/201\"\"\n", 20, MSG_NOSIGNAL);
			 readUntil(fd, "HANGUP\n");
			 readUntil(fd, "never");
		 },
		 1, "EXEC DIAL SIP/201\"\"\n", "hoproutes: 127.0.0.1:4573 did not close the call after its HANGUP within 0.3 s\n"},
		{"sends no line feed",
		 [](int fd) {
			 readUntil(fd, "\n\n");
			 send(fd, std::string(5000, 'x').data(), 5000, MSG_NOSIGNAL);
		 },
		 1, "",
		 "hoproutes: no reply from 127.0.0.1:4573: no line in its first 4096 bytes\n"},
	};
	for (auto &c : cases) {
		StandIn standIn(c.serve);
		ASSERT_TRUE(standIn.listening());
		ProgramRun run = call({"201", "--timeout", "0.3"});
		EXPECT_EQ(run.status, c.status) << c.name;
		EXPECT_EQ(run.out, c.out) << c.name;
		EXPECT_EQ(run.err, c.err) << c.name;
	}
}

// A peer that is not hopserver fails the check, whatever it answers: only
// the whole command that hopserver sends for the call's extension passes.
TEST(Call, AnotherPeerIsNoServer)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	auto answers = [](std::string line) {
		return [line](int fd) {
			readUntil(fd, "\n\n");
			send(fd, line.data(), line.size(), MSG_NOSIGNAL);
			readUntil(fd, "never"); // until the tool closes
		};
	};
	const std::string sip201 = "EXEC DIAL SIP/201\"\"\n";
	struct {
		const char *name;
		std::function<void(int fd)> serve;
		std::string said; // what the tool says it answered
	} cases[] = {
		{"an HTTP server", answers("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
		 "\"HTTP/1.1 400 Bad Request\\x0d\""},
		{"an SSH server, which speaks first",
		 [](int fd) {
			 send(fd, "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", 32, MSG_NOSIGNAL);
			 readUntil(fd, "never");
		 },
		 "\"SSH-2.0-OpenSSH_9.2p1 Debian-2\\x0d\""},
		{"an AGI server of another kind", answers("ANSWER\n"), "\"ANSWER\""},
		{"bytes that are no text", answers("EXEC\x1b[2J\r\n"), "\"EXEC\\x1b[2J\\x0d\""},
		{"another extension", answers("EXEC DIAL SIP/2011\"\"\n"), "\"EXEC DIAL SIP/2011\\\"\\\"\""},
		{"more after the command", answers("EXEC DIAL SIP/201\"\" x\n"), "\"EXEC DIAL SIP/201\\\"\\\" x\""},
		{"a line ending in a carriage return", answers("EXEC DIAL SIP/201\"\"\r\n"),
		 "\"EXEC DIAL SIP/201\\\"\\\"\\x0d\""},
		{"local over H.323", answers("EXEC DIAL H323/201@local\"\"\n"), "\"EXEC DIAL H323/201@local\\\"\\\"\""},
		{"a next hop no route holds", answers("EXEC DIAL H323/201@9,,U(x)\"\"\n"),
		 "\"EXEC DIAL H323/201@9,,U(x)\\\"\\\"\""},
		{"an empty next hop", answers("EXEC DIAL H323/201@\"\"\n"), "\"EXEC DIAL H323/201@\\\"\\\"\""},
		{"an empty line", answers("\n"), "\"\""},
	};
	for (auto &c : cases) {
		StandIn standIn(c.serve);
		ASSERT_TRUE(standIn.listening());
		ProgramRun run = call({"201", "--timeout", "2"});
		EXPECT_EQ(run.status, 1) << c.name;
		EXPECT_EQ(run.out, "") << c.name;
		EXPECT_EQ(run.err, "hoproutes: 127.0.0.1:4573 answered " + c.said + ", no reply of hopserver's\n") << c.name;
	}
	// hopserver's forms pass, for the extension that its scan takes of NUMBER
	struct {
		const char *number, *reply;
	} good[] = {
		{"201", "EXEC DIAL SIP/201\"\"\n"},
		{"201 ", "EXEC DIAL SIP/201\"\"\n"},
		{"201", "EXEC DIAL H323/201@127.0.0.1\"\"\n"},
		{"*9#", "EXEC DIAL H323/*9#@[2001:db8::7]\"\"\n"},
		{"1234567890123", "EXEC DIAL H323/1234567890123@gw_12345678901\"\"\n"},
	};
	for (auto &g : good) {
		StandIn standIn([&](int fd) {
			readUntil(fd, "\n\n");
			send(fd, g.reply, strlen(g.reply), MSG_NOSIGNAL);
			readUntil(fd, "HANGUP\n");
		});
		ASSERT_TRUE(standIn.listening());
		ProgramRun run = call({g.number});
		EXPECT_EQ(run.status, 0) << g.reply << run.err;
		EXPECT_EQ(run.out, g.reply);
	}
}

// A server on the address that its socket unit gives it: --to names it,
// and the default address is not it.
TEST(Call, ToTheServersAddress)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	const int port = kPort + 1;
	TempDir dir;
	dir.routes("3\n", kTable);
	int socket = holdListeningSocket(port);
	ASSERT_GE(socket, 0) << "127.0.0.1:" << port << " cannot be had";
	{
		Server server(dir.path, nullptr, socket);
		ASSERT_TRUE(server.listening()) << server.err();
		ProgramRun run = call({"2055", "--to", "127.0.0.1:4574"});
		EXPECT_EQ(run.out, "EXEC DIAL H323/2055@192.0.2.7\"\"\n");
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 0);
		ProgramRun elsewhere = call({"2055"});
		EXPECT_EQ(elsewhere.err, "hoproutes: nothing listens on 127.0.0.1:4573\n");
		EXPECT_EQ(elsewhere.status, 2);
		EXPECT_TRUE(server.handlersGone());
		server.stop();
	}
	close(socket);
	ProgramRun none = call({"201", "--to", "127.0.0.1:04574", "--timeout", "1"});
	EXPECT_EQ(none.err, "hoproutes: nothing listens on 127.0.0.1:4574\n");
	EXPECT_EQ(none.status, 2);
}

} // namespace

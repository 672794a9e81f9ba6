// Soak, overload and fault tests of the built server: many calls, calls at
// once, too few descriptors, handlers killed, bad bytes, and route files
// replaced under running calls. Bounded in count and time; loopback only.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "harness.h"

using namespace hop;

namespace {

const std::string kSip201 = "EXEC DIAL SIP/201\"\"\n";
const std::string kH323_201 = "EXEC DIAL H323/201@192.0.2.50\"\"\n";
const std::string kVariables = "agi_network: yes\nagi_context: hopa\nagi_extension: 201\nagi_priority: 1\n\n";

class SoakTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(portListening())
			<< "127.0.0.1:" << kPort << " is taken by another program; stop it to run these tests";
		dir_.routes("2\n", "201->local\n20->192.0.2.7\n");
	}
	void start(void (*setup)() = nullptr)
	{
		server_ = std::make_unique<Server>(dir_.path, setup);
		ASSERT_TRUE(server_->listening()) << "hopserver did not start: " << server_->err();
	}
	TempDir dir_;
	std::unique_ptr<Server> server_;
};

// One whole call as the PBX makes it; the reply it got, or what went wrong.
std::string call(const std::string &variables = kVariables)
{
	Pbx pbx;
	if (!pbx.connected())
		return "connect failed";
	if (!pbx.writeLines(variables))
		return "write failed";
	std::string reply = pbx.readLine(10s);
	if (!pbx.writeLines("200 result=0\nHANGUP\n"))
		return "write after reply failed";
	if (!pbx.closedByServer(10s))
		return "not closed after HANGUP";
	return reply;
}

// Runs `calls` calls on `concurrent` threads; counts replies equal to ok(reply).
template <typename Ok>
int callsAtOnce(int concurrent, int calls, Ok ok)
{
	std::atomic<int> good{0}, next{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < concurrent; t++)
		threads.emplace_back([&] {
			while (next++ < calls)
				if (ok(call()))
					good++;
		});
	for (auto &t : threads)
		t.join();
	return good;
}

long cpuTicks(pid_t pid)
{
	std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
	long utime = 0, stime = 0;
	sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
	       &utime, &stime);
	return utime + stime;
}

TEST_F(SoakTest, TwentyThousandSequentialCalls)
{
	start();
	ASSERT_EQ(call(), kSip201); // the listener has opened all it keeps
	int before = openDescriptors(server_->pid());
	for (int i = 0; i < 20000; i++)
		ASSERT_EQ(call(), kSip201) << "call " << i;
	EXPECT_TRUE(server_->handlersGone());
	EXPECT_EQ(openDescriptors(server_->pid()), before);
	EXPECT_EQ(server_->err(), "");
}

TEST_F(SoakTest, TwentyThousandCallsTwoHundredAtOnce)
{
	start();
	ASSERT_EQ(call(), kSip201); // the listener has opened all it keeps
	int before = openDescriptors(server_->pid());
	EXPECT_EQ(callsAtOnce(200, 20000, [](const std::string &r) { return r == kSip201; }), 20000);
	EXPECT_TRUE(server_->handlersGone(10s));
	EXPECT_EQ(openDescriptors(server_->pid()), before);
	EXPECT_TRUE(server_->waitStdout("Sent:\n", 20000));
	EXPECT_EQ(server_->err(), "");
}

TEST_F(SoakTest, FewDescriptorsStillServeEveryCall)
{
	start([] {
		struct rlimit limit = {64, 64};
		setrlimit(RLIMIT_NOFILE, &limit);
	});
	EXPECT_EQ(callsAtOnce(200, 200, [](const std::string &r) { return r == kSip201; }), 200);
	EXPECT_TRUE(server_->handlersGone(10s));
}

// With no descriptor left the listener cannot accept: it must neither die
// nor spin, and must serve the waiting calls once descriptors are free.
TEST_F(SoakTest, NoDescriptorsPausesThenRecovers)
{
	start([] {
		// 0, 1, 2 and the listening socket: accept has no descriptor left,
		// nor have the statistics file and the route files' watch, which
		// are opened after the socket
		struct rlimit limit;
		getrlimit(RLIMIT_NOFILE, &limit);
		limit.rlim_cur = 4;
		setrlimit(RLIMIT_NOFILE, &limit);
	});
	pid_t pid = server_->pid();
	std::vector<std::unique_ptr<Pbx>> waiting;
	for (int i = 0; i < 20; i++) {
		waiting.push_back(std::make_unique<Pbx>());
		ASSERT_TRUE(waiting.back()->connected()); // queued in the backlog
		ASSERT_TRUE(waiting.back()->writeLines(kVariables));
	}
	long ticks = cpuTicks(pid);
	EXPECT_EQ(waiting[0]->drain(1000ms), "") << "accepted although no descriptor was free";
	EXPECT_LT(cpuTicks(pid) - ticks, 20) << "the listener spins while accept fails";
	EXPECT_EQ(server_->out(), "");
	EXPECT_EQ(server_->err(),
		  "hopserver: cannot open ./hopserver.stats: Too many open files; running without statistics\n"
		  "hopserver: cannot watch the route files: Too many open files; calls see a slow write within 2 s "
		  "of its start, not as it ends\n");

	struct rlimit limit;
	ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
	limit.rlim_cur = limit.rlim_max;
	ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
	for (auto &pbx : waiting) {
		EXPECT_EQ(pbx->readLine(), kSip201);
		ASSERT_TRUE(pbx->writeLines("HANGUP\n"));
		EXPECT_TRUE(pbx->closedByServer());
	}
	EXPECT_EQ(call(), kSip201);
	EXPECT_TRUE(server_->handlersGone());
}

TEST_F(SoakTest, KilledHandlersLeaveOtherCallsAlone)
{
	start();
	std::vector<std::unique_ptr<Pbx>> calls;
	for (int i = 0; i < 40; i++) {
		calls.push_back(std::make_unique<Pbx>());
		ASSERT_TRUE(calls.back()->writeLines(kVariables));
		ASSERT_EQ(calls.back()->readLine(), kSip201);
	}
	std::vector<pid_t> handlers = handlersOf(server_->pid());
	ASSERT_EQ(handlers.size(), 40u);
	std::shuffle(handlers.begin(), handlers.end(), std::mt19937(4573));
	for (int i = 0; i < 10; i++)
		kill(handlers[i], SIGKILL);

	int closedEarly = 0, served = 0;
	for (auto &pbx : calls) {
		if (!pbx->writeLines("agi_extension: 205\n") || pbx->readLine(1s).empty()) {
			closedEarly++;
			continue;
		}
		served++;
		ASSERT_TRUE(pbx->writeLines("HANGUP\n"));
		EXPECT_TRUE(pbx->closedByServer());
	}
	EXPECT_EQ(closedEarly, 10);
	EXPECT_EQ(served, 30);
	EXPECT_TRUE(server_->handlersGone());
	EXPECT_EQ(call(), kSip201) << "the listener goes on";
}

struct BadInput {
	const char *name;
	std::string bytes; // written in one go, before a real extension line
};

void PrintTo(const BadInput &c, std::ostream *os)
{
	*os << c.name;
}

std::string noise(size_t size)
{
	std::mt19937 random(4573);
	std::string s;
	for (size_t i = 0; i < size; i++)
		s += static_cast<char>(random() % 256);
	return s;
}

const BadInput kBadInputs[] = {
	{"megabyte_without_line_feed", std::string(1 << 20, 'x')},
	{"megabyte_ending_in_extension", std::string(1 << 20, 'x') + " agi_extension: 911"},
	{"zero_bytes", std::string(5000, '\0')},
	{"control_characters", "\x01\x02\x03\r\r\r\t\x7f\x1b[2J\b\b"},
	{"random_bytes", noise(65536)},
};

class Garbage : public SoakTest, public ::testing::WithParamInterface<BadInput> {};

// Whatever came before, a real extension line is answered exactly, and the
// handler ends at HANGUP. A zero byte ends the text of its receive, so the
// line is sent again when it shared a receive with one.
TEST_P(Garbage, HandlerGoesOn)
{
	start();
	Pbx pbx;
	std::string reply;
	ASSERT_TRUE(pbx.write(GetParam().bytes));
	for (int attempt = 0; attempt < 5 && reply.empty(); attempt++) {
		ASSERT_TRUE(pbx.write("\nagi_extension: 201\n"));
		reply = pbx.readLine(500ms);
	}
	EXPECT_EQ(reply, kSip201);
	ASSERT_TRUE(pbx.write("HANGUP\n"));
	EXPECT_EQ(pbx.read(1 << 20), "");
	EXPECT_TRUE(pbx.closedByServer());
	EXPECT_TRUE(server_->handlersGone());
	server_->stop();
	EXPECT_EQ(server_->out(), "Another connection...\nSent:\n" + kSip201 + "\n");
}

INSTANTIATE_TEST_SUITE_P(Bytes, Garbage, ::testing::ValuesIn(kBadInputs),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(SoakTest, HangupBeforeAnyExtensionEndsTheCall)
{
	start();
	Pbx pbx;
	ASSERT_TRUE(pbx.writeLines("agi_network: yes\nHANGUP\n"));
	EXPECT_TRUE(pbx.closedByServer());
	EXPECT_TRUE(server_->handlersGone());
	server_->stop();
	EXPECT_EQ(server_->out(), "Another connection...\n");
}

// Whatever state the route files are in, every call gets a well-formed reply.
TEST_F(SoakTest, BadRouteFilesStillGetReplies)
{
	struct {
		const char *count;
		std::string table;
		std::string reply;
	} states[] = {
		{"", "", "EXEC DIAL H323/201@127.0.0.1\"\"\n"},
		{"9999", "201->local\n", kSip201},
		{"1", std::string(10000, '2') + "->192.0.2.1\n201->local\n", kSip201},
		{"1", noise(20000) + "\n201->192.0.2.50\n", kH323_201},
	};
	start();
	for (auto &s : states) {
		dir_.routes(s.count, s.table);
		EXPECT_EQ(call(), s.reply);
	}
	std::filesystem::remove(dir_.path / "COtable.txt");
	std::filesystem::create_directory(dir_.path / "COtable.txt");
	EXPECT_EQ(call(), "EXEC DIAL H323/201@127.0.0.1\"\"\n");
}

// The route writer replaces both files by renaming new ones into place, 100
// times a second, while calls run: each reply follows the old or the new
// table, never anything else.
TEST_F(SoakTest, RouteFilesReplacedUnderRunningCalls)
{
	const char *tables[] = {"201->local\n20->192.0.2.7\n", "20->192.0.2.7\n201->192.0.2.50\n"};
	std::atomic<bool> done{false};
	int replaced = 0;

	start();
	std::thread writer([&] {
		for (int i = 0; !done; i++, replaced++) {
			dir_.write("nrof_routes.txt.new", "2\n");
			dir_.write("COtable.txt.new", tables[i % 2]);
			std::filesystem::rename(dir_.path / "nrof_routes.txt.new", dir_.path / "nrof_routes.txt");
			std::filesystem::rename(dir_.path / "COtable.txt.new", dir_.path / "COtable.txt");
			std::this_thread::sleep_for(10ms);
		}
	});
	int good = callsAtOnce(20, 2000, [](const std::string &r) { return r == kSip201 || r == kH323_201; });
	done = true;
	writer.join();
	EXPECT_EQ(good, 2000);
	EXPECT_GT(replaced, 10);
	EXPECT_TRUE(server_->handlersGone());
	EXPECT_EQ(server_->err(), "");
}

} // namespace

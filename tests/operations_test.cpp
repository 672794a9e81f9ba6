// The server as operators run it: a log reader that goes away, a restart
// with calls in progress, a burst of calls at once, and route changes that
// must apply from the next call while the route index catches up. Bounded
// in count and time; loopback only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "harness.h"
#include "index/read.h"
#include "routechange.h"

using namespace hop;

namespace {

const std::string kSip201 = "EXEC DIAL SIP/201\"\"\n";

class OperationsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(portListening())
			<< "127.0.0.1:" << kPort << " is taken by another program; stop it to run these tests";
		dir_.routes("2\n", "201->local\n20->192.0.2.7\n");
	}
	std::unique_ptr<Server> start(void (*setup)() = nullptr)
	{
		auto server = std::make_unique<Server>(dir_.path, setup);
		EXPECT_TRUE(server->listening()) << "hopserver did not start: " << server->err();
		return server;
	}
	TempDir dir_;
};

// A call that has its reply and waits for HANGUP.
std::unique_ptr<Pbx> answeredCall(const std::string &number = "201")
{
	auto pbx = std::make_unique<Pbx>();
	pbx->writeLines("agi_network: yes\nagi_extension: " + number + "\nagi_priority: 1\n\n");
	return pbx;
}

bool hungUp(Pbx &pbx)
{
	return pbx.writeLines("200 result=0\nHANGUP\n") && pbx.closedByServer(10s);
}

// The server's standard output is a pipe whose reader has gone.
void stdoutWithoutReader()
{
	int p[2];
	if (pipe(p) == 0) {
		dup2(p[1], 1);
		close(p[0]);
		close(p[1]);
	}
}

TEST_F(OperationsTest, CallsGoOnWhenTheLogReaderIsGone)
{
	auto server = start(stdoutWithoutReader);
	for (int i = 0; i < 50; i++) {
		auto pbx = answeredCall();
		ASSERT_EQ(pbx->readLine(), kSip201) << "call " << i;
		ASSERT_TRUE(hungUp(*pbx)) << "call " << i;
	}
	EXPECT_EQ(kill(server->pid(), 0), 0) << "the listener is alive";
	EXPECT_TRUE(server->handlersGone());
	server->stop();
	EXPECT_EQ(server->err(), "");
}

// As a service manager with KillMode=process restarts the service: only the
// listener is signalled, a new one binds at once, and every call in
// progress ends normally at its HANGUP.
TEST_F(OperationsTest, RestartKeepsCallsInProgress)
{
	auto old = start();
	std::vector<std::unique_ptr<Pbx>> held;
	for (int i = 0; i < 20; i++) {
		held.push_back(answeredCall());
		ASSERT_EQ(held.back()->readLine(), kSip201) << "call " << i;
	}
	old->terminateListener();

	auto restarted = start();
	auto fresh = answeredCall();
	EXPECT_EQ(fresh->readLine(), kSip201) << "the new listener answers";
	EXPECT_TRUE(hungUp(*fresh));

	for (size_t i = 0; i < held.size(); i++) {
		ASSERT_TRUE(held[i]->writeLines("agi_extension: 20\n")) << "call " << i;
		EXPECT_EQ(held[i]->readLine(), "EXEC DIAL H323/20@192.0.2.7\"\"\n") << "call " << i << " still served";
		EXPECT_TRUE(hungUp(*held[i])) << "call " << i;
	}
	old->stop();
	restarted->stop();
}

long listenOverflows()
{
	std::ifstream netstat("/proc/net/netstat");
	std::string names, values;
	while (std::getline(netstat, names) && std::getline(netstat, values)) {
		if (names.rfind("TcpExt:", 0) != 0)
			continue;
		std::istringstream n(names), v(values);
		std::string name, value;
		while (n >> name && v >> value)
			if (name == "ListenOverflows")
				return std::stol(value);
	}
	return -1;
}

TEST_F(OperationsTest, BurstOfCallsAllAnswered)
{
	const int kCalls = 2000;
	struct rlimit limit;
	getrlimit(RLIMIT_NOFILE, &limit);
	limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 3 * kCalls);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
	ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(kCalls + 100)) << "too few descriptors for the burst";

	auto server = start();
	long overflowsBefore = listenOverflows();
	// every connect is sent before any is waited for, from several threads
	std::vector<std::unique_ptr<Pbx>> calls(kCalls);
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			for (int i = t; i < kCalls; i += 8)
				calls[i] = std::make_unique<Pbx>(false);
		});
	for (auto &th : threads)
		th.join();
	int connected = 0, answered = 0, closed = 0;
	for (auto &pbx : calls)
		connected += pbx->waitConnected(10s) && pbx->writeLines("agi_extension: 201\n");
	for (auto &pbx : calls)
		answered += pbx->readLine(20s) == kSip201;
	for (auto &pbx : calls)
		closed += hungUp(*pbx);
	EXPECT_EQ(connected, kCalls);
	EXPECT_EQ(answered, kCalls);
	EXPECT_EQ(closed, kCalls);
	EXPECT_EQ(listenOverflows(), overflowsBefore) << "the accept queue overflowed";
	EXPECT_TRUE(server->handlersGone(20s));
}

// A damaged index costs speed only: calls are routed by the text files, the
// first call's compile replaces the index and says so once.
TEST_F(OperationsTest, CorruptIndexIsReplacedAndReportedOnce)
{
	auto server = start();
	{
		auto pbx = answeredCall("205");
		EXPECT_EQ(pbx->readLine(), "EXEC DIAL H323/205@192.0.2.7\"\"\n");
		EXPECT_TRUE(hungUp(*pbx));
	}
	auto index = dir_.path / "COtable.cdb";
	for (int i = 0; i < 500 && !std::filesystem::exists(index); i++)
		std::this_thread::sleep_for(2ms);
	ASSERT_TRUE(std::filesystem::exists(index));
	std::string damaged = readFile(index);
	damaged[100] ^= 0x55; // in the header
	dir_.write("COtable.cdb", damaged);
	for (int i = 0; i < 20; i++) {
		auto pbx = answeredCall(i % 2 ? "201" : "205");
		EXPECT_EQ(pbx->readLine(), i % 2 ? kSip201 : "EXEC DIAL H323/205@192.0.2.7\"\"\n") << "call " << i;
		EXPECT_TRUE(hungUp(*pbx));
	}
	for (int i = 0; i < 500 && readFile(index) == damaged; i++)
		std::this_thread::sleep_for(2ms);
	EXPECT_NE(readFile(index), damaged) << "the index was replaced";
	EXPECT_TRUE(server->handlersGone());
	server->stop();
	EXPECT_EQ(server->err(), "hopserver: ./COtable.cdb is corrupt; compiling a new one\n");
}

// A large table and one route changed again and again, in every way a
// writer may change a file: in place with the same size (twice within one
// clock tick, and with the old modification time put back), renamed into
// place, truncated and written again. Every call that starts after a change
// is routed by the new table, whether or not the index has caught up.
class Freshness : public OperationsTest {
protected:
	static constexpr int kRoutes = 100000;
	void SetUp() override
	{
		OperationsTest::SetUp();
		for (int i = 0; i < kRoutes; i++) {
			if (i == kRoutes / 2) {
				at_ = table_.size() + std::string("4573->192.0.2.").size();
				table_ += "4573->192.0.2.0\n";
			}
			table_ += std::to_string(5000000 + i) + "->10." + std::to_string(i % 250) + "." +
				  std::to_string(i / 250 % 250) + ".1\n";
		}
		dir_.routes(std::to_string(kRoutes + 1) + "\n", table_);
	}
	// Whether the index answers 45730 with the table as it is now.
	bool indexFresh(char digit)
	{
		auto here = std::filesystem::current_path();
		std::filesystem::current_path(dir_.path);
		struct route_hit hit;
		int count;
		bool fresh = routeIndexLookup("45730", 5, &hit, &count) == 0 &&
			     std::string(hit.hop) == std::string("192.0.2.") + digit;
		std::filesystem::current_path(here);
		return fresh;
	}
	void inPlace(char digit, bool keepMtime)
	{
		std::string path = (dir_.path / "COtable.txt").string();
		struct stat before;
		ASSERT_EQ(stat(path.c_str(), &before), 0);
		int fd = open(path.c_str(), O_WRONLY);
		ASSERT_EQ(pwrite(fd, &digit, 1, static_cast<off_t>(at_)), 1);
		if (keepMtime) {
			struct timespec times[2] = {before.st_atim, before.st_mtim};
			ASSERT_EQ(futimens(fd, times), 0);
		}
		close(fd);
		table_[at_] = digit;
	}
	void renamed(char digit)
	{
		table_[at_] = digit;
		dir_.write("COtable.new", table_);
		std::filesystem::rename(dir_.path / "COtable.new", dir_.path / "COtable.txt");
	}
	void rewritten(char digit)
	{
		table_[at_] = digit;
		int fd = open((dir_.path / "COtable.txt").c_str(), O_WRONLY | O_TRUNC);
		ASSERT_EQ(write(fd, table_.data(), table_.size()), static_cast<ssize_t>(table_.size()));
		close(fd);
	}
	std::string table_;
	size_t at_ = 0;
};

TEST_F(Freshness, EveryCallAfterAChangeSeesIt)
{
	auto server = start();
	int stale = 0, calls = 0, indexCaughtUp = 0;
	auto routedBy = [&](char digit, int change) {
		std::string want = std::string("EXEC DIAL H323/45730@192.0.2.") + digit + "\"\"\n";
		auto pbx = answeredCall("45730");
		std::string reply = pbx->readLine(10s);
		stale += reply != want;
		calls++;
		EXPECT_EQ(reply, want) << "change " << change;
		EXPECT_TRUE(hungUp(*pbx));
	};
	for (int change = 1; change <= 120; change++) {
		char digit = static_cast<char>('1' + change % 9);
		// every other change waits for the index, calls going on meanwhile
		// as they do on an exchange, so that a fresh index must notice the
		// change; the rest land while a compile may be running
		if (change % 2 == 0) {
			char now = table_[at_];
			for (int i = 0; i < 250 && !indexFresh(now); i++) {
				std::this_thread::sleep_for(20ms);
				routedBy(now, change - 1);
			}
			indexCaughtUp += indexFresh(now);
		}
		switch (change % 5) {
		case 0: inPlace(digit, false); break;
		case 1: inPlace('0', false); inPlace(digit, false); break; // within one tick
		case 2: inPlace(digit, true); break;
		case 3: renamed(digit); break;
		case 4: rewritten(digit); break;
		}
		routedBy(digit, change);
		routedBy(digit, change);
	}
	EXPECT_EQ(stale, 0) << "of " << calls << " calls";
	EXPECT_EQ(indexCaughtUp, 60) << "the server compiled the index after every change it waited for";
	EXPECT_TRUE(server->handlersGone());
	server->stop();
	EXPECT_EQ(server->err(), "");
}

} // namespace

namespace {

bool compileDone(const std::filesystem::path &dir)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
	if (fd >= 0)
		close(fd);
	return free;
}

const char kBadLine[] =
	"COtable.txt:2: next hop holds a character other than letters, digits and . : _ [ ], route ignored\n";

// The compile that a call asks for starts no process of the call's, and
// leaves no zombie and no process behind while the call goes on.
TEST_F(OperationsTest, CompileLeavesNoZombie)
{
	auto server = start();
	auto pbx = answeredCall("205");
	ASSERT_EQ(pbx->readLine(), "EXEC DIAL H323/205@192.0.2.7\"\"\n");
	for (int i = 0; i < 500 && !(std::filesystem::exists(dir_.path / "COtable.cdb") && compileDone(dir_.path)); i++)
		std::this_thread::sleep_for(10ms);
	ASSERT_TRUE(std::filesystem::exists(dir_.path / "COtable.cdb"));
	std::vector<pid_t> handlers = handlersOf(server->pid());
	ASSERT_EQ(handlers.size(), 1u);
	EXPECT_EQ(childrenOf(handlers[0]), std::vector<pid_t>{}) << "the call's process has a child";
	pid_t indexer = helperOf(server->pid(), "indexer");
	ASSERT_NE(indexer, 0);
	bool reaped = false;
	for (int i = 0; i < 100 && !(reaped = childrenOf(indexer).empty()); i++)
		std::this_thread::sleep_for(10ms);
	EXPECT_TRUE(reaped) << "the compile is gone, no zombie left";
	EXPECT_TRUE(hungUp(*pbx));
	server->stop();
}

// A table's bad lines are reported once for each version of it, by the
// compile, however many calls read it, and again when it changes.
TEST_F(OperationsTest, BadLinesReportedOncePerVersion)
{
	dir_.routes("3\n", "201->local\n20->192.0.2.7&x\n2->192.0.2.8\n");
	auto server = start();
	auto calls = [&](int n) {
		for (int i = 0; i < n; i++) {
			auto pbx = answeredCall("205");
			EXPECT_EQ(pbx->readLine(), "EXEC DIAL H323/205@192.0.2.8\"\"\n") << "call " << i;
			EXPECT_TRUE(hungUp(*pbx));
		}
	};
	calls(30);
	dir_.write("COtable.new", "201->local\n20->192.0.2.7&x\n2->192.0.2.8\n\n");
	std::filesystem::rename(dir_.path / "COtable.new", dir_.path / "COtable.txt");
	calls(30);
	EXPECT_TRUE(server->handlersGone());
	for (int i = 0; i < 500 && !compileDone(dir_.path); i++)
		std::this_thread::sleep_for(10ms);
	server->stop();
	EXPECT_EQ(server->err(), std::string(kBadLine) + kBadLine);
}

// Where the server cannot write its working directory there is no
// compile: every call reads the text files and reports the bad lines, as
// a lookup does.
TEST_F(OperationsTest, ReadOnlyDirectoryReportsBadLinesOnEveryCall)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the server as another user";
	dir_.routes("3\n", "201->local\n20->192.0.2.7&x\n2->192.0.2.8\n");
	std::filesystem::permissions(dir_.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
							std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
							std::filesystem::perms::others_exec);
	auto server = start(asNobody);
	for (int i = 0; i < 5; i++) {
		auto pbx = answeredCall("205");
		EXPECT_EQ(pbx->readLine(), "EXEC DIAL H323/205@192.0.2.8\"\"\n") << "call " << i;
		EXPECT_TRUE(hungUp(*pbx));
	}
	EXPECT_TRUE(server->handlersGone());
	server->stop();
	std::string all = "hopserver: cannot create ./hopserver.stats: Permission denied; running without statistics\n";
	for (int i = 0; i < 5; i++)
		all += kBadLine;
	EXPECT_EQ(server->err(), all);
	EXPECT_FALSE(std::filesystem::exists(dir_.path / "COtable.cdb"));
}

} // namespace

namespace {

// A FIFO in place of a route file or of the index blocks no call: a FIFO
// table is a file that cannot be read, a FIFO index is no index, and the
// compile puts one in its place.
TEST_F(OperationsTest, FifosBlockNoCall)
{
	ASSERT_EQ(mkfifo((dir_.path / "COtable.cdb").c_str(), 0644), 0);
	auto server = start();
	{
		auto pbx = answeredCall("205");
		EXPECT_EQ(pbx->readLine(5s), "EXEC DIAL H323/205@192.0.2.7\"\"\n");
		EXPECT_TRUE(hungUp(*pbx));
	}
	for (int i = 0; i < 500 && !(std::filesystem::is_regular_file(dir_.path / "COtable.cdb") && compileDone(dir_.path)); i++)
		std::this_thread::sleep_for(10ms);
	EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path / "COtable.cdb")) << "the compile replaced the FIFO";

	std::filesystem::remove(dir_.path / "COtable.txt");
	ASSERT_EQ(mkfifo((dir_.path / "COtable.txt").c_str(), 0644), 0);
	{
		auto pbx = answeredCall("201");
		EXPECT_EQ(pbx->readLine(5s), "EXEC DIAL H323/201@127.0.0.1\"\"\n");
		EXPECT_TRUE(hungUp(*pbx));
	}
	EXPECT_TRUE(server->handlersGone(5s)) << "no handler is left waiting on the FIFO";
	server->stop();
	EXPECT_NE(server->err().find("You must have the CO monitor running with subroutine write_plaintext! "
				     "It will populate the file COtable.txt.\n"),
		  std::string::npos);
}

} // namespace

namespace {

// A write through a shared mapping moves the file's times at the first
// write to a page only; once the writer has unmapped and closed the file,
// every call gives its routes.
TEST_F(RouteChange, WritesThroughASharedMappingAreSeenOnceTheFileIsClosed)
{
	const int kLines = 1000;
	std::string t = table(kLines, '1');
	dir_.routes(std::to_string(kLines) + "\n", t);
	auto server = start();
	EXPECT_EQ(call(7), dial(7, '1'));
	ASSERT_TRUE(waitIndexRoutes(7, '1'));

	int fd = open((dir_.path / "COtable.txt").c_str(), O_RDWR);
	char *map = static_cast<char *>(mmap(nullptr, t.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	ASSERT_NE(map, MAP_FAILED);
	close(fd); // the mapping keeps the file open for writing
	size_t hop = 7 * 18 + std::string("1000007->10.0.").size(); // line 7's hop digit
	map[hop] = '2';
	EXPECT_EQ(call(7), dial(7, '2'));
	ASSERT_TRUE(waitIndexRoutes(7, '2')) << "the index of the first write";
	map[hop] = '3'; // the page is dirty already: the times stay
	munmap(map, t.size());

	EXPECT_EQ(call(7), dial(7, '3'));
	EXPECT_NE(hoproutesLookup(7).find("10.0.3.1"), std::string::npos) << hoproutesLookup(7);
	EXPECT_TRUE(waitIndexRoutes(7, '3'));
	server->stop();
}

// The server's compile: the child of its indexer that ps shows so.
pid_t compileProcess(pid_t server)
{
	pid_t indexer = helperOf(server, "indexer");
	return indexer ? helperOf(indexer, "compile") : 0;
}

// Whether the process is gone, or a zombie that its new parent has yet to
// reap.
bool ended(pid_t pid)
{
	std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
	size_t at = stat.rfind(')');
	return at == std::string::npos || stat.compare(at, 3, ") Z") == 0;
}

// A compile that makes no progress (stopped) holds no call and no index:
// calls read the text files meanwhile, and the indexer soon replaces the
// compile, so that the index of the table as it is comes all the same.
TEST_F(RouteChange, StoppedCompileIsReplaced)
{
	const int kLines = 400000; // a compile of some 100 ms
	dir_.routes(std::to_string(kLines) + "\n", table(kLines, '1'));
	auto server = start();
	EXPECT_EQ(call(5), dial(5, '1'));
	ASSERT_TRUE(waitIndexRoutes(5, '1'));

	pid_t stopped = 0;
	char hop = '2';
	for (; hop <= '9' && !stopped; hop++) {
		replaceTable(table(kLines, hop));
		auto pbx = answeredCall(std::to_string(1000005)); // starts the compile
		for (int i = 0; i < 2000 && !stopped && !indexRoutes(5, hop); i++)
			if (pid_t pid = compileProcess(server->pid()); pid && kill(pid, SIGSTOP) == 0)
				stopped = pid;
		EXPECT_EQ(pbx->readLine(10s), dial(5, hop));
		EXPECT_TRUE(hungUp(*pbx));
	}
	ASSERT_NE(stopped, 0) << "no compile was caught running";
	hop--;
	for (int i = 0; i < 30 && !indexRoutes(5, hop); i++) {
		EXPECT_EQ(call(5), dial(5, hop)) << "call " << i;
		std::this_thread::sleep_for(200ms);
	}
	EXPECT_TRUE(indexRoutes(5, hop)) << "the index was compiled again";
	EXPECT_TRUE(ended(stopped)) << "the stopped compile was ended";
	server->stop();
	EXPECT_NE(server->err().find("made no progress; starting another\n"), std::string::npos) << server->err();
}

// The first change after a start: the server knows the pace of a compile
// from the index it finds, so the calls at once after the change wait for
// its compile rather than read the text files.
TEST_F(RouteChange, FirstChangeAfterAStartWaitsForItsCompile)
{
	const int kLines = 150000; // a compile well inside the second a call waits at most, sanitizers too
	dir_.routes(std::to_string(kLines) + "\n", table(kLines, '1'));
	ASSERT_EQ(runProgram(HOPROUTES_PATH, {"compile"}, dir_.path).status, 0);
	auto server = start();
	EXPECT_EQ(call(3), dial(3, '1'));
	long text = textLookups();

	replaceTable(table(kLines, '2'));
	std::vector<std::thread> calls;
	for (int t = 0; t < 16; t++)
		calls.emplace_back([&, t] {
			auto pbx = answeredCall(std::to_string(1000000 + t));
			EXPECT_EQ(pbx->readLine(10s), dial(t, '2'));
			EXPECT_TRUE(hungUp(*pbx));
		});
	for (auto &c : calls)
		c.join();
	ASSERT_TRUE(callsRecorded(HOPROUTES_PATH, dir_.path, 17));
	EXPECT_LE(textLookups() - text, 2) << "the calls waited for the compile";
	server->stop();
}

// A directory in the index's place: no index can be renamed there, so no
// compile is started, and it is said once.
TEST_F(RouteChange, DirectoryInTheIndexPlaceIsSaidOnce)
{
	dir_.routes("2\n", "201->local\n20->192.0.2.7\n");
	std::filesystem::create_directory(dir_.path / "COtable.cdb");
	auto server = start();
	for (int i = 0; i < 15; i++) {
		auto pbx = answeredCall("205");
		EXPECT_EQ(pbx->readLine(), "EXEC DIAL H323/205@192.0.2.7\"\"\n") << "call " << i;
		EXPECT_TRUE(hungUp(*pbx));
		std::this_thread::sleep_for(100ms); // past the pause after a failed compile
	}
	EXPECT_TRUE(server->handlersGone());
	server->stop();
	EXPECT_EQ(server->err(),
		  "hopserver: ./COtable.cdb is a directory, so no index can take its place; calls read the route files\n");
	ProgramRun run = runProgram(HOPROUTES_PATH, {"compile"}, dir_.path);
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot compile the route index: cannot replace ./COtable.cdb: Is a directory\n");
}

// hoproutes write puts the index in with the files: the calls around the
// change read no text file and wait for no compile of the server's, and
// every call that starts once the write is done gets the new route.
TEST_F(RouteChange, WritePublishesTheIndexWithTheFiles)
{
	const int kLines = 200000;
	dir_.routes(std::to_string(kLines) + "\n", table(kLines, '1'));
	ASSERT_EQ(runProgram(HOPROUTES_PATH, {"compile"}, dir_.path).status, 0);
	auto server = start();
	for (char hop : {'2', '3'}) {
		long text = textLookups();
		std::atomic<bool> done{false};
		std::atomic<int> made{0};
		std::vector<std::thread> load;
		for (int t = 0; t < 4; t++)
			load.emplace_back([&] {
				while (!done) {
					std::string reply = call(9);
					EXPECT_TRUE(reply == dial(9, hop - 1) || reply == dial(9, hop)) << reply;
					made++;
				}
			});
		ProgramRun run = runProgram(HOPROUTES_PATH, {"write"}, dir_.path, table(kLines, hop));
		EXPECT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(run.out, "wrote " + std::to_string(kLines) + " routes and compiled the index\n");
		EXPECT_TRUE(indexRoutes(9, hop)) << "the index is in place with the files";
		EXPECT_EQ(call(9), dial(9, hop));
		done = true;
		for (auto &t : load)
			t.join();
		ASSERT_TRUE(callsRecorded(HOPROUTES_PATH, dir_.path, made + 1));
		EXPECT_EQ(textLookups(), text) << "of " << made << " calls around the change";
	}
	server->stop();
	EXPECT_EQ(server->err(), "");
}

} // namespace

// The server's statistics as operators read them, through hoproutes: exact
// counts after calls at once, the ring's order, a restart with calls held,
// invalid files replaced, a working directory the server cannot write.
// Bounded in count and time; loopback only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"

using namespace hop;

namespace {

const char kTable[] = "201->local\n20->192.0.2.7\n->192.0.2.9\n";
const char kTableWithoutDefault[] = "201->local\n20->192.0.2.7\n";
const std::string kSip201 = "EXEC DIAL SIP/201\"\"\n";

ProgramRun hoproutes(const TempDir &dir, const std::vector<std::string> &args)
{
	return runProgram(HOPROUTES_PATH, args, dir.path);
}

// One call: the reply to number, then HANGUP and the server's close, so
// that the call is over once this returns.
std::string call(const std::string &number)
{
	Pbx pbx;
	if (!pbx.writeLines("agi_network: yes\nagi_extension: " + number + "\nagi_priority: 1\n\n"))
		return "";
	std::string reply = pbx.readLine(10s);
	if (!pbx.writeLines("200 result=0\nHANGUP\n") || !pbx.closedByServer(10s))
		return "not closed: " + reply;
	return reply;
}

// One call as call() makes it; *lived tells whether its handler was still
// there after its reply, until the HANGUP (a handler that a fault killed
// closes the connection at once).
std::string callWatched(const std::string &number, bool *lived)
{
	Pbx pbx;
	*lived = false;
	if (!pbx.writeLines("agi_network: yes\nagi_extension: " + number + "\n\n"))
		return "";
	std::string reply = pbx.readLine(10s);
	*lived = !pbx.closedByServer(50ms);
	if (*lived && !(pbx.writeLines("HANGUP\n") && pbx.closedByServer(10s)))
		return "not closed: " + reply;
	return reply;
}

// Calls each number once, `at_once` calls at a time; the replies by number.
std::map<std::string, std::map<std::string, int>> callsAtOnce(const std::vector<std::string> &numbers, int at_once)
{
	std::atomic<size_t> next{0};
	std::mutex mutex;
	std::map<std::string, std::map<std::string, int>> replies;
	std::vector<std::thread> threads;
	for (int t = 0; t < at_once; t++)
		threads.emplace_back([&] {
			for (size_t i; (i = next++) < numbers.size();) {
				std::string reply = call(numbers[i]);
				std::lock_guard<std::mutex> lock(mutex);
				replies[numbers[i]][reply]++;
			}
		});
	for (auto &th : threads)
		th.join();
	return replies;
}

// The samples of `hoproutes stats --prometheus`, by name and labels as
// written; each family with its HELP and TYPE before its samples.
std::map<std::string, double> samples(const TempDir &dir)
{
	ProgramRun run = hoproutes(dir, {"stats", "--prometheus"});
	EXPECT_EQ(run.status, 0) << run.err;
	std::map<std::string, double> found;
	std::set<std::string> described;
	std::istringstream lines(run.out);
	std::string line;
	std::smatch m;
	while (std::getline(lines, line)) {
		if (std::regex_match(line, m, std::regex("# (HELP|TYPE) (\\w+) .+"))) {
			described.insert(m[1].str() + " " + m[2].str());
			continue;
		}
		EXPECT_TRUE(std::regex_match(line, m, std::regex("((\\w+?)(_bucket|_sum|_count)?(\\{.*\\})?) (\\S+)"))) << line;
		std::string family = m[2];
		if (!described.count("TYPE " + family))
			family += m[3];
		EXPECT_TRUE(described.count("HELP " + family) && described.count("TYPE " + family)) << line;
		EXPECT_EQ(found.count(m[1]), 0u) << "twice: " << line;
		found[m[1]] = std::stod(m[5]);
	}
	return found;
}

std::string replies(const char *route, const char *dial)
{
	return std::string("hopserver_replies_total{route=\"") + route + "\",dial=\"" + dial + "\"}";
}

std::string nextHop(const std::string &name)
{
	return "hopserver_next_hop_replies_total{next_hop=\"" + name + "\"}";
}

double nowSeconds()
{
	return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double ctimeSeconds(const std::filesystem::path &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0);
	return static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
}

// The processes that map dir's statistics file.
std::set<pid_t> mappersOf(const TempDir &dir)
{
	const std::string file = std::filesystem::canonical(dir.path).string() + "/hopserver.stats";
	std::set<pid_t> found;
	for (auto &e : std::filesystem::directory_iterator("/proc")) {
		pid_t pid = atoi(e.path().filename().c_str());
		if (pid > 0 && readFile(e.path() / "maps").find(file + "\n") != std::string::npos)
			found.insert(pid);
	}
	return found;
}

// The server's recorder: besides the listener, the one process that maps
// dir's statistics file (handlers do not), other than other_than; waited
// for a while, as the listener starts it once it listens. 0 when there is
// none.
pid_t recorderOf(pid_t listener, const TempDir &dir, pid_t other_than = 0)
{
	for (int i = 0; i < 250; i++) {
		for (pid_t pid : mappersOf(dir))
			if (pid != listener && pid != other_than)
				return pid;
		std::this_thread::sleep_for(4ms);
	}
	return 0;
}

// Whether pid has ended (gone, or a zombie that its parent has yet to reap).
bool ended(pid_t pid)
{
	std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
	size_t close = stat.rfind(')');
	return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

bool endsSoon(pid_t pid)
{
	for (int i = 0; i < 500 && !ended(pid); i++)
		std::this_thread::sleep_for(2ms);
	return ended(pid);
}

class StatsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(portListening())
			<< "127.0.0.1:" << kPort << " is taken by another program; stop it to run these tests";
		dir_.routes("3\n", kTable);
	}
	std::unique_ptr<Server> start(void (*setup)() = nullptr)
	{
		auto server = std::make_unique<Server>(dir_.path, setup);
		EXPECT_TRUE(server->listening()) << "hopserver did not start: " << server->err();
		return server;
	}
	bool recorded(long calls) { return callsRecorded(HOPROUTES_PATH, dir_.path, calls); }
	// The server on the compiled table with one call counted; its recorder
	// (0: none).
	pid_t startCounting(std::unique_ptr<Server> &server)
	{
		compile("3\n", kTable);
		server = start();
		pid_t recorder = recorderOf(server->pid(), dir_);
		EXPECT_EQ(call("201"), kSip201);
		EXPECT_TRUE(recorded(1));
		return recorder;
	}
	void compile(const char *count, const char *table)
	{
		dir_.routes(count, table);
		ASSERT_EQ(hoproutes(dir_, {"compile"}).status, 0);
	}
	TempDir dir_;
};

// What a number gets: its next hop as dialled, the deciding line, and the
// route decision as the statistics name it.
struct Outcome {
	std::string hop;
	int line;
	const char *route;
};

std::string replyFor(const std::string &number, const Outcome &o)
{
	return o.hop == "local" ? "EXEC DIAL SIP/" + number + "\"\"\n" : "EXEC DIAL H323/" + number + "@" + o.hop + "\"\"\n";
}

// One phase of calls: its files, whether the index answers, and what each
// number gets.
struct Phase {
	const char *count, *table; // count none: no count file
	bool index; // compiled before the calls; else missing, and no compile can run
	int calls;
	std::map<std::string, Outcome> outcomes;
};

// The path a phase's lookups take: a lookup without a count file fails
// before it reads a table.
const char *pathOf(const Phase &p)
{
	return p.index ? "index" : p.count ? "text" : "none";
}

std::string prefixLength(const std::string &number, const Outcome &o)
{
	return std::to_string(o.route == std::string("prefix") ? (number == "201" ? 3 : 2) : 0);
}

// A known mix: local, routed, default, no route, and failed lookups (a count
// file the route table cannot be made for, and none at all), through the
// index and through the text files; hoproutes's compiles count too, one of
// them failed.
TEST_F(StatsTest, CountsAreExactAfterCallsAtOnce)
{
	const Outcome local = {"local", 1, "prefix"}, routed = {"192.0.2.7", 2, "prefix"},
		      byDefault = {"192.0.2.9", 3, "default"}, none = {"127.0.0.1", 0, "none"},
		      failed = {"127.0.0.1", 0, "error"};
	const Phase phases[] = {
		{"3\n", kTable, true, 6000, {{"201", local}, {"2055", routed}, {"300", byDefault}}},
		{"3\n", kTable, false, 4000, {{"201", local}, {"2055", routed}, {"300", byDefault}}},
		{"2\n", kTableWithoutDefault, true, 5000, {{"201", local}, {"2055", routed}, {"300", none}}},
		{"-1\n", kTableWithoutDefault, true, 5000, {{"201", failed}, {"2055", failed}, {"300", failed}}},
		{nullptr, kTableWithoutDefault, false, 1000, {{"201", failed}, {"2055", failed}, {"300", failed}}},
	};
	const char *numbers[] = {"201", "2055", "300"};
	double started = nowSeconds();
	auto server = start();
	std::filesystem::remove(dir_.path / "nrof_routes.txt");
	EXPECT_EQ(hoproutes(dir_, {"compile"}).status, 2) << "a failed compile";

	std::map<std::string, std::map<std::string, int>> got, want;
	std::map<std::string, double> expected = {{nextHop("(other)"), 0},
						  {"hopserver_index_compiles_total{result=\"written\"}", 3},
						  {"hopserver_index_compiles_total{result=\"failed\"}", 1}};
	for (const char *route : {"prefix", "default", "none", "error"})
		for (const char *dial : {"sip", "h323"})
			expected[replies(route, dial)] = 0;
	std::vector<std::string> ring; // what hoproutes recent should show, without the time
	for (const Phase &p : phases) {
		int lock = -1;
		if (p.index) {
			compile(p.count, p.table);
		} else {
			// a compile of the server waits for this lock, so none runs
			// while the calls go on
			lock = open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY);
			ASSERT_EQ(flock(lock, LOCK_EX), 0);
			std::filesystem::remove(dir_.path / "COtable.cdb");
			if (p.count)
				dir_.routes(p.count, p.table);
			else
				std::filesystem::remove(dir_.path / "nrof_routes.txt");
		}
		std::vector<std::string> calls;
		for (int i = 0; i < p.calls; i++)
			calls.push_back(numbers[i % 3]);
		for (auto &[number, byReply] : callsAtOnce(calls, 64))
			for (auto &[reply, n] : byReply)
				got[number][reply] += n;
		if (lock >= 0)
			close(lock);
		if (lock >= 0 && p.count) { // the server compiles what its calls asked for, once the lock is free
			for (int i = 0; i < 500 && !std::filesystem::exists(dir_.path / "COtable.cdb"); i++)
				std::this_thread::sleep_for(10ms);
			EXPECT_TRUE(std::filesystem::exists(dir_.path / "COtable.cdb"));
			expected["hopserver_index_compiles_total{result=\"written\"}"]++;
		}
		for (const std::string &number : calls) {
			const Outcome &o = p.outcomes.at(number);
			want[number][replyFor(number, o)]++;
			expected[replies(o.route, o.hop == "local" ? "sip" : "h323")]++;
			expected[nextHop(o.hop)]++;
			expected[std::string("hopserver_lookups_total{path=\"") + pathOf(p) + "\"}"]++;
			expected["hopserver_connections_total"]++;
			expected["hopserver_lookup_duration_seconds_count"]++;
			ring.push_back(number + " " + o.hop + " COtable.txt:" + std::to_string(o.line) + " " +
				       prefixLength(number, o) + " " + pathOf(p));
		}
	}
	EXPECT_TRUE(server->handlersGone(10s));
	ASSERT_EQ(got, want) << "the replies themselves";
	double total = expected["hopserver_connections_total"];
	EXPECT_EQ(total, 21000);
	ASSERT_TRUE(recorded(21000));

	auto s = samples(dir_);
	for (auto &[name, value] : expected)
		EXPECT_EQ(s.count(name) ? s[name] : -1, value) << name;
	double byPath = 0;
	for (auto &[name, value] : s)
		byPath += name.rfind("hopserver_lookups_total{", 0) == 0 ? value : 0;
	EXPECT_EQ(byPath, s["hopserver_lookup_duration_seconds_count"]) << "every lookup counts under a path";
	int named = 0;
	for (auto &[name, value] : s)
		named += name.rfind("hopserver_next_hop_replies_total", 0) == 0;
	EXPECT_EQ(named, 5) << "no next hop but these and other";

	double below = 0;
	for (const char *le : {"1e-05", "2.5e-05", "5e-05", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005",
			       "0.01", "0.025", "0.05", "0.1", "+Inf"}) {
		std::string bucket = std::string("hopserver_lookup_duration_seconds_bucket{le=\"") + le + "\"}";
		ASSERT_TRUE(s.count(bucket)) << bucket;
		EXPECT_GE(s[bucket], below) << "cumulative at " << le;
		below = s[bucket];
	}
	EXPECT_EQ(below, total);
	EXPECT_GT(s["hopserver_lookup_duration_seconds_sum"], 0);
	EXPECT_LT(s["hopserver_lookup_duration_seconds_sum"], total * 0.1);
	EXPECT_GE(s["hopserver_start_time_seconds"], started - 1);
	EXPECT_LE(s["hopserver_start_time_seconds"], nowSeconds());
	EXPECT_NEAR(s["hopserver_route_table_change_time_seconds"], ctimeSeconds(dir_.path / "COtable.txt"), 0.002);

	// the ring holds them all, each phase's calls after the last one's;
	// within a phase the calls at once come in any order
	ProgramRun recent = hoproutes(dir_, {"recent", "21000"});
	std::istringstream lines(recent.out);
	std::string line;
	std::vector<std::string> shown;
	while (std::getline(lines, line))
		shown.push_back(line.substr(line.find(' ') + 1));
	ASSERT_EQ(shown.size(), ring.size());
	size_t at = 0;
	for (const Phase &p : phases) {
		std::multiset<std::string> a(shown.begin() + at, shown.begin() + at + p.calls),
			b(ring.begin() + at, ring.begin() + at + p.calls);
		EXPECT_TRUE(a == b) << "the phase's calls from " << at;
		at += p.calls;
	}
	server->stop();
}

// Calls one after the other come out of the ring in the order they were
// made, each with its next hop, deciding line, prefix length and path.
TEST_F(StatsTest, RingHoldsTheLastCallsInOrder)
{
	struct {
		int base;
		const char *shown; // next hop, line, prefix length and path
	} kinds[] = {{201000, "local COtable.txt:1 3 index"}, {200000, "192.0.2.7 COtable.txt:2 2 index"},
		     {300000, "192.0.2.9 COtable.txt:3 0 index"}};
	compile("3\n", kTable);
	auto server = start();
	std::vector<std::string> want;
	for (int i = 0; i < 60; i++) {
		std::string number = std::to_string(kinds[i % 3].base + i);
		ASSERT_NE(call(number).find(number), std::string::npos);
		want.push_back(number + " " + kinds[i % 3].shown);
	}
	server->stop();
	ASSERT_TRUE(recorded(60));
	time_t t = time(nullptr);
	char today[16];
	strftime(today, sizeof(today), "%Y-%m-%d", gmtime(&t));
	for (auto [args, count] : std::vector<std::pair<std::vector<std::string>, size_t>>{
		     {{"recent"}, 20}, {{"recent", "45"}, 45}, {{"recent", "100000"}, 60}}) {
		ProgramRun run = hoproutes(dir_, args);
		EXPECT_EQ(run.status, 0) << run.err;
		std::istringstream lines(run.out);
		std::string line, last;
		size_t n = 0;
		std::smatch m;
		while (std::getline(lines, line) && n < count) {
			ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (.*))")))
				<< line;
			EXPECT_EQ(m[2].str(), want[want.size() - count + n]) << "call " << n << " of " << count;
			EXPECT_GE(m[1].str(), last) << "in time order";
			last = m[1];
			n++;
		}
		EXPECT_EQ(n, count);
		EXPECT_EQ(last.substr(0, 10), today) << "UTC, today";
	}
}

// As a service manager restarts the service (the listener alone): the new
// listener takes the file over, and the held calls of the old one count in
// it too.
TEST_F(StatsTest, RestartCountsTheHeldCalls)
{
	auto old = start();
	pid_t oldRecorder = recorderOf(old->pid(), dir_);
	ASSERT_GT(oldRecorder, 0);
	std::vector<std::unique_ptr<Pbx>> held;
	for (int i = 0; i < 20; i++) {
		held.push_back(std::make_unique<Pbx>());
		held.back()->writeLines("agi_extension: 201\n");
		ASSERT_EQ(held.back()->readLine(), kSip201) << "call " << i;
	}
	struct stat before;
	ASSERT_EQ(stat((dir_.path / "hopserver.stats").c_str(), &before), 0);
	old->terminateListener();
	double restarted = nowSeconds();
	auto server = start();
	EXPECT_EQ(call("201"), kSip201);
	for (auto &pbx : held) {
		ASSERT_TRUE(pbx->writeLines("agi_extension: 20\n"));
		EXPECT_EQ(pbx->readLine(), "EXEC DIAL H323/20@192.0.2.7\"\"\n");
		EXPECT_TRUE(pbx->writeLines("HANGUP\n") && pbx->closedByServer());
	}
	old->stop();
	EXPECT_TRUE(server->handlersGone());
	ASSERT_TRUE(recorded(41)) << "20 held calls with two replies each, and one more";
	EXPECT_TRUE(endsSoon(oldRecorder)) << "the old listener's recorder, once its calls are over";

	struct stat after;
	ASSERT_EQ(stat((dir_.path / "hopserver.stats").c_str(), &after), 0);
	EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, taken over";
	auto s = samples(dir_);
	EXPECT_EQ(s["hopserver_connections_total"], 21);
	EXPECT_EQ(s[replies("prefix", "sip")], 21);
	EXPECT_EQ(s[replies("prefix", "h323")], 20);
	EXPECT_EQ(s[nextHop("local")], 21);
	EXPECT_EQ(s[nextHop("192.0.2.7")], 20);
	EXPECT_GE(s["hopserver_start_time_seconds"], restarted - 0.01) << "the new listener's start";
	pid_t recorder = recorderOf(server->pid(), dir_);
	server->stop();
	EXPECT_EQ(server->err(), "");
	EXPECT_TRUE(recorder > 0 && endsSoon(recorder)) << "no recorder is left behind";
}

// A server started without standard input and output: the descriptors
// that it opens take none of their numbers, so no console line reaches a
// call or the recorder's pipe, and the recorder runs.
TEST_F(StatsTest, ServerStartedWithoutItsConsole)
{
	auto server = start([] {
		close(STDIN_FILENO);
		close(STDOUT_FILENO);
	});
	for (int i = 0; i < 3; i++) {
		Pbx pbx;
		ASSERT_TRUE(pbx.writeLines("agi_network: yes\nagi_extension: 201\n\n"));
		EXPECT_EQ(pbx.readLine(), kSip201);
		EXPECT_TRUE(pbx.writeLines("200 result=0\nHANGUP\n") && pbx.closedByServer());
		EXPECT_EQ(pbx.readLine(100ms), "") << "nothing but the reply";
	}
	EXPECT_TRUE(recorded(3));
	EXPECT_GT(recorderOf(server->pid(), dir_), 0);
	server->stop();
}

// The recorder killed (as by the OOM killer) while calls go on: the
// listener says so once and starts a new recorder, which goes on with the
// same pipe, and every call is counted.
TEST_F(StatsTest, KilledRecorderIsReplacedAndNothingIsLost)
{
	const int kCalls = 3000;
	dir_.routes("3\n", kTable);
	ASSERT_EQ(hoproutes(dir_, {"compile"}).status, 0);
	auto server = start();
	pid_t recorder = recorderOf(server->pid(), dir_);
	ASSERT_GT(recorder, 0);
	std::vector<std::string> numbers;
	for (int i = 0; i < kCalls; i++)
		numbers.push_back(i % 2 ? "201" : "2055");
	std::thread killer([&] {
		std::this_thread::sleep_for(100ms);
		kill(recorder, SIGKILL);
	});
	auto got = callsAtOnce(numbers, 16);
	killer.join();
	ASSERT_TRUE(endsSoon(recorder));
	auto after = callsAtOnce(std::vector<std::string>(300, "2055"), 16);
	EXPECT_EQ(got["201"][kSip201], kCalls / 2);
	EXPECT_EQ(after["2055"]["EXEC DIAL H323/2055@192.0.2.7\"\"\n"], 300);
	EXPECT_TRUE(server->handlersGone());
	ASSERT_TRUE(callsRecorded(HOPROUTES_PATH, dir_.path, kCalls + 300));
	auto s = samples(dir_);
	EXPECT_EQ(s["hopserver_connections_total"], kCalls + 300);
	EXPECT_EQ(s[replies("prefix", "sip")], kCalls / 2);
	EXPECT_EQ(s[nextHop("192.0.2.7")], kCalls / 2 + 300);
	EXPECT_EQ(s["hopserver_lookups_total{path=\"index\"}"], kCalls + 300);
	EXPECT_GT(recorderOf(server->pid(), dir_, recorder), 0) << "a new recorder";
	server->stop();
	EXPECT_EQ(server->err(), "hopserver: the statistics recorder (process " + std::to_string(recorder) +
					 ") ended: killed by signal 9 (Killed); starting another\n");
}

// A recorder that stops (SIGSTOP) is ended and replaced by the listener,
// also while no call comes: the calls that waited in its pipe are counted
// without another call, and it is said once.
TEST_F(StatsTest, StoppedRecorderIsReplacedAlsoWhileNoCallComes)
{
	dir_.routes("3\n", kTable);
	auto server = start();
	pid_t recorder = recorderOf(server->pid(), dir_);
	ASSERT_GT(recorder, 0);
	ASSERT_EQ(kill(recorder, SIGSTOP), 0);
	auto got = callsAtOnce(std::vector<std::string>(200, "201"), 8);
	EXPECT_EQ(got["201"][kSip201], 200);
	EXPECT_TRUE(endsSoon(recorder));
	EXPECT_TRUE(callsRecorded(HOPROUTES_PATH, dir_.path, 200, 3s)) << "counted by a new recorder";
	EXPECT_GT(recorderOf(server->pid(), dir_, recorder), 0);
	server->stop();
	EXPECT_EQ(server->err(), "hopserver: the statistics recorder (process " + std::to_string(recorder) +
					 ") was stopped by signal 19 (Stopped (signal)); ending it and starting another\n");
}

// The working directory's entries, each with its inode, mode, group and
// change time.
std::map<std::string, std::vector<long long>> entries(const TempDir &dir)
{
	std::map<std::string, std::vector<long long>> found;
	for (auto &e : std::filesystem::directory_iterator(dir.path)) {
		struct stat st;
		EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
		found[e.path().filename()] = {static_cast<long long>(st.st_ino), st.st_mode, st.st_gid, st.st_ctim.tv_sec,
					      st.st_ctim.tv_nsec};
	}
	return found;
}

// A second server that cannot listen (the port is taken) leaves the
// statistics of the one that listens as they are, its start time too, and
// changes nothing in the directory, nor starts a recorder.
TEST_F(StatsTest, ServerThatCannotListenChangesNothing)
{
	compile("3\n", kTable); // so that no compile of the first call counts later
	auto server = start();
	EXPECT_EQ(call("201"), kSip201);
	ASSERT_TRUE(recorded(1));
	auto before = samples(dir_);
	auto files = entries(dir_);
	auto mappers = mappersOf(dir_);
	std::this_thread::sleep_for(20ms);
	Server second(dir_.path);
	EXPECT_EQ(second.exitStatus(), 1);
	EXPECT_EQ(second.err(), "hopserver: cannot bind 127.0.0.1:4573: Address already in use\n");
	EXPECT_EQ(samples(dir_), before);
	EXPECT_EQ(entries(dir_), files);
	EXPECT_EQ(mappersOf(dir_), mappers);
	server->stop();
}

// Two servers started at once where there is no statistics file yet: the
// one that listens counts in the file that hoproutes reads.
TEST_F(StatsTest, TwoServersStartedAtOnceCountInTheFileReadersSee)
{
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		TempDir dir;
		dir.routes("3\n", kTable);
		ASSERT_EQ(hoproutes(dir, {"compile"}).status, 0);
		std::unique_ptr<Server> servers[2];
		std::thread other([&] { servers[1] = std::make_unique<Server>(dir.path); });
		servers[0] = std::make_unique<Server>(dir.path);
		other.join();
		int lost = -1;
		for (int i = 0; i < 500 && lost < 0; i++) {
			for (int s = 0; s < 2 && lost < 0; s++)
				if (servers[s]->exitStatus(0ms) >= 0)
					lost = s;
			std::this_thread::sleep_for(10ms);
		}
		ASSERT_GE(lost, 0) << "one of them cannot bind";
		EXPECT_EQ(servers[lost]->exitStatus(), 1);
		EXPECT_EQ(call("201"), kSip201);
		EXPECT_TRUE(callsRecorded(HOPROUTES_PATH, dir.path, 1, 2s));
		EXPECT_EQ(entries(dir).size(), 4u) << "the route files, the index and the statistics";
		servers[1 - lost]->stop();
	}
}

// The statistics file cut short under the running server (": >
// hopserver.stats", or to 8 KiB): no process dies of it, the server says so
// once, and the counting goes on in a new file, in the same recorder.
class TruncatedFile : public StatsTest, public ::testing::WithParamInterface<int> {};

TEST_P(TruncatedFile, IsReplacedAndTheCountingGoesOn)
{
	std::unique_ptr<Server> server;
	pid_t recorder = startCounting(server);
	ASSERT_GT(recorder, 0);
	ASSERT_EQ(truncate((dir_.path / "hopserver.stats").c_str(), GetParam()), 0);
	bool lived;
	EXPECT_EQ(callWatched("201", &lived), kSip201);
	EXPECT_TRUE(lived);
	ASSERT_TRUE(recorded(1)) << "in a new file";
	auto got = callsAtOnce(std::vector<std::string>(300, "2055"), 16);
	EXPECT_EQ(got["2055"]["EXEC DIAL H323/2055@192.0.2.7\"\"\n"], 300);
	EXPECT_TRUE(server->handlersGone());
	ASSERT_TRUE(recorded(301));
	auto s = samples(dir_);
	EXPECT_EQ(s[replies("prefix", "sip")], 1) << "the call that met the cut file";
	EXPECT_EQ(s[replies("prefix", "h323")], 300);
	EXPECT_GE(s["hopserver_connections_total"], 300);
	EXPECT_EQ(recorderOf(server->pid(), dir_), recorder) << "the same recorder, counting in the new file";
	server->stop();
	EXPECT_EQ(server->err(), "hopserver: replacing ./hopserver.stats: truncated or damaged (" +
					 std::to_string(GetParam()) + " bytes, not 4460544)\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, TruncatedFile, ::testing::Values(0, 8192));

bool sparse(const std::filesystem::path &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && st.st_blocks * 512 < st.st_size;
}

// A valid file of a server run before, copied sparse into dir.
void copySparse(const TempDir &from, const std::filesystem::path &dir)
{
	{
		Server server(from.path);
		ASSERT_TRUE(server.listening());
	}
	ASSERT_EQ(system(("cp --sparse=always " + (from.path / "hopserver.stats").string() + " " +
			  (dir / "hopserver.stats").string())
				 .c_str()),
		  0);
	ASSERT_TRUE(sparse(dir / "hopserver.stats"));
}

// A valid file taken over as a sparse copy (cp --sparse=always) has its
// blocks allocated, so that no write through the mapping can fail for want
// of space.
TEST_F(StatsTest, SparseFileTakenOverHasItsBlocksAllocated)
{
	TempDir other;
	other.routes("3\n", kTable);
	copySparse(other, dir_.path);
	struct stat was, now;
	ASSERT_EQ(stat((dir_.path / "hopserver.stats").c_str(), &was), 0);
	auto server = start();
	EXPECT_EQ(call("201"), kSip201);
	ASSERT_TRUE(recorded(1));
	server->stop();
	EXPECT_EQ(server->err(), "");
	ASSERT_EQ(stat((dir_.path / "hopserver.stats").c_str(), &now), 0);
	EXPECT_EQ(now.st_ino, was.st_ino) << "taken over";
	EXPECT_FALSE(sparse(dir_.path / "hopserver.stats"));
}

// The same on a full file system (a small tmpfs in a mount namespace of this
// test's own): the blocks cannot be had, so the server runs without
// statistics, says so, and every call is answered by a handler that lives
// to its HANGUP.
TEST_F(StatsTest, SparseFileOnAFullFileSystemKillsNoProcess)
{
	TempDir mnt, other;
	PrivateTmpfs tmpfs(mnt.path, "size=6m,mode=0700");
	if (!tmpfs.mounted)
		GTEST_SKIP() << "cannot mount a tmpfs here (root only); not tested";
	mnt.routes("3\n", kTable);
	ASSERT_EQ(hoproutes(mnt, {"compile"}).status, 0);
	other.routes("3\n", kTable);
	copySparse(other, mnt.path);
	{
		std::ofstream fill(mnt.path / "fill", std::ios::binary);
		std::string block(1 << 16, 'x');
		while (fill.write(block.data(), block.size()))
			fill.flush();
	}
	Server server(mnt.path);
	ASSERT_TRUE(server.listening());
	for (int i = 0; i < 20; i++) {
		bool lived;
		EXPECT_EQ(callWatched("201", &lived), kSip201) << "call " << i;
		EXPECT_TRUE(lived) << "call " << i;
	}
	server.stop();
	EXPECT_EQ(server.err(), "hopserver: cannot allocate ./hopserver.stats: No space left on device; running without "
				"statistics\n");
}

// The server's own compiles count, written and failed, as hoproutes's do.
// It runs as nobody, so that a count file can be one it cannot read.
TEST_F(StatsTest, TheServersOwnCompilesAreCounted)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the server as another user";
	ASSERT_EQ(chown(dir_.path.c_str(), 65534, 65534), 0);
	auto compiles = [this](const char *result) {
		return samples(dir_)[std::string("hopserver_index_compiles_total{result=\"") + result + "\"}"];
	};
	auto waitFor = [&](const char *result, double n) {
		for (int i = 0; i < 250 && compiles(result) < n; i++)
			std::this_thread::sleep_for(20ms);
		return compiles(result);
	};
	auto server = start(asNobody);
	EXPECT_EQ(call("201"), kSip201) << "its lookup starts a compile, as there is no index";
	EXPECT_EQ(waitFor("written", 1), 1);
	EXPECT_TRUE(std::filesystem::exists(dir_.path / "COtable.cdb"));

	ASSERT_EQ(chmod((dir_.path / "nrof_routes.txt").c_str(), 0600), 0); // root's, and the index stale
	EXPECT_NE(call("201"), "") << "the lookup fails too, and the call goes to the last next hop";
	EXPECT_EQ(waitFor("failed", 1), 1);
	EXPECT_EQ(compiles("written"), 1);
	server->stop();
	EXPECT_NE(server->err().find("cannot compile the route index: cannot read ./nrof_routes.txt"), std::string::npos)
		<< server->err();
}

// The names past the first 4,096 count as (other); every call is counted once.
TEST_F(StatsTest, NextHopsBeyondTheNamedCountAsOther)
{
	const int kHops = 4200;
	std::string table;
	std::vector<std::string> numbers;
	for (int i = 0; i < kHops; i++) {
		table += std::to_string(100000 + i) + "->gw" + std::to_string(i) + "\n";
		numbers.push_back(std::to_string(100000 + i));
	}
	compile(std::to_string(kHops).c_str(), table.c_str());
	auto server = start();
	int answered = 0;
	for (auto &[number, byReply] : callsAtOnce(numbers, 16))
		answered += byReply["EXEC DIAL H323/" + number + "@gw" + std::to_string(std::stoi(number) - 100000) + "\"\"\n"];
	EXPECT_EQ(answered, kHops);
	ASSERT_TRUE(recorded(kHops));

	auto s = samples(dir_);
	int named = 0, once = 0;
	for (auto &[name, value] : s)
		if (std::regex_match(name, std::regex(R"(hopserver_next_hop_replies_total\{next_hop="gw\d+"\})"))) {
			named++;
			once += value == 1;
		}
	EXPECT_EQ(named, 4096);
	EXPECT_EQ(once, named);
	EXPECT_EQ(s[nextHop("(other)")], kHops - 4096);
	server->stop();
}

// A file that is not this layout's whole statistics is replaced by a new one
// (said once), and never written in place: handlers of an older server may
// still have it mapped.
struct BadFile {
	const char *name;
	std::string (*make)(const std::string &valid);
	const char *reason;
};

void PrintTo(const BadFile &c, std::ostream *os)
{
	*os << c.name;
}

const BadFile kBadFiles[] = {
	{"foreign", [](const std::string &) { return std::string("not statistics\n"); }, "not a hopserver statistics file"},
	{"corrupt",
	 [](const std::string &valid) {
		 std::string bytes(valid.size(), '\0');
		 for (size_t i = 0; i < bytes.size(); i++)
			 bytes[i] = static_cast<char>(i * 2654435761u >> 24);
		 return bytes;
	 },
	 "not a hopserver statistics file"},
	{"truncated", [](const std::string &valid) { return valid.substr(0, valid.size() / 2); },
	 "truncated or damaged (2230272 bytes, not 4460544)"},
	{"older_layout",
	 [](const std::string &valid) {
		 std::string bytes = valid;
		 bytes[8] = 0; // the layout number, after the magic
		 return bytes;
	 },
	 "of another layout (0, not 2)"},
};

class InvalidFile : public StatsTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(InvalidFile, IsReplacedNeverRewritten)
{
	std::string valid;
	{
		TempDir other;
		other.routes("1\n", "201->local\n");
		Server s(other.path);
		ASSERT_TRUE(s.listening());
		s.stop();
		valid = readFile(other.path / "hopserver.stats");
		ASSERT_EQ(valid.size(), 4460544u);
	}
	std::string bad = GetParam().make(valid);
	dir_.write("hopserver.stats", bad);
	int old = open((dir_.path / "hopserver.stats").c_str(), O_RDONLY);
	ASSERT_GE(old, 0);

	auto server = start([] { umask(077); }); // as the packaged service runs
	EXPECT_EQ(call("201"), kSip201);
	server->stop();
	EXPECT_EQ(server->err(), std::string("hopserver: replacing ./hopserver.stats: ") + GetParam().reason + "\n");

	auto s = samples(dir_);
	EXPECT_EQ(s["hopserver_connections_total"], 1);
	EXPECT_EQ(s[replies("prefix", "sip")], 1);
	struct stat now, was;
	ASSERT_EQ(stat((dir_.path / "hopserver.stats").c_str(), &now), 0);
	ASSERT_EQ(fstat(old, &was), 0);
	EXPECT_NE(now.st_ino, was.st_ino) << "a new file";
	EXPECT_EQ(now.st_mode & 07777, 0640u);
	EXPECT_EQ(now.st_gid, getegid());
	std::string kept(bad.size() + 1, '\0');
	EXPECT_EQ(pread(old, kept.data(), kept.size(), 0), static_cast<ssize_t>(bad.size()));
	kept.resize(bad.size());
	EXPECT_TRUE(kept == bad) << "the old file is as it was";
	close(old);
	int files = 0;
	for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir_.path))
		files++;
	EXPECT_EQ(files, 4) << "the route files, the index and the statistics: no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(Cases, InvalidFile, ::testing::ValuesIn(kBadFiles),
	[](const auto &info) { return std::string(info.param.name); });

// What is done to ./hopserver.stats while the server counts in it: another
// valid file renamed over it (a backup put back, say), a file that is not
// statistics renamed over it, or the file removed. Within a second the
// server counts in the file under the name, and says so once; the recorder
// (the same process) counts there too; the file left is refused by readers
// that still reach it by another name.
struct NameChange {
	const char *name;
	int carried;          // calls already recorded in the file put there
	const char *put;      // what is renamed over the name: "valid", "junk", or none (removed)
	const char *said;
};

void PrintTo(const NameChange &c, std::ostream *os)
{
	*os << c.name;
}

class FileUnderTheName : public StatsTest, public ::testing::WithParamInterface<NameChange> {};

TEST_P(FileUnderTheName, IsFollowedWithinASecond)
{
	const NameChange &c = GetParam();
	TempDir other, left;
	other.routes("3\n", kTable);
	if (c.put && std::string(c.put) == "valid") {
		Server s(other.path);
		ASSERT_TRUE(s.listening());
		for (int i = 0; i < c.carried; i++)
			ASSERT_EQ(call("201"), kSip201);
		ASSERT_TRUE(callsRecorded(HOPROUTES_PATH, other.path, c.carried));
		s.stop();
	} else if (c.put) {
		other.write("hopserver.stats", "not statistics\n");
	}
	std::unique_ptr<Server> server;
	pid_t recorder = startCounting(server);
	ASSERT_GT(recorder, 0);
	left.routes("3\n", kTable);
	ASSERT_EQ(link((dir_.path / "hopserver.stats").c_str(), (left.path / "hopserver.stats").c_str()), 0);

	if (c.put)
		ASSERT_EQ(rename((other.path / "hopserver.stats").c_str(), (dir_.path / "hopserver.stats").c_str()), 0);
	else
		ASSERT_EQ(unlink((dir_.path / "hopserver.stats").c_str()), 0);
	std::string said;
	for (int i = 0; i < 100 && said.find(c.said) == std::string::npos; i++) {
		std::this_thread::sleep_for(10ms);
		said = server->err();
	}
	EXPECT_EQ(said, std::string(c.said) + "\n");
	auto got = callsAtOnce(std::vector<std::string>(100, "2055"), 16);
	EXPECT_EQ(got["2055"]["EXEC DIAL H323/2055@192.0.2.7\"\"\n"], 100);
	EXPECT_TRUE(recorded(c.carried + 100)) << "the calls counted in the file under the name";
	auto s = samples(dir_);
	EXPECT_EQ(s[replies("prefix", "h323")], 100);
	EXPECT_EQ(s[replies("prefix", "sip")], c.carried);
	EXPECT_EQ(recorderOf(server->pid(), dir_), recorder) << "the same recorder";

	ProgramRun old = hoproutes(left, {"stats"});
	EXPECT_EQ(old.status, 2);
	EXPECT_EQ(old.err, "hoproutes: cannot read hopserver.stats: the server no longer counts in it\n");
	server->stop();
	EXPECT_EQ(server->err(), std::string(c.said) + "\n") << "said once";
}

INSTANTIATE_TEST_SUITE_P(Cases, FileUnderTheName,
	::testing::Values(NameChange{"valid_file", 7, "valid", "hopserver: ./hopserver.stats is another statistics file now; counting in it"},
			  NameChange{"not_statistics", 0, "junk", "hopserver: replacing ./hopserver.stats: not a hopserver statistics file"},
			  NameChange{"removed", 0, nullptr, "hopserver: ./hopserver.stats was removed; counting in a new one"}),
	[](const auto &info) { return std::string(info.param.name); });

// A working directory the server cannot write: it says so once at start,
// and every call is still routed (by the text files, as no index can be
// written either).
TEST_F(StatsTest, ReadOnlyDirectoryStillRoutesEveryCall)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the server as another user";
	namespace fs = std::filesystem;
	fs::permissions(dir_.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
					   fs::perms::others_read | fs::perms::others_exec);
	auto server = start(asNobody);
	std::vector<std::string> numbers;
	for (int i = 0; i < 300; i++)
		numbers.push_back(i % 3 == 0 ? "201" : i % 3 == 1 ? "2055" : "300");
	auto got = callsAtOnce(numbers, 16);
	EXPECT_EQ(got["201"][kSip201], 100);
	EXPECT_EQ(got["2055"]["EXEC DIAL H323/2055@192.0.2.7\"\"\n"], 100);
	EXPECT_EQ(got["300"]["EXEC DIAL H323/300@192.0.2.9\"\"\n"], 100);
	EXPECT_TRUE(server->handlersGone());
	server->stop();
	EXPECT_EQ(server->err(), "hopserver: cannot create ./hopserver.stats: Permission denied; running without statistics\n");
	EXPECT_FALSE(fs::exists(dir_.path / "hopserver.stats"));
	ProgramRun run = hoproutes(dir_, {"stats"});
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot read hopserver.stats: No such file or directory\n");
}

// What hoproutes prints, for three calls through the index.
TEST_F(StatsTest, HoproutesShowsTheCounts)
{
	auto server = start();
	compile("3\n", kTable); // counted in the server's file
	EXPECT_EQ(call("201"), kSip201);
	EXPECT_EQ(call("2055"), "EXEC DIAL H323/2055@192.0.2.7\"\"\n");
	EXPECT_EQ(call("300"), "EXEC DIAL H323/300@192.0.2.9\"\"\n");
	server->stop();
	ASSERT_TRUE(recorded(3));

	ProgramRun table = hoproutes(dir_, {"stats"});
	EXPECT_EQ(table.status, 0) << table.err;
	std::string shown = std::regex_replace(table.out, std::regex(R"(\d{4}-\d\d-\d\dT[\d:.]+Z)"), "TIME");
	shown = std::regex_replace(shown, std::regex(R"(mean [\d.]+ us)"), "mean M us");
	shown = std::regex_replace(shown, std::regex(R"((up to|over) ([\d.]+ [um]s) +\d+)"), "$1 $2 N");
	EXPECT_EQ(shown,
		  "listener started         TIME\n"
		  "COtable.txt changed      TIME\n"
		  "connections              3\n"
		  "connections unserved     0\n"
		  "connections timed out    0\n"
		  "replies                 sip       h323      total\n"
		  "  prefix                  1          1          2\n"
		  "  default                 0          1          1\n"
		  "  none                    0          0          0\n"
		  "  error                   0          0          0\n"
		  "  total                   1          2          3\n"
		  "lookups                  index 3, text 0, none 0\n"
		  "index compiles           written 1, failed 0\n"
		  "console lines dropped    0\n"
		  "lookup time              3 lookups, mean M us\n"
		  "  up to 10 us N\n  up to 25 us N\n  up to 50 us N\n  up to 100 us N\n  up to 250 us N\n"
		  "  up to 500 us N\n  up to 1 ms N\n  up to 2.5 ms N\n  up to 5 ms N\n  up to 10 ms N\n"
		  "  up to 25 ms N\n  up to 50 ms N\n  up to 100 ms N\n  over 100 ms N\n"
		  "replies by next hop\n"
		  "  192.0.2.7                       1\n"
		  "  192.0.2.9                       1\n"
		  "  local                           1\n"
		  "  (other)                         0\n"
		  "calls recorded           3 (hoproutes recent shows the last of them)\n");

	ProgramRun prom = hoproutes(dir_, {"stats", "--prometheus"});
	EXPECT_EQ(prom.status, 0);
	for (const char *family : {"connections_total counter", "connections_unserved_total counter",
				   "connections_timed_out_total counter", "replies_total counter",
				   "next_hop_replies_total counter", "lookups_total counter", "index_compiles_total counter",
				   "console_lines_dropped_total counter",
				   "lookup_duration_seconds histogram", "start_time_seconds gauge",
				   "route_table_change_time_seconds gauge"})
		EXPECT_NE(prom.out.find(std::string("\n# TYPE hopserver_") + family + "\n"), std::string::npos) << family;
	EXPECT_EQ(prom.out.rfind("# HELP hopserver_connections_total ", 0), 0u);

	// --output: the same text, by a temporary file renamed, readable by all;
	// FILE is named where hoproutes was started, before -C
	TempDir out;
	ProgramRun written = runProgram(HOPROUTES_PATH, {"-C", dir_.path.string(), "stats", "--prometheus", "--output",
							 "hopserver.prom"}, out.path);
	EXPECT_EQ(written.status, 0) << written.err;
	EXPECT_EQ(written.out, "");
	EXPECT_EQ(readFile(out.path / "hopserver.prom"), prom.out);
	struct stat st;
	ASSERT_EQ(stat((out.path / "hopserver.prom").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	int files = 0;
	for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(out.path))
		files++;
	EXPECT_EQ(files, 1) << "no temporary file left";
}

TEST_F(StatsTest, HoproutesNamesWhatItCannotRead)
{
	struct {
		std::vector<std::string> args;
		const char *contents; // none: no statistics file
		int status;
		std::string err;
	} cases[] = {
		{{"stats"}, nullptr, 2, "hoproutes: cannot read hopserver.stats: No such file or directory\n"},
		{{"recent"}, nullptr, 2, "hoproutes: cannot read hopserver.stats: No such file or directory\n"},
		{{"stats", "--prometheus"}, "junk", 2, "hoproutes: cannot read hopserver.stats: not a hopserver statistics file\n"},
		{{"recent", "5"}, "junk", 2, "hoproutes: cannot read hopserver.stats: not a hopserver statistics file\n"},
		{{"stats", "--prometheus", "--output", "/nonexistent/dir/hopserver.prom"}, "", 2,
		 "hoproutes: cannot write /nonexistent/dir/hopserver.prom: No such file or directory\n"},
		{{"recent", "0"}, "", 2, "hoproutes: recent needs a positive number N, not 0; see hoproutes --help\n"},
		{{"recent", "-3"}, "", 2, "hoproutes: recent needs a positive number N, not -3; see hoproutes --help\n"},
		{{"recent", "5x"}, "", 2, "hoproutes: recent needs a positive number N, not 5x; see hoproutes --help\n"},
		{{"stats", "--output", "f"}, "", 2, "hoproutes: --output goes with --prometheus; see hoproutes --help\n"},
		{{"stats", "--prometheus", "--output"}, "", 2, "hoproutes: --output needs a FILE; see hoproutes --help\n"},
	};
	std::string valid;
	{
		auto server = start();
		server->stop();
		valid = readFile(dir_.path / "hopserver.stats");
	}
	for (auto &c : cases) {
		if (!c.contents)
			std::filesystem::remove(dir_.path / "hopserver.stats");
		else
			dir_.write("hopserver.stats", *c.contents ? c.contents : valid);
		ProgramRun run = hoproutes(dir_, c.args);
		EXPECT_EQ(run.status, c.status) << c.args[0];
		EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
		EXPECT_EQ(run.out, "");
	}
}

} // namespace

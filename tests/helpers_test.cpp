// The server's processes as an operator's machine treats them: each shows
// its kind in ps; a helper that is killed, stopped or frozen is replaced
// by the listener, which says so once; a compile that is killed is
// counted, said once and tried again later while every call is answered;
// a compile fits the memory and address space that its limits
// leave, or declines; another process that holds the directory's lock
// keeps no call waiting. Root only where a cgroup is needed; loopback only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>

#include "harness.h"

using namespace hop;

namespace {

const std::string kSip201 = "EXEC DIAL SIP/201\"\"\n";

class HelpersTest : public ::testing::Test {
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
	// One call to number, answered and hung up; its reply.
	static std::string call(const std::string &number = "201")
	{
		Pbx pbx;
		pbx.writeLines("agi_network: yes\nagi_extension: " + number + "\nagi_priority: 1\n\n");
		std::string reply = pbx.readLine(10s);
		pbx.writeLines("200 result=0\nHANGUP\n");
		pbx.closedByServer(10s);
		return reply;
	}
	// The helper of the kind, once it runs: other than was.
	static pid_t waitHelper(pid_t listener, const std::string &kind, pid_t was = 0)
	{
		pid_t pid = 0;
		for (int i = 0; i < 300 && (!(pid = helperOf(listener, kind)) || pid == was); i++)
			std::this_thread::sleep_for(10ms);
		return pid == was ? 0 : pid;
	}
	TempDir dir_;
};

std::string counterOf(const std::filesystem::path &dir, const std::string &sample)
{
	std::string out = runProgram(HOPROUTES_PATH, {"stats", "--prometheus"}, dir).out;
	size_t at = out.find("\n" + sample + " ");
	return at == std::string::npos ? "" : out.substr(at + sample.size() + 2, out.find('\n', at + 1) - at - sample.size() - 2);
}

// Waits until the counter's sample shows value.
bool counterReaches(const std::filesystem::path &dir, const std::string &sample, const std::string &value)
{
	for (int i = 0; i < 300; i++) {
		if (counterOf(dir, sample) == value)
			return true;
		std::this_thread::sleep_for(20ms);
	}
	return false;
}

// ps shows each process's kind, while its name stays the program's.
TEST_F(HelpersTest, EveryProcessShowsItsKind)
{
	auto server = start();
	Pbx held;
	held.writeLines("agi_extension: 201\n");
	ASSERT_EQ(held.readLine(), kSip201);
	EXPECT_EQ(titleOf(server->pid()), "hopserver: listener");
	for (const char *kind : {"recorder", "watcher", "indexer"})
		EXPECT_NE(waitHelper(server->pid(), kind), 0) << kind;
	std::vector<pid_t> handlers = handlersOf(server->pid());
	ASSERT_EQ(handlers.size(), 1u);
	EXPECT_EQ(titleOf(handlers[0]), "hopserver: handler");
	for (pid_t pid : childrenOf(server->pid()))
		EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/comm"), "hopserver\n");
	held.writeLines("200 result=0\nHANGUP\n");
	EXPECT_TRUE(held.closedByServer());
	server->stop();
}

struct HelperFate {
	const char *kind, *name; // as ps and the messages name the helper
	int signal;
	const char *how;
};

void PrintTo(const HelperFate &f, std::ostream *os)
{
	*os << f.kind << " " << strsignal(f.signal);
}

const char kKilled[] = "ended: killed by signal 9 (Killed); starting another";
const char kStopped[] = "was stopped by signal 19 (Stopped (signal)); ending it and starting another";

const HelperFate kFates[] = {
	{"recorder", "the statistics recorder", SIGKILL, kKilled},
	{"recorder", "the statistics recorder", SIGSTOP, kStopped},
	{"watcher", "the route-file watcher", SIGKILL, kKilled},
	{"watcher", "the route-file watcher", SIGSTOP, kStopped},
	{"indexer", "the route indexer", SIGKILL, kKilled},
	{"indexer", "the route indexer", SIGSTOP, kStopped},
};

class Fate : public HelpersTest, public ::testing::WithParamInterface<HelperFate> {};

// A helper killed (as by the OOM killer) or stopped is replaced by the
// listener, which says so once; calls are answered and counted throughout,
// and no zombie is left.
TEST_P(Fate, HelperIsReplacedAndSaidOnce)
{
	const HelperFate &f = GetParam();
	auto server = start();
	EXPECT_EQ(call(), kSip201);
	pid_t helper = waitHelper(server->pid(), f.kind);
	ASSERT_NE(helper, 0);
	ASSERT_EQ(kill(helper, f.signal), 0);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(call(i % 2 ? "201" : "205"), i % 2 ? kSip201 : "EXEC DIAL H323/205@192.0.2.7\"\"\n") << i;
	pid_t next = waitHelper(server->pid(), f.kind, helper);
	EXPECT_NE(next, 0) << "another " << f.kind;
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(call(), kSip201);
	EXPECT_TRUE(callsRecorded(HOPROUTES_PATH, dir_.path, 16)) << "every call counted";
	EXPECT_TRUE(server->handlersGone()) << "no zombie";
	server->stop();
	EXPECT_EQ(server->err(), "hopserver: " + std::string(f.name) + " (process " + std::to_string(helper) + ") " +
					 f.how + "\n");
}

INSTANTIATE_TEST_SUITE_P(Helpers, Fate, ::testing::ValuesIn(kFates), [](const auto &info) {
	return std::string(info.param.kind) + (info.param.signal == SIGKILL ? "_killed" : "_stopped");
});

// The server under a seccomp filter that answers clone3 with ENOSYS, as
// systemd's answers it in a unit that restricts namespaces.
void refuseClone3()
{
	struct sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};

	prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

// Where clone3 is refused, every process is made all the same: the
// helpers start and are replaced, the index is compiled, and calls are
// answered and counted.
TEST_F(HelpersTest, EveryProcessIsMadeWhereClone3IsRefused)
{
	auto server = start(refuseClone3);
	for (const char *kind : {"recorder", "indexer"})
		EXPECT_NE(waitHelper(server->pid(), kind), 0) << kind;
	pid_t watcher = waitHelper(server->pid(), "watcher");
	ASSERT_NE(watcher, 0);
	ASSERT_EQ(kill(watcher, SIGKILL), 0);
	EXPECT_NE(waitHelper(server->pid(), "watcher", watcher), 0) << "another watcher";
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(call(), kSip201);
	EXPECT_TRUE(counterReaches(dir_.path, "hopserver_index_compiles_total{result=\"written\"}", "1"));
	EXPECT_TRUE(callsRecorded(HOPROUTES_PATH, dir_.path, 5)) << "every call counted";
	EXPECT_TRUE(server->handlersGone()) << "no zombie";
	server->stop();
	EXPECT_EQ(server->err(), "hopserver: the route-file watcher (process " + std::to_string(watcher) +
					 ") " + kKilled + "\n");
}

// A cgroup of the test's own (root only); the server joins it as it starts.
std::string cgroupDir;

void joinCgroup()
{
	std::ofstream(cgroupDir + "/cgroup.procs") << "0\n";
}

struct Cgroup {
	explicit Cgroup(const std::string &hierarchy)
	{
		path = "/sys/fs/cgroup/" + hierarchy + "/hoptest-" + std::to_string(getpid());
		made = mkdir(path.c_str(), 0755) == 0;
		cgroupDir = path;
	}
	~Cgroup()
	{
		for (int i = 0; made && i < 250 && rmdir(path.c_str()) < 0; i++)
			std::this_thread::sleep_for(20ms);
	}
	bool set(const std::string &name, const std::string &value) const
	{
		std::ofstream out(path + "/" + name);
		out << value << "\n";
		out.flush();
		return out.good();
	}
	std::string path;
	bool made;
};

// A helper that neither ends nor stops but takes nothing in (frozen by its
// cgroup, as a hung process) is ended after its kind's limit and replaced.
TEST_F(HelpersTest, FrozenWatcherIsReplaced)
{
	Cgroup frozen("unified");
	if (!frozen.made)
		GTEST_SKIP() << "no cgroup of the unified hierarchy to freeze a process in (" << strerror(errno) << ")";
	auto server = start();
	EXPECT_EQ(call(), kSip201);
	pid_t watcher = waitHelper(server->pid(), "watcher");
	ASSERT_NE(watcher, 0);
	ASSERT_TRUE(frozen.set("cgroup.procs", std::to_string(watcher)));
	ASSERT_TRUE(frozen.set("cgroup.freeze", "1"));
	std::ofstream(dir_.path / "COtable.txt", std::ios::app) << "30->192.0.2.8\n"; // an event it must take in
	EXPECT_EQ(call("305"), "EXEC DIAL H323/305@192.0.2.8\"\"\n");
	EXPECT_NE(waitHelper(server->pid(), "watcher", watcher), 0);
	EXPECT_EQ(call("305"), "EXEC DIAL H323/305@192.0.2.8\"\"\n");
	server->stop();
	std::regex said("hopserver: the route-file watcher \\(process " + std::to_string(watcher) +
			"\\) has taken nothing in for 1\\.[0-9] s; ending it and starting another\n");
	EXPECT_TRUE(std::regex_match(server->err(), said)) << server->err();
}

// A memory cgroup of the test's own limited to bytes, which the server
// joins as it starts: cgroup v1's memory hierarchy, else v2's; none where
// neither can limit memory here.
std::unique_ptr<Cgroup> memoryCgroup(const std::string &bytes)
{
	auto v1 = std::make_unique<Cgroup>("memory");
	if (v1->made && v1->set("memory.limit_in_bytes", bytes))
		return v1;
	v1.reset();
	if (readFile("/sys/fs/cgroup/cgroup.controllers").find("memory") == std::string::npos)
		return nullptr;
	auto v2 = std::make_unique<Cgroup>("");
	return v2->made && v2->set("memory.max", bytes) ? std::move(v2) : nullptr;
}

// A table of n routes, 1000000 on, and the reply to the call of route i.
std::string routeTable(int n)
{
	std::string table;
	for (int i = 0; i < n; i++)
		table += std::to_string(1000000 + i) + "->10.0." + std::to_string(i % 200) + ".1\n";
	return table;
}

std::string routeReply(int i)
{
	return "EXEC DIAL H323/" + std::to_string(1000000 + i) + "@10.0." + std::to_string(i % 200) + ".1\"\"\n";
}

// A table that a compile cannot hold in the memory that the server's
// cgroup leaves (64 MiB): the compile says so, once for the table, and
// declines rather than be killed; it counts as failed and is tried again
// after a pause that doubles, while every call is answered from the text.
TEST_F(HelpersTest, CompileThatMemoryCannotHoldDeclinesAndCallsGoOn)
{
	auto memory = memoryCgroup("67108864");
	if (!memory)
		GTEST_SKIP() << "no memory cgroup to limit the server in (" << strerror(errno) << ")";
	const int kLines = 2000000;
	dir_.routes(std::to_string(kLines) + "\n", routeTable(kLines));
	auto server = start(joinCgroup);
	auto until = std::chrono::steady_clock::now() + 4s;
	int calls = 0;
	for (; std::chrono::steady_clock::now() < until; calls++) {
		int line = calls * 7919 % kLines;
		ASSERT_EQ(call(std::to_string(1000000 + line)), routeReply(line))
			<< "call " << calls << ": " << server->err() << runProgram(HOPROUTES_PATH, {"stats"}, dir_.path).out;
	}
	EXPECT_EQ(kill(server->pid(), 0), 0) << "the listener lives";
	std::string failed = counterOf(dir_.path, "hopserver_index_compiles_total{result=\"failed\"}");
	EXPECT_GE(atol(failed.c_str()), 2) << "tried again";
	EXPECT_LE(atol(failed.c_str()), 3) << "after a pause that doubles";
	EXPECT_FALSE(std::filesystem::exists(dir_.path / "COtable.cdb"));
	server->stop();
	std::regex said("hopserver: cannot compile the route index: cannot allocate memory for the index of "
			"\\./COtable\\.txt: it needs about [0-9]+ MiB of memory, more than its memory cgroup's limit of "
			"64 MiB leaves\n");
	EXPECT_TRUE(std::regex_match(server->err(), said)) << server->err();
}

// The compile while it runs, caught by the look at the indexer's children
// within the time given; 0 when none was seen.
pid_t runningCompile(pid_t listener, Millis within)
{
	auto until = std::chrono::steady_clock::now() + within;
	while (std::chrono::steady_clock::now() < until) {
		pid_t indexer = helperOf(listener, "indexer");
		if (pid_t compile = indexer ? helperOf(indexer, "compile") : 0)
			return compile;
	}
	return 0;
}

// A compile killed (by the OOM killer, say, or an operator) counts as
// failed, is said once for the table however often it is killed, and is
// tried again after a pause that doubles; calls read the text meanwhile,
// and the index once a compile gets through.
TEST_F(HelpersTest, CompileKilledIsCountedFailedAndSaidOnce)
{
	const int kLines = 1000000; // a compile of some 0.2 s
	dir_.routes(std::to_string(kLines) + "\n", routeTable(kLines));
	auto server = start();
	std::vector<pid_t> killed;
	{
		Pbx pbx; // asks for the compile
		pbx.writeLines("agi_extension: 1000005\n");
		for (int i = 0; i < 2; i++) {
			pid_t compile = runningCompile(server->pid(), 5s);
			ASSERT_NE(compile, 0) << "compile " << i + 1 << " running";
			ASSERT_EQ(kill(compile, SIGKILL), 0);
			killed.push_back(compile);
			while (kill(compile, 0) == 0 && !titleOf(compile).empty())
				std::this_thread::sleep_for(1ms);
		}
		EXPECT_EQ(pbx.readLine(10s), routeReply(5));
	}
	EXPECT_EQ(call("1000007"), routeReply(7)) << "from the text";
	EXPECT_TRUE(counterReaches(dir_.path, "hopserver_index_compiles_total{result=\"failed\"}", "2"));
	EXPECT_TRUE(counterReaches(dir_.path, "hopserver_index_compiles_total{result=\"written\"}", "1"))
		<< "the third gets through";
	EXPECT_EQ(call("1000009"), routeReply(9));
	EXPECT_EQ(counterOf(dir_.path, "hopserver_index_compiles_total{result=\"failed\"}"), "2");
	server->stop();
	EXPECT_EQ(server->err(), "hopserver: the route index compile (process " + std::to_string(killed[0]) +
					 ") ended: killed by signal 9 (Killed); calls read the route files, and it is "
					 "tried again in 1 s\n");
}

// The address space that a compile may take (ulimit -v, systemd's
// LimitAS=): 1,000,000 routes compile in 1 GiB, by hoproutes and by the
// server, whose calls then use the index; a limit that leaves the compile
// too little is said with what it needs.
TEST_F(HelpersTest, CompileFitsTheAddressSpaceItIsGiven)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits";
#endif
	const int kLines = 1000000;
	dir_.routes(std::to_string(kLines) + "\n", routeTable(kLines));
	static rlim_t limit;
	auto limited = [] {
		struct rlimit rl = {limit, limit};
		setrlimit(RLIMIT_AS, &rl);
	};
	limit = 100 << 20;
	ProgramRun small = runProgram(HOPROUTES_PATH, {"compile"}, dir_.path, "", limited);
	EXPECT_EQ(small.status, 2);
	std::regex said("hoproutes: cannot compile the route index: cannot allocate memory for the index of "
			"\\./COtable\\.txt: it needs about [0-9]+ MiB of address space, more than the address-space "
			"limit \\(ulimit -v\\) of 100 MiB leaves\n");
	EXPECT_TRUE(std::regex_match(small.err, said)) << small.err;
	limit = 1 << 30;
	ProgramRun gib = runProgram(HOPROUTES_PATH, {"compile"}, dir_.path, "", limited);
	EXPECT_EQ(gib.status, 0) << gib.err;
	std::filesystem::remove(dir_.path / "COtable.cdb");
	auto server = start(limited);
	EXPECT_EQ(call("1000005"), routeReply(5));
	EXPECT_TRUE(counterReaches(dir_.path, "hopserver_index_compiles_total{result=\"written\"}", "1"));
	EXPECT_EQ(call("1000007"), routeReply(7));
	EXPECT_TRUE(callsRecorded(HOPROUTES_PATH, dir_.path, 2));
	EXPECT_GE(atol(counterOf(dir_.path, "hopserver_lookups_total{path=\"index\"}").c_str()), 1)
		<< "the server has its index";
	server->stop();
	EXPECT_EQ(server->err(), "");
}

// Another process that holds the directory's lock far longer than a
// compile takes (a hoproutes compile stopped with Ctrl-Z, say) is said
// once; calls meanwhile read the text files without waiting for it, and
// once it lets go the server compiles.
TEST_F(HelpersTest, LockHeldElsewhereIsSaidAndNoCallWaitsForIt)
{
	auto server = start();
	EXPECT_EQ(call(), kSip201);
	for (int i = 0; i < 100 && !std::filesystem::exists(dir_.path / "COtable.cdb"); i++)
		std::this_thread::sleep_for(20ms);
	int lock = open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_EQ(flock(lock, LOCK_EX), 0);
	std::ofstream(dir_.path / "COtable.txt", std::ios::app) << "30->192.0.2.8\n";
	auto start = std::chrono::steady_clock::now();
	while (std::chrono::steady_clock::now() - start < 3s)
		EXPECT_EQ(call("305"), "EXEC DIAL H323/305@192.0.2.8\"\"\n");
	std::vector<double> took;
	for (int i = 0; i < 20; i++) {
		auto t = std::chrono::steady_clock::now();
		EXPECT_EQ(call("305"), "EXEC DIAL H323/305@192.0.2.8\"\"\n");
		took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
	}
	std::sort(took.begin(), took.end());
	EXPECT_LT(took[10], 0.015) << "a call pays no wait for the lock";
	close(lock);
	for (int i = 0; i < 100 && counterOf(dir_.path, "hopserver_index_compiles_total{result=\"written\"}") != "2"; i++) {
		call("305");
		std::this_thread::sleep_for(20ms);
	}
	EXPECT_EQ(counterOf(dir_.path, "hopserver_index_compiles_total{result=\"written\"}"), "2") << "compiled once free";
	server->stop();
	std::regex said("hopserver: process " + std::to_string(getpid()) +
			" has held the lock on the working directory for 2 s, and no index can be compiled meanwhile; "
			"calls read the route files until it lets go\nhopserver: the lock on the working directory is free again\n");
	EXPECT_TRUE(std::regex_match(server->err(), said)) << server->err();
}

// The server's own compile stopped, then the listener restarted (as a
// service manager restarts it): the compile ends with the indexer that
// owned it, so that no lock of it holds up the next server's compile.
TEST_F(HelpersTest, StoppedCompileEndsWithItsListener)
{
	const int kLines = 400000; // a compile of some 100 ms
	auto table = [&](char hop) {
		std::string t;
		for (int i = 0; i < kLines; i++)
			t += std::to_string(1000000 + i) + "->10.0." + hop + ".1\n";
		return t;
	};
	dir_.routes(std::to_string(kLines) + "\n", table('1'));
	auto old = start();
	EXPECT_EQ(call("1000005"), "EXEC DIAL H323/1000005@10.0.1.1\"\"\n");
	pid_t stopped = 0;
	for (char hop = '2'; hop <= '9' && !stopped; hop++) {
		dir_.write("COtable.new", table(hop));
		std::filesystem::rename(dir_.path / "COtable.new", dir_.path / "COtable.txt");
		Pbx pbx; // asks for the compile
		pbx.writeLines("agi_extension: 1000005\n");
		for (int i = 0; i < 2000 && !stopped; i++) {
			pid_t indexer = helperOf(old->pid(), "indexer");
			pid_t compile = indexer ? helperOf(indexer, "compile") : 0;
			if (compile && kill(compile, SIGSTOP) == 0)
				stopped = compile;
		}
		pbx.readLine(10s);
	}
	ASSERT_NE(stopped, 0) << "no compile was caught running";
	std::string written = counterOf(dir_.path, "hopserver_index_compiles_total{result=\"written\"}");
	old->terminateListener();
	bool gone = false;
	for (int i = 0; i < 200 && !(gone = kill(stopped, 0) < 0 || titleOf(stopped).empty()); i++)
		std::this_thread::sleep_for(10ms);
	EXPECT_TRUE(gone) << "the stopped compile ended with its listener";
	auto server = start();
	std::string reply;
	for (int i = 0; i < 100; i++) {
		reply = call("1000005");
		if (counterOf(dir_.path, "hopserver_index_compiles_total{result=\"written\"}") != written)
			break;
		std::this_thread::sleep_for(20ms);
	}
	EXPECT_NE(counterOf(dir_.path, "hopserver_index_compiles_total{result=\"written\"}"), written)
		<< "the next server compiles";
	EXPECT_NE(reply.find("1000005@10.0."), std::string::npos) << reply;
	server->stop();
	old->stop();
	EXPECT_EQ(server->err().find("lock"), std::string::npos) << server->err();
}

} // namespace

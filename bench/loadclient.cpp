// loadclient: plays the PBX against 127.0.0.1:4573, bounded in calls and
// seconds. Each call connects, writes the variables one line per write,
// reads the reply line and checks it, answers "200 result=0", sends
// "HANGUP" and waits for the server to close.
//
//   loadclient --calls N --concurrency C [--seconds S] [--number EXT] [--expect REPLY]
//   loadclient --hold N --server-pid PID [--number EXT] [--expect REPLY]
//   loadclient --concurrency C --seconds S --change-at T --change-from TMP --change-to FILE
//              [--change-from TMP2 --change-to FILE2] --number EXT --expect REPLY --expect-after REPLY2
//              [--index-dir DIR]
//   loadclient --concurrency C --seconds S --change-at T --change-run "PROGRAM ARG..."
//              --number EXT --expect REPLY --expect-after REPLY2 [--index-dir DIR]
//
// The first form reports calls, correct replies, errors, calls per second
// and the p50/p99 latency from connect to reply. The second keeps N calls
// answered and open at once, and reports per held call the private memory
// of the server's processes (Private_Dirty of the server and its children,
// summed) and the kernel's share (growth of PageTables, KernelStack and
// Slab in /proc/meminfo; both ends of each connection are in it) before
// hanging them all up.
//
// The third form measures the calls around a route change: steady load for
// S seconds and, T seconds in, the route writer's renames (TMP onto FILE,
// and so on, in order), or (the fourth form) a run of PROGRAM with its
// arguments (split at spaces, no shell), such as hoproutes write. A call
// that starts after the last rename, or after PROGRAM has ended, must get
// REPLY2 (an old REPLY is stale); one that started before may get either.
// Calls are counted by their start in slices of 0.25 s; it reports the
// baseline before the change (calls/s and p99), the first slice after it,
// the worst slice's p99, the calls lost (missing against the baseline's
// rate in the slices below 0.8 of it or with a p99 over 3 times its p99)
// also as seconds of the baseline, the seconds until two slices in a row
// are normal again, and as a floor the seconds the same rule finds lost in
// the baseline's own slices, scaled to the span after the change. It also
// reports the delay of the calls slower than 20 ms that ended after the
// change began (each call's time beyond the baseline's median, summed,
// divided by the calls at once: the seconds by which the change held the
// load up), net of the same sum over the baseline's stretch, scaled to the
// span after the change, which it reports too; with --index-dir, the seconds from the
// change until the index COtable.cdb was renamed into place in DIR (-1:
// not seen).
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int kTimeoutMs = 5000;

std::string variables(const std::string &number)
{
	const char *lines[] = {"agi_network: yes", "agi_request: agi://127.0.0.1", "agi_channel: Local/201@hopa-00000002;2",
			       "agi_language: en", "agi_type: Local", "agi_uniqueid: 1797911410.5",
			       "agi_version: GIT-master-f0c1c1a7b7", "agi_callerid: unknown", "agi_calleridname: unknown",
			       "agi_callingpres: 67", "agi_callingani2: 0", "agi_callington: 0", "agi_callingtns: 0",
			       "agi_dnid: unknown", "agi_rdnis: unknown", "agi_context: hopa", "agi_extension: NUMBER",
			       "agi_priority: 2", "agi_enhanced: 0.0", "agi_accountcode: ",
			       "agi_threadid: 140332883379904", ""};
	std::string v;
	for (const char *l : lines)
		v += std::string(l) + "\n";
	return v.replace(v.find("NUMBER"), 6, number);
}

int connectServer()
{
	struct sockaddr_in addr = {};
	int on = 1;
	addr.sin_family = AF_INET;
	addr.sin_port = htons(4573);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool writeLines(int fd, const std::string &text)
{
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at) + 1;
		if (send(fd, text.data() + at, end - at, MSG_NOSIGNAL) != static_cast<ssize_t>(end - at))
			return false;
		at = end;
	}
	return true;
}

// Reads one line, or until the peer closes; "" on timeout or error.
std::string readLine(int fd)
{
	std::string s;
	char c;
	struct pollfd p = {fd, POLLIN, 0};
	while (s.empty() || s.back() != '\n') {
		if (poll(&p, 1, kTimeoutMs) <= 0 || recv(fd, &c, 1, 0) != 1)
			return "";
		s += c;
	}
	return s;
}

bool closedByServer(int fd)
{
	char buf[256];
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, kTimeoutMs) > 0 && recv(fd, buf, sizeof(buf), 0) == 0;
}

struct Totals {
	std::atomic<long> calls{0}, correct{0}, errors{0}, closed{0};
	std::mutex mutex;
	std::vector<double> latencyMs;
};

// One call up to its reply: the descriptor stays open for the hangup (-1
// when the call could not be placed), the latency runs from connect to reply.
struct Answer {
	int fd = -1;
	std::string reply;
	Clock::time_point start;
	double ms = 0;
};

Answer placeCall(const std::string &vars)
{
	Answer a;
	a.start = Clock::now();
	a.fd = connectServer();
	if (a.fd >= 0 && !writeLines(a.fd, vars)) {
		close(a.fd);
		a.fd = -1;
	}
	if (a.fd < 0)
		return a;
	a.reply = readLine(a.fd);
	a.ms = std::chrono::duration<double, std::milli>(Clock::now() - a.start).count();
	return a;
}

// Connects and gets the reply; the descriptor, or -1.
int answeredCall(const std::string &vars, const std::string &expect, Totals &t)
{
	Answer a = placeCall(vars);
	if (a.fd < 0) {
		t.errors++;
		return -1;
	}
	t.calls++;
	if (a.reply == expect) {
		t.correct++;
		std::lock_guard<std::mutex> lock(t.mutex);
		t.latencyMs.push_back(a.ms);
	} else {
		t.errors++;
	}
	return a.fd;
}

void hangUp(int fd, Totals &t)
{
	if (writeLines(fd, "200 result=0\nHANGUP\n") && closedByServer(fd))
		t.closed++;
	else
		t.errors++;
	close(fd);
}

double percentile(std::vector<double> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int load(long calls, int concurrency, double seconds, const std::string &vars, const std::string &expect)
{
	Totals t;
	std::atomic<long> next{0};
	auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
	auto start = Clock::now();
	std::vector<std::thread> threads;
	for (int i = 0; i < concurrency; i++)
		threads.emplace_back([&] {
			while (next++ < calls && Clock::now() < deadline) {
				int fd = answeredCall(vars, expect, t);
				if (fd >= 0)
					hangUp(fd, t);
			}
		});
	for (auto &th : threads)
		th.join();
	double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
	printf("calls %ld correct %ld errors %ld closed %ld calls_per_s %.1f p50_ms %.3f p99_ms %.3f\n",
	       t.calls.load(), t.correct.load(), t.errors.load(), t.closed.load(), t.calls / elapsed,
	       percentile(t.latencyMs, 0.5), percentile(t.latencyMs, 0.99));
	return t.errors == 0 ? 0 : 1;
}

// ---- A route change under load ----

const double kSliceS = 0.25;  // calls are counted in slices of this length, by their start
const double kWarmUpS = 0.5;  // while the threads start: no part of the baseline
const double kSlowRate = 0.8; // a slice with fewer calls than this share of the baseline's is slow,
const double kSlowP99 = 3.0;  // and so is one whose p99 is over this many times the baseline's
const int kNormalSlices = 2;  // back to normal once this many slices in a row are not slow

struct Rename {
	std::string from, to;
};

// The route writer's change: renames done in order, or a program run, at
// `at` seconds into the load; calls that start after it must get
// `expectAfter`.
struct ChangePlan {
	double at = 0;
	std::vector<Rename> renames;
	std::vector<std::string> run; // the program and its arguments
	std::string expectAfter;
	std::string indexDir; // where to see the index renamed into place
};

enum ReplyKind { REPLY_OLD, REPLY_NEW, REPLY_WRONG, REPLY_NONE };

// One call, its start in seconds from the load's start.
struct CallRecord {
	double startS;
	double ms;
	ReplyKind kind;
};

ReplyKind kindOf(const Answer &a, const std::string &expect, const std::string &expectAfter)
{
	if (a.fd < 0)
		return REPLY_NONE;
	if (a.reply == expect)
		return REPLY_OLD;
	return a.reply == expectAfter ? REPLY_NEW : REPLY_WRONG;
}

struct Slice {
	long calls = 0;
	double p50 = 0, p99 = 0;
};

// The latencies of the answered calls that started in [from, to).
std::vector<double> latenciesIn(const std::vector<CallRecord> &calls, double from, double to)
{
	std::vector<double> ms;
	for (const CallRecord &c : calls)
		if (c.kind != REPLY_NONE && c.startS >= from && c.startS < to)
			ms.push_back(c.ms);
	return ms;
}

Slice sliceAt(const std::vector<CallRecord> &calls, double from)
{
	std::vector<double> ms = latenciesIn(calls, from, from + kSliceS);
	return {static_cast<long>(ms.size()), percentile(ms, 0.5), percentile(ms, 0.99)};
}

struct Baseline {
	double callsPerS = 0, p99 = 0;
};

bool slow(const Slice &s, const Baseline &b)
{
	return s.calls < kSlowRate * b.callsPerS * kSliceS || s.p99 > kSlowP99 * b.p99;
}

const double kSlowCallMs = 20; // a call that takes longer is delayed

// The delay of the calls slower than kSlowCallMs that ended in [from, to)
// (a call that a change holds may have begun before it): each one's time
// beyond a normal call's, in seconds, summed.
double delayOf(const std::vector<CallRecord> &calls, double from, double to, double normalMs)
{
	double delay = 0;
	for (const CallRecord &c : calls) {
		double endS = c.startS + c.ms / 1000;
		if (c.kind != REPLY_NONE && endS >= from && endS < to && c.ms > kSlowCallMs)
			delay += (c.ms - normalMs) / 1000;
	}
	return delay;
}

// Calls missing against the baseline's rate in the slow slices.
double lostCalls(const std::vector<Slice> &slices, const Baseline &b)
{
	double lost = 0;
	for (const Slice &s : slices)
		if (slow(s, b))
			lost += std::max(0.0, b.callsPerS * kSliceS - static_cast<double>(s.calls));
	return lost;
}

// Seconds from the change until kNormalSlices slices in a row are not slow;
// the whole span measured when that never comes.
double normalAfter(const std::vector<Slice> &after, const Baseline &b)
{
	size_t run = 0;
	for (size_t i = 0; i < after.size(); i++) {
		run = slow(after[i], b) ? 0 : run + 1;
		if (run == kNormalSlices)
			return static_cast<double>(i + 1 - run) * kSliceS;
	}
	return static_cast<double>(after.size()) * kSliceS;
}

// The calls/s and p99 of the calls that started in [from, to).
Baseline baselineOf(const std::vector<CallRecord> &calls, double from, double to)
{
	std::vector<double> ms = latenciesIn(calls, from, to);
	return {to > from ? ms.size() / (to - from) : 0, percentile(ms, 0.99)};
}

// Calls that started after the change with the old reply, and calls with
// no reply or a wrong one anywhere.
struct Faults {
	long stale = 0, wrong = 0;
};

Faults faultsOf(const std::vector<CallRecord> &calls, double changeS)
{
	Faults f;
	for (const CallRecord &c : calls) {
		f.stale += c.kind == REPLY_OLD && c.startS > changeS;
		f.wrong += c.kind == REPLY_WRONG || c.kind == REPLY_NONE;
	}
	return f;
}

// Slices counted back from the change (the baseline, after the warm-up) and
// on from it until the load's end, so that no slice spans the change.
// Calls that start after doneS (the change's end) must have the new reply.
// Whether every call got the reply it should.
bool report(const std::vector<CallRecord> &calls, double changeS, double doneS, double endS, long hangupErrors,
	    int concurrency, double indexS)
{
	std::vector<Slice> before, after;
	for (int k = 1; changeS - k * kSliceS >= kWarmUpS; k++)
		before.push_back(sliceAt(calls, changeS - k * kSliceS));
	for (int k = 0; changeS + (k + 1) * kSliceS <= endS; k++)
		after.push_back(sliceAt(calls, changeS + k * kSliceS));
	double baseFrom = changeS - before.size() * kSliceS;
	Baseline b = baselineOf(calls, baseFrom, changeS);
	Faults f = faultsOf(calls, doneS);
	double normalMs = percentile(latenciesIn(calls, baseFrom, changeS), 0.5);
	double span = after.size() * kSliceS, baseSpan = before.size() * kSliceS;
	double noiseDelay = baseSpan > 0 ? delayOf(calls, baseFrom, changeS, normalMs) / concurrency * span / baseSpan : 0;
	double delay = std::max(0.0, delayOf(calls, changeS, endS + 60, normalMs) / concurrency - noiseDelay);
	double worst = 0;
	for (const Slice &s : after)
		worst = std::max(worst, s.p99);
	double lost = lostCalls(after, b), noise = lostCalls(before, b);
	Slice first = after.empty() ? Slice{} : after.front();
	printf("calls %zu errors %ld stale %ld baseline_calls_per_s %.1f baseline_p99_ms %.3f "
	       "first_calls_per_s %.1f first_p50_ms %.3f first_p99_ms %.3f worst_p99_ms %.3f worst_p99_ratio %.2f "
	       "lost_calls %.0f lost_s %.3f normal_s %.2f noise_lost_s %.3f delay_s %.3f noise_delay_s %.3f "
	       "change_s %.3f index_s %.3f\n",
	       calls.size(), f.wrong + hangupErrors, f.stale, b.callsPerS, b.p99, first.calls / kSliceS, first.p50,
	       first.p99, worst, b.p99 > 0 ? worst / b.p99 : 0, lost, b.callsPerS > 0 ? lost / b.callsPerS : 0,
	       normalAfter(after, b),
	       before.empty() || b.callsPerS <= 0 ? 0 : noise / b.callsPerS * after.size() / before.size(), delay,
	       noiseDelay, doneS - changeS, indexS);
	return f.wrong + hangupErrors == 0 && f.stale == 0;
}

double secondsSince(Clock::time_point start, Clock::time_point t)
{
	return std::chrono::duration<double>(t - start).count();
}

// Runs the plan's program to its end; whether it ended well.
bool runProgram(const std::vector<std::string> &run)
{
	std::vector<char *> argv;
	for (const std::string &a : run)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "loadclient: %s did not end well\n", run[0].c_str());
		return false;
	}
	return true;
}

// The change's renames, or its program: whether it was made.
bool makeChange(const ChangePlan &plan)
{
	if (!plan.run.empty())
		return runProgram(plan.run);
	bool renamed = true;
	for (const Rename &r : plan.renames)
		if (rename(r.from.c_str(), r.to.c_str()) < 0) {
			fprintf(stderr, "loadclient: cannot rename %s to %s: %s\n", r.from.c_str(), r.to.c_str(),
				strerror(errno));
			renamed = false;
		}
	return renamed;
}

// Watches dir for the index renamed into place; -1 when it cannot.
int watchIndex(const std::string &dir)
{
	int watch = dir.empty() ? -1 : inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (watch >= 0 && inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO) < 0) {
		close(watch);
		watch = -1;
	}
	return watch;
}

// Whether the watch saw the index renamed into place.
bool indexRenamed(int watch)
{
	alignas(struct inotify_event) char events[4096];
	bool seen = false;
	for (ssize_t n; (n = read(watch, events, sizeof(events))) > 0;)
		for (char *p = events; p < events + n;) {
			auto *e = reinterpret_cast<struct inotify_event *>(p);
			seen = seen || (e->len && strcmp(e->name, "COtable.cdb") == 0);
			p += sizeof(*e) + e->len;
		}
	return seen;
}

// Seconds from start until the watch sees the index renamed into place,
// looking until deadline; -1 when it does not.
double awaitIndex(int watch, Clock::time_point start, Clock::time_point deadline)
{
	for (; watch >= 0 && Clock::now() < deadline; std::this_thread::sleep_for(std::chrono::microseconds(500)))
		if (indexRenamed(watch))
			return secondsSince(start, Clock::now());
	return -1;
}

// Steady load at a fixed concurrency for `seconds`, the change done at its
// planned moment; a change that takes a while (a program run) makes the
// load go on as long after its end. Every call is recorded and the report
// is made from the records.
int loadAroundChange(const ChangePlan &plan, int concurrency, double seconds, const std::string &vars,
		     const std::string &expect)
{
	std::vector<std::vector<CallRecord>> records(concurrency);
	std::atomic<long> hangupErrors{0};
	auto start = Clock::now();
	std::atomic<Clock::time_point> deadline{start + std::chrono::duration_cast<Clock::duration>(
							       std::chrono::duration<double>(seconds))};
	std::vector<std::thread> threads;
	for (int i = 0; i < concurrency; i++)
		threads.emplace_back([&, i] {
			Totals t;
			while (Clock::now() < deadline.load()) {
				Answer a = placeCall(vars);
				records[i].push_back({secondsSince(start, a.start), a.ms, kindOf(a, expect, plan.expectAfter)});
				if (a.fd >= 0)
					hangUp(a.fd, t);
			}
			hangupErrors += t.errors;
		});
	int watch = watchIndex(plan.indexDir);
	std::this_thread::sleep_until(start + std::chrono::duration<double>(plan.at));
	auto changeAt = Clock::now();
	deadline = Clock::time_point::max(); // no call stops while the change is being made
	bool changed = makeChange(plan);
	auto doneAt = Clock::now();
	double changeS = secondsSince(start, changeAt), doneS = secondsSince(start, doneAt);
	double endS = seconds + (doneS - changeS);
	deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(endS));
	double indexS = awaitIndex(watch, changeAt, deadline.load());
	for (auto &th : threads)
		th.join();
	if (watch >= 0)
		close(watch);
	std::vector<CallRecord> calls;
	for (const auto &r : records)
		calls.insert(calls.end(), r.begin(), r.end());
	return report(calls, changeS, doneS, endS, hangupErrors, concurrency, indexS) && changed ? 0 : 1;
}

long privateDirtyKiB(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
	std::string key;
	long kib = 0, value;
	while (in >> key) {
		if (key == "Private_Dirty:" && in >> value)
			kib = value;
		in.ignore(1 << 20, '\n');
	}
	return kib;
}

std::vector<pid_t> childrenOf(pid_t parent)
{
	std::vector<pid_t> children;
	DIR *proc = opendir("/proc");
	while (struct dirent *e = proc ? readdir(proc) : nullptr) {
		pid_t pid = atoi(e->d_name);
		if (pid <= 0)
			continue;
		std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
		std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
		size_t close = s.rfind(')');
		int ppid = 0;
		if (close != std::string::npos && sscanf(s.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent)
			children.push_back(pid);
	}
	if (proc)
		closedir(proc);
	return children;
}

// Kernel memory in kB: page tables, kernel stacks, slab.
struct KernelShare {
	long pageTables = 0, kernelStack = 0, slab = 0;
};

KernelShare kernelShare()
{
	std::ifstream in("/proc/meminfo");
	std::string key;
	long kb;
	KernelShare k;
	while (in >> key >> kb) {
		if (key == "PageTables:")
			k.pageTables = kb;
		else if (key == "KernelStack:")
			k.kernelStack = kb;
		else if (key == "Slab:")
			k.slab = kb;
		in.ignore(1 << 20, '\n');
	}
	return k;
}

int hold(long count, pid_t server, const std::string &vars, const std::string &expect)
{
	struct rlimit limit;
	getrlimit(RLIMIT_NOFILE, &limit);
	limit.rlim_cur = limit.rlim_max; // one descriptor per open call
	setrlimit(RLIMIT_NOFILE, &limit);

	Totals t;
	std::vector<int> open;
	KernelShare before = kernelShare();
	for (long i = 0; i < count; i++) {
		int fd = answeredCall(vars, expect, t);
		if (fd >= 0)
			open.push_back(fd);
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let freed slabs settle
	KernelShare held = kernelShare();
	std::vector<pid_t> processes = childrenOf(server);
	processes.push_back(server);
	long total = 0;
	for (pid_t pid : processes)
		total += privateDirtyKiB(pid);
	for (int fd : open)
		hangUp(fd, t);
	double n = static_cast<double>(open.size() ? open.size() : 1);
	printf("calls %ld correct %ld errors %ld closed %ld processes %zu private_dirty_kib_per_call %.1f "
	       "kernel_kib_per_call %.1f page_tables %.1f kernel_stack %.1f slab %.1f\n",
	       t.calls.load(), t.correct.load(), t.errors.load(), t.closed.load(), processes.size(), total / n,
	       (held.pageTables + held.kernelStack + held.slab - before.pageTables - before.kernelStack - before.slab) / n,
	       (held.pageTables - before.pageTables) / n, (held.kernelStack - before.kernelStack) / n,
	       (held.slab - before.slab) / n);
	return t.errors == 0 && t.correct == count ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	long calls = 1000, holdCount = 0;
	int concurrency = 1;
	double seconds = 60;
	pid_t server = 0;
	std::string expect = "EXEC DIAL SIP/201\"\"\n", number = "201";
	ChangePlan change;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string opt = argv[i];
		if (opt == "--calls")
			calls = atol(argv[i + 1]);
		else if (opt == "--concurrency")
			concurrency = atoi(argv[i + 1]);
		else if (opt == "--seconds")
			seconds = atof(argv[i + 1]);
		else if (opt == "--expect")
			expect = std::string(argv[i + 1]) + "\n";
		else if (opt == "--hold")
			holdCount = atol(argv[i + 1]);
		else if (opt == "--number")
			number = argv[i + 1];
		else if (opt == "--server-pid")
			server = atoi(argv[i + 1]);
		else if (opt == "--change-at")
			change.at = atof(argv[i + 1]);
		else if (opt == "--change-from")
			change.renames.push_back({argv[i + 1], ""});
		else if (opt == "--change-to" && !change.renames.empty() && change.renames.back().to.empty())
			change.renames.back().to = argv[i + 1];
		else if (opt == "--expect-after")
			change.expectAfter = std::string(argv[i + 1]) + "\n";
		else if (opt == "--change-run") {
			std::istringstream words(argv[i + 1]);
			for (std::string w; words >> w;)
				change.run.push_back(w);
		} else if (opt == "--index-dir")
			change.indexDir = argv[i + 1];
		else {
			fprintf(stderr, "loadclient: unknown option %s\n", argv[i]);
			return 2;
		}
	}
	std::string vars = variables(number);
	if (change.at > 0) {
		bool paired = !change.renames.empty() && !change.renames.back().to.empty();
		if (paired == !change.run.empty() || change.expectAfter.empty() || change.at >= seconds) {
			fprintf(stderr, "loadclient: --change-at needs --change-from/--change-to pairs or --change-run, "
					"--expect-after and --seconds past it\n");
			return 2;
		}
		return loadAroundChange(change, std::clamp(concurrency, 1, 1000), std::min(seconds, 600.0), vars, expect);
	}
	if (holdCount > 0)
		return hold(std::min(holdCount, 20000L), server, vars, expect);
	return load(std::min(calls, 1000000L), std::clamp(concurrency, 1, 1000), std::min(seconds, 600.0), vars, expect);
}

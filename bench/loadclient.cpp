// loadclient: plays the PBX against 127.0.0.1:4573, bounded in calls and
// seconds. Each call connects, writes the variables one line per write,
// reads the reply line and checks it, answers "200 result=0", sends
// "HANGUP" and waits for the server to close.
//
//   loadclient --calls N --concurrency C [--seconds S] [--number EXT] [--expect REPLY]
//   loadclient --hold N --server-pid PID [--number EXT] [--expect REPLY]
//
// The first form reports calls, correct replies, errors, calls per second
// and the p50/p99 latency from connect to reply. The second keeps N calls
// answered and open at once, and reports per held call the private memory
// of the server's processes (Private_Dirty of the server and its children,
// summed) and the kernel's share (growth of PageTables, KernelStack and
// Slab in /proc/meminfo; both ends of each connection are in it) before
// hanging them all up.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// Connects and gets the reply; the descriptor, or -1.
int answeredCall(const std::string &vars, const std::string &expect, Totals &t)
{
	auto start = Clock::now();
	int fd = connectServer();
	if (fd < 0 || !writeLines(fd, vars)) {
		t.errors++;
		if (fd >= 0)
			close(fd);
		return -1;
	}
	std::string reply = readLine(fd);
	double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
	t.calls++;
	if (reply == expect) {
		t.correct++;
		std::lock_guard<std::mutex> lock(t.mutex);
		t.latencyMs.push_back(ms);
	} else {
		t.errors++;
	}
	return fd;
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
		else {
			fprintf(stderr, "loadclient: unknown option %s\n", argv[i]);
			return 2;
		}
	}
	std::string vars = variables(number);
	if (holdCount > 0)
		return hold(std::min(holdCount, 20000L), server, vars, expect);
	return load(std::min(calls, 1000000L), std::clamp(concurrency, 1, 1000), std::min(seconds, 600.0), vars, expect);
}

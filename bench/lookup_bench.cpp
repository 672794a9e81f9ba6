// getNextHop against route tables of 1,000 to 1,000,000 routes, beside its
// floor: opening the same file and splitting it into lines, which every
// lookup of the text files must pay. Also the peak memory of one lookup, in
// a fresh process, against the file's size; the same lookups answered by
// the compiled index; and the time to compile the index.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "routegen.h"
#include "index/compile.h"
#include "index/read.h"
#include "velomar.h"

namespace {

const long kSizes[] = {1000, 100000, 1000000};

struct Table {
	std::string dir;
	routegen::Samples samples;
};

std::map<long, Table> tables, indexed; // the same tables, without and with their index
// Keys are the full names the library reports, such as "floor_lines/1000". Values are nanoseconds
// for benchmarks that report in microseconds, but microseconds for compile, which reports in
// milliseconds.
std::map<std::string, double> nanos; // benchmark name -> real time per iteration

const Table &tableOf(long routes, bool withIndex = false)
{
	std::map<long, Table> &of = withIndex ? indexed : tables;
	auto it = of.find(routes);
	if (it == of.end()) {
		char tmpl[] = "/tmp/hopbench.XXXXXX";
		std::string dir = mkdtemp(tmpl);
		it = of.emplace(routes, Table{dir, routegen::writeRouteFiles(dir, routes)}).first;
		std::filesystem::current_path(dir);
		// The files were just written: an index of them is racy, and serves
		// this process, which has no watcher, past the window only once it
		// has settled, as it does where the server's watcher runs.
		if (withIndex && indexCompileSettled() < 0)
			abort();
	}
	return it->second;
}

void floorLines(benchmark::State &state)
{
	const Table &t = tableOf(state.range(0));
	char *line = nullptr;
	size_t cap = 0;
	static char buf[65536]; // the lookup's read buffer size, so that both read alike
	// Set on every call, since tableOf enters the directory only when it builds the table. This
	// and the lines above run before the timed loop.
	std::filesystem::current_path(t.dir);
	for (auto _ : state) {
		FILE *fp = fopen("./COtable.txt", "r");
		// setvbuf has to come before the first read. The static buffer outlives each stream, so
		// one buffer serves all iterations.
		setvbuf(fp, buf, _IOFBF, sizeof(buf));
		long lines = 0;
		while (getline(&line, &cap, fp) >= 0)
			lines++;
		fclose(fp);
		benchmark::DoNotOptimize(lines);
	}
	// getline grows this one buffer as needed and reuses it across iterations, so it is freed
	// once, after the loop.
	free(line);
}

enum Kind { LONG_PREFIX, SHORT_PREFIX, DEFAULT_ONLY };

const std::string &numberOf(const Table &t, Kind kind)
{
	return kind == LONG_PREFIX ? t.samples.longPrefix : kind == SHORT_PREFIX ? t.samples.shortPrefix
										  : t.samples.defaultOnly;
}

void lookupIn(benchmark::State &state, Kind kind, bool withIndex)
{
	const Table &t = tableOf(state.range(0), withIndex);
	const std::string &num = numberOf(t, kind);
	std::filesystem::current_path(t.dir);
	for (auto _ : state) {
		// Reset inside the loop so that each lookup starts from the same buffer contents; the
		// small copy is part of the measured time.
		char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
		if (getNextHop(num.c_str(), nextIP) != 0)
			state.SkipWithError("lookup failed");
		benchmark::DoNotOptimize(nextIP);
	}
}

void lookup(benchmark::State &state, Kind kind)
{
	lookupIn(state, kind, false);
}

void indexLookup(benchmark::State &state, Kind kind)
{
	lookupIn(state, kind, true);
}

void compile(benchmark::State &state)
{
	// Building the table already compiles its index once, outside the timing, so the timed runs
	// below are repeat compilations.
	tableOf(state.range(0), true);
	for (auto _ : state)
		if (indexCompile() < 0)
			state.SkipWithError("compile failed");
}

// What an index lookup asks of the route files: their status, by plain
// stat, against statx asking the file system for current attributes (a
// FUSE or NFS mount then asks its server; a local one is as before), and
// the look at the server's watcher queue (an inotify's FIONREAD).
void statRouteFiles(benchmark::State &state, bool synced)
{
	tableOf(1000, true);
	struct stat st;
	struct statx x;
	for (auto _ : state)
		for (const char *name : {ROUTE_COUNT_FILE, ROUTE_TABLE_FILE})
			if (synced ? statx(AT_FDCWD, name, AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &x) < 0 : stat(name, &st) < 0)
				state.SkipWithError("stat failed");
}

void watcherQueue(benchmark::State &state)
{
	// No watch is ever added, so the queue stays empty and the loop times the bare ioctl call.
	int queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC), queued = 0;
	for (auto _ : state)
		if (ioctl(queue, FIONREAD, &queued) < 0)
			state.SkipWithError("FIONREAD failed");
	close(queue);
}

// The library appends the argument to each name, and printTable looks results up by the resulting
// text. A renamed benchmark or a changed unit must be followed there and in Collector's
// conversion.
void registerAll()
{
	for (long n : kSizes) {
		benchmark::RegisterBenchmark("floor_lines", floorLines)->Arg(n)->Unit(benchmark::kMicrosecond);
		benchmark::RegisterBenchmark("lookup_long_prefix", lookup, LONG_PREFIX)->Arg(n)->Unit(benchmark::kMicrosecond);
		benchmark::RegisterBenchmark("lookup_short_prefix", lookup, SHORT_PREFIX)->Arg(n)->Unit(benchmark::kMicrosecond);
		benchmark::RegisterBenchmark("lookup_default_only", lookup, DEFAULT_ONLY)->Arg(n)->Unit(benchmark::kMicrosecond);
	}
	for (long n : {1000L, 1000000L}) {
		benchmark::RegisterBenchmark("index_long_prefix", indexLookup, LONG_PREFIX)->Arg(n)->Unit(benchmark::kMicrosecond);
		benchmark::RegisterBenchmark("index_short_prefix", indexLookup, SHORT_PREFIX)->Arg(n)->Unit(benchmark::kMicrosecond);
		benchmark::RegisterBenchmark("index_default_only", indexLookup, DEFAULT_ONLY)->Arg(n)->Unit(benchmark::kMicrosecond);
	}
	// The fixed iteration count also becomes part of the name: "compile/1000000/iterations:3".
	benchmark::RegisterBenchmark("compile", compile)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
	benchmark::RegisterBenchmark("stat_route_files", statRouteFiles, false)->Unit(benchmark::kMicrosecond);
	benchmark::RegisterBenchmark("statx_route_files_synced", statRouteFiles, true)->Unit(benchmark::kMicrosecond);
	benchmark::RegisterBenchmark("watcher_queue", watcherQueue)->Unit(benchmark::kMicrosecond);
}

class Collector : public benchmark::ConsoleReporter {
public:
	// A median shares its run name with the single repetitions and is reported after them, so it
	// overwrites their values. A run of 12.5 us is stored as 12500.
	void ReportRuns(const std::vector<Run> &runs) override
	{
		// The median of the repetitions where there are several.
		for (const Run &r : runs)
			if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
				nanos[r.run_name.str()] = r.GetAdjustedRealTime() * 1000.0; // reported in us
		ConsoleReporter::ReportRuns(runs);
	}
};

// The field name must include its colon: what follows it is parsed by atol, which skips the blanks
// and stops before "kB". The result is -1 when the field or the file is absent.
long statusKiB(const char *field)
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	long kib = -1;
	while (f && fgets(line, sizeof(line), f))
		if (strncmp(line, field, strlen(field)) == 0)
			kib = atol(line + strlen(field));
	if (f)
		fclose(f);
	return kib;
}

// In a fresh process: the growth of the resident size that one lookup causes.
int peakOfOneLookup(const char *dir, const char *num)
{
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
	std::filesystem::current_path(dir);
	// VmHWM is the highest resident size so far and does not drop when memory is freed, so it also
	// catches buffers the lookup has released. With 4000 KiB before and a peak of 4600, the output
	// is 600.
	long before = statusKiB("VmRSS:");
	getNextHop(num, nextIP);
	printf("%ld\n", statusKiB("VmHWM:") - before);
	return 0;
}

long measurePeakKiB(const Table &t, Kind kind)
{
	// The link is resolved here because inside the shell that popen starts, /proc/self would mean
	// the shell.
	std::string self = std::filesystem::read_symlink("/proc/self/exe");
	std::string cmd = self + " --peak-of " + t.dir + " " + numberOf(t, kind);
	FILE *p = popen(cmd.c_str(), "r");
	long kib = -1;
	if (p && fscanf(p, "%ld", &kib) != 1)
		kib = -1;
	if (p)
		pclose(p);
	return kib;
}

// An empty goal suppresses the verdict, whatever met says. A value of 30 over a floor of 20 prints
// the ratio 1.50.
void row(const std::string &figure, double value, double floor, const char *unit, const char *goal, bool met)
{
	printf("%-34s %12.1f %12.1f %-4s %7.2f   %-8s %s\n", figure.c_str(), value, floor, unit, value / floor, goal,
	       *goal ? (met ? "met" : "MISSED") : "");
}

// Must run after the benchmarks have filled nanos; operator[] yields 0 for a name that was not
// recorded.
void printTable()
{
	printf("\n%-34s %12s %12s %-4s %7s   %-8s\n", "figure", "value", "floor", "", "ratio", "goal");
	const char *kinds[] = {"lookup_long_prefix", "lookup_short_prefix", "lookup_default_only"};
	for (long n : kSizes) {
		double floor = nanos["floor_lines/" + std::to_string(n)] / 1000.0;
		for (const char *kind : kinds) {
			double t = nanos[std::string(kind) + "/" + std::to_string(n)] / 1000.0;
			// The goals apply from 100,000 routes up; the 1,000-route rows are printed without a
			// verdict.
			bool goal = n >= 100000;
			row(std::string(kind) + " " + std::to_string(n), t, floor, "us", goal ? "<= 3" : "", t <= 3 * floor);
		}
	}
	for (long n : kSizes) {
		const Table &t = tableOf(n);
		double fileKiB = std::filesystem::file_size(t.dir + "/COtable.txt") / 1024.0;
		long peak = measurePeakKiB(t, LONG_PREFIX);
		bool goal = n >= 100000;
		row("peak memory of a lookup " + std::to_string(n), peak, fileKiB, "KiB", goal ? "<= 2" : "",
		    peak <= 2 * fileKiB);
	}
	printf("(floor of a lookup: open COtable.txt and split it into lines; floor of memory: the file's size)\n");

	printf("\nthe compiled index, against the same lookup with 1,000 routes:\n");
	const char *indexKinds[] = {"index_long_prefix", "index_short_prefix", "index_default_only"};
	for (const char *kind : indexKinds) {
		// The small table takes the floor's place, so a ratio near 1 means that lookup time hardly
		// depends on the number of routes.
		double small = nanos[std::string(kind) + "/1000"] / 1000.0;
		double large = nanos[std::string(kind) + "/1000000"] / 1000.0;
		row(std::string(kind) + " 1000000", large, small, "us", "", true);
	}
	// The stored value is already in microseconds, so the two factors cancel: 2500 ms is stored as
	// 2500000 and stays 2500000 us.
	double compileUs = nanos["compile/1000000/iterations:3"] / 1000.0 * 1000.0;
	double textUs = nanos["lookup_long_prefix/1000000"] / 1000.0;
	row("compile 1000000 / text lookup", compileUs, textUs, "us", "<= 10", compileUs <= 10 * textUs);

	printf("\nan index lookup's look at the route files, against plain stat of both:\n");
	// These values stay in nanoseconds, unlike the rows above, which divide by 1000.
	double plain = nanos["stat_route_files"], synced = nanos["statx_route_files_synced"];
	row("statx synced, both files", synced, plain, "ns", "", true);
	row("the watcher's queue (FIONREAD)", nanos["watcher_queue"], plain, "ns", "", true);
	row("index lookup 1000", nanos["index_long_prefix/1000"], plain, "ns", "", true);
}

} // namespace

int main(int argc, char **argv)
{
	// Handled before the library is initialised, so the child that measurePeakKiB starts does one
	// lookup and prints only its number.
	if (argc == 4 && strcmp(argv[1], "--peak-of") == 0)
		return peakOfOneLookup(argv[2], argv[3]);
	registerAll();
	benchmark::Initialize(&argc, argv);
	Collector collector;
	benchmark::RunSpecifiedBenchmarks(&collector);
	printTable();
	// The directories can go only now, because printTable still reads file sizes and starts
	// lookups in them.
	for (auto &[n, t] : tables)
		std::filesystem::remove_all(t.dir);
	for (auto &[n, t] : indexed)
		std::filesystem::remove_all(t.dir);
	benchmark::Shutdown();
	return 0;
}

// compile_bench HOPROUTES DIR ROUNDS: the time of `hoproutes compile` of the
// route files in DIR to the index's rename (what calls wait for; its flush
// to disk comes after), beside a floor measured in the same run, the
// rounds interleaved and their order turned round every round. The floor
// is the compile's least work, done as the compile does it, by as many
// processes: reading the table through a buffer, each process a part, and
// writing a file of the index's size beside it, each process a part, over
// the file of its round before (as the compile writes over the index it
// replaced last); then renaming it. Both files are flushed to disk after
// the rename, outside the time, so that no round leaves the next one a
// backlog.
//
// Prints one line per round and the median ratio with the range of the
// per-round ratios.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

const size_t kBuffer = 1 << 20;

const int kWorkersMax = 16; // as the compile's

// Process k of n reads its part of the table and writes its part of the
// file through a buffer.
void floorPart(int in, int out, off_t tableSize, off_t size, int k, int n)
{
	std::vector<char> buf(kBuffer, 'x');
	for (off_t at = tableSize / n * k, end = k + 1 == n ? tableSize : tableSize / n * (k + 1); at < end;) {
		ssize_t got = pread(in, buf.data(), std::min<off_t>(end - at, buf.size()), at);
		if (got <= 0)
			_exit(1);
		at += got;
	}
	for (off_t at = size / n * k, end = k + 1 == n ? size : size / n * (k + 1); at < end;) {
		ssize_t put = pwrite(out, buf.data(), std::min<off_t>(end - at, buf.size()), at);
		if (put <= 0)
			_exit(1);
		at += put;
	}
	_exit(0);
}

// Reads the table and writes size bytes over the file of the round
// before in dir, in as many processes as the compile has, and renames it:
// seconds to the rename.
double floorRound(const std::string &dir, off_t size)
{
	std::string tmp = dir + "/floor.tmp", done = dir + "/floor.done";
	struct stat table;
	int n = std::clamp(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), 1, kWorkersMax);
	auto start = Clock::now();
	int in = open((dir + "/COtable.txt").c_str(), O_RDONLY);
	int out = open(tmp.c_str(), O_WRONLY | O_CREAT, 0644);
	if (in < 0 || out < 0 || fstat(in, &table) < 0) {
		perror("compile_bench: floor");
		exit(2);
	}
	for (int k = 0; k < n; k++)
		if (fork() == 0)
			floorPart(in, out, table.st_size, size, k, n);
	bool ok = true;
	for (int status, k = 0; k < n; k++)
		ok = wait(&status) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
	if (!ok || rename(tmp.c_str(), done.c_str()) < 0) {
		perror("compile_bench: floor");
		exit(2);
	}
	double s = secondsSince(start);
	fsync(out);
	close(in);
	close(out);
	rename(done.c_str(), tmp.c_str()); // for the next round to write over
	return s;
}

// Runs hoproutes compile in dir: seconds from its start to the index's
// rename into place.
double compileRound(const char *hoproutes, const std::string &dir)
{
	int watch = inotify_init1(IN_CLOEXEC);
	if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO) < 0) {
		perror("compile_bench: inotify");
		exit(2);
	}
	auto start = Clock::now();
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		execl(hoproutes, hoproutes, "-C", dir.c_str(), "compile", static_cast<char *>(nullptr));
		_exit(127);
	}
	double s = -1;
	alignas(struct inotify_event) char events[4096];
	while (s < 0) {
		ssize_t n = read(watch, events, sizeof(events));
		if (n <= 0)
			break;
		for (char *p = events; p < events + n;) {
			auto *e = reinterpret_cast<struct inotify_event *>(p);
			if (e->len && strcmp(e->name, "COtable.cdb") == 0)
				s = secondsSince(start);
			p += sizeof(*e) + e->len;
		}
	}
	int status = 0;
	waitpid(pid, &status, 0);
	close(watch);
	if (s < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "compile_bench: hoproutes compile failed\n");
		exit(2);
	}
	return s;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[(v.size() - 1) / 2];
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: compile_bench HOPROUTES DIR ROUNDS\n");
		return 2;
	}
	const char *hoproutes = argv[1];
	std::string dir = argv[2];
	int rounds = std::clamp(atoi(argv[3]), 1, 100);
	compileRound(hoproutes, dir); // the first compile waits until the clock has passed the files' last change
	struct stat index;
	if (stat((dir + "/COtable.cdb").c_str(), &index) < 0) {
		perror("compile_bench: COtable.cdb");
		return 2;
	}
	floorRound(dir, index.st_size); // and the first floor has no file to write over
	std::vector<double> floors, compiles, ratios;
	for (int r = 0; r < rounds; r++) {
		double f, c;
		if (r % 2 == 0) {
			f = floorRound(dir, index.st_size);
			c = compileRound(hoproutes, dir);
		} else {
			c = compileRound(hoproutes, dir);
			f = floorRound(dir, index.st_size);
		}
		floors.push_back(f);
		compiles.push_back(c);
		ratios.push_back(c / f);
		printf("  round %d: compile %.3f s, floor %.3f s, ratio %.2f\n", r + 1, c, f, c / f);
	}
	unlink((dir + "/floor.tmp").c_str());
	printf("compile_s %.3f floor_s %.3f ratio %.2f ratio_min %.2f ratio_max %.2f index_bytes %lld\n", median(compiles),
	       median(floors), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
	       *std::max_element(ratios.begin(), ratios.end()), static_cast<long long>(index.st_size));
	return 0;
}

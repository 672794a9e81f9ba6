// The statistics unit in this process: the ring's order across its wrap,
// records that processes write at once while another reads, as handlers and
// hoproutes do, and records whose writer was lapped; faults in the mapping;
// the recorder as the listener keeps it, and a compile's counts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "process/spawn.h"
#include "stats/stats.h"
#include "workdir.h"

namespace {

// Call n: its extension, next hop and line all tell n, so a record mixed
// from two calls shows.
struct stats_call callNumber(uint64_t n)
{
	struct stats_call call;
	memset(&call, 0, sizeof(call));
	std::string ext = std::to_string(n % 10000000000000ull), hop = "h" + std::to_string(n % 1000);
	memcpy(call.record.extension, ext.data(), ext.size());
	memcpy(call.record.next_hop, hop.data(), hop.size());
	call.record.line = n;
	call.record.time_ns = static_cast<int64_t>(n);
	call.record.path = STATS_PATH_INDEX;
	call.route = STATS_ROUTE_PREFIX;
	call.lookup_ns = 1000;
	return call;
}

bool consistent(const struct stats_record &r)
{
	struct stats_call want = callNumber(r.line);
	return memcmp(&want.record, &r, sizeof(r)) == 0;
}

class StatsUnit : public WorkDir {
protected:
	void SetUp() override
	{
		WorkDir::SetUp();
		testing::internal::CaptureStderr();
		ASSERT_EQ(statsStart(), 0);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
		// counting here and in the writers below goes straight to the file,
		// as in a handler whose recorder is gone
		ASSERT_EQ(statsAttach(), 0);
		char why[128];
		ASSERT_EQ(statsOpen(&reader_, why, sizeof(why)), 0) << why;
	}
	void TearDown() override
	{
		statsClose(&reader_);
		WorkDir::TearDown();
	}
	struct stats_reader reader_;
};

TEST_F(StatsUnit, RingKeepsTheLastCallsInOrderAcrossItsWrap)
{
	const uint64_t kCalls = STATS_RING_CALLS + 1000;
	for (uint64_t n = 0; n < kCalls; n++) {
		struct stats_call call = callNumber(n);
		statsCountCall(&call);
	}
	std::vector<struct stats_record> got(STATS_RING_CALLS + 10);
	ASSERT_EQ(statsRecent(&reader_, got.data(), got.size()), static_cast<size_t>(STATS_RING_CALLS));
	for (size_t i = 0; i < STATS_RING_CALLS; i++) {
		ASSERT_EQ(got[i].line, kCalls - STATS_RING_CALLS + i) << "record " << i;
		ASSERT_TRUE(consistent(got[i])) << "record " << i;
	}
	ASSERT_EQ(statsRecent(&reader_, got.data(), 3), 3u);
	EXPECT_EQ(got[0].line, kCalls - 3);
	EXPECT_EQ(got[2].line, kCalls - 1);

	struct stats_counts counts;
	statsRead(&reader_, &counts);
	EXPECT_EQ(counts.calls, kCalls);
	EXPECT_EQ(counts.replies[STATS_ROUTE_PREFIX][STATS_DIAL_H323], kCalls);
	EXPECT_EQ(counts.lookup_buckets[0], kCalls) << "1 us is in the lowest bucket";
	EXPECT_EQ(counts.lookup_ns_sum, kCalls * 1000);
}

// Processes write calls at once, a reader reads the ring meanwhile: every
// record it returns is one call's whole, every call and every next hop is
// counted once.
TEST_F(StatsUnit, WritersAtOnceAndAReaderNeverSeeAMixedRecord)
{
	const int kWriters = 8, kCallsEach = 20000;
	std::vector<pid_t> writers;
	for (int w = 0; w < kWriters; w++) {
		pid_t pid = fork();
		if (pid == 0) {
			for (int i = 0; i < kCallsEach; i++) {
				struct stats_call call = callNumber(static_cast<uint64_t>(w) * kCallsEach + i);
				statsCountCall(&call);
			}
			_exit(0);
		}
		writers.push_back(pid);
	}
	// the newest records, those most likely being written, until all are done
	std::vector<struct stats_record> got(64);
	size_t read = 0, mixed = 0;
	for (size_t running = writers.size(); running > 0;) {
		size_t n = statsRecent(&reader_, got.data(), got.size());
		for (size_t i = 0; i < n; i++)
			mixed += !consistent(got[i]);
		read += n;
		int status;
		for (pid_t pid : writers)
			if (waitpid(pid, &status, WNOHANG) == pid) {
				EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
				running--;
			}
	}
	EXPECT_EQ(mixed, 0u) << "of " << read << " records read";

	struct stats_counts counts;
	statsRead(&reader_, &counts);
	EXPECT_EQ(counts.calls, static_cast<uint64_t>(kWriters * kCallsEach));
	uint64_t hops = 0, count;
	char name[STATS_HOP_SIZE];
	size_t pos = 0, names = 0;
	while (statsNextHop(&reader_, &pos, name, &count)) {
		hops += count;
		names++;
	}
	EXPECT_EQ(hops + counts.hop_other, static_cast<uint64_t>(kWriters * kCallsEach));
	EXPECT_EQ(counts.hop_other, 0u);
	EXPECT_GE(names, 1000u) << "h0 to h999, a name that two writers named at once perhaps twice";
	std::vector<struct stats_record> last(STATS_RING_CALLS);
	size_t n = statsRecent(&reader_, last.data(), last.size());
	EXPECT_EQ(n, static_cast<size_t>(STATS_RING_CALLS)) << "no record left half written";
	for (size_t i = 0; i < n; i++)
		ASSERT_TRUE(consistent(last[i])) << i;
}

std::string fileBytes(const char *name)
{
	std::ifstream in(name, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// A writer stalled in the middle of a record (a stopped recorder) and lapped
// by writers that went on: when it goes on, its words land over those of the
// newer call, in a slot whose sequence tells that call. However much of the
// old record lands, the slot is never shown as a call. (A slot is its
// sequence, the record, and 8 bytes after it.)
TEST_F(StatsUnit, ARecordWhoseWriterWasLappedIsNeverShown)
{
	const uint64_t kBase = 7000000;
	const size_t kTail = sizeof(struct stats_record) + 8;
	struct stats_call first = callNumber(kBase);
	statsCountCall(&first);
	std::string bytes = fileBytes(STATS_FILE);
	std::string record(reinterpret_cast<const char *>(&first.record), sizeof(first.record));
	size_t at = bytes.find(record);
	ASSERT_NE(at, std::string::npos);
	ASSERT_EQ(bytes.find(record, at + 1), std::string::npos);
	std::string stalled = bytes.substr(at, kTail);
	for (uint64_t n = 1; n <= STATS_RING_CALLS; n++) {
		struct stats_call call = callNumber(kBase + n);
		statsCountCall(&call); // the last takes the first one's slot
	}
	std::string lapper = fileBytes(STATS_FILE).substr(at, kTail);
	int fd = open(STATS_FILE, O_RDWR);
	ASSERT_GE(fd, 0);
	for (size_t landed : {8, 24, 56}) {
		SCOPED_TRACE(std::to_string(landed) + " bytes of the old record landed");
		ASSERT_EQ(pwrite(fd, stalled.data(), landed, at), static_cast<ssize_t>(landed));
		struct stats_record got[2];
		ASSERT_EQ(statsRecent(&reader_, got, 2), 2u);
		EXPECT_TRUE(consistent(got[0]) && consistent(got[1]));
		EXPECT_EQ(got[1].line, kBase + STATS_RING_CALLS - 1) << "the lapped slot is left out";
		ASSERT_EQ(pwrite(fd, lapper.data(), lapper.size(), at), static_cast<ssize_t>(lapper.size()));
		ASSERT_EQ(statsRecent(&reader_, got, 1), 1u);
		EXPECT_EQ(got[0].line, kBase + STATS_RING_CALLS) << "whole again";
	}
	close(fd);
}

// A process that counts in the file survives a fault in its mapping (the
// file cut short under it), and only there: any other SIGBUS ends it as
// before.
TEST_F(StatsUnit, OnlyAFaultInTheMappingIsSurvived)
{
	const struct {
		const char *name;
		void (*fault)();
		bool survives;
	} cases[] = {
		{"the file cut short under the mapping",
		 [] {
			 struct stats_call call = callNumber(1);
			 if (truncate(STATS_FILE, 0) == 0)
				 statsCountCall(&call);
		 },
		 true},
		{"another file cut short under its mapping",
		 [] {
			 int fd = open("other", O_RDWR | O_CREAT, 0600);
			 if (fd < 0 || ftruncate(fd, 8192) < 0)
				 return;
			 volatile char *at = static_cast<char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
			 if (at != MAP_FAILED && ftruncate(fd, 0) == 0)
				 at[4096] = 1;
		 },
		 false},
		{"a SIGBUS sent", [] { raise(SIGBUS); }, false},
	};
	for (auto &c : cases) {
		pid_t pid = fork();
		if (pid == 0) {
			c.fault();
			_exit(0);
		}
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		// a fault not survived ends the process as before: by SIGBUS, or
		// by the sanitizer's handler, whose the signal was
		EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.survives) << c.name;
	}
}

// The unit as the listener uses it, with a recorder, and processes forked
// from it as handlers.
class StatsRecorder : public WorkDir {
protected:
	void SetUp() override
	{
		WorkDir::SetUp();
		ASSERT_EQ(statsStart(), 0);
		char why[128];
		ASSERT_EQ(statsOpen(&reader_, why, sizeof(why)), 0) << why;
	}
	void TearDown() override
	{
		statsClose(&reader_);
		statsAttach(); // the recorder ends with the pipe
		WorkDir::TearDown();
	}
	// Runs work in a process of its own, as a handler, to its end; its exit
	// status.
	static int asHandler(void (*work)())
	{
		int status = -1;
		pid_t pid = fork();
		if (pid == 0) {
			work();
			_exit(0);
		}
		waitpid(pid, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}
	// Waits until the file holds at least calls calls.
	struct stats_counts countsOnce(uint64_t calls)
	{
		struct stats_counts counts;
		for (int i = 0; i < 500; i++) {
			statsRead(&reader_, &counts);
			if (counts.calls >= calls)
				break;
			usleep(10000);
		}
		return counts;
	}
	struct stats_reader reader_;
};

// A recorder started as the listener starts it.
struct child startRecorder()
{
	struct spawn_plan plan = {"recorder", {}, 0, 0, 0, statsRecorderRun, nullptr};
	struct child c = {0, -1};
	plan.nkeep = statsRecorderKeeps(plan.keep);
	EXPECT_GT(plan.nkeep, 0);
	EXPECT_EQ(processSpawn(&plan, &c), 0);
	return c;
}

// Waits until the child has ended; how, as processLook tells it.
siginfo_t endOf(struct child *c)
{
	siginfo_t info = {};
	for (int i = 0; i < 200 && processLook(c, &info) != CHILD_ENDED; i++)
		usleep(10000);
	return info;
}

// The recorder stopped, calls sent meanwhile, more than its pipe holds,
// then killed: the handlers count what the pipe cannot take themselves, a
// new recorder goes on with the same pipe, and every call that waited
// there is counted, as are the counters of the listener and of the
// handlers.
TEST_F(StatsRecorder, ARecorderThatEndsIsReplacedAndNothingIsLost)
{
	struct child recorder = startRecorder();
	ASSERT_GT(recorder.pid, 0);
	ASSERT_EQ(kill(recorder.pid, SIGSTOP), 0);
	for (int h = 0; h < 4; h++)
		asHandler([] {
			for (uint64_t n = 0; n < 4000; n++) {
				struct stats_call call = callNumber(n);
				statsCountCall(&call);
			}
		});
	asHandler([] {
		statsCountTimedOut();
		statsCountConsoleDropped(3);
	});
	statsCountConsoleDropped(2);
	statsCountUnserved();
	statsCountConnection();
	uint64_t taken = statsRecorderTaken();
	int queued = 0;
	EXPECT_EQ(ioctl(statsRecorderQueue(), FIONREAD, &queued), 0);
	EXPECT_GT(queued, 0) << "what the stopped recorder has not taken waits in its queue";
	ASSERT_EQ(kill(recorder.pid, SIGKILL), 0);
	EXPECT_EQ(endOf(&recorder).si_status, SIGKILL);

	struct child next = startRecorder();
	struct stats_counts counts = countsOnce(16000);
	EXPECT_EQ(counts.calls, 16000u);
	EXPECT_EQ(counts.replies[STATS_ROUTE_PREFIX][STATS_DIAL_H323], 16000u);
	EXPECT_EQ(counts.timed_out, 1u);
	EXPECT_EQ(counts.console_dropped, 5u);
	EXPECT_EQ(counts.unserved, 1u);
	EXPECT_EQ(counts.connections, 1u);
	EXPECT_GT(statsRecorderTaken(), taken) << "the new recorder's progress shows";
	kill(next.pid, SIGKILL);
	endOf(&next);
}

// A recorder started by a listener that handles SIGTERM (to stop after the
// connection in its hand) still ends on SIGTERM, as any process does.
TEST_F(StatsRecorder, ARecorderEndsOnSigterm)
{
	struct sigaction stop = {}, was;
	stop.sa_handler = [](int) {};
	ASSERT_EQ(sigaction(SIGTERM, &stop, &was), 0);
	struct child recorder = startRecorder();
	sigaction(SIGTERM, &was, nullptr);
	ASSERT_EQ(kill(recorder.pid, SIGTERM), 0);
	EXPECT_EQ(endOf(&recorder).si_status, SIGTERM);
}

// A child of the listener's that keeps the recorder's pipe alone, and opens
// files of its own, which may take the numbers that the rest had: having
// forgotten them, it counts through the pipe, and closes none of its own
// files by mistake.
TEST_F(StatsRecorder, AChildThatKeepsThePipeAloneIsCounted)
{
	struct child recorder = startRecorder();
	struct spawn_plan plan = {"compile", {statsRecorderWriter()}, 1, 0, 0, [](void *) {
					  statsKeepWriterOnly();
					  int first = open("/dev/null", O_RDONLY), last = first;
					  while (last >= 0 && last < 64)
						  last = open("/dev/null", O_RDONLY);
					  statsCountCompile(STATS_COMPILE_WRITTEN);
					  statsCountCompile(STATS_COMPILE_FAILED);
					  for (int fd = first; fd <= last; fd++)
						  if (fcntl(fd, F_GETFD) < 0)
							  return 1;
					  return 0;
				  }, nullptr};
	struct child c = {0, -1};
	ASSERT_EQ(processSpawn(&plan, &c), 0);
	siginfo_t info = endOf(&c);
	EXPECT_EQ(info.si_code, CLD_EXITED);
	EXPECT_EQ(info.si_status, 0) << "the child's own files stay open";
	struct stats_counts counts;
	for (int i = 0; i < 200; i++) {
		statsRead(&reader_, &counts);
		if (counts.compiles[STATS_COMPILE_FAILED] == 1)
			break;
		usleep(10000);
	}
	EXPECT_EQ(counts.compiles[STATS_COMPILE_WRITTEN], 1u);
	EXPECT_EQ(counts.compiles[STATS_COMPILE_FAILED], 1u);
	kill(recorder.pid, SIGKILL);
	endOf(&recorder);
}

} // namespace

// The statistics unit in this process: the ring's order across its wrap, and
// records that processes write at once while another reads, as handlers and
// hoproutes do.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stats.h"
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

} // namespace

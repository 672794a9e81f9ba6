// An index cannot pass 4 GiB, the reach of the format's 32-bit positions.
// This program's writer is built with the limit lowered to 16 KiB, so that
// a table of a thousand routes passes it: the compile says so, and the
// server does not compile the same files again; calls read the text files.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "index/await.h"
#include "index/compile.h"
#include "index/indexer.h"
#include "process/spawn.h"
#include "index/read.h"
#include "velomar.h"
#include "workdir.h"

namespace {

using namespace std::chrono_literals;

class IndexLimit : public WorkDir {
protected:
	static void table(int routes)
	{
		std::ofstream("nrof_routes.txt") << routes << "\n";
		std::ofstream out("COtable.txt");
		for (int i = 0; i < routes; i++)
			out << 2000 + i << "->192.0.2." << i % 200 << "\n";
	}
	static std::string nextHop(const char *num)
	{
		char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
		EXPECT_EQ(getNextHop(num, nextIP), 0);
		return nextIP;
	}
	// An indexer as the listener starts one, in a process of its own
	// whose standard error is the file indexer.err.
	void startIndexer()
	{
		ASSERT_EQ(indexerSetUp(), 0);
		struct spawn_plan plan = {"indexer", {}, 0, 1, SIGTERM, indexerRun, nullptr};
		plan.nkeep = indexerKeeps(plan.keep);
		int err = open("indexer.err", O_WRONLY | O_CREAT | O_APPEND, 0600), saved = dup(2);
		dup2(err, 2);
		ASSERT_EQ(processSpawn(&plan, &indexer_), 0);
		dup2(saved, 2);
		close(saved);
		close(err);
	}
	void TearDown() override
	{
		siginfo_t info;
		processKill(&indexer_);
		while (indexer_.pid && processLook(&indexer_, &info) != CHILD_ENDED)
			std::this_thread::sleep_for(10ms);
		WorkDir::TearDown();
	}
	// A lookup as the server makes it finds the index unusable and asks
	// for a compile: whether the indexer started one, as its message
	// tells, once the compile has had time to end.
	bool serverCompiles(std::string *err)
	{
		struct route_hit hit;
		int count;
		EXPECT_NE(routeIndexLookup("2005", 4, &hit, &count), 0) << "the text files answer";
		uint64_t taken = indexerTaken();
		indexAsk();
		for (int i = 0; i < 200 && indexerTaken() == taken; i++)
			std::this_thread::sleep_for(5ms);
		std::this_thread::sleep_for(300ms);
		std::ifstream said("indexer.err");
		said.seekg(static_cast<std::streamoff>(read_));
		*err = std::string(std::istreambuf_iterator<char>(said), {});
		read_ += err->size();
		return !err->empty();
	}
	struct child indexer_ = {0, -1};
	size_t read_ = 0;
	std::string tooLarge_ = std::string(program_invocation_short_name) +
				": cannot compile the route index: the index of ./COtable.txt would exceed the format's "
				"4 GiB; calls read the text files\n";
};

TEST_F(IndexLimit, CompileSaysTheIndexWouldNotFit)
{
	table(10);
	ASSERT_EQ(indexCompile(), 0) << "an index within the limit is written as ever";

	table(1000);
	testing::internal::CaptureStderr();
	EXPECT_EQ(indexCompile(), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), tooLarge_);
	for (const auto &e : std::filesystem::directory_iterator("."))
		EXPECT_NE(e.path().filename().string().rfind("COtable.cdb.", 0), 0u) << "no temporary file is left";
	EXPECT_EQ(nextHop("2005"), "192.0.2.5");
	EXPECT_EQ(nextHop("2999"), "192.0.2.199");
}

TEST_F(IndexLimit, ServerDoesNotCompileTheSameFilesAgain)
{
	startIndexer();
	table(1000);
	std::string err;
	EXPECT_TRUE(serverCompiles(&err));
	EXPECT_EQ(err, tooLarge_);

	std::this_thread::sleep_for(1200ms); // past the pause after a failure that may pass
	EXPECT_FALSE(serverCompiles(&err)) << "the same files are not compiled again";
	EXPECT_EQ(err, "");
	EXPECT_EQ(nextHop("2005"), "192.0.2.5");

	table(1001);
	EXPECT_TRUE(serverCompiles(&err)) << "changed files are";
	EXPECT_EQ(err, tooLarge_);
}

} // namespace

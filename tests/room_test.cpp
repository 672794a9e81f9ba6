// What memory the cgroups above a compile leave it: cgroup v2, v1, both
// (a hybrid system), and a container's view of part of the hierarchy,
// read from a cgroup file and a mount table that place the cgroups in a
// directory of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "index/building.h"
#include "workdir.h"

namespace {

const uint64_t kMiB = 1 << 20;

// One row of the table below. left and limit are compared only when limited is nonzero, so the
// rows without a limit carry zeros there.
struct MemoryCase {
	// name becomes the end of the test's name, so it must be unique and made of letters and
	// digits; what is printed when a check fails.
	const char *name, *what;
	std::string cgroup;                           // the process's cgroup file
	// Split at white space by the test, so no field may hold a blank; options are joined by
	// commas.
	std::vector<std::string> mounts;              // "ROOT POINT TYPE SUPEROPTIONS", POINT under the test's directory
	std::map<std::string, std::string> files;     // the cgroups' files, under the test's directory
	int limited;
	uint64_t left, limit;
};

// GoogleTest finds this by argument-dependent lookup and prints a parameter by its name rather
// than as raw bytes.
void PrintTo(const MemoryCase &c, std::ostream *os)
{
	*os << c.name;
}

// A size in bytes as decimal text, without a newline, so that it can also stand inside a
// memory.stat line.
std::string mib(uint64_t n)
{
	return std::to_string(n * kMiB);
}

// The expected numbers are worked by hand. In ParentLimitLessFilePages 100 - 20 leaves 80, and the
// 3 + 5 of file pages make it 88. In TightestLevel a leaves 100 - 90 = 10 and b leaves 60 - 20 =
// 40, so a's 10 and its limit of 100 are expected, though b's limit is lower.
const MemoryCase kMemoryCases[] = {
	{"ParentLimitLessFilePages", "v2: the parent's limit, less the file pages it may reclaim; the leaf has none",
	 "0::/service/hop\n",
	 {"/ cg cgroup2 rw"},
	 {{"cg/service/memory.max", mib(100)},
	  {"cg/service/memory.current", mib(20)},
	  {"cg/service/memory.stat", "anon 1\nactive_file " + mib(3) + "\ninactive_file " + mib(5) + "\nshmem 7\n"},
	  {"cg/service/hop/memory.max", "max\n"},
	  {"cg/service/hop/memory.high", "max\n"},
	  {"cg/service/hop/memory.current", mib(10)}},
	 1, 88 * kMiB, 100 * kMiB},
	{"MemoryHighBelowMax", "v2: memory.high below memory.max counts",
	 "0::/hop\n",
	 {"/ cg cgroup2 rw"},
	 {{"cg/hop/memory.max", mib(200)}, {"cg/hop/memory.high", mib(50)}, {"cg/hop/memory.current", mib(10)}},
	 1, 40 * kMiB, 50 * kMiB},
	{"TightestLevel", "v2: the tightest level counts, not the lowest limit",
	 "0::/a/b\n",
	 {"/ cg cgroup2 rw"},
	 {{"cg/a/memory.max", mib(100)}, {"cg/a/memory.current", mib(90)},
	  {"cg/a/b/memory.max", mib(60)}, {"cg/a/b/memory.current", mib(20)}},
	 1, 10 * kMiB, 100 * kMiB},
	{"UsedPastTheLimit", "v2: used past the limit leaves nothing",
	 "0::/hop\n",
	 {"/ cg cgroup2 rw"},
	 {{"cg/hop/memory.max", mib(64)}, {"cg/hop/memory.current", mib(70)}},
	 1, 0, 64 * kMiB},
	{"HybridV1Memory", "hybrid: v1's memory controller, v2 without one",
	 "12:pids:/\n4:cpu,memory:/hop\n0::/\n",
	 {"/ unified cgroup2 rw,nsdelegate", "/ memory cgroup rw,memory", "/ cpuset cgroup rw,cpuset"},
	 {{"memory/hop/memory.limit_in_bytes", mib(64)},
	  {"memory/hop/memory.usage_in_bytes", mib(30)},
	  {"memory/hop/memory.stat", "cache 1\nactive_file 1\ntotal_active_file " + mib(4) + "\ntotal_inactive_file " + mib(6) + "\n"},
	  {"memory/memory.limit_in_bytes", "9223372036854771712\n"},
	  {"memory/memory.usage_in_bytes", mib(500)}},
	 1, 44 * kMiB, 64 * kMiB},
	{"ContainerView", "a container's mount shows the hierarchy from its own cgroup",
	 "0::/machine/c1/hop\n",
	 {"/machine/c1 cg cgroup2 rw"},
	 {{"cg/hop/memory.max", mib(32)}, {"cg/hop/memory.current", mib(2)}},
	 1, 30 * kMiB, 32 * kMiB},
	{"NoLimit", "no limit anywhere",
	 "0::/hop\n",
	 {"/ cg cgroup2 rw"},
	 {{"cg/hop/memory.max", "max\n"}, {"cg/hop/memory.current", mib(2)}},
	 0, 0, 0},
	{"NoMemoryMount", "no memory cgroup mounted",
	 "4:memory:/hop\n",
	 {"/ cpu cgroup rw,cpu"},
	 {{"memory/hop/memory.limit_in_bytes", mib(64)}, {"memory/hop/memory.usage_in_bytes", "0\n"}},
	 0, 0, 0},
};

// WithParamInterface adds only the parameter, since the test fixture itself comes through WorkDir.
class MemoryLeft : public WorkDir, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(MemoryLeft, ByTheCgroupsAbove)
{
	const MemoryCase &c = GetParam();
	std::ofstream(dir_ / "cgroup") << c.cgroup;
	std::ofstream mountinfo(dir_ / "mountinfo");
	// A mount that is no cgroup, which the reader has to pass over; the mounts below name its ID,
	// 22, as their parent.
	mountinfo << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
	for (size_t i = 0; i < c.mounts.size(); i++) {
		std::istringstream fields(c.mounts[i]);
		std::string root, point, type, super;
		fields >> root >> point >> type >> super;
		// The first mount of "/ cg cgroup2 rw" gives "30 22 0:26 / DIR/cg rw,nosuid shared:9 -
		// cgroup2 cgroup2 rw", DIR being the test's directory; the type also serves as the mount
		// source.
		mountinfo << 30 + i << " 22 0:" << 26 + i << " " << root << " " << (dir_ / point).string()
			  << " rw,nosuid shared:" << 9 + i << " - " << type << " " << type << " " << super << "\n";
	}
	// The stream lives to the end of the test, so without this the lines could still be in its
	// buffer when the file is read.
	mountinfo.close();
	for (const auto &[name, contents] : c.files) {
		std::filesystem::create_directories((dir_ / name).parent_path());
		// back() needs contents that are not empty.
		std::ofstream(dir_ / name) << contents << (contents.back() == '\n' ? "" : "\n");
	}
	uint64_t left = 0, limit = 0;
	EXPECT_EQ(buildMemoryLeft((dir_ / "cgroup").c_str(), (dir_ / "mountinfo").c_str(), &left, &limit), c.limited)
		<< c.what;
	if (c.limited) {
		// Whole MiB are compared, so the odd bytes in some memory.stat rows don't matter as long
		// as they don't take the result below the expected MiB.
		EXPECT_EQ(left / kMiB, c.left / kMiB) << c.what;
		EXPECT_EQ(limit / kMiB, c.limit / kMiB) << c.what;
	}
}

INSTANTIATE_TEST_SUITE_P(Cgroups, MemoryLeft, ::testing::ValuesIn(kMemoryCases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace

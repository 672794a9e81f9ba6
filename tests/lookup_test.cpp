// getNextHop over fixture route files, each case in a working directory of
// its own: the files, the number, and the exact result, next hop and
// standard error.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "index/compile.h"
#include "velomar.h"
#include "workdir.h"

namespace {

const char kUnchanged[] = "127.0.0.1"; // what nextIP holds before the lookup

const char kNoCountFile[] = "You must have the CO monitor running with subroutine write_plaintext! "
			    "It will populate the file nrof_routes.txt.\n";
const char kNoTableFile[] = "You must have the CO monitor running with subroutine write_plaintext! "
			    "It will populate the file COtable.txt.\n";
const char kCreateFailed[] = "ERROR: hashtbl_create() failed\n";

// What follows the message of a route file that cannot be read: which file,
// and why.
std::string cannotRead(const char *file, const char *why)
{
	return std::string(program_invocation_short_name) + ": cannot read " + file + ": " + why + "\n";
}

const char kUnsafeHop[] =
	"COtable.txt:1: next hop holds a character other than letters, digits and . : _ [ ], route ignored\n";
const char kUnsafeHop2[] =
	"COtable.txt:2: next hop holds a character other than letters, digits and . : _ [ ], route ignored\n";

const char kRoutes[] = "20->192.0.2.7\n201->local\n";
const char kRoutesWithDefault[] = "20->192.0.2.7\n201->local\n->192.0.2.9\n";

struct LookupCase {
	const char *name;
	const char *count; // contents of nrof_routes.txt; none: the file is missing
	const char *table; // contents of COtable.txt; none: the file is missing
	const char *num;
	int result;
	const char *nextIP;
	const char *err;
	const char *unreadable = nullptr; // "FILE: WHY", said after err
};

const LookupCase kCases[] = {
	{"route_to_local", "2", kRoutes, "201", 0, "local", ""},
	{"shorter_prefix", "2", kRoutes, "205", 0, "192.0.2.7", ""},
	{"no_route_250", "2", kRoutes, "250", 0, kUnchanged, ""},
	{"no_route_300", "2", kRoutes, "300", 0, kUnchanged, ""},
	{"default_250", "3", kRoutesWithDefault, "250", 0, "192.0.2.9", ""},
	{"default_300", "3", kRoutesWithDefault, "300", 0, "192.0.2.9", ""},
	{"prefix_beats_default_201", "3", kRoutesWithDefault, "201", 0, "local", ""},
	{"prefix_beats_default_205", "3", kRoutesWithDefault, "205", 0, "192.0.2.7", ""},
	{"prefix_named_default", "1", "default->192.0.2.8\n", "300", 0, "192.0.2.8", ""},
	{"last_default_wins", "2", "->192.0.2.1\ndefault->192.0.2.2\n", "9", 0, "192.0.2.2", ""},
	{"last_line_for_prefix_wins", "2", "20->192.0.2.1\n20->192.0.2.2\n", "20", 0, "192.0.2.2", ""},
	{"number_named_default", "1", "->192.0.2.9\n", "default", 0, "192.0.2.9", ""},
	{"fourteen_char_route_unreachable", "1", "12345678901234->192.0.2.1\n", "12345678901234", 0,
	 kUnchanged, ""},
	{"thirteen_chars_count", "1", "1234567890123->192.0.2.2\n", "12345678901234", 0, "192.0.2.2", ""},
	{"prefix_is_exact_text", "1", "012->192.0.2.1\n", "12", 0, kUnchanged, ""},
	{"number_shorter_than_prefix", "1", "20->192.0.2.1\n", "2", 0, kUnchanged, ""},
	{"greater_than_alone", "1", "20>192.0.2.7\n", "205", 0, "192.0.2.7", ""},
	{"hyphen_alone", "1", "20-192.0.2.7\n", "205", 0, "192.0.2.7", ""},
	{"further_tokens_ignored", "1", "20->192.0.2.7->192.0.2.8\n", "205", 0, "192.0.2.7", ""},
	{"spaces_are_text", "1", "20 ->192.0.2.7\n", "205", 0, kUnchanged, ""},
	{"space_in_prefix_kept", "1", "20 ->192.0.2.7\n", "20 ", 0, "192.0.2.7", ""},
	{"space_in_hop_ignored", "1", "20 -> 192.0.2.7\n", "20 ", 0, kUnchanged, kUnsafeHop},
	{"count_negative", "-1", kRoutes, "201", -1, kUnchanged, kCreateFailed},
	{"count_zero", "0", kRoutes, "201", 0, "local", ""},
	{"count_empty", "", kRoutes, "205", 0, "192.0.2.7", ""},
	{"count_not_a_number", "routes", kRoutes, "201", 0, "local", ""},
	{"count_smaller_than_lines", "1", kRoutesWithDefault, "205", 0, "192.0.2.7", ""},
	{"count_larger_than_lines", "100000", kRoutesWithDefault, "201", 0, "local", ""},
	{"count_file_missing", nullptr, kRoutes, "201", -1, kUnchanged, kNoCountFile,
	 "nrof_routes.txt: No such file or directory"},
	{"table_file_missing", "2", nullptr, "201", -1, kUnchanged, kNoTableFile, "COtable.txt: No such file or directory"},
	{"crlf_local", "2", "201->local\r\n20->192.0.2.7\r\n", "201", 0, "local", ""},
	{"crlf_address", "2", "201->local\r\n20->192.0.2.7\r\n", "205", 0, "192.0.2.7", ""},
	{"other_carriage_return_in_hop_ignored", "1", "20->local\r\r\n", "20", 0, kUnchanged, kUnsafeHop},
	{"line_over_27_chars", "1", "1234567890123->10.100.200.123\n", "1234567890123", 0,
	 "10.100.200.123", ""},
	{"last_line_without_line_feed", "1", "20->192.0.2.7", "20", 0, "192.0.2.7", ""},
	{"hop_of_15_chars_ignored", "2", "20->10.100.200.1234\n2->local\n", "20", 0, "local",
	 "COtable.txt:1: next hop longer than 14 characters, route ignored\n"},
	{"overlong_hop_on_any_line_reported", "2", "201->local\n\n30->10.100.200.1234\n", "201", 0, "local",
	 "COtable.txt:3: next hop longer than 14 characters, route ignored\n"},
	{"lines_without_hop", "5", "\n20\n->\n-\n201->local\n", "201", 0, "local", ""},
	{"empty_table", "1", "", "201", 0, kUnchanged, ""},
	{"empty_number_gets_default", "3", kRoutesWithDefault, "", 0, "192.0.2.9", ""},
	// A next hop goes into the dial command: only "local" or an address.
	{"hop_host_name", "1", "20->gw1.example.nl\n", "205", 0, "gw1.example.nl", ""},
	{"hop_ipv4_with_port", "1", "20->192.0.2.7:1720\n", "205", 0, "192.0.2.7:1720", ""},
	{"hop_bracketed_ipv6", "1", "20->[2001:db8::7]\n", "205", 0, "[2001:db8::7]", ""},
	{"hop_underscore", "1", "20->gw_2\n", "205", 0, "gw_2", ""},
	{"hop_dial_options_ignored", "2", "2->192.0.2.1\n20->9,,U(evil)\n", "205", 0, "192.0.2.1", kUnsafeHop2},
	{"hop_second_channel_ignored", "2", "->192.0.2.9\n205->gw&SIP/666\n", "205", 0, "192.0.2.9",
	 kUnsafeHop2},
	{"hop_quote_ignored", "1", "20->192.0.2.7\"x\n", "205", 0, kUnchanged, kUnsafeHop},
	{"hop_space_ignored", "1", "20->192.0.2.7 x\n", "205", 0, kUnchanged, kUnsafeHop},
	{"hop_control_byte_ignored", "1", "20->local\x01\n", "205", 0, kUnchanged, kUnsafeHop},
	{"hop_eight_bit_ignored", "1", "20->l\xc3\xb6" "cal\n", "205", 0, kUnchanged, kUnsafeHop},
};

void PrintTo(const LookupCase &c, std::ostream *os)
{
	*os << c.name;
}

void writeFile(const std::filesystem::path &path, const char *contents)
{
	if (contents)
		std::ofstream(path, std::ios::binary) << contents;
}

// A fresh working directory with the given route files.
class RouteDir : public WorkDir {
protected:
	void files(const char *count, const char *table)
	{
		writeFile(dir_ / "nrof_routes.txt", count);
		writeFile(dir_ / "COtable.txt", table);
	}
};

class Lookup : public RouteDir, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, GivesResultNextHopAndMessages)
{
	const LookupCase &c = GetParam();
	char nextIP[NEXTHOP_SIZE + 1];

	files(c.count, c.table);
	memset(nextIP, 'X', sizeof(nextIP));
	strcpy(nextIP, kUnchanged);
	testing::internal::CaptureStderr();
	int result = getNextHop(c.num, nextIP);
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_EQ(result, c.result);
	EXPECT_STREQ(nextIP, c.nextIP);
	std::string unreadable = c.unreadable ? std::string(program_invocation_short_name) + ": cannot read " + c.unreadable + "\n" : "";
	EXPECT_EQ(err, c.err + unreadable);
	EXPECT_EQ(nextIP[NEXTHOP_SIZE], 'X') << "written past the 15-byte buffer";
}

INSTANTIATE_TEST_SUITE_P(Cases, Lookup, ::testing::ValuesIn(kCases),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(RouteDir, HugeLinesLoadWhole)
{
	std::string table = std::string(10000, '7') + "->192.0.2.1\n" + "77->" + std::string(10000, 'x') +
			    "\n" + "7->192.0.2.3\n";
	files("3", table.c_str());
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";

	testing::internal::CaptureStderr();
	EXPECT_EQ(getNextHop("777", nextIP), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "COtable.txt:2: next hop longer than 14 characters, route ignored\n");
	EXPECT_STREQ(nextIP, "192.0.2.3");
}

TEST_F(RouteDir, DirectoryInPlaceOfAFileCannotBeOpened)
{
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";

	files("2", nullptr);
	std::filesystem::create_directory(dir_ / "COtable.txt");
	testing::internal::CaptureStderr();
	EXPECT_EQ(getNextHop("201", nextIP), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoTableFile + cannotRead("COtable.txt", "Is a directory"));

	std::filesystem::remove(dir_ / "nrof_routes.txt");
	std::filesystem::create_directory(dir_ / "nrof_routes.txt");
	testing::internal::CaptureStderr();
	EXPECT_EQ(getNextHop("201", nextIP), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoCountFile + cannotRead("nrof_routes.txt", "Is a directory"));
	EXPECT_STREQ(nextIP, "127.0.0.1");
}

// What a lookup in a child process of its own did: its exit status, and
// what it wrote on standard error.
struct ChildRun {
	int status;
	std::string err;
};

template <typename Body>
ChildRun inChild(Body body)
{
	int err[2];
	ChildRun run = {-1, ""};

	if (pipe(err) < 0)
		return run;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(err[1], 2);
		_exit(body());
	}
	close(err[1]);
	char buf[512];
	for (ssize_t n; (n = read(err[0], buf, sizeof(buf))) > 0;)
		run.err.append(buf, static_cast<size_t>(n));
	close(err[0]);
	int status = -1;
	if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
		run.status = WEXITSTATUS(status);
	return run;
}

// Root reads any file, so the lookup then runs in a child process as nobody.
TEST_F(RouteDir, UnreadableFileCannotBeOpened)
{
	files("2", kRoutes);
	std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
						   std::filesystem::perms::others_exec);
	std::filesystem::permissions(dir_ / "nrof_routes.txt", std::filesystem::perms::all);
	std::filesystem::permissions(dir_ / "COtable.txt", std::filesystem::perms::none);
	ChildRun run = inChild([] {
		char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
		if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			return 2;
		return getNextHop("201", nextIP) == -1 && strcmp(nextIP, "127.0.0.1") == 0 ? 0 : 1;
	});
	EXPECT_EQ(run.status, 0) << "result -1, nextIP unchanged";
	EXPECT_EQ(run.err, kNoTableFile + cannotRead("COtable.txt", "Permission denied"));
}

TEST_F(RouteDir, BinaryGarbageIsSurvived)
{
	std::string garbage;
	unsigned state = 4573;
	for (int i = 0; i < 100000; i++) {
		state = state * 1103515245u + 12345u;
		garbage += static_cast<char>(state >> 23);
	}
	files("\xff\xfe\x00garbage", garbage.c_str());
	std::ofstream(dir_ / "COtable.txt", std::ios::binary) << garbage; // zero bytes too
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";

	testing::internal::CaptureStderr();
	EXPECT_EQ(getNextHop("201", nextIP), 0);
	testing::internal::GetCapturedStderr();
	EXPECT_LT(strlen(nextIP), static_cast<size_t>(NEXTHOP_SIZE));
}

TEST_F(RouteDir, ChangedFilesApplyFromTheNextLookup)
{
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";

	files("1", "20->192.0.2.7\n");
	ASSERT_EQ(getNextHop("201", nextIP), 0);
	EXPECT_STREQ(nextIP, "192.0.2.7");
	files("2", "20->192.0.2.7\n201->local\n");
	ASSERT_EQ(getNextHop("201", nextIP), 0);
	EXPECT_STREQ(nextIP, "local");
}

} // namespace

namespace {

long statusKiB(const char *field)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind(field, 0) == 0)
			return std::stol(line.substr(strlen(field)));
	return -1;
}

// A line of any length is read in bounded memory, with the same result:
// only its first two tokens count, so its start decides. The lines after
// it still count. The lookup runs in a child, so that its peak memory is
// its own.
TEST_F(RouteDir, VeryLongLinesInBoundedMemory)
{
	const size_t kLong = 64 << 20;
	{
		std::ofstream table(dir_ / "COtable.txt", std::ios::binary);
		table << "20" << std::string(kLong, '7') << "->192.0.2.1\n"; // a prefix too long to match
		table << "20->" << std::string(kLong, 'x');                 // a next hop too long, its line feed far off
		table << "\n20->192.0.2.3\n";
	}
	files("3", nullptr);
	ChildRun run = inChild([] {
		char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
		long before = statusKiB("VmRSS:");
		int result = getNextHop("205", nextIP);
		long grown = statusKiB("VmHWM:") - before;
		return result == 0 && strcmp(nextIP, "192.0.2.3") == 0 ? (grown < 4096 ? 0 : 3) : 1;
	});
	EXPECT_NE(run.status, 3) << "the lookup held the long lines";
	EXPECT_EQ(run.status, 0) << "the route of the third line";
	EXPECT_EQ(run.err, "COtable.txt:2: next hop longer than 14 characters, route ignored\n");
}

// A lookup's table holds only the number's prefix candidates and "default",
// so a count far above the table's lines asks for no more than one that
// fits (once, 16 GiB and seconds a call); the index answers the same. The
// lookup runs in a child, so that its peak address space is its own.
TEST_F(RouteDir, CountFarAboveTheLinesCostsNothing)
{
	files("2147483647\n", kRoutesWithDefault);
	ChildRun run = inChild([] {
		char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
		long before = statusKiB("VmPeak:");
		int result = getNextHop("205", nextIP);
		long grown = statusKiB("VmPeak:") - before;
		return result == 0 && strcmp(nextIP, "192.0.2.7") == 0 ? (grown < 65536 ? 0 : 3) : 1;
	});
	EXPECT_EQ(run.status, 0) << "1: not the route; 3: the lookup took more than 64 MiB of address space";
	EXPECT_EQ(run.err, "");

	ASSERT_EQ(indexCompile(), 0);
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
	struct route_hit hit;
	EXPECT_EQ(lookupNextHop("205", nextIP, &hit, 0), 0);
	EXPECT_EQ(hit.path, ROUTE_PATH_INDEX);
	EXPECT_STREQ(nextIP, "192.0.2.7");
}

// A FIFO or a device in place of a route file is not waited on or read
// without end: it is a file that cannot be opened.
TEST_F(RouteDir, OnlyRegularFilesAreRead)
{
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
	files("2", nullptr);
	ASSERT_EQ(mkfifo((dir_ / "COtable.txt").c_str(), 0644), 0);
	alarm(10); // a blocking open would hang the test: end it instead
	testing::internal::CaptureStderr();
	EXPECT_EQ(getNextHop("201", nextIP), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoTableFile + cannotRead("COtable.txt", "not a regular file"));

	std::filesystem::remove(dir_ / "COtable.txt");
	std::filesystem::create_symlink("/dev/zero", dir_ / "COtable.txt");
	testing::internal::CaptureStderr();
	EXPECT_EQ(getNextHop("201", nextIP), -1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), kNoTableFile + cannotRead("COtable.txt", "not a regular file"));
	alarm(0);
	EXPECT_STREQ(nextIP, "127.0.0.1");
}

} // namespace

// The server at the limits of an operator's machine: a file size limit
// (ulimit -f, LimitFSIZE=) that its console file or its statistics file
// meets, a console whose reader has gone while a start-up message is due,
// and a console file on a file system that fills and is freed later. No
// process of the server's dies of any of them, and no console line is
// glued to another. Bounded in count and time; loopback only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "harness.h"

using namespace hop;

namespace {

const std::string kSip201 = "EXEC DIAL SIP/201\"\"\n";

// One call that lives: its reply, then the handler still there until the
// HANGUP (a handler that a signal killed closes at once), then its close.
bool callLives()
{
	Pbx pbx;
	if (!pbx.write("agi_network: yes\nagi_extension: 201\n\n") || pbx.readLine(5s) != kSip201)
		return false;
	return !pbx.closedByServer(20ms) && pbx.write("HANGUP\n") && pbx.closedByServer(5s);
}

long counter(const std::filesystem::path &dir, const std::string &name)
{
	std::string out = runProgram(HOPROUTES_PATH, {"stats"}, dir).out;
	size_t at = out.find("\n" + name + " ");
	return at == std::string::npos ? -1 : atol(out.c_str() + at + 1 + name.size());
}

// What the server starts with, set in its process before it runs (the
// harness's setup takes no argument, and runs once the descriptors past 2
// are closed): a file size limit, and its console, a file (opened at
// consolePath, or there already: appended to), or none: a pipe whose
// reader has gone.
rlim_t fileSizeLimit = RLIM_INFINITY;
std::string consolePath;

void limitAndConsole()
{
	struct rlimit limit = {fileSizeLimit, fileSizeLimit};
	int ends[2], console = -1;
	if (!consolePath.empty())
		console = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	else if (pipe(ends) == 0 && close(ends[0]) == 0)
		console = ends[1];
	if (console < 0 || dup2(console, 1) < 0 || dup2(console, 2) < 0)
		_exit(126);
	close(console);
	if (fileSizeLimit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) < 0)
		_exit(126);
}

// A limit of the machine's and what the server meets it with.
struct Limit {
	const char *name;
	rlim_t fileSize;  // RLIM_INFINITY: none
	bool consoleGone; // the console a pipe whose reader has gone; else a file
	const char *statistics; // the statistics file before: "valid", "junk", or none
	int calls;
	long recorded;    // calls that the statistics show after; -1: none, as the server runs without them
	const char *said; // on the console; none: nothing but the calls' lines
};

void PrintTo(const Limit &l, std::ostream *os)
{
	*os << l.name;
}

class MachineLimit : public ::testing::TestWithParam<Limit> {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
		dir_.routes("1\n", "201->local\n");
	}
	TempDir dir_, console_;
};

TEST_P(MachineLimit, EndsNoProcessOfTheServers)
{
	const Limit &l = GetParam();
	if (l.statistics && std::string(l.statistics) == "valid") {
		Server before(dir_.path);
		ASSERT_TRUE(before.listening());
	} else if (l.statistics) {
		dir_.write("hopserver.stats", "not statistics\n");
	}
	const std::filesystem::path file = console_.path / "console";
	consolePath = l.consoleGone ? "" : file.string();
	fileSizeLimit = l.fileSize;
	Server server(dir_.path, limitAndConsole);
	ASSERT_TRUE(server.listening());
	for (int i = 0; i < l.calls; i++)
		ASSERT_TRUE(callLives()) << "call " << i;
	EXPECT_EQ(server.exitStatus(0ms), -1) << "the listener still runs";
	EXPECT_TRUE(server.handlersGone());
	if (l.recorded >= 0)
		EXPECT_TRUE(callsRecorded(HOPROUTES_PATH, dir_.path, l.recorded));
	else
		EXPECT_EQ(runProgram(HOPROUTES_PATH, {"stats"}, dir_.path).status, 2);
	server.stop();
	if (l.consoleGone)
		return;

	std::string console = readFile(file);
	EXPECT_EQ(gluedLine(console), "");
	if (l.said)
		EXPECT_EQ(console.rfind(l.said, 0), 0u) << console.substr(0, 200);
	if (l.fileSize != RLIM_INFINITY && l.recorded >= 0) {
		EXPECT_EQ(console.size(), l.fileSize) << "the console file reached its limit";
		EXPECT_GT(counter(dir_.path, "console lines dropped"), 0) << "and the lines it refused are counted";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineLimit,
	::testing::Values(
		Limit{"console_file_meets_size_limit", 8192, false, "valid", 300, 300, nullptr},
		Limit{"statistics_file_beyond_size_limit", 1 << 20, false, nullptr, 20, -1,
		      "hopserver: cannot create ./hopserver.stats: File too large; running without statistics\n"},
		Limit{"console_reader_gone_and_statistics_replaced", RLIM_INFINITY, true, "junk", 20, 20, nullptr}),
	[](const auto &info) { return std::string(info.param.name); });

// The console a file on a file system that fills (a small tmpfs in a mount
// namespace of the test's own), and is freed later: the line that the
// full file system cut short is ended by the next one that gets through,
// which is the listener's count of what it dropped.
TEST(ConsoleOnAFullFileSystem, GluesNoLineAndTellsTheDropped)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	TempDir dir, mnt;
	PrivateTmpfs tmpfs(mnt.path, "size=64k,mode=0700");
	if (!tmpfs.mounted)
		GTEST_SKIP() << "cannot mount a tmpfs here (root only); not tested";
	dir.routes("1\n", "201->local\n");
	consolePath = (mnt.path / "console").string();
	Server server(dir.path, limitAndConsole);
	ASSERT_TRUE(server.listening());
	ASSERT_TRUE(callLives());
	{
		std::ofstream fill(mnt.path / "fill", std::ios::binary);
		std::string block(1000, 'x');
		while (fill.write(block.data(), block.size()) && fill.flush())
			;
	}
	for (int i = 0; i < 200; i++)
		ASSERT_TRUE(callLives()) << "call " << i << " on the full file system";
	std::filesystem::remove(mnt.path / "fill");
	for (int i = 0; i < 20; i++)
		ASSERT_TRUE(callLives()) << "call " << i << " once it was freed";
	server.stop();

	std::string console = readFile(mnt.path / "console");
	EXPECT_EQ(gluedLine(console), "");
	std::smatch told;
	ASSERT_TRUE(std::regex_search(console, told, std::regex("\nhopserver: (\\d+) console lines dropped\n"))) << console;
	EXPECT_GT(std::stol(told[1]), 0);
	EXPECT_GE(counter(dir.path, "console lines dropped"), std::stol(told[1]));
}

} // namespace

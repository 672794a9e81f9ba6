// The route index on file systems unlike the test machine's own: one that
// keeps file times to the whole second, a route file changed in the future
// (as after the clock was set back), a file system that is full, and a
// table whose reads fail midway (a device cut short beneath it). Each
// is an ext4 image mounted on a loop device, which needs root; without it
// the tests are skipped with a message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "index/compile.h"
#include "index/read.h"
#include "velomar.h"

using namespace hop;

namespace {

int shell(const std::string &command)
{
	return system((command + " >/dev/null 2>&1").c_str());
}

// An ext4 image made with the given mkfs options, mounted for the test and
// made the working directory.
class LoopMount : public ::testing::Test {
protected:
	void mount(const std::string &mkfsOptions, const std::string &size)
	{
		if (geteuid() != 0)
			GTEST_SKIP() << "mounting a file system image needs root; not tested";
		char tmpl[] = "/tmp/hopfs.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		base_ = tmpl;
		image_ = base_ / "image";
		dir_ = base_ / "mnt";
		std::filesystem::create_directory(dir_);
		if (shell("truncate -s " + size + " " + image_.string()) != 0 ||
		    shell("mkfs.ext4 -q -F " + mkfsOptions + " " + image_.string()) != 0)
			GTEST_SKIP() << "mkfs.ext4 is not available; not tested";
		remount();
		old_ = std::filesystem::current_path();
		std::filesystem::current_path(dir_);
	}
	void remount()
	{
		if (shell("mount -o loop " + image_.string() + " " + dir_.string()) != 0)
			GTEST_SKIP() << "cannot mount a loop device here; not tested";
		mounted_ = true;
	}
	void unmount()
	{
		if (mounted_ && shell("umount " + dir_.string()) != 0)
			shell("umount -l " + dir_.string());
		mounted_ = false;
	}
	void TearDown() override
	{
		if (!old_.empty())
			std::filesystem::current_path(old_);
		unmount();
		if (!base_.empty())
			std::filesystem::remove_all(base_);
	}
	static void write(const char *name, const std::string &contents)
	{
		std::ofstream(name, std::ios::binary) << contents;
	}
	static std::string lookup(const char *num, std::string *err = nullptr)
	{
		char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
		struct route_hit hit;
		testing::internal::CaptureStderr();
		lookupNextHop(num, nextIP, &hit, 0);
		std::string e = testing::internal::GetCapturedStderr();
		if (err)
			*err = e;
		return nextIP;
	}
	static bool indexAnswers(const char *num, std::string *hop)
	{
		struct route_hit hit;
		int count;
		if (routeIndexLookup(num, strlen(num), &hit, &count) < 0)
			return false;
		*hop = hit.hop;
		return true;
	}
	static int compile(std::string *err)
	{
		testing::internal::CaptureStderr();
		int result = indexCompile();
		*err = testing::internal::GetCapturedStderr();
		return result;
	}
	std::filesystem::path base_, image_, dir_, old_;
	bool mounted_ = false;
};

// On file times kept to the second, a same-size rewrite within the second
// of a compile leaves both files' identity as the index recorded it. Every
// call after it must still be routed by the rewrite.
TEST_F(LoopMount, WholeSecondFileTimesNeverHideAChange)
{
	mount("-I 128", "64M"); // 128-byte inodes: times to the second
	if (IsSkipped())
		return;
	write("nrof_routes.txt", "2\n");
	for (char digit : {'1', '2', '3'}) {
		write("COtable.txt", std::string("20->192.0.2.") + digit + "\n201->local\n");
		std::string err;
		ASSERT_EQ(compile(&err), 0) << err;
		std::string hop;
		ASSERT_TRUE(indexAnswers("205", &hop));
		ASSERT_EQ(hop, std::string("192.0.2.") + digit);

		char changed = static_cast<char>(digit + 5); // in place, the same size, at once
		int fd = open("COtable.txt", O_WRONLY);
		ASSERT_EQ(pwrite(fd, &changed, 1, 12), 1);
		close(fd);
		std::string want = std::string("192.0.2.") + changed;
		EXPECT_EQ(lookup("205"), want) << "a call right after the rewrite";
		sleep(1);
		EXPECT_EQ(lookup("205"), want) << "a call a second later";
	}
}

// A route file changed in the future, as after the clock was set back: the
// compile does not wait for the clock to catch up, says so, and writes an
// index that serves calls until then; a change before then still shows.
TEST_F(LoopMount, ChangeTimeInTheFutureIsNotWaitedFor)
{
	mount("-I 128", "64M");
	if (IsSkipped())
		return;
	write("nrof_routes.txt", "2\n");
	write("COtable.txt", "20->192.0.2.7\n201->local\n");
	std::filesystem::current_path(old_);
	unmount();
	/* 128-byte inodes hold times up to 2038 */
	ASSERT_EQ(shell("debugfs -w -R 'set_inode_field /COtable.txt ctime 20370601000000' " + image_.string()), 0);
	remount();
	if (IsSkipped())
		return;
	std::filesystem::current_path(dir_);

	std::string err, hop;
	alarm(30); // the compile once waited in vain, 12 s and more: end the test instead
	ASSERT_EQ(compile(&err), 0) << err;
	alarm(0);
	EXPECT_TRUE(std::regex_search(err, std::regex("\\./COtable\\.txt was changed at 2037-06-01 00:00:00 UTC, after the "
						      "clock's .*; its index serves calls only until then\n")))
		<< err;
	ASSERT_TRUE(indexAnswers("205", &hop)) << "the index serves calls";
	EXPECT_EQ(hop, "192.0.2.7");

	int fd = open("COtable.txt", O_WRONLY);
	ASSERT_EQ(pwrite(fd, "8", 1, 12), 1);
	close(fd);
	EXPECT_FALSE(indexAnswers("205", &hop)) << "a change gives the file the clock's time, not the future's";
	EXPECT_EQ(lookup("205"), "192.0.2.8");
}

// hoproutes write on file times kept to the second: the calls around it
// (8 at once) are routed by the old table or the new one, every call
// that starts once it has ended by the new one; a same-size rewrite in
// place right after it ends is seen at once, by calls and by hoproutes
// lookup, although the write put the index in within that second.
TEST_F(LoopMount, WholeSecondFileTimesAndWrite)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	mount("-I 128", "64M");
	if (IsSkipped())
		return;
	write("nrof_routes.txt", "2\n");
	write("COtable.txt", "20->192.0.2.0\n201->local\n");
	Server server(dir_);
	ASSERT_TRUE(server.listening()) << server.err();
	auto call = [](const char *number) {
		Pbx pbx;
		pbx.writeLines(std::string("agi_extension: ") + number + "\n");
		std::string reply = pbx.readLine(10s);
		pbx.write("HANGUP\n");
		pbx.closedByServer(10s);
		return reply;
	};
	auto dial = [](char digit) { return std::string("EXEC DIAL H323/205@192.0.2.") + digit + "\"\"\n"; };
	std::atomic<char> written{'0'};
	std::atomic<bool> done{false};
	std::atomic<int> wrong{0};
	std::vector<std::thread> callers;
	for (int t = 0; t < 8; t++)
		callers.emplace_back([&] {
			while (!done) {
				char least = written;
				std::string reply = call("205");
				wrong += reply < dial(least) || reply > dial('8');
			}
		});
	for (char digit : {'1', '3', '5', '7'}) {
		std::string table = std::string("20->192.0.2.") + digit + "\n201->local\n";
		ProgramRun run = runProgram(HOPROUTES_PATH, {"write"}, dir_, table);
		ASSERT_EQ(run.status, 0) << run.err;
		written = digit;
		EXPECT_EQ(call("205"), dial(digit));

		char rewritten = static_cast<char>(digit + 1); // in place, the same size, at once
		int fd = open("COtable.txt", O_WRONLY);
		ASSERT_EQ(pwrite(fd, &rewritten, 1, 12), 1);
		close(fd);
		written = rewritten;
		EXPECT_EQ(call("205"), dial(rewritten)) << "a call right after the rewrite";
		EXPECT_NE(runProgram(HOPROUTES_PATH, {"lookup", "205"}, dir_).out.find(dial(rewritten)), std::string::npos);
	}
	done = true;
	for (auto &c : callers)
		c.join();
	EXPECT_EQ(wrong, 0) << "calls routed by a table older than the last write";
	server.stop();
	EXPECT_EQ(server.err(), "");
}

// A full file system: a compile cannot succeed, and calls must neither try
// one after another nor report it again and again; every call is still
// routed by the text files, and nothing is left behind.
class FullFileSystem : public LoopMount {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
		mount("-b 1024 -m 0", "8M");
		if (IsSkipped())
			return;
		std::string table;
		for (int i = 0; i < 100000; i++)
			table += std::to_string(1000000 + i) + "->10.0." + std::to_string(i % 250) + ".1\n";
		write("nrof_routes.txt", "100000\n");
		write("COtable.txt", table);
		// what is left is too little for the index, and a little more
		// than nothing: a write may then take part of what it is given
		shell("dd if=/dev/zero of=spare bs=1k count=64");
		shell("dd if=/dev/zero of=filler bs=1k count=100000");
		shell("sync");
		std::filesystem::remove("spare");
		shell("sync");
	}
};

TEST_F(FullFileSystem, CompileFailsOnceAndCallsGoOn)
{
	if (IsSkipped())
		return;
	auto server = std::make_unique<Server>(dir_);
	ASSERT_TRUE(server->listening()) << server->err();
	for (int i = 0; i < 60; i++) {
		Pbx pbx;
		ASSERT_TRUE(pbx.writeLines("agi_extension: 1000042\n")) << "call " << i;
		ASSERT_EQ(pbx.readLine(10s), "EXEC DIAL H323/1000042@10.0.42.1\"\"\n") << "call " << i;
		ASSERT_TRUE(pbx.write("HANGUP\n") && pbx.closedByServer(10s));
	}
	EXPECT_TRUE(server->handlersGone(20s));
	server->stop();
	std::string err = server->err();
	size_t told = 0;
	for (size_t at = err.find("cannot write"); at != std::string::npos; at = err.find("cannot write", at + 1))
		told++;
	EXPECT_EQ(told, 1u) << err;
	EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
	EXPECT_FALSE(std::filesystem::exists("COtable.cdb"));
	for (auto &e : std::filesystem::directory_iterator("."))
		EXPECT_EQ(e.path().filename().string().rfind("COtable.cdb", 0), std::string::npos) << e.path();
}

TEST_F(FullFileSystem, WriteSaysWhyItCannot)
{
	if (IsSkipped())
		return;
	std::string routes;
	for (int i = 0; i < 20000; i++)
		routes += std::to_string(2000000 + i) + "->10.1." + std::to_string(i % 250) + ".1\n";
	ProgramRun run = runProgram(HOPROUTES_PATH, {"write"}, dir_, routes);
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot write COtable.txt: No space left on device\n");
	EXPECT_EQ(readFile(dir_ / "nrof_routes.txt"), "100000\n") << "nothing is replaced";
}

// Room for the new table and not for the count file after it: neither file
// is replaced, although a call holds the old table open, so that its blocks
// stay taken after a rename.
TEST_F(FullFileSystem, WriteWithRoomForTheTableAloneReplacesNeither)
{
	if (IsSkipped())
		return;
	const std::string table = readFile(dir_ / "COtable.txt");
	std::string routes;
	for (int i = 0; i < 2048; i++) // 32 KiB, 16 bytes a line
		routes += std::to_string(200000 + i) + "->1.1.1.1\n";
	// exactly that much room: a file of its size, the rest filled, the file removed
	shell("dd if=/dev/zero of=room bs=1k count=32");
	for (int i = 0; i < 4; i++)
		shell("dd if=/dev/zero of=filler" + std::to_string(i) + " bs=1k && sync");
	std::filesystem::remove("room");
	shell("sync");
	int held = open("COtable.txt", O_RDONLY);
	ProgramRun run = runProgram(HOPROUTES_PATH, {"write"}, dir_, routes);
	close(held);
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot write nrof_routes.txt: No space left on device\n");
	EXPECT_TRUE(readFile(dir_ / "COtable.txt") == table) << "the table is replaced";
	EXPECT_EQ(readFile(dir_ / "nrof_routes.txt"), "100000\n");
	for (auto &e : std::filesystem::directory_iterator("."))
		EXPECT_EQ(e.path().filename().string().find(".txt."), std::string::npos) << e.path();
}

// A route table that the server's user cannot read, in whole or from some
// point on: every lookup of it fails as for a missing table, and says so,
// naming the file and its error; the call keeps its previous next hop
// (127.0.0.1 for its first extension) and is counted an error, and nothing
// is answered from the lines read before the error. The server runs as
// nobody, with a directory in the index's place so that every call reads
// the text; COtable.txt is a link, first to a table it can read, then to
// one it cannot: root's, mode 0600, or one on an ext4 image whose loop
// device is cut short beneath it, so that its reads fail midway.
struct UnreadableCase {
	const char *name, *error;
	bool midway;
};

void PrintTo(const UnreadableCase &c, std::ostream *os)
{
	*os << c.name;
}

class UnreadableTable : public LoopMount, public ::testing::WithParamInterface<UnreadableCase> {
protected:
	// Where the file's data begins on its device, and how much of it lies
	// there in one run; false when that cannot be told.
	static bool extentOf(const char *path, off_t *at, off_t *length)
	{
		alignas(struct fiemap) char buf[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
		auto *map = reinterpret_cast<struct fiemap *>(buf);
		map->fm_length = FIEMAP_MAX_OFFSET;
		map->fm_flags = FIEMAP_FLAG_SYNC;
		map->fm_extent_count = 1;
		int fd = open(path, O_RDONLY);
		bool told = fd >= 0 && ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
		if (fd >= 0)
			close(fd);
		*at = static_cast<off_t>(map->fm_extents[0].fe_physical);
		*length = static_cast<off_t>(map->fm_extents[0].fe_length);
		return told;
	}
	// The device ends halfway through the table's data, and what was read
	// of it is forgotten: its second half can no longer be read.
	void cutShort(const char *table)
	{
		off_t at, length;
		ASSERT_TRUE(extentOf(table, &at, &length) && length > (4 << 20)) << "the table lies in one run";
		ASSERT_EQ(shell("sync && truncate -s " + std::to_string(at + length / 2) + " " + image_.string() +
				" && losetup -c $(losetup -j " + image_.string() + " -n -O NAME)"),
			  0);
		int fd = open(table, O_RDONLY);
		posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
		close(fd);
	}
	static std::string call(Pbx &pbx, const std::string &number)
	{
		pbx.writeLines("agi_extension: " + number + "\n");
		return pbx.readLine(10s);
	}
};

TEST_P(UnreadableTable, FailsTheLookupAndSaysWhy)
{
	const UnreadableCase &c = GetParam();
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	mount("-O ^has_journal", "32M");
	if (IsSkipped())
		return;
	// read whole, it routes 201 to local; read in part, by its first line
	std::string broken = "20->192.0.2.99\n";
	for (int i = 0; broken.size() < (8u << 20); i++)
		broken += std::to_string(3000000 + i) + "->10.0.0.1\n";
	write("broken", broken + "201->local\n");
	std::filesystem::path work = base_ / "work";
	std::filesystem::create_directories(work / "COtable.cdb");
	std::filesystem::permissions(base_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
						    std::filesystem::perms::others_exec);
	ASSERT_EQ(chown(work.c_str(), 65534, 65534), 0);
	std::ofstream(work / "nrof_routes.txt") << "2\n";
	std::ofstream(work / "readable") << "20->192.0.2.7\n201->local\n";
	std::filesystem::create_symlink("readable", work / "COtable.txt");
	if (c.midway)
		cutShort("broken");
	else
		ASSERT_EQ(chmod("broken", 0600), 0);

	Server server(work, asNobody);
	ASSERT_TRUE(server.listening()) << server.err();
	{
		Pbx pbx;
		EXPECT_EQ(call(pbx, "205"), "EXEC DIAL H323/205@192.0.2.7\"\"\n");
		std::filesystem::create_symlink(dir_ / "broken", work / "COtable.new");
		std::filesystem::rename(work / "COtable.new", work / "COtable.txt");
		EXPECT_EQ(call(pbx, "201"), "EXEC DIAL H323/201@192.0.2.7\"\"\n") << "the previous next hop";
		pbx.writeLines("HANGUP\n");
		EXPECT_TRUE(pbx.closedByServer(10s));
	}
	{
		Pbx pbx;
		EXPECT_EQ(call(pbx, "201"), "EXEC DIAL H323/201@127.0.0.1\"\"\n") << "a call's first extension";
		pbx.writeLines("HANGUP\n");
		EXPECT_TRUE(pbx.closedByServer(10s));
	}
	EXPECT_TRUE(callsRecorded(HOPROUTES_PATH, work, 3));
	std::string stats = runProgram(HOPROUTES_PATH, {"stats", "--prometheus"}, work).out;
	EXPECT_NE(stats.find("\nhopserver_replies_total{route=\"error\",dial=\"h323\"} 2\n"), std::string::npos) << stats;
	EXPECT_NE(stats.find("\nhopserver_lookups_total{path=\"none\"} 2\n"), std::string::npos) << stats;
	server.stop();
	std::string failed = "You must have the CO monitor running with subroutine write_plaintext! It will populate "
			     "the file COtable.txt.\nhopserver: cannot read COtable.txt: " +
			     std::string(c.error) + "\n";
	// the link leads through a directory that nobody may read, so the
	// watcher cannot watch it for a change of the way (it says so as it
	// follows the link, before the calls that it sends to the text)
	EXPECT_EQ(server.err(), "hopserver: ./COtable.cdb is a directory, so no index can take its place; calls read "
				"the route files\nhopserver: cannot watch " +
					base_.string() +
					": Permission denied; calls see a slow write within 2 s of its start, not as it ends\n" +
					failed + failed);
}

const UnreadableCase kUnreadable[] = {
	{"NotTheServersToRead", "Permission denied", false},
	{"ReadFailsMidway", "Input/output error", true},
};

INSTANTIATE_TEST_SUITE_P(Tables, UnreadableTable, ::testing::ValuesIn(kUnreadable),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A FUSE mount that caches attributes for a second, as libfuse does by
// default (bindfs here): a route file renamed into place beneath the mount
// must show at once, as on a local file system. Needs bindfs and FUSE;
// without them the test is skipped with a message.
class FuseMount : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
		char tmpl[] = "/tmp/hopfuse.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		base_ = tmpl;
		std::filesystem::create_directory(base_ / "beneath");
		std::filesystem::create_directory(base_ / "mnt");
		if (shell("bindfs -o attr_timeout=1,entry_timeout=1 " + (base_ / "beneath").string() + " " +
			  (base_ / "mnt").string()) != 0)
			GTEST_SKIP() << "cannot mount bindfs here (FUSE and bindfs needed); not tested";
		mounted_ = true;
	}
	void TearDown() override
	{
		if (mounted_ && shell("fusermount3 -u " + (base_ / "mnt").string()) != 0)
			shell("umount -l " + (base_ / "mnt").string());
		if (!base_.empty())
			std::filesystem::remove_all(base_);
	}
	void beneath(const std::string &name, const std::string &contents)
	{
		std::ofstream(base_ / "beneath" / "new", std::ios::binary) << contents;
		std::filesystem::rename(base_ / "beneath" / "new", base_ / "beneath" / name);
	}
	std::string call(const std::string &number)
	{
		Pbx pbx;
		pbx.writeLines("agi_extension: " + number + "\n");
		std::string reply = pbx.readLine(10s);
		pbx.write("HANGUP\n");
		pbx.closedByServer(10s);
		return reply;
	}
	// Whether the index answers 205 with hop, read through the mount.
	bool indexRoutes(const std::string &hop)
	{
		auto here = std::filesystem::current_path();
		std::filesystem::current_path(base_ / "mnt");
		struct route_hit hit;
		int count;
		bool routes = routeIndexLookup("205", 3, &hit, &count) == 0 && hit.hop == hop;
		std::filesystem::current_path(here);
		return routes;
	}
	std::filesystem::path base_;
	bool mounted_ = false;
};

TEST_F(FuseMount, RenameBeneathTheMountIsSeenAtOnce)
{
	beneath("nrof_routes.txt", "2\n");
	beneath("COtable.txt", "20->192.0.2.1\n201->local\n");
	Server server(base_ / "mnt");
	ASSERT_TRUE(server.listening()) << server.err();
	for (char digit : {'1', '2', '3', '4', '5'}) {
		std::string hop = std::string("192.0.2.") + digit;
		for (int i = 0; i < 500 && !indexRoutes(hop); i++) {
			call("205"); // the server compiles the table, through the mount
			std::this_thread::sleep_for(10ms);
		}
		ASSERT_TRUE(indexRoutes(hop)) << "the index of the table with " << hop;
		ASSERT_EQ(call("205"), "EXEC DIAL H323/205@" + hop + "\"\"\n");

		std::string next = std::string("192.0.2.") + static_cast<char>(digit + 1);
		beneath("COtable.txt", "20->" + next + "\n201->local\n");
		EXPECT_EQ(call("205"), "EXEC DIAL H323/205@" + next + "\"\"\n") << "a call right after the rename";
		EXPECT_NE(runProgram(HOPROUTES_PATH, {"lookup", "205"}, base_ / "mnt").out.find(next), std::string::npos);
	}
	server.stop();
}

} // namespace

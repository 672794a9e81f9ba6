// Writes whose bytes land after they stamped a route file's times, in the
// settings that the server's watcher of the route files meets: running,
// killed or stopped meanwhile; the files behind symbolic links, swapped
// to another release; too few inotify watches allowed; a FUSE view of a
// directory that is written beneath. Where the watcher can follow the
// files, every call sees such a write as it ends; where it cannot, it says
// so once, and calls see the write once the racy window of the index
// compiled meanwhile has passed. Loopback only; bounded in count and time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "harness.h"
#include "index/layout.h"
#include "routechange.h"

using namespace hop;

namespace {

int shell(const std::string &command)
{
	return system((command + " >/dev/null 2>&1").c_str());
}

int64_t changeTime(int fd)
{
	struct stat st = {};
	fstat(fd, &st);
	return st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

int64_t wallClock()
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// One write(2) of text over a file, whose source pages past half-way are
// served (by userfaultfd) only at release(): the write stamps the file's
// times at its start, lands its first half and waits there.
class HeldWrite {
public:
	~HeldWrite()
	{
		if (writer_.joinable())
			release();
		if (src_)
			munmap(src_, len_);
		if (uffd_ >= 0)
			close(uffd_);
	}
	// "" once the write has stamped the file's times; else why it cannot.
	std::string start(const std::filesystem::path &file, const std::string &text)
	{
		const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		text_ = text;
		half_ = text.size() / 2 / page * page;
		len_ = (text.size() + page - 1) / page * page;
		uffd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
		if (uffd_ < 0)
			return std::string("userfaultfd is not available here (") + strerror(errno) + ")";
		struct uffdio_api api = {UFFD_API, 0, 0};
		src_ = static_cast<char *>(mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		if (ioctl(uffd_, UFFDIO_API, &api) != 0 || src_ == MAP_FAILED)
			return "userfaultfd cannot be set up";
		memcpy(src_, text.data(), half_); // the rest of the pages stay missing
		struct uffdio_register reg = {{reinterpret_cast<uintptr_t>(src_) + half_, len_ - half_},
					      UFFDIO_REGISTER_MODE_MISSING, 0};
		if (ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0)
			return "userfaultfd cannot hold the pages";

		int fd = open(file.c_str(), O_WRONLY);
		EXPECT_GE(fd, 0) << file;
		const int64_t stamped = changeTime(fd);
		writer_ = std::thread([this, fd] {
			EXPECT_EQ(pwrite(fd, src_, text_.size(), 0), static_cast<ssize_t>(text_.size()));
			close(fd);
		});
		struct pollfd held = {uffd_, POLLIN, 0};
		EXPECT_EQ(poll(&held, 1, 10000), 1) << "the write reached its second half";
		// The kernel may fault the source in before it stamps the file's
		// times, so the writer can be held here before they move.
		for (int i = 0; i < 1000 && changeTime(fd) == stamped; i++)
			std::this_thread::sleep_for(5ms);
		EXPECT_NE(changeTime(fd), stamped) << "the write stamped the file's times";
		return "";
	}
	void release()
	{
		std::string rest = text_.substr(half_);
		rest.resize(len_ - half_);
		struct uffdio_copy copy = {reinterpret_cast<uintptr_t>(src_) + half_,
					   reinterpret_cast<uintptr_t>(rest.data()), len_ - half_, 0, 0};
		EXPECT_EQ(ioctl(uffd_, UFFDIO_COPY, &copy), 0);
		writer_.join();
	}

private:
	int uffd_ = -1;
	char *src_ = nullptr;
	size_t len_ = 0, half_ = 0;
	std::string text_;
	std::thread writer_;
};

bool put(const char *path, const std::string &text)
{
	int fd = open(path, O_WRONLY);
	bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	if (fd >= 0)
		close(fd);
	return done;
}

// For the server's process: a user namespace of its own, where it (and
// every process it starts) may add 2 inotify watches, as with
// fs.inotify.max_user_watches set so low.
void twoWatches()
{
	std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
	if (unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
	    !put("/proc/self/uid_map", "0 " + uid + " 1") || !put("/proc/self/gid_map", "0 " + gid + " 1") ||
	    !put("/proc/sys/user/max_inotify_watches", "2"))
		_exit(126);
}

bool userNamespaces()
{
	pid_t pid = fork();
	if (pid == 0) {
		twoWatches();
		_exit(0);
	}
	int status = -1;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class Files {
	PLAIN,  // in the server's directory
	LINKED, // COtable.txt -> current/COtable.txt, and so the count; current -> releases/1, then releases/2
	FUSE,   // the server works in a bindfs view of the directory they are written in
};

struct Setting {
	const char *name;
	Files files;
	void (*setup)();   // for the server's process
	int signal;        // sent to the watcher once the index of the half-written table is in; 0: none
	bool asItEnds;     // the write is seen as it ends, not once the index's racy window has passed
	const char *said;  // what the server says (a regular expression; PID: the watcher signalled)
};

void PrintTo(const Setting &s, std::ostream *os)
{
	*os << s.name;
}

const char kSlow[] = "; calls see a slow write within 2 s of its start, not as it ends\n";

const Setting kSettings[] = {
	{"watcher_running", Files::PLAIN, nullptr, 0, true, ""},
	{"watcher_killed", Files::PLAIN, nullptr, SIGKILL, true,
	 "hopserver: the route-file watcher \\(process PID\\) ended: killed by signal 9 \\(Killed\\); starting another\n"},
	{"watcher_stopped", Files::PLAIN, nullptr, SIGSTOP, true,
	 "hopserver: the route-file watcher \\(process PID\\) was stopped by signal 19 \\(Stopped \\(signal\\)\\); "
	 "ending it and starting another\n"},
	{"links_swapped", Files::LINKED, nullptr, 0, true, ""},
	{"two_watches_allowed", Files::PLAIN, twoWatches, 0, false,
	 "hopserver: cannot watch \\./(nrof_routes|COtable)\\.txt: No space left on device "
	 "\\(fs\\.inotify\\.max_user_watches\\)SLOW"},
	{"fuse_written_beneath", Files::FUSE, nullptr, 0, false,
	 "hopserver: cannot watch \\./nrof_routes\\.txt for writes: it is on fuse, which does not tell of writes made "
	 "beneath it or elsewhereSLOW"},
};

std::string replaced(std::string text, const std::string &what, const std::string &with)
{
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
		text.replace(at, what.size(), with);
	return text;
}

class LateWrite : public RouteChange, public ::testing::WithParamInterface<Setting> {
protected:
	void TearDown() override
	{
		if (mounted_ && shell("fusermount3 -u " + served_.string()) != 0)
			shell("umount -l " + served_.string());
	}
	// The route files as the setting has them, the table before; the file
	// that a write changes in place.
	std::filesystem::path place(Files files, const std::string &count, const std::string &before)
	{
		if (files == Files::LINKED) {
			for (auto [release, text] : {std::pair{"1", table(kLines, '0')}, std::pair{"2", before}}) {
				std::filesystem::create_directories(dir_.path / "releases" / release);
				dir_.write(std::string("releases/") + release + "/nrof_routes.txt", count);
				dir_.write(std::string("releases/") + release + "/COtable.txt", text);
			}
			std::filesystem::create_directory_symlink("releases/1", dir_.path / "current");
			std::filesystem::create_symlink("current/COtable.txt", dir_.path / "COtable.txt");
			std::filesystem::create_symlink("current/nrof_routes.txt", dir_.path / "nrof_routes.txt");
			return dir_.path / "releases/2/COtable.txt";
		}
		dir_.routes(count, before);
		if (files == Files::FUSE) {
			served_ = view_.path;
			if (shell("bindfs " + dir_.path.string() + " " + served_.string()) != 0)
				return "";
			mounted_ = true;
		}
		return dir_.path / "COtable.txt";
	}
	static constexpr int kLines = 8192; // 18 bytes a line: 36 pages
	TempDir view_;
	bool mounted_ = false;
};

// A write(2) stamps the file's times at its start, before its bytes land,
// so a compile that reads the table meanwhile records its final times with
// part of the old text. Here the writer's source pages past half-way are
// served only once the server has compiled the index of the half-written
// table, which makes the race certain. A watcher that follows the files
// takes the write in as it ends and the index away; one that was killed
// or stopped before is replaced, and calls do not trust the index until
// its successor has taken the write in. Where the watcher cannot see the
// write, the index of the half-written table serves calls at most until
// its racy window has passed, and never after it.
TEST_P(LateWrite, IsSeenOnceItEnds)
{
	const Setting &s = GetParam();
	const std::string count = std::to_string(kLines) + "\n", before = table(kLines, '1'), after = table(kLines, '2');
	if (s.setup && !userNamespaces())
		GTEST_SKIP() << "no user namespace can be made here, to limit the inotify watches in; not tested";
	std::filesystem::path written = place(s.files, count, before);
	if (written.empty())
		GTEST_SKIP() << "cannot mount bindfs here (FUSE and bindfs needed); not tested";

	auto server = start(s.setup);
	if (s.files == Files::LINKED) {
		EXPECT_EQ(call(kLines - 1), dial(kLines - 1, '0'));
		ASSERT_TRUE(waitIndexRoutes(kLines - 1, '0')) << "the server compiled release 1";
		ASSERT_EQ(shell("cd " + dir_.path.string() + " && ln -sfn releases/2 current"), 0);
	}
	EXPECT_EQ(call(kLines - 1), dial(kLines - 1, '1'));
	ASSERT_TRUE(waitIndexRoutes(kLines - 1, '1')) << "the server compiled the table";

	HeldWrite write;
	if (std::string why = write.start(written, after); !why.empty())
		GTEST_SKIP() << why << "; not tested";
	// the times moved: a call asks for a compile, of half the new table
	EXPECT_TRUE(waitIndexRoutes(kLines - 1, '1')) << "the index of the half-written table is in place";
	const int64_t window = static_cast<int64_t>(indexMeta().trust.racy_until);
	EXPECT_GT(window, 0) << "the index of a table read as it changed is racy";
	pid_t watcher = helperOf(server->pid(), "watcher");
	ASSERT_NE(watcher, 0);
	if (s.signal) {
		ASSERT_EQ(kill(watcher, s.signal), 0);
	}
	write.release();
	ASSERT_EQ(readFile(written), after);

	if (!s.asItEnds)
		std::this_thread::sleep_for(std::chrono::nanoseconds(window - wallClock()) + 1ms);
	// (hoproutes lookup has no watcher: it sees the write once a watcher
	// has taken it in and the index away, or by the window)
	for (int line : {0, kLines / 2 + 1, kLines - 1}) {
		EXPECT_EQ(call(line), dial(line, '2')) << "line " << line;
		if (!s.signal) {
			EXPECT_NE(hoproutesLookup(line).find("10.0.2.1"), std::string::npos) << hoproutesLookup(line);
		}
	}
	pid_t next = 0;
	for (int i = 0; i < 200 && (!(next = helperOf(server->pid(), "watcher")) || next == watcher); i++)
		std::this_thread::sleep_for(10ms);
	EXPECT_TRUE(next != 0 && (next != watcher) == (s.signal != 0)) << "a watcher runs, a new one where it ended";
	EXPECT_TRUE(waitIndexRoutes(kLines - 1, '2')) << "a new index was compiled";
	for (int line : {0, kLines / 2 + 1, kLines - 1}) {
		EXPECT_EQ(call(line), dial(line, '2')) << "line " << line;
		EXPECT_NE(hoproutesLookup(line).find("10.0.2.1"), std::string::npos) << hoproutesLookup(line);
	}
	server->stop();
	std::string said = replaced(replaced(s.said, "PID", std::to_string(watcher)), "SLOW", kSlow);
	EXPECT_TRUE(std::regex_match(server->err(), std::regex(said))) << server->err();
}

INSTANTIATE_TEST_SUITE_P(Watcher, LateWrite, ::testing::ValuesIn(kSettings),
			 [](const auto &info) { return std::string(info.param.name); });

// With a watcher that follows the files, the racy index that hoproutes
// write puts in serves calls past its window: no compile follows it and no
// call reads the text, and the watcher marks the index settled at the
// window's end, so that hoproutes lookup, which has no watcher, trusts it.
TEST_F(RouteChange, WatchedRacyIndexIsNotCompiledAgain)
{
	const int kLines = 8;
	const char kWritten[] = "hopserver_index_compiles_total{result=\"written\"}";
	dir_.routes(std::to_string(kLines) + "\n", table(kLines, '1'));
	auto server = start();
	EXPECT_EQ(call(kLines - 1), dial(kLines - 1, '1'));
	ASSERT_TRUE(waitIndexRoutes(kLines - 1, '1')) << "the server compiled the table";

	ProgramRun run = runProgram(HOPROUTES_PATH, {"write"}, served_, table(kLines, '2'));
	ASSERT_EQ(run.status, 0) << run.err;
	const long text = textLookups(), compiles = counter(kWritten);
	const route_index_meta written = indexMeta();
	ASSERT_GT(written.trust.racy_until, 0u) << "the index of files written just now is racy";
	std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(written.trust.racy_until) - wallClock()) +
				    50ms);
	for (int line : {0, kLines - 1})
		EXPECT_EQ(call(line), dial(line, '2')) << "line " << line;
	EXPECT_EQ(textLookups(), text) << "a call read the text files";
	EXPECT_EQ(counter(kWritten), compiles) << "the index was compiled again";
	const route_index_meta settled = indexMeta();
	EXPECT_EQ(settled.settled, settledKey(&settled)) << "the watcher marked the index settled";
	EXPECT_TRUE(indexRoutes(kLines - 1, '2')) << "the index serves a lookup without a watcher";
	server->stop();
	EXPECT_EQ(server->err(), "");
}

} // namespace

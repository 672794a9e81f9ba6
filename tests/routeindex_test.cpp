// The compiled route index against the text files: the same answers and
// diagnostics over random tables, and an index that answers only while it
// matches both files exactly.
#include <gtest/gtest.h>

#include <cdb.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/compile.h"
#include "index/layout.h"
#include "index/read.h"
#include "velomar.h"
#include "workdir.h"

// Every read of this program passes here. A test may run something at the
// moment a lookup has read its first slots or record from the index file
// (heldRead, once heldArmed): as if the lookup's process were held there,
// while others go on; the compile's worker threads read here too, and
// only the first runs it. And it may have reads of a file fail from an
// offset on (failedFrom).
static std::function<void()> heldRead;
static std::atomic<bool> heldArmed{false};
static ino_t heldInode;
static std::atomic<off_t> failedFrom{-1};
static ino_t failedInode;

extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
	struct stat st;
	bool watched = (failedFrom >= 0 || heldArmed) && fstat(fd, &st) == 0;
	if (watched && failedFrom >= 0 && offset >= failedFrom && st.st_ino == failedInode) {
		errno = EIO;
		return -1;
	}
	ssize_t n = syscall(SYS_pread64, fd, buf, count, offset);
	if (watched && offset > static_cast<off_t>(ROUTE_INDEX_META_AT + sizeof(struct route_index_meta)) &&
	    st.st_ino == heldInode && heldArmed.exchange(false))
		heldRead();
	return n;
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset)
{
	return pread(fd, buf, count, offset);
}

namespace {

void writeFile(const std::filesystem::path &path, const std::string &contents)
{
	std::ofstream(path, std::ios::binary) << contents;
}

class IndexDir : public WorkDir {
protected:
	void files(const std::string &count, const std::string &table)
	{
		writeFile(dir_ / "nrof_routes.txt", count);
		writeFile(dir_ / "COtable.txt", table);
	}
	// The index's answer, or "" when it would not answer.
	static std::string fromIndex(const char *num)
	{
		struct route_hit hit;
		int count;
		if (routeIndexLookup(num, strnlen(num, NUMBER_MAX), &hit, &count) < 0)
			return "";
		return hit.line ? std::string(hit.hop) + "@" + std::to_string(hit.line) : "none";
	}
	static int compile()
	{
		testing::internal::CaptureStderr();
		int result = indexCompile();
		compileErr_ = testing::internal::GetCapturedStderr();
		return result;
	}
	static inline std::string compileErr_;
};

struct Answer {
	int result;
	std::string nextIP;
	unsigned long line;
	size_t prefixlen;
	std::string err;
	bool operator==(const Answer &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Answer &a)
{
	return os << a.result << " " << a.nextIP << " line " << a.line << " prefix " << a.prefixlen << " err "
		  << testing::PrintToString(a.err);
}

Answer lookup(const std::string &num)
{
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
	struct route_hit hit;
	testing::internal::CaptureStderr();
	int result = lookupNextHop(num.c_str(), nextIP, &hit, 0);
	std::string err = testing::internal::GetCapturedStderr();
	return {result, nextIP, result == 0 ? hit.line : 0, result == 0 && hit.line ? hit.prefixlen : 0, err};
}

// Tables with every kind of line the text reader meets: duplicates, default
// lines, prefixes named default, prefixes too long to match, separators
// alone or doubled, white space, carriage returns, next hops too long or
// with characters that cannot be dialled, lines without a next hop.
std::string randomTable(std::mt19937 &random)
{
	const char *hops[] = {"local", "192.0.2.7", "10.1.2.3:1720", "[2001:db8::7]", "gw_2", "Local",
			      "10.100.200.1234", "9,,U(evil)", "a&b", "local ", "x\"y", "192.0.2.8"};
	const char *seps[] = {"->", ">", "-", "-->", "->>", " -> "};
	auto digits = [&](int len) {
		std::string s;
		for (int i = 0; i < len; i++)
			s += static_cast<char>('0' + random() % 4);
		return s;
	};
	std::string table;
	int lines = 1 + random() % 40;
	for (int i = 0; i < lines; i++) {
		std::string hop = hops[random() % std::size(hops)];
		std::string sep = seps[random() % std::size(seps)];
		switch (random() % 10) {
		case 0: table += "->" + hop; break;
		case 1: table += "default" + sep + hop; break;
		case 2: table += digits(random() % 3); break;
		case 3: table += digits(12 + random() % 4) + sep + hop; break;
		case 4: table += digits(1 + random() % 3) + sep; break;
		default: table += digits(1 + random() % 5) + sep + hop; break;
		}
		table += random() % 8 == 0 ? "\r\n" : "\n";
	}
	if (random() % 4 == 0)
		table.pop_back(); // the last line without its line feed
	return table;
}

TEST_F(IndexDir, AgreesWithTheTextFilesOnRandomTables)
{
	std::mt19937 random(4573);
	int answeredByIndex = 0;
	for (int t = 0; t < 150; t++) {
		std::string table = randomTable(random);
		std::string count = t % 10 == 0 ? "-1\n" : std::to_string(1 + random() % 50) + "\n";
		std::filesystem::remove(dir_ / "COtable.cdb");
		files(count, table);
		std::vector<std::string> numbers = {"", "default", "default1", "0", "12345678901234"};
		for (int i = 0; i < 20; i++) {
			std::string n;
			for (int len = random() % 15; len > 0; len--)
				n += static_cast<char>('0' + random() % 4);
			numbers.push_back(n);
		}
		std::vector<Answer> text;
		for (const std::string &n : numbers)
			text.push_back(lookup(n));

		ASSERT_EQ(compile(), 0) << compileErr_;
		if (text[0].result == 0) {
			EXPECT_EQ(compileErr_, text[0].err) << "the compile writes the text path's diagnostics\n"
							    << table;
		}
		for (size_t i = 0; i < numbers.size(); i++) {
			Answer indexed = lookup(numbers[i]);
			answeredByIndex += fromIndex(numbers[i].c_str()) != "";
			Answer expected = text[i];
			if (expected.result == 0)
				expected.err = ""; // the index path is silent about bad lines
			EXPECT_EQ(indexed, expected) << "number \"" << numbers[i] << "\" over:\n" << table;
		}
	}
	EXPECT_GT(answeredByIndex, 150 * 20);
}

// The word that marks an index settled: none, its own, another index's.
enum class Settled { NO, YES, ANOTHER };

// The first record of the index in place, changed by change, with its
// check made again and the word settled.
void rewriteMeta(const std::function<void(route_index_meta &)> &change, Settled settled = Settled::NO)
{
	route_index_meta meta, another;
	int fd = open("COtable.cdb", O_RDWR);
	ASSERT_EQ(pread(fd, &meta, sizeof(meta), ROUTE_INDEX_META_AT), static_cast<ssize_t>(sizeof(meta)));
	change(meta);
	meta.meta_check = metaCheck(&meta);
	another = meta;
	another.trust.watched_by++;
	meta.settled = settled == Settled::YES ? settledKey(&meta) : settled == Settled::ANOTHER ? settledKey(&another) : 0;
	ASSERT_EQ(pwrite(fd, &meta, sizeof(meta), ROUTE_INDEX_META_AT), static_cast<ssize_t>(sizeof(meta)));
	close(fd);
}

route_index_meta metaInPlace()
{
	route_index_meta meta = {};
	int fd = open("COtable.cdb", O_RDONLY);
	EXPECT_EQ(pread(fd, &meta, sizeof(meta), ROUTE_INDEX_META_AT), static_cast<ssize_t>(sizeof(meta)));
	close(fd);
	return meta;
}

uint64_t wallClock(std::chrono::seconds from = std::chrono::seconds(0))
{
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
					     (std::chrono::system_clock::now() + from).time_since_epoch())
					     .count());
}

// An index of files read within the racy window of their last change
// answers past that window only where it settled (the compile's own watch
// of the files, or the server's, saw no write end until then); an index of
// another version of the format is stale, not damaged.
TEST_F(IndexDir, RacyIndexAnswersPastItsWindowOnlyWhereItSettled)
{
	files("2\n", "20->192.0.2.7\n201->local\n");
	ASSERT_EQ(compile(), 0) << compileErr_;
	const route_index_meta written = metaInPlace();
	EXPECT_GT(written.trust.racy_until, wallClock()) << "files changed just now: a racy index";
	EXPECT_NE(written.trust.watched_by, 0u);
	EXPECT_EQ(fromIndex("205"), "192.0.2.7@1") << "within its window";

	const struct {
		const char *what;
		uint64_t racyUntil;
		Settled settled;
		bool answers;
	} cases[] = {
		{"not racy", 0, Settled::NO, true},
		{"racy, within its window", wallClock(std::chrono::seconds(60)), Settled::NO, true},
		{"racy, past its window", wallClock(std::chrono::seconds(-1)), Settled::NO, false},
		{"racy, past its window, settled", wallClock(std::chrono::seconds(-1)), Settled::YES, true},
		{"racy, past its window, with another index's word", wallClock(std::chrono::seconds(-1)), Settled::ANOTHER, false},
	};
	for (const auto &c : cases) {
		rewriteMeta([&](route_index_meta &m) { m = written, m.trust.racy_until = c.racyUntil; }, c.settled);
		EXPECT_EQ(fromIndex("205"), c.answers ? "192.0.2.7@1" : "") << c.what;
	}
	rewriteMeta([&](route_index_meta &m) { m = written, m.version = 4; });
	struct stat st;
	EXPECT_EQ(routeIndexState(&st), ROUTE_INDEX_STALE) << "an index of the format before";
	EXPECT_EQ(fromIndex("205"), "");

	// hoproutes compile watches on through the window, and marks its index settled
	writeFile(dir_ / "COtable.txt", "20->192.0.2.8\n201->local\n");
	testing::internal::CaptureStderr();
	EXPECT_EQ(indexCompileSettled(), 0);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	route_index_meta settled = metaInPlace();
	EXPECT_LT(settled.trust.racy_until, wallClock()) << "its window has passed";
	EXPECT_EQ(settled.settled, settledKey(&settled));
	EXPECT_EQ(fromIndex("205"), "192.0.2.8@1");
}

TEST_F(IndexDir, AnswersOnlyWhileBothFilesMatch)
{
	files("2\n", "20->192.0.2.7\n201->local\n");
	EXPECT_EQ(fromIndex("205"), "") << "no index yet";
	ASSERT_EQ(compile(), 0) << compileErr_;
	EXPECT_EQ(fromIndex("205"), "192.0.2.7@1");
	EXPECT_EQ(fromIndex("2011"), "local@2");
	EXPECT_EQ(fromIndex("300"), "none");

	// in place, the same size, with the old modification time put back
	struct stat before;
	ASSERT_EQ(stat("COtable.txt", &before), 0);
	int fd = open("COtable.txt", O_WRONLY);
	ASSERT_EQ(pwrite(fd, "8", 1, 12), 1);
	struct timespec times[2] = {before.st_atim, before.st_mtim};
	ASSERT_EQ(futimens(fd, times), 0);
	close(fd);
	EXPECT_EQ(fromIndex("205"), "");
	EXPECT_EQ(lookup("205").nextIP, "192.0.2.8");

	ASSERT_EQ(compile(), 0);
	EXPECT_EQ(fromIndex("205"), "192.0.2.8@1");
	writeFile(dir_ / "nrof_routes.txt", "3\n"); // the count file counts too
	EXPECT_EQ(fromIndex("205"), "");

	ASSERT_EQ(compile(), 0);
	writeFile(dir_ / "new", "20->192.0.2.9\n201->local\n");
	std::filesystem::rename(dir_ / "new", dir_ / "COtable.txt");
	EXPECT_EQ(fromIndex("205"), "");
	EXPECT_EQ(lookup("205").nextIP, "192.0.2.9");

	std::filesystem::remove(dir_ / "COtable.txt");
	EXPECT_EQ(fromIndex("205"), "") << "without its route files an index never answers";
}

TEST_F(IndexDir, CorruptIndexIsNeverBelieved)
{
	std::string table;
	for (int i = 0; i < 300; i++)
		table += std::to_string(1000 + i) + "->192.0.2." + std::to_string(i % 200) + "\n";
	files("300\n", table);
	ASSERT_EQ(compile(), 0);
	std::string good;
	{
		std::ifstream in(dir_ / "COtable.cdb", std::ios::binary);
		good.assign(std::istreambuf_iterator<char>(in), {});
	}
	std::mt19937 random(4573);
	for (int round = 0; round < 300; round++) {
		std::string bad = good;
		size_t records = ROUTE_INDEX_META_AT + sizeof(route_index_meta); // the routes' records start here
		if (round % 3 == 0) {
			bad.resize(random() % good.size()); // truncated
		} else if (round % 3 == 1) {
			bad[random() % 2048] ^= static_cast<char>(1 + random() % 255); // the header
		} else {
			for (int i = 0; i < 4; i++) // records; a route is 8 + 4 + 4 + 9 bytes and more
				bad[records + random() % (300 * 25)] ^= static_cast<char>(1 + random() % 255);
		}
		int fd = open("COtable.cdb", O_WRONLY | O_TRUNC);
		ASSERT_EQ(write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
		close(fd);
		for (int n : {1000, 1123, 1299, 5}) {
			std::string num = std::to_string(n);
			Answer a = lookup(num);
			EXPECT_EQ(a.result, 0);
			std::string want = n == 5 ? "127.0.0.1" : "192.0.2." + std::to_string((n - 1000) % 200);
			// a damaged record may be found damaged (the text answers) or not
			// be read at all; a wrong answer is never given
			EXPECT_EQ(a.nextIP, want) << "round " << round << " number " << num;
		}
	}
}

TEST_F(IndexDir, NegativeCountFailsAsTheTableWould)
{
	files("-1\n", "20->192.0.2.7\n");
	ASSERT_EQ(compile(), 0);
	EXPECT_NE(fromIndex("205"), "");
	EXPECT_EQ(lookup("205"), (Answer{-1, "127.0.0.1", 0, 0, "ERROR: hashtbl_create() failed\n"}));
}

TEST_F(IndexDir, CompileWithoutRouteFilesSaysWhy)
{
	writeFile(dir_ / "nrof_routes.txt", "1\n");
	EXPECT_EQ(compile(), -1);
	EXPECT_EQ(compileErr_, std::string(program_invocation_short_name) +
				       ": cannot compile the route index: cannot read ./COtable.txt: No such file or directory\n");
	EXPECT_FALSE(std::filesystem::exists(dir_ / "COtable.cdb"));
}

} // namespace

namespace {

// The header's table entries: where each hash table is and how many slots.
std::vector<std::pair<uint32_t, uint32_t>> hashTables(const std::string &index)
{
	std::vector<std::pair<uint32_t, uint32_t>> tables;
	for (int t = 0; t < 256; t++) {
		uint32_t pos, len;
		memcpy(&pos, index.data() + 8 * t, 4);
		memcpy(&len, index.data() + 8 * t + 4, 4);
		tables.push_back({pos, len});
	}
	return tables;
}

std::string readBytes(const char *name)
{
	std::ifstream in(name, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const char *name, const std::string &bytes)
{
	int fd = open(name, O_WRONLY | O_TRUNC);
	ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	close(fd);
}

// Every bit of every slot of the index's hash tables, flipped one at a
// time: the numbers below probe every key's table, so every flip lies in
// a block that a search reads, and each must be found there; the text
// files then answer, and a wrong route is never given.
TEST_F(IndexDir, DamagedSlotsAreFound)
{
	files("6\n", "20->192.0.2.7\n201->local\n2015->10.1.2.3\n31->gw_2\n4->local\n->192.0.2.9\n");
	ASSERT_EQ(compile(), 0) << compileErr_;
	const std::string good = readBytes("COtable.cdb");
	const char *numbers[] = {"205", "2015", "2011", "2", "31", "4", "9"};
	std::vector<Answer> want;
	for (const char *n : numbers)
		want.push_back(lookup(n));

	int flips = 0, found = 0;
	for (auto [pos, len] : hashTables(good))
		for (uint64_t byte = pos; byte < pos + 8ull * len; byte++)
			for (int bit = 0; bit < 8; bit++, flips++) {
				std::string bad = good;
				bad[byte] ^= static_cast<char>(1 << bit);
				writeBytes("COtable.cdb", bad);
				bool refused = false;
				for (size_t i = 0; i < std::size(numbers); i++) {
					refused = refused || fromIndex(numbers[i]) == "";
					Answer a = lookup(numbers[i]);
					a.err = "";
					ASSERT_EQ(a, want[i]) << numbers[i] << " with bit " << bit << " of byte " << byte << " flipped";
				}
				found += refused;
			}
	EXPECT_GT(flips, 0);
	EXPECT_EQ(found, flips) << "damage in the slots a search reads is found";
}

// A route writer that appends its updates leaves a prefix on many lines:
// the index holds the last one only, so a lookup reads one record.
TEST_F(IndexDir, OneRecordPerKey)
{
	std::string table;
	for (int i = 0; i < 100000; i++)
		table += "20->10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + "\n";
	table += "20->192.0.2.7\n201->local\n";
	files("2\n", table);
	ASSERT_EQ(compile(), 0) << compileErr_;
	EXPECT_EQ(fromIndex("2055"), "192.0.2.7@100001");
	EXPECT_EQ(fromIndex("2011"), "local@100002");

	size_t taken = 0;
	std::string index = readBytes("COtable.cdb");
	for (auto [pos, len] : hashTables(index))
		for (uint32_t s = 0; s < len; s++) {
			uint32_t at;
			memcpy(&at, index.data() + pos + 8 * s + 4, 4);
			taken += at != 0 && s % ROUTE_INDEX_BLOCK != ROUTE_INDEX_BLOCK - 1;
		}
	EXPECT_EQ(taken, 2u) << "one record for each of the two keys";
}

ino_t inodeOf(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0 ? st.st_ino : 0;
}

// A table large enough to be compiled by worker threads, in parts.
std::string tableInParts()
{
	std::string table;
	for (int i = 0; i < 300000; i++)
		table += std::to_string(1000000 + i) + "->10." + std::to_string(i % 250) + ".0.1\n";
	return table;
}

std::string routeInParts(int n)
{
	return "10." + std::to_string((n - 1000000) % 250) + ".0.1@" + std::to_string(n - 999999);
}

// A writer that cuts the table short while the workers read it leaves a
// part short: the compile finds the table changed, and tries again. No
// compile hangs, and once the writer stops the index is the table's.
TEST_F(IndexDir, TableCutShortUnderTheWorkers)
{
	std::string table = tableInParts();
	files("1\n", table);
	std::atomic<bool> done{false};
	std::thread writer([&] {
		int fd = open("COtable.txt", O_WRONLY);
		for (int i = 0; !done; i++) {
			ASSERT_EQ(ftruncate(fd, 0), 0);
			std::this_thread::sleep_for(std::chrono::microseconds(1000 * (i % 4)));
			ASSERT_EQ(pwrite(fd, table.data(), table.size(), 0), static_cast<ssize_t>(table.size()));
			std::this_thread::sleep_for(std::chrono::microseconds(700 * (i % 5)));
		}
		close(fd);
	});
	alarm(120); // a compile that hangs would hang the test: end it instead
	for (int i = 0; i < 30; i++)
		compile();
	done = true;
	writer.join();
	ASSERT_EQ(compile(), 0) << compileErr_;
	alarm(0);
	for (int n : {1000000, 1123456, 1299999})
		EXPECT_EQ(fromIndex(std::to_string(n).c_str()), routeInParts(n));
}

// A worker that fails midway (a read of the table's second half fails
// here) ends the other workers, which may be waiting for it between their
// steps: the compile fails and says what failed, and leaves no index; the
// next compile writes it.
TEST_F(IndexDir, WorkerThatFailsMidwayEndsTheCompile)
{
	std::string table = tableInParts();
	files("1\n", table);
	failedInode = inodeOf("COtable.txt");
	failedFrom = static_cast<off_t>(table.size() / 2);
	alarm(120); // a worker left waiting would hang the test: end it instead
	int result = compile();
	alarm(0);
	failedFrom = -1;
	EXPECT_EQ(result, -1);
	EXPECT_NE(compileErr_.find("cannot compile the route index: cannot read ./COtable.txt: Input/output error\n"),
		  std::string::npos)
		<< compileErr_;
	EXPECT_FALSE(std::filesystem::exists(dir_ / "COtable.cdb"));
	ASSERT_EQ(compile(), 0) << compileErr_;
	EXPECT_EQ(fromIndex("1123456"), routeInParts(1123456));
}

// A read of the table that fails midway fails the text lookup, as a table
// that cannot be opened does: no answer from the lines read before, which
// here would route 201 by its first line, and the file and its error said
// after the lookup's message.
TEST_F(IndexDir, TextLookupWhoseReadFailsMidwayFails)
{
	std::string table = "20->192.0.2.99\n";
	for (int i = 0; table.size() < 3 * ROUTE_READ_SIZE; i++)
		table += std::to_string(3000000 + i) + "->10.0.0.1\n";
	files("2\n", table + "201->local\n");
	failedInode = inodeOf("COtable.txt");
	failedFrom = ROUTE_READ_SIZE;
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
	struct route_hit hit;
	testing::internal::CaptureStderr();
	int result = lookupNextHop("201", nextIP, &hit, 0);
	std::string err = testing::internal::GetCapturedStderr();
	failedFrom = -1;
	EXPECT_EQ(result, -1);
	EXPECT_STREQ(nextIP, "127.0.0.1");
	EXPECT_EQ(hit.path, ROUTE_PATH_NONE) << "counted as a lookup that read no table";
	EXPECT_EQ(err, "You must have the CO monitor running with subroutine write_plaintext! It will populate the file "
		       "COtable.txt.\n" +
			       std::string(program_invocation_short_name) + ": cannot read COtable.txt: Input/output error\n");
	EXPECT_EQ(lookup("201").nextIP, "local") << "read whole, it routes";
}

// The index holds one record per key and slots for its keys, so that its
// size follows the table's routes, not its lines: a table that a route
// writer appends its updates to costs no more than its last lines alone.
// Tables from 4 MB on are compiled by worker threads, in parts.
TEST_F(IndexDir, SizeFollowsRoutesNotLines)
{
	auto repeated = [](const std::string &lines, int times) {
		std::string table;
		for (int i = 0; i < times; i++)
			table += lines;
		return table;
	};
	std::string block;
	for (int i = 0; i < 1000; i++)
		block += std::to_string(300000 + 7 * i) + "->10.0." + std::to_string(i % 250) + ".1\n";
	struct Case {
		const char *what;
		std::string lines; // the table's last lines, which decide every route
		int times;
	} cases[] = {
		{"one route, in one process", "20->192.0.2.7\n", 1000},
		{"one route, in parts", "20->192.0.2.7\n", 400000},
		{"the default route, in parts", "->192.0.2.9\n", 500000},
		{"a thousand routes, each 300 times, in parts", block, 300},
	};
	for (const Case &c : cases) {
		files("1\n", c.lines);
		ASSERT_EQ(compile(), 0) << compileErr_;
		uintmax_t alone = std::filesystem::file_size(dir_ / "COtable.cdb");
		std::string first = fromIndex(c.lines.substr(0, c.lines.find('-')).c_str());

		files("1\n", repeated(c.lines, c.times));
		ASSERT_EQ(compile(), 0) << compileErr_;
		EXPECT_EQ(std::filesystem::file_size(dir_ / "COtable.cdb"), alone) << c.what;
		unsigned long lines = std::count(c.lines.begin(), c.lines.end(), '\n');
		std::string last = fromIndex(c.lines.substr(0, c.lines.find('-')).c_str());
		EXPECT_EQ(last.substr(0, last.find('@')), first.substr(0, first.find('@'))) << c.what;
		EXPECT_EQ(last.substr(last.find('@') + 1), std::to_string((c.times - 1) * lines + 1)) << c.what;
	}
}

// The index is a constant database that tinycdb itself reads: cdb_find
// finds every key's record (its line, a check, and its next hop), the last
// line's, and no record for keys the table lacks.
TEST_F(IndexDir, TinycdbFindsEveryRoute)
{
	std::mt19937 random(4573);
	std::map<std::string, std::pair<unsigned long, std::string>> last; // key: line, next hop
	std::string table;
	for (unsigned long line = 1; line <= 30000; line++) {
		std::string key = line % 1000 == 0 ? "default" : std::to_string(random() % 20000);
		std::string hop = random() % 10 == 0 ? "local" : "10.0." + std::to_string(random() % 250) + ".1";
		table += (key == "default" ? "" : key) + "->" + hop + "\n";
		last[key] = {line, hop};
	}
	files("1\n", table);
	ASSERT_EQ(compile(), 0) << compileErr_;

	int fd = open("COtable.cdb", O_RDONLY);
	struct cdb db;
	ASSERT_EQ(cdb_init(&db, fd), 0);
	for (const auto &[key, route] : last) {
		ASSERT_EQ(cdb_find(&db, key.data(), static_cast<unsigned>(key.size())), 1) << key;
		std::string value(static_cast<const char *>(cdb_get(&db, cdb_datalen(&db), cdb_datapos(&db))),
				  cdb_datalen(&db));
		uint32_t line;
		memcpy(&line, value.data(), sizeof(line));
		EXPECT_EQ(line, route.first) << key;
		EXPECT_EQ(value.substr(8), route.second) << key;
	}
	for (const char *absent : {"20000", "99999", "", "0x"})
		EXPECT_EQ(cdb_find(&db, absent, static_cast<unsigned>(strlen(absent))), 0) << absent;
	cdb_free(&db);
	close(fd);
}

// A FIFO in place of the index is not waited on: the text files answer
// at once, and a compile puts an index in its place.
TEST_F(IndexDir, FifoIndexIsNotWaitedFor)
{
	files("2\n", "20->192.0.2.7\n201->local\n");
	ASSERT_EQ(mkfifo("COtable.cdb", 0644), 0);
	alarm(10); // a blocking open would hang the test: end it instead
	EXPECT_EQ(fromIndex("205"), "");
	EXPECT_EQ(lookup("205").nextIP, "192.0.2.7");
	ASSERT_EQ(compile(), 0) << compileErr_;
	alarm(0);
	EXPECT_EQ(fromIndex("205"), "192.0.2.7@1");
}

// A compile keeps the index it replaces as COtable.cdb.spare, and the next
// compile writes its index over that file, cut to the new index's size or
// grown to it: the answers are the new table's alone.
TEST_F(IndexDir, CompileWritesOverTheIndexReplacedLast)
{
	files("1\n", tableInParts());
	ASSERT_EQ(compile(), 0) << compileErr_;
	ino_t large = inodeOf("COtable.cdb");
	files("1\n", "20->192.0.2.7\n");
	ASSERT_EQ(compile(), 0) << compileErr_;
	EXPECT_EQ(inodeOf("COtable.cdb.spare"), large);
	ino_t small = inodeOf("COtable.cdb");

	files("1\n", "20->192.0.2.8\n");
	ASSERT_EQ(compile(), 0) << compileErr_;
	EXPECT_EQ(inodeOf("COtable.cdb"), large) << "the large file, written over";
	EXPECT_EQ(inodeOf("COtable.cdb.spare"), small);
	EXPECT_EQ(fromIndex("205"), "192.0.2.8@1");
	EXPECT_EQ(fromIndex("1123456"), "none") << "nothing of the table before";
	EXPECT_LT(std::filesystem::file_size("COtable.cdb"), 10000u);

	files("1\n", "20->192.0.2.9\n" + tableInParts());
	ASSERT_EQ(compile(), 0) << compileErr_;
	EXPECT_EQ(inodeOf("COtable.cdb"), small) << "the small file, grown";
	EXPECT_EQ(fromIndex("205"), "192.0.2.9@1");
	EXPECT_EQ(fromIndex("1123456"), "10.206.0.1@123458");
	EXPECT_EQ(lookup("1299999").nextIP, "10.249.0.1");
	EXPECT_EQ(fromIndex("1299999"), "10.249.0.1@300001");
}

// A lookup held while its index file becomes the spare and the next
// compile writes over it finds the file's first record changed, and does
// not take what it read (of both indexes, which here gives no answer at
// all): it looks again, and the index now in place answers.
TEST_F(IndexDir, LookupIgnoresAnIndexWrittenOverUnderIt)
{
	struct file_identity damaged;
	routeIndexFound(&damaged); // forgets what the tests before found
	files("1\n", "20->192.0.2.7\n");
	ASSERT_EQ(compile(), 0) << compileErr_;
	bool held = false;
	heldInode = inodeOf("COtable.cdb");
	heldRead = [&] {
		held = true;
		files("1\n", "20->192.0.2.8\n");
		ASSERT_EQ(compile(), 0) << compileErr_;
		files("1\n", "2->192.0.2.9\n");
		ASSERT_EQ(compile(), 0) << compileErr_;
		ASSERT_EQ(inodeOf("COtable.cdb"), heldInode) << "the file read, written over";
	};
	heldArmed = true;
	EXPECT_EQ(fromIndex("205"), "192.0.2.9@1");
	EXPECT_TRUE(held);
	EXPECT_EQ(routeIndexFound(&damaged), ROUTE_INDEX_FRESH) << "nothing was found damaged";
}

// A compile that finds the table replaced under it tries again, and the
// try after writes over the same spare.
TEST_F(IndexDir, CompileTriedAgainKeepsTheSpare)
{
	files("1\n", tableInParts());
	ASSERT_EQ(compile(), 0) << compileErr_;
	files("1\n", "20->192.0.2.7\n");
	ASSERT_EQ(compile(), 0) << compileErr_;
	ino_t spare = inodeOf("COtable.cdb.spare");
	files("1\n", tableInParts());
	heldInode = inodeOf("COtable.txt");
	heldRead = [] {
		writeFile("COtable.txt.new", "20->192.0.2.8\n" + tableInParts());
		std::filesystem::rename("COtable.txt.new", "COtable.txt");
	};
	heldArmed = true;
	ASSERT_EQ(compile(), 0) << compileErr_;
	EXPECT_FALSE(heldArmed) << "the table was replaced under the compile";
	EXPECT_EQ(inodeOf("COtable.cdb"), spare);
	EXPECT_EQ(fromIndex("205"), "192.0.2.8@1");
}

// A spare that is no plain file of the index's own is not written over: a
// file linked elsewhere too (somebody's copy), a link to another file, a
// directory. The file it leads to stays as it was; the compile writes a
// new file.
TEST_F(IndexDir, SpareThatIsNotTheIndexOwnIsNotWrittenOver)
{
	auto copyOfTheIndex = [] { std::filesystem::copy_file("COtable.cdb", "copy.cdb"); };
	const std::vector<std::pair<std::string, std::function<void()>>> spares = {
		{"a file linked elsewhere too", [] { ASSERT_EQ(link("COtable.cdb.spare", "copy.cdb"), 0); }},
		{"a link to another file",
		 [&] {
			 std::filesystem::remove("COtable.cdb.spare");
			 copyOfTheIndex();
			 std::filesystem::create_symlink("copy.cdb", "COtable.cdb.spare");
		 }},
		{"a directory",
		 [&] {
			 std::filesystem::remove("COtable.cdb.spare");
			 copyOfTheIndex();
			 std::filesystem::create_directory("COtable.cdb.spare");
		 }},
	};
	for (const auto &[what, make] : spares) {
		SCOPED_TRACE(what);
		std::filesystem::remove_all("COtable.cdb.spare");
		std::filesystem::remove("copy.cdb");
		files("1\n", "20->192.0.2.7\n");
		ASSERT_EQ(compile(), 0) << compileErr_;
		files("1\n", "20->192.0.2.8\n");
		ASSERT_EQ(compile(), 0) << compileErr_; // the first index becomes the spare
		make();
		std::string copy = readBytes("copy.cdb");
		files("1\n", "20->192.0.2.9\n");
		ASSERT_EQ(compile(), 0) << compileErr_;
		EXPECT_EQ(fromIndex("205"), "192.0.2.9@1");
		EXPECT_TRUE(readBytes("copy.cdb") == copy) << "the other file is as it was";
		EXPECT_NE(inodeOf("COtable.cdb"), inodeOf("copy.cdb"));
	}
}

// A compile killed midway leaves its temporary file; the next compile,
// which holds the lock, removes it, and only it.
TEST_F(IndexDir, StrayTemporaryFilesAreRemoved)
{
	files("1\n", "20->192.0.2.7\n");
	std::ofstream("COtable.cdb.Ab12Cd") << std::string(100000, 'x');
	std::ofstream("COtable.cdb.keep") << "x";
	std::ofstream("COtable.cdb.longer1") << "x";
	ASSERT_EQ(compile(), 0) << compileErr_;
	EXPECT_FALSE(std::filesystem::exists("COtable.cdb.Ab12Cd"));
	EXPECT_TRUE(std::filesystem::exists("COtable.cdb.keep"));
	EXPECT_TRUE(std::filesystem::exists("COtable.cdb.longer1"));
}

// A table large enough to be compiled by worker threads, in parts, with
// bad lines and duplicates all through it: the same answers as its text,
// and the same diagnostics, in order.
TEST_F(IndexDir, LargeTableCompiledInPartsAgreesWithItsText)
{
	std::mt19937 random(4573);
	std::string table;
	while (table.size() < (9u << 20)) {
		std::string prefix = std::to_string(random() % 100000);
		switch (random() % 50) {
		case 0: table += prefix + "->9,,U(x)\n"; break;
		case 1: table += "->10.9.9." + std::to_string(random() % 250) + "\n"; break;
		case 2: table += prefix + "\n"; break;
		default: table += prefix + "->10." + std::to_string(random() % 250) + ".0.1\n"; break;
		}
	}
	files("1000\n", table);
	std::vector<std::string> numbers;
	std::vector<Answer> text;
	for (int i = 0; i < 40; i++) {
		numbers.push_back(std::to_string(random() % 1000000));
		text.push_back(lookup(numbers.back()));
	}
	ASSERT_EQ(compile(), 0);
	EXPECT_EQ(compileErr_, text[0].err) << "the compile writes the text path's diagnostics, in order";
	for (size_t i = 0; i < numbers.size(); i++) {
		Answer expected = text[i];
		expected.err = "";
		EXPECT_NE(fromIndex(numbers[i].c_str()), "");
		EXPECT_EQ(lookup(numbers[i]), expected) << numbers[i];
	}
}

// A table whose samples mislead the compile about its lines: each place
// it samples holds one long line, and short lines fill the rest, so that
// the part holds many times the routes it made room for, and its room
// grows, twice. Every eighth line gives the key of a hundred lines before
// another route, which takes its earlier one's place across the room's
// moves. The index gives the text's answers.
TEST_F(IndexDir, PartWithMoreLinesThanGuessedGrowsItsRoom)
{
	const size_t kSegment = 224 << 10, kSamples = 16; // the compile samples at each segment's start
	std::string table;
	int key = 1000000;
	for (size_t s = 0; s < kSamples; s++) {
		size_t end = table.size() + kSegment;
		table += "5->10.0.0.5->" + std::string(5000, 'x') + "\n";
		for (; end - table.size() > 64; key++)
			table += std::to_string(key) + (key % 8 ? "->a\n" : "->a\n" + std::to_string(key - 100) + "->b\n");
		table += std::string(end - table.size() - 1, '9') + "\n"; // a prefix alone, no route
	}
	files("1\n", table);
	ASSERT_EQ(compile(), 0) << compileErr_;
	std::mt19937 random(32);
	for (int i = 0; i < 200; i++) {
		std::string number = i ? std::to_string(1000000 + random() % (key - 1000001)) : "5";
		Answer text = lookup(number);
		EXPECT_EQ(fromIndex(number.c_str()), text.nextIP + "@" + std::to_string(text.line)) << number;
	}
}

} // namespace

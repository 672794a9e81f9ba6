// The route file format: the same lines whatever the reader's buffer (a
// line longer than it is split piece by piece, in bounded memory), the
// lines a lookup may pass over unsplit, and the files a route file may be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "route/routefile.h"
#include "workdir.h"

namespace {

using namespace std::string_literals;

// A line as the reader hands it out, in one string.
std::string shownLine(const struct route_line &l)
{
	return std::to_string(l.lineno) + " key[" + std::to_string(l.keylen) + "]=" + std::string(l.key, l.keyheld) +
	       " hop[" + std::to_string(l.hoplen) + "]=" + std::string(l.nexthop, l.hopheld) +
	       (l.hopsafe ? " safe" : " unsafe") + (l.zerobyte ? " zero" : "") + (l.extratokens ? " more" : "");
}

std::vector<std::string> linesOf(const std::string &path, size_t cap, const std::string &only = "")
{
	std::vector<char> buf(cap);
	std::vector<std::string> lines;
	const char *why;
	int fd = routeFileOpen(path.c_str(), &why);
	struct route_reader reader;
	struct route_line line;
	routeReaderInit(&reader, fd, buf.data(), cap, 0);
	if (!only.empty())
		routeReaderOnlyKeysOf(&reader, only.c_str(), only.size());
	while (routeReaderNext(&reader, &line))
		lines.push_back(shownLine(line));
	close(fd);
	return lines;
}

// Lines of every kind the reader meets, some longer than a small buffer:
// separators alone, doubled and leading, zero bytes, carriage returns
// before the line feed and elsewhere, tokens far longer than those kept,
// runs of every address character and bytes beside them in the code.
std::string randomTable(std::mt19937 &random)
{
	const char *pieces[] = {"20", "201", "2015", "default", "->", "-", ">", "-->", "local", "192.0.2.7", "a&b",
				" ", "\t", "\r", std::string("\0", 1).c_str(), "x", "9,,U", "[2001:db8::7]",
				"0123456789.:_[]abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
				"@", "`", "{", "/", "\xe9"};
	std::string table;
	int lines = random() % 60;
	for (int i = 0; i < lines; i++) {
		for (int n = random() % 6; n > 0; n--) {
			size_t p = random() % std::size(pieces);
			table += p == 14 ? std::string("\0", 1) : std::string(pieces[p]);
		}
		if (random() % 12 == 0)
			table += std::string(50 + random() % 200, random() % 2 ? '7' : '-'); // longer than kept
		table += random() % 6 == 0 ? "\r\n" : "\n";
	}
	if (random() % 3 == 0 && !table.empty())
		table.pop_back();
	return table;
}

class RouteFile : public WorkDir {};

TEST_F(RouteFile, SameLinesWhateverTheBuffer)
{
	std::mt19937 random(4573);
	for (int round = 0; round < 300; round++) {
		std::string table = randomTable(random);
		std::ofstream("COtable.txt", std::ios::binary) << table;
		std::vector<std::string> whole = linesOf("COtable.txt", ROUTE_READ_SIZE);
		for (size_t cap : {2, 3, 7, 16, 61}) // every line longer than these is carried
			ASSERT_EQ(linesOf("COtable.txt", cap), whole) << "buffer " << cap << ", table:\n" << table;

		// the same text handed over whole, as hoproutes write does
		std::vector<std::string> inMemory;
		struct route_reader reader;
		struct route_line line;
		routeReaderInit(&reader, -1, table.data(), 0, table.size());
		while (routeReaderNext(&reader, &line))
			inMemory.push_back(shownLine(line));
		ASSERT_EQ(inMemory, whole) << table;
	}
}

TEST_F(RouteFile, LongTokensKeepTheirStartAndTheirLength)
{
	std::string hop(100000, 'x'), key(70000, '5');
	std::ofstream("COtable.txt", std::ios::binary) << key << "--->>" << hop << "&\n-\r" << hop << "\n20->local\n";
	for (size_t cap : {16, ROUTE_READ_SIZE}) {
		std::vector<std::string> lines = linesOf("COtable.txt", cap);
		ASSERT_EQ(lines.size(), 3u);
		EXPECT_EQ(lines[0], "1 key[70000]=" + key.substr(0, ROUTE_TOKEN_HELD) + " hop[100001]=" +
					    hop.substr(0, ROUTE_TOKEN_HELD) + " unsafe");
		EXPECT_EQ(lines[1], "2 key[7]=default hop[100001]=\r" + hop.substr(0, ROUTE_TOKEN_HELD - 1) + " unsafe");
		EXPECT_EQ(lines[2], "3 key[2]=20 hop[5]=local safe");
	}
}

// What a line reads as, and whether that is otherwise than it looks: a zero
// byte ends its text, and tokens past the ones that count are ignored.
TEST_F(RouteFile, LinesThatReadOtherwiseThanTheyLook)
{
	std::ofstream("COtable.txt", std::ios::binary)
		<< "30->loc\0al\n20\0->x\n2-0-5>local\n1->a->b\n->c->d\n-\0\n20->local->\n20->local\r\n"s;
	EXPECT_EQ(linesOf("COtable.txt", ROUTE_READ_SIZE),
		  (std::vector<std::string>{"1 key[2]=30 hop[3]=loc safe zero", "2 key[2]=20 hop[0]= safe zero",
					    "3 key[1]=2 hop[1]=0 safe more", "4 key[1]=1 hop[1]=a safe more",
					    "5 key[7]=default hop[1]=c safe more", "6 key[7]=default hop[0]= safe zero",
					    "7 key[2]=20 hop[5]=local safe", "8 key[2]=20 hop[5]=local safe"}));
}

// The count file as "%d" reads it, and whether it reads so as it looks.
TEST_F(RouteFile, CountsJudged)
{
	struct {
		std::string text;
		int count;
		enum route_count_fault fault;
	} cases[] = {
		{"3\n", 3, ROUTE_COUNT_CLEAN},
		{" +3 \r\n\n", 3, ROUTE_COUNT_CLEAN},
		{"0003", 3, ROUTE_COUNT_CLEAN},
		{"2147483647", 2147483647, ROUTE_COUNT_CLEAN},
		{"", 0, ROUTE_COUNT_NOT_POSITIVE},
		{"many", 0, ROUTE_COUNT_NOT_POSITIVE},
		{"0\n", 0, ROUTE_COUNT_NOT_POSITIVE},
		{"-1", -1, ROUTE_COUNT_NOT_POSITIVE},
		{"2147483648", -2147483647 - 1, ROUTE_COUNT_OUT_OF_RANGE},
		{"4294967297", 1, ROUTE_COUNT_OUT_OF_RANGE},
		{"-4294967295", 1, ROUTE_COUNT_OUT_OF_RANGE},
		{"99999999999", 1215752191, ROUTE_COUNT_OUT_OF_RANGE},
		{std::string(30, '9'), -1, ROUTE_COUNT_OUT_OF_RANGE},
		{"12abc", 12, ROUTE_COUNT_TEXT_AFTER},
		{"3\n4\n", 3, ROUTE_COUNT_TEXT_AFTER},
		{"3" + std::string(1000, ' ') + "x", 3, ROUTE_COUNT_TEXT_AFTER},
	};
	char buf[16]; // smaller than some of the files
	for (auto &c : cases) {
		std::ofstream("nrof_routes.txt", std::ios::binary) << c.text;
		const char *why;
		int fd = routeFileOpen("nrof_routes.txt", &why), count = -7;
		EXPECT_EQ(routeCountJudge(fd, buf, sizeof(buf), &count), c.fault) << c.text;
		EXPECT_EQ(count, c.count) << c.text;
		lseek(fd, 0, SEEK_SET);
		EXPECT_EQ(readRouteCount(fd, buf, sizeof(buf)), c.count) << c.text;
		close(fd);
	}
}

// A lookup passes over the lines that cannot route its number (those
// without a next hop among them); what it keeps must hold every line that
// can, whatever the table.
TEST_F(RouteFile, OnlyKeysOfANumberKeepsEveryLineThatCanRouteIt)
{
	std::mt19937 random(4573);
	auto mayRoute = [](const std::string &line, const std::string &num) {
		size_t key = line.find(" key[") + 5, len = std::stoul(line.substr(key));
		std::string text = line.substr(line.find("]=", key) + 2);
		text = text.substr(0, text.find(" hop["));
		bool hop = line.find(" hop[0]=") == std::string::npos;
		return hop && (text == "default" || (len > 0 && len <= num.size() && num.compare(0, len, text) == 0));
	};
	for (int round = 0; round < 300; round++) {
		std::string table = randomTable(random);
		for (int i = 0; i < 40; i++) // the number's own prefixes, the way real tables have them
			table += std::string("2015789").substr(0, 1 + random() % 7) + (random() % 2 ? "->gw" : ">") + "\n";
		std::ofstream("COtable.txt", std::ios::binary) << table;
		std::vector<std::string> all = linesOf("COtable.txt", ROUTE_READ_SIZE);
		for (std::string num : {"2015", "20157", "2", "d", "", "x", "-5"}) {
			std::vector<std::string> wanted, kept = linesOf("COtable.txt", ROUTE_READ_SIZE, num);
			for (const std::string &l : all)
				if (mayRoute(l, num))
					wanted.push_back(l);
			std::vector<std::string> keptThatRoute;
			for (const std::string &l : kept)
				if (mayRoute(l, num))
					keptThatRoute.push_back(l);
			EXPECT_EQ(keptThatRoute, wanted) << "number " << num << ", table:\n" << table;
		}
	}
}

// Not a regular file: opened without waiting, refused at once.
TEST_F(RouteFile, OnlyRegularFilesAreRouteFiles)
{
	ASSERT_EQ(mkfifo("fifo", 0600), 0);
	std::filesystem::create_directory("dir");
	std::filesystem::create_symlink("/dev/zero", "zero");
	std::ofstream("table") << "20->local\n";
	std::filesystem::create_symlink("table", "link");
	alarm(10); // a blocking open would hang the test: end it instead
	struct {
		const char *name;
		const char *why;
	} cases[] = {{"fifo", "not a regular file"}, {"zero", "not a regular file"}, {"dir", "Is a directory"},
		     {"missing", "No such file or directory"}, {"table", nullptr}, {"link", nullptr}};
	for (auto &c : cases) {
		const char *why = nullptr;
		int fd = routeFileOpen(c.name, &why);
		if (c.why) {
			EXPECT_EQ(fd, -1) << c.name;
			EXPECT_STREQ(why, c.why) << c.name;
		} else {
			EXPECT_GE(fd, 0) << c.name;
			close(fd);
		}
	}
	alarm(0);
}

} // namespace

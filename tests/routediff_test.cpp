// The route table comparison against a plain model of the lookup: random
// pairs of tables, the diff's text read back by its reading rule for every
// key of both tables and for random numbers, and each listed entry shown to
// be needed. The model itself is checked against the server's lookup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "routediff.h"
#include "velomar.h"
#include "workdir.h"

namespace {

// ---- The model: each line's effect, known from how it was made ----

struct ModelTable {
	std::string text;                          // the route file
	std::map<std::string, std::string> routes; // key ("default" for the default) -> next hop
	std::vector<std::string> keys;             // every prefix the file names, usable or not
};

// The lookup as plainly as it can be said: the number's first 13
// characters, its prefixes from the longest, then the default.
std::string modelRoute(const ModelTable &t, const std::string &number)
{
	std::string num = number.substr(0, NUMBER_MAX);
	for (size_t len = num.size(); len > 0; len--)
		if (auto it = t.routes.find(num.substr(0, len)); it != t.routes.end())
			return it->second;
	auto it = t.routes.find("default");
	return it == t.routes.end() ? "" : it->second;
}

std::string shown(const std::string &hop)
{
	return hop.empty() ? "none" : hop;
}

// ---- Random tables over few characters, so that prefixes nest and clash ----

const char *const kHops[] = {"local", "192.0.2.1", "192.0.2.2", "gw_3"};
// keys that meet the default route's own key "default"
const char *const kLetterKeys[] = {"d", "def", "default1", "defaulu"};

struct TableMaker {
	std::mt19937 random;

	std::string digits(size_t len)
	{
		std::string s;
		while (s.size() < len)
			s += static_cast<char>('0' + random() % 3);
		return s;
	}
	std::string key()
	{
		if (random() % 12 == 0)
			return kLetterKeys[random() % 4];
		return digits(1 + random() % (random() % 5 == 0 ? 14 : 5)); // now and then too long
	}
	std::string hop() { return kHops[random() % 4]; }

	// One line, and what it does to the model.
	void addLine(ModelTable &t)
	{
		std::string k = key(), h = hop();
		switch (random() % 10) {
		case 0: // the default, either way it is written
			t.text += (random() % 2 ? "->" : "default->") + h + "\n";
			t.routes["default"] = h;
			return;
		case 1: // no next hop
			t.text += k + (random() % 2 ? "->" : "") + "\n";
			break;
		case 2: // a next hop that cannot be dialled, or too long
			t.text += k + "->" + (random() % 2 ? h + "&" : std::string("10.100.200.1234")) + "\n";
			break;
		default:
			t.text += k + "->" + h + (random() % 8 == 0 ? "\r\n" : "\n");
			if (k.size() <= NUMBER_MAX)
				t.routes[k] = h;
		}
		t.keys.push_back(k);
	}
	ModelTable table(size_t lines)
	{
		ModelTable t;
		for (size_t i = 0; i < lines; i++)
			addLine(t);
		return t;
	}
	// The candidate: the live table with some lines changed, dropped or added.
	ModelTable changed(const ModelTable &live)
	{
		ModelTable t;
		std::istringstream in(live.text);
		std::string line;
		while (std::getline(in, line)) {
			unsigned roll = random() % 10;
			if (roll == 0)
				addLine(t);
			if (roll > 1) // roll 1 drops the line, roll 0 replaces it
				reread(t, line);
		}
		for (int i = random() % 3; i > 0; i--)
			addLine(t);
		return t;
	}
	// Adds a line of a table made here, with the effect it had there.
	void reread(ModelTable &t, const std::string &line)
	{
		std::string body = !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
		size_t arrow = body.find("->");
		t.text += line + "\n";
		if (arrow == std::string::npos)
			return (void)t.keys.push_back(body);
		std::string k = arrow == 0 ? "default" : body.substr(0, arrow), h = body.substr(arrow + 2);
		t.keys.push_back(k);
		bool usable = !h.empty() && h.size() <= 14 && h.find('&') == std::string::npos;
		if (usable && k.size() <= NUMBER_MAX)
			t.routes[k] = h;
	}
};

RouteTable load(const std::string &text)
{
	std::string buf = text;
	struct route_reader reader;
	RouteTable table;
	routeReaderInit(&reader, -1, buf.data(), 0, buf.size());
	EXPECT_EQ(loadTable(&reader, table), 0);
	return table;
}

// ---- The diff's text, read back as an operator reads it ----

struct Entry {
	std::string prefix;
	bool exception;
	std::string oldHop, newHop; // of the line, or of the line an exception belongs to
	std::string owner;          // an exception's line; "" for the default line
};

struct Reading {
	bool hasDefault = false;
	std::string defaultOld, defaultNew;
	std::vector<Entry> entries;
};

Reading parse(const std::string &text)
{
	Reading r;
	std::istringstream in(text);
	std::string line;
	bool first = true;
	while (std::getline(in, line)) {
		size_t colon = line.find(": "), arrow = line.find(" -> "), except = line.find(", except ");
		EXPECT_NE(colon, std::string::npos) << line;
		EXPECT_NE(arrow, std::string::npos) << line;
		std::string prefix = line.substr(0, colon);
		std::string oldHop = line.substr(colon + 2, arrow - colon - 2);
		std::string newHop = line.substr(arrow + 4, except == std::string::npos ? std::string::npos : except - arrow - 4);
		EXPECT_NE(oldHop, newHop) << line;
		// the first line named default is the numbers that no key begins
		bool isDefault = first && prefix == "default";
		if (isDefault) {
			r.hasDefault = true;
			r.defaultOld = oldHop, r.defaultNew = newHop;
		} else {
			r.entries.push_back({prefix, false, oldHop, newHop, ""});
		}
		first = false;
		if (except == std::string::npos)
			continue;
		std::istringstream names(line.substr(except + 9));
		std::string name;
		while (names >> name)
			r.entries.push_back({name, true, oldHop, newHop, isDefault ? "" : prefix});
	}
	return r;
}

// "" when the number keeps its route, else "OLD -> NEW".
std::string movement(const Reading &r, const std::string &number)
{
	const Entry *best = nullptr;
	for (const Entry &e : r.entries)
		if (number.compare(0, e.prefix.size(), e.prefix) == 0 && (!best || e.prefix.size() > best->prefix.size()))
			best = &e;
	if (best)
		return best->exception ? "" : best->oldHop + " -> " + best->newHop;
	return r.hasDefault ? r.defaultOld + " -> " + r.defaultNew : "";
}

// An exception belongs to the line whose region it is in: the longest
// listed line that begins it, or the default line.
void expectExceptionsInTheirLines(const Reading &r, const std::string &text)
{
	for (const Entry &e : r.entries) {
		if (!e.exception)
			continue;
		std::string region;
		for (const Entry &line : r.entries)
			if (!line.exception && line.prefix.size() < e.prefix.size() &&
			    e.prefix.compare(0, line.prefix.size(), line.prefix) == 0 && line.prefix.size() > region.size())
				region = line.prefix;
		EXPECT_EQ(e.owner, region) << "exception " << e.prefix << " in\n" << text;
	}
}

std::string modelMovement(const ModelTable &live, const ModelTable &candidate, const std::string &number)
{
	std::string was = modelRoute(live, number), now = modelRoute(candidate, number);
	return was == now ? "" : shown(was) + " -> " + shown(now);
}

std::string diffText(const ModelTable &live, const ModelTable &candidate)
{
	RouteTable a = load(live.text), b = load(candidate.text);
	std::string text;
	for (const DiffLine &line : diffRoutes(a, b))
		text += formatDiffLine(line);
	return text;
}

// The numbers a diff must tell right: every key of both tables, the same
// with more digits, and numbers at random.
std::vector<std::string> numbersFor(const ModelTable &live, const ModelTable &candidate, TableMaker &maker)
{
	std::vector<std::string> numbers = {"default", "default12", "9", "defaul"};
	for (const ModelTable *t : {&live, &candidate})
		for (const std::string &k : t->keys) {
			numbers.push_back(k);
			numbers.push_back(k + maker.digits(1 + maker.random() % 4));
		}
	for (int i = 0; i < 200; i++)
		numbers.push_back(maker.digits(1 + maker.random() % 15));
	return numbers;
}

TEST(RouteDiff, ReadingTheDiffGivesEveryNumbersMovement)
{
	TableMaker maker{std::mt19937(1913)};
	for (int round = 0; round < 400; round++) {
		ModelTable live = maker.table(maker.random() % 40);
		ModelTable candidate = round % 5 == 0 ? maker.table(maker.random() % 40) : maker.changed(live);
		std::string text = diffText(live, candidate);
		Reading reading = parse(text);
		expectExceptionsInTheirLines(reading, text);
		for (const std::string &number : numbersFor(live, candidate, maker))
			ASSERT_EQ(movement(reading, number), modelMovement(live, candidate, number))
				<< "number " << number << "\nlive:\n" << live.text << "candidate:\n" << candidate.text
				<< "diff:\n" << text;
	}
}

// Every line and every exception is needed: without it, the numbers of its
// own prefix (or, for the default line, a number no key begins) read wrong.
TEST(RouteDiff, ListsNothingThatCouldBeLeftOut)
{
	TableMaker maker{std::mt19937(2024)};
	for (int round = 0; round < 300; round++) {
		ModelTable live = maker.table(maker.random() % 30);
		ModelTable candidate = maker.changed(live);
		std::string text = diffText(live, candidate);
		Reading reading = parse(text);
		for (size_t i = 0; i < reading.entries.size(); i++) {
			Reading without = reading;
			without.entries.erase(without.entries.begin() + static_cast<long>(i));
			const std::string &prefix = reading.entries[i].prefix;
			EXPECT_NE(movement(without, prefix), modelMovement(live, candidate, prefix))
				<< prefix << " is listed needlessly in\n" << text;
		}
		if (reading.hasDefault) {
			Reading without = reading;
			without.hasDefault = false;
			EXPECT_NE(movement(without, "9"), modelMovement(live, candidate, "9"))
				<< "needless default line in\n" << text;
		}
	}
}

struct DiffCase {
	const char *name;
	const char *live, *candidate;
	const char *diff;
};

void PrintTo(const DiffCase &c, std::ostream *os)
{
	*os << c.name;
}

const DiffCase kDiffs[] = {
	{"identical", "2->local\n20->192.0.2.7\n->192.0.2.9\n", "2->local\n20->192.0.2.7\n->192.0.2.9\n", ""},
	{"same_routes_other_order", "2->local\n20->192.0.2.7\n", "20->192.0.2.7\n2->gw_3\n2->local\n", ""},
	{"nested_exceptions", "2->192.0.2.1\n", "2->192.0.2.2\n20->192.0.2.1\n201->192.0.2.2\n2011->192.0.2.1\n",
	 "2: 192.0.2.1 -> 192.0.2.2, except 20\n201: 192.0.2.1 -> 192.0.2.2, except 2011\n"},
	{"exceptions_at_two_depths", "2->192.0.2.1\n20->192.0.2.3\n201->local\n2012->gw_3\n",
	 "2->192.0.2.2\n20->192.0.2.3\n201->192.0.2.4\n2012->gw_3\n21->192.0.2.1\n",
	 "2: 192.0.2.1 -> 192.0.2.2, except 20 21\n201: local -> 192.0.2.4, except 2012\n"},
	{"default_added", "20->192.0.2.7\n", "20->192.0.2.7\n->192.0.2.9\n", "default: none -> 192.0.2.9, except 20\n"},
	{"default_removed", "20->192.0.2.7\n->192.0.2.9\n", "20->192.0.2.7\n", "default: 192.0.2.9 -> none, except 20\n"},
	{"default_changed", "->192.0.2.1\n20->192.0.2.7\n", "default->192.0.2.2\n20->192.0.2.7\n3->192.0.2.1\n",
	 "default: 192.0.2.1 -> 192.0.2.2, except 20 3\n"},
	{"routes_to_none_and_from_none", "20->192.0.2.7\n", "21->192.0.2.7\n",
	 "20: 192.0.2.7 -> none\n21: none -> 192.0.2.7\n"},
	{"local_against_an_address", "201->local\n20->local\n", "201->192.0.2.7\n20->local\n", "201: local -> 192.0.2.7\n"},
	{"a_new_longer_prefix_same_hop", "2->local\n", "2->local\n2001->local\n", ""},
	{"bad_candidate_lines_are_no_routes", "20->192.0.2.7\n21->local\n", "20->192.0.2.7&\n21\n21->local\n",
	 "20: 192.0.2.7 -> none\n"},
	{"prefix_over_13_never_matches", "2->local\n", "2->local\n12345678901234->gw_3\n", ""},
	// the lookup holds the default under the key "default", so numbers
	// beginning with those letters take it ahead of "d"
	{"the_default_key_is_a_prefix_too", "d->192.0.2.1\n", "d->192.0.2.1\n->192.0.2.9\n",
	 "default: none -> 192.0.2.9, except d\ndefault: 192.0.2.1 -> 192.0.2.9\n"},
	{"odd_bytes_in_prefixes_escaped", "2 x->local\n", "2 x->gw_3\n", "2\\x20x: local -> gw_3\n"},
};

class Diff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(Diff, ListsTheChange)
{
	const DiffCase &c = GetParam();
	RouteTable live = load(c.live), candidate = load(c.candidate);
	std::string text;
	for (const DiffLine &line : diffRoutes(live, candidate))
		text += formatDiffLine(line);
	EXPECT_EQ(text, c.diff);
}

INSTANTIATE_TEST_SUITE_P(Cases, Diff, ::testing::ValuesIn(kDiffs),
	[](const auto &info) { return std::string(info.param.name); });

TEST(RouteDiff, RecentCallsReplayedAgainstBothTables)
{
	RouteTable live = load("2->192.0.2.1\n3->local\n->192.0.2.9\n");
	RouteTable candidate = load("2->192.0.2.2\n3->192.0.2.2\n31->local\n");
	MovedCalls moved = replayCalls({"21", "301", "22", "311", "4", "2"}, live, candidate);
	EXPECT_EQ(formatMovedCalls(moved), "recent calls: 5 of 6 would be routed elsewhere\n"
					   "192.0.2.1 -> 192.0.2.2: 3\n"
					   "192.0.2.9 -> none: 1\n"
					   "local -> 192.0.2.2: 1\n");
	EXPECT_TRUE(movesMoreThan(moved, 83.3));
	EXPECT_FALSE(movesMoreThan(moved, 83.4));
	EXPECT_FALSE(movesMoreThan(replayCalls({"311"}, live, candidate), 0)) << "a call that stays";
	EXPECT_EQ(formatMovedCalls(replayCalls({}, live, candidate)), "recent calls: 0 of 0 would be routed elsewhere\n");

	// a next hop named "none" is no route's namesake: apart in the moves,
	// one line in the text
	moved = replayCalls({"21", "31", "31"}, load("2->none\n"), load("2->192.0.2.1\n3->192.0.2.1\n"));
	ASSERT_EQ(moved.moves.size(), 2u);
	EXPECT_EQ(moved.moves[0].oldHop, "");
	EXPECT_EQ(moved.moves[0].calls, 2u);
	EXPECT_EQ(moved.moves[1].oldHop, "none");
	EXPECT_EQ(formatMovedCalls(moved), "recent calls: 3 of 3 would be routed elsewhere\nnone -> 192.0.2.1: 3\n");
}

TEST(RouteDiff, ReplayAgreesWithTheModel)
{
	TableMaker maker{std::mt19937(4573)};
	for (int round = 0; round < 200; round++) {
		ModelTable live = maker.table(maker.random() % 40), candidate = maker.changed(live);
		std::vector<std::string> calls = numbersFor(live, candidate, maker);
		std::map<std::string, size_t> expected;
		size_t moved = 0;
		for (const std::string &number : calls)
			if (std::string m = modelMovement(live, candidate, number); !m.empty())
				expected[m]++, moved++;
		MovedCalls got = replayCalls(calls, load(live.text), load(candidate.text));
		EXPECT_EQ(got.calls, calls.size());
		EXPECT_EQ(got.moved, moved);
		std::map<std::string, size_t> pairs;
		for (const MovedCalls::Move &m : got.moves)
			pairs[shown(m.oldHop) + " -> " + shown(m.newHop)] += m.calls;
		EXPECT_EQ(pairs, expected);
		for (size_t i = 1; i < got.moves.size(); i++)
			EXPECT_GE(got.moves[i - 1].calls, got.moves[i].calls) << "largest first";
	}
}

// The model is the lookup: the server's own, over the same files.
class ModelIsTheLookup : public WorkDir {};

TEST_F(ModelIsTheLookup, OnRandomTables)
{
	TableMaker maker{std::mt19937(7)};
	int quiet = open("/dev/null", O_WRONLY), err = dup(2);
	dup2(quiet, 2); // the lookup names each bad line on every call
	for (int round = 0; round < 40; round++) {
		ModelTable t = maker.table(1 + maker.random() % 40);
		std::ofstream("nrof_routes.txt") << "40\n";
		std::ofstream("COtable.txt") << t.text;
		RouteTable table = load(t.text);
		for (const std::string &number : numbersFor(t, t, maker)) {
			char nextIP[NEXTHOP_SIZE] = "";
			struct route_hit hit;
			ASSERT_EQ(lookupNextHop(number.c_str(), nextIP, &hit, 0), 0);
			std::string server = hit.line ? nextIP : "";
			EXPECT_EQ(modelRoute(t, number), server) << number << " in\n" << t.text;
			EXPECT_EQ(std::string(routeOf(table, number)), server) << number << " in\n" << t.text;
		}
	}
	dup2(err, 2);
	close(err);
	close(quiet);
}

} // namespace

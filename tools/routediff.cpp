// What replacing the live route table by a candidate does, worked out the
// way hopserver's lookup routes a number.
//
// A number's route in a table is the longest key that begins its first 13
// characters, else the default route, else none. The keys are those of the
// usable lines, the last line for a key winning: a line without a next hop,
// or with one that is too long or holds characters that cannot be dialled,
// is no route; a prefix over 13 characters never matches; a line starting
// with '-' and a line whose prefix is the word "default" set the default
// route. The lookup holds the default route under the key "default", so the
// numbers that begin with the letters "default" take it ahead of a shorter
// key such as "d"; here it is held the same way.
//
// Regions: each key P of either table owns the numbers whose longest key
// among both tables is P, and the numbers that no key begins form the
// default region. All numbers of a region have one route in each table,
// that of P's nearest key there (P or the longest key that begins P), or
// the default; so a region keeps its route or moves from one OLD to one NEW.
//
// Listing: a reader takes the longest listed prefix or exception that
// begins a number; a line moves it from OLD to NEW, an exception keeps it,
// and a number that no listed entry begins moves as the default line says,
// or not at all when there is none. Sorted, the keys of both tables are a
// preorder walk of their prefix tree, so one pass with a stack of the
// current key's ancestors gives each region its parent. A region must be
// listed exactly when its movement differs from its parent's: otherwise
// the reader would give it the parent's. Listing exactly those is enough,
// so it is the fewest lines: a line where the region moves, an exception
// of the line that its parent is read by where it does not. The default
// line, the root, comes first; the key "default", when a region of its
// own, comes in its sorted place under the same name.
#include "routediff.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <map>
#include <tuple>

#include "shown.h"

namespace {

const char kNone[] = "none";
const unsigned long kMaxLines = UINT32_MAX; // what Route::line holds

std::string_view padded(const char *text, size_t size)
{
	return std::string_view(text, strnlen(text, size));
}

// A key's first 8 bytes, or (at 5) its last 8, as a number that orders
// them as memcmp does. When two keys' first 8 bytes are equal, so are bytes
// 5 to 7, and the last 8 then order the keys by their bytes 8 to 12.
uint64_t keyWord(const char *key, size_t at)
{
	uint64_t word;
	memcpy(&word, key + at, sizeof(word));
	if constexpr (std::endian::native == std::endian::little)
		word = __builtin_bswap64(word);
	return word;
}

const size_t kSecondWord = NUMBER_MAX - sizeof(uint64_t);

// <0, 0 or >0 as a's key sorts before, with or after b's: memcmp's order,
// two words at a time, as the sort compares keys millions of times.
int keyOrder(const Route &a, const Route &b)
{
	uint64_t x = keyWord(a.key, 0), y = keyWord(b.key, 0);
	if (x == y)
		x = keyWord(a.key, kSecondWord), y = keyWord(b.key, kSecondWord);
	return x < y ? -1 : x > y;
}

bool keyBefore(const Route &a, const Route &b)
{
	int order = keyOrder(a, b);
	return order < 0 || (order == 0 && a.line < b.line);
}

bool sameKey(const Route &a, const Route &b)
{
	return keyOrder(a, b) == 0;
}

// A line that routes holds its whole prefix and next hop: both are shorter
// than what the reader keeps of a token.
Route routeFrom(const struct route_line &line)
{
	Route route{};
	memcpy(route.key, line.key, line.keylen);
	memcpy(route.hop, line.nexthop, line.hoplen);
	route.line = static_cast<uint32_t>(line.lineno);
	return route;
}

// Sorts by key and keeps the last line of each.
void keepLastOfEachKey(RouteTable &table, const LineHooks *hooks)
{
	auto &r = table.routes;
	size_t kept = 0;

	std::sort(r.begin(), r.end(), [](const Route &a, const Route &b) { return keyBefore(a, b); });
	for (size_t i = 0; i < r.size(); i++) {
		if (i + 1 < r.size() && sameKey(r[i], r[i + 1])) {
			if (hooks && hooks->replaced)
				hooks->replaced(routeKey(r[i]), r[i].line, r[i + 1].line);
			continue;
		}
		r[kept++] = r[i];
	}
	r.resize(kept);
}

// The route whose key is text's first characters, or the one before where
// it would be; none when every key comes after.
const Route *atOrBefore(const RouteTable &table, std::string_view text)
{
	Route probe{};
	memcpy(probe.key, text.data(), std::min(text.size(), sizeof(probe.key)));
	auto after = std::upper_bound(table.routes.begin(), table.routes.end(), probe,
				      [](const Route &p, const Route &r) { return keyOrder(p, r) < 0; });
	return after == table.routes.begin() ? nullptr : &*(after - 1);
}

std::string_view hopOfKey(const RouteTable &table, std::string_view key)
{
	const Route *route = atOrBefore(table, key);
	return route && routeKey(*route) == key ? routeHop(*route) : std::string_view();
}

size_t commonLength(std::string_view a, std::string_view b)
{
	size_t n = 0;
	while (n < a.size() && n < b.size() && a[n] == b[n])
		n++;
	return n;
}

// A key as the operator can read it in a line of keys: bytes that are not
// printable, the space, the quote and the backslash escaped.
std::string shownKey(std::string_view key)
{
	return hoproutes::escaped(key, DISPLAY_SPACE);
}

std::string_view shownHop(std::string_view hop)
{
	return hop.empty() ? std::string_view(kNone) : hop;
}

// A region on the path from the root to the current key.
struct Region {
	std::string_view key;
	std::string_view oldHop, newHop;
	long line; // the diff line its numbers are read by; -1: they keep their route
};

bool moves(const Region &r)
{
	return r.oldHop != r.newHop;
}

bool sameMovement(const Region &a, const Region &b)
{
	return moves(a) ? a.oldHop == b.oldHop && a.newHop == b.newHop : !moves(b);
}

bool begins(std::string_view ancestor, std::string_view key)
{
	return ancestor.size() < key.size() && key.substr(0, ancestor.size()) == ancestor;
}

// Lists region r when it moves otherwise than its parent.
void listIfDifferent(Region &r, const Region &parent, std::vector<DiffLine> &lines)
{
	r.line = parent.line;
	if (sameMovement(r, parent))
		return;
	if (!moves(r)) {
		lines[static_cast<size_t>(parent.line)].exceptions.push_back(r.key);
		r.line = -1;
		return;
	}
	r.line = static_cast<long>(lines.size());
	lines.push_back({false, r.key, r.oldHop, r.newHop, {}});
}

} // namespace

std::string_view routeKey(const Route &route)
{
	return padded(route.key, sizeof(route.key));
}

std::string_view routeHop(const Route &route)
{
	return padded(route.hop, sizeof(route.hop));
}

int loadTable(struct route_reader *reader, RouteTable &table, const LineHooks *hooks)
{
	struct route_line line;

	table.routes.clear();
	while (routeReaderNext(reader, &line)) {
		if (line.lineno > kMaxLines)
			return EFBIG;
		if (hooks && hooks->line)
			hooks->line(line);
		if (routeLineRoutes(&line, 0))
			table.routes.push_back(routeFrom(line));
	}
	keepLastOfEachKey(table, hooks);
	return reader->error;
}

// The greatest key not after the number is its longest key when it begins
// the number. When it does not, no key longer than what the two have in
// common can begin the number either (it would sort between them), so the
// search goes on with that much of the number.
std::string_view routeOf(const RouteTable &table, std::string_view number)
{
	std::string_view rest = number.substr(0, std::min(number.find('\0'), size_t{NUMBER_MAX}));

	while (!rest.empty()) {
		const Route *route = atOrBefore(table, rest);
		if (!route)
			break;
		std::string_view key = routeKey(*route);
		size_t common = commonLength(key, rest);
		if (common == key.size())
			return routeHop(*route);
		rest = rest.substr(0, common);
	}
	return hopOfKey(table, ROUTE_DEFAULT_KEY);
}

std::vector<DiffLine> diffRoutes(const RouteTable &live, const RouteTable &candidate)
{
	std::vector<DiffLine> lines;
	Region path[NUMBER_MAX + 1]; // the root, then a key of each length at most
	size_t depth = 0;
	const auto &o = live.routes, &n = candidate.routes;

	path[0] = {"", hopOfKey(live, ROUTE_DEFAULT_KEY), hopOfKey(candidate, ROUTE_DEFAULT_KEY), -1};
	if (moves(path[0])) {
		path[0].line = 0;
		lines.push_back({true, ROUTE_DEFAULT_KEY, path[0].oldHop, path[0].newHop, {}});
	}
	for (size_t i = 0, j = 0; i < o.size() || j < n.size();) {
		int order = i == o.size() ? 1 : j == n.size() ? -1 : keyOrder(o[i], n[j]);
		const Route *was = order <= 0 ? &o[i++] : nullptr;
		const Route *now = order >= 0 ? &n[j++] : nullptr;
		std::string_view key = routeKey(was ? *was : *now);

		while (depth > 0 && !begins(path[depth].key, key))
			depth--;
		const Region &parent = path[depth];
		Region region{key, was ? routeHop(*was) : parent.oldHop, now ? routeHop(*now) : parent.newHop, -1};
		listIfDifferent(region, parent, lines);
		path[++depth] = region;
	}
	return lines;
}

std::string formatDiffLine(const DiffLine &line)
{
	std::string text = (line.isDefault ? std::string(ROUTE_DEFAULT_KEY) : shownKey(line.prefix)) + ": ";
	text.append(shownHop(line.oldHop)).append(" -> ").append(shownHop(line.newHop));
	for (size_t i = 0; i < line.exceptions.size(); i++)
		text.append(i == 0 ? ", except " : " ").append(shownKey(line.exceptions[i]));
	return text + "\n";
}

namespace {

using HopPair = std::pair<std::string_view, std::string_view>;

// Next-hop pairs in the order of their text "OLD -> NEW" (a next hop's
// characters all sort after the space), a next hop named "none" kept
// apart from no route.
bool shownBefore(const HopPair &a, const HopPair &b)
{
	auto order = [](const HopPair &p) { return std::tuple(shownHop(p.first), shownHop(p.second), p.first, p.second); };
	return order(a) < order(b);
}

} // namespace

MovedCalls replayCalls(const std::vector<std::string> &extensions, const RouteTable &live,
		       const RouteTable &candidate)
{
	std::map<HopPair, size_t, decltype(&shownBefore)> counts(&shownBefore); // views into the tables
	MovedCalls moved;

	for (const std::string &number : extensions) {
		std::string_view was = routeOf(live, number), now = routeOf(candidate, number);
		if (was != now)
			counts[{was, now}]++;
	}
	moved.calls = extensions.size();
	for (const auto &[hops, count] : counts) {
		moved.moves.push_back({std::string(hops.first), std::string(hops.second), count});
		moved.moved += count;
	}
	std::stable_sort(moved.moves.begin(), moved.moves.end(),
			 [](const auto &a, const auto &b) { return a.calls > b.calls; });
	return moved;
}

std::string formatMovedCalls(const MovedCalls &moved)
{
	// a next hop named "none" reads as no route: their moves share a line
	std::map<std::string, size_t> byText;
	for (const MovedCalls::Move &m : moved.moves)
		byText[std::string(shownHop(m.oldHop)) + " -> " + std::string(shownHop(m.newHop))] += m.calls;
	std::vector<std::pair<std::string, size_t>> lines(byText.begin(), byText.end());
	std::stable_sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.second > b.second; });

	std::string text = "recent calls: " + std::to_string(moved.moved) + " of " + std::to_string(moved.calls) +
			   " would be routed elsewhere\n";
	for (const auto &[pair, count] : lines)
		text += pair + ": " + std::to_string(count) + "\n";
	return text;
}

bool movesMoreThan(const MovedCalls &moved, double percent)
{
	return static_cast<double>(moved.moved) * 100 > percent * static_cast<double>(moved.calls);
}

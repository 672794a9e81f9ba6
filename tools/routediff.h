// Route tables held compactly, and what replacing one by another does to
// the numbers and to recorded calls (hoproutes diff, write --max-moved).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "route/routefile.h"

// One route: a prefix a number can match and its next hop, both zero-padded.
// A route line holds no zero byte, so memcmp of two keys orders them as text
// with a prefix before its extensions.
struct Route {
	char key[NUMBER_MAX];
	char hop[NEXTHOP_SIZE - 1];
	uint32_t line; // in the route file; also which of two lines for a key came last
};
static_assert(sizeof(Route) == 32, "a route takes half a cache line");

// Storage of route tables, mapped and unmapped directly: a buffer that a
// table outgrew goes back to the system at once, where the C library would
// keep it in its heap once its threshold for mapping has risen above it.
template <class T> struct MappedAllocator {
	using value_type = T;
	MappedAllocator() = default;
	template <class U> MappedAllocator(const MappedAllocator<U> &) {}
	T *allocate(size_t n)
	{
		void *p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			throw std::bad_alloc();
		return static_cast<T *>(p);
	}
	void deallocate(T *p, size_t n) { munmap(p, n * sizeof(T)); }
	bool operator==(const MappedAllocator &) const { return true; }
};

// The routes of a route file as hopserver's lookup sees them: one per key,
// the last usable line for it, sorted by key. The default route is the key
// "default", as in the lookup.
struct RouteTable {
	std::vector<Route, MappedAllocator<Route>> routes;
};

// Who wants to hear more of a route file than its table (check): every line
// as it is read, and every route that a later line for its key replaces.
struct LineHooks {
	std::function<void(const struct route_line &line)> line;
	std::function<void(std::string_view key, unsigned long line, unsigned long by)> replaced;
};

// Reads every line of a route file through reader into table; hooks may be
// none. 0, or the errno that ended the reading (the table is then partial).
int loadTable(struct route_reader *reader, RouteTable &table, const LineHooks *hooks = nullptr);

std::string_view routeKey(const Route &route);
std::string_view routeHop(const Route &route);

// The next hop that table routes number to, as the lookup finds it: the
// longest key that begins the number (of its first 13 characters), else the
// default route; empty when neither applies.
std::string_view routeOf(const RouteTable &table, std::string_view number);

// One region of numbers whose route changes: the numbers whose longest
// prefix among both tables' keys is prefix, less those of the exceptions.
struct DiffLine {
	bool isDefault;     // the numbers that no key of either table begins
	std::string_view prefix;
	std::string_view oldHop, newHop; // empty: no route
	std::vector<std::string_view> exceptions; // longer keys whose numbers keep their route
};

// The fewest lines that tell every number's change from live to candidate;
// the default line first, then by prefix. Views into both tables.
std::vector<DiffLine> diffRoutes(const RouteTable &live, const RouteTable &candidate);

// "PREFIX: OLD -> NEW[, except P1 P2 ...]" and its line feed.
std::string formatDiffLine(const DiffLine &line);

// Recorded calls replayed against both tables.
struct MovedCalls {
	struct Move {
		std::string oldHop, newHop; // empty: no route
		size_t calls;
	};
	size_t calls = 0, moved = 0;
	std::vector<Move> moves; // most calls first; ties in the order of their "OLD -> NEW"
};

MovedCalls replayCalls(const std::vector<std::string> &extensions, const RouteTable &live,
		       const RouteTable &candidate);

// "recent calls: K of N would be routed elsewhere" and one "OLD -> NEW: COUNT"
// line per pair.
std::string formatMovedCalls(const MovedCalls &moved);

// Whether more than percent % of the calls would be routed elsewhere.
bool movesMoreThan(const MovedCalls &moved, double percent);


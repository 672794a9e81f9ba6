#include "routegen.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

namespace routegen {

namespace {

// A prefix of the plan as a number: no prefix begins with 0, so its digits
// are the number's, and a set of numbers is far quicker to fill than one
// of strings at 10,000,000 routes.
using Prefix = uint64_t;

// The plan's prefixes, by open addressing (0, which no prefix is, marks a
// free place); never more than half full.
class PrefixSet {
public:
	explicit PrefixSet(size_t most) : slots_(std::bit_ceil(2 * most + 2)) {}
	bool insert(Prefix p)
	{
		Prefix *at = find(p);
		if (*at == p)
			return false;
		*at = p;
		return true;
	}
	bool count(Prefix p) const { return *const_cast<PrefixSet *>(this)->find(p) == p; }

private:
	Prefix *find(Prefix p)
	{
		size_t mask = slots_.size() - 1;
		for (size_t i = (p * 0x9e3779b97f4a7c15u) >> 20 & mask;; i = (i + 1) & mask)
			if (slots_[i] == p || slots_[i] == 0)
				return &slots_[i];
	}
	std::vector<Prefix> slots_;
};

size_t digits(Prefix p)
{
	size_t n = 1;
	for (; p >= 10; p /= 10)
		n++;
	return n;
}

// Appends n to out in decimal.
void putNumber(std::string &out, uint64_t n)
{
	char buf[24];
	int len = snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(n));
	out.append(buf, static_cast<size_t>(len));
}

void putNextHop(std::string &out, std::mt19937 &random)
{
	if (random() % 10 == 0) {
		out += "local";
		return;
	}
	// 10.x.y.z: at most 14 characters; z drawn first, then y and x, as the
	// tables of earlier runs were
	uint64_t z = random() % 254 + 1, y = random() % 256, x = random() % 256;
	out += "10.";
	putNumber(out, x);
	out += '.';
	putNumber(out, y);
	out += '.';
	putNumber(out, z);
}

// Length of the longest prefix of number that is in the plan.
size_t longestMatch(const PrefixSet &plan, const std::string &number)
{
	for (size_t len = std::min<size_t>(number.size(), 13); len > 0; len--)
		if (plan.count(std::stoull(number.substr(0, len))))
			return len;
	return 0;
}

} // namespace

Samples writeRouteFiles(const std::string &dir, long routes, unsigned seed)
{
	std::mt19937 random(seed);
	PrefixSet plan(static_cast<size_t>(routes));
	std::vector<Prefix> order;

	// Country-like codes first; every further prefix extends one already in
	// the plan by one to three digits, as area codes and number blocks do.
	// Numbers starting with 0 stay out of the plan: they reach the default.
	for (Prefix d = 1; d <= 9 && static_cast<long>(order.size()) < routes - 1; d++) {
		plan.insert(d);
		order.push_back(d);
	}
	while (static_cast<long>(order.size()) < routes - 1) {
		Prefix prefix = order[random() % order.size()];
		size_t grow = 1 + random() % 3;
		for (size_t i = 0; i < grow && digits(prefix) < 13; i++)
			prefix = prefix * 10 + random() % 10;
		if (plan.insert(prefix))
			order.push_back(prefix);
	}
	std::shuffle(order.begin(), order.end(), random);

	FILE *table = fopen((dir + "/COtable.txt").c_str(), "w");
	std::string lines;
	for (Prefix prefix : order) {
		putNumber(lines, prefix);
		lines += "->";
		putNextHop(lines, random);
		lines += '\n';
		if (lines.size() > (1 << 20)) {
			fwrite(lines.data(), 1, lines.size(), table);
			lines.clear();
		}
	}
	lines += "->";
	putNextHop(lines, random);
	lines += '\n';
	fwrite(lines.data(), 1, lines.size(), table);
	fclose(table);
	FILE *count = fopen((dir + "/nrof_routes.txt").c_str(), "w");
	fprintf(count, "%ld\n", routes);
	fclose(count);

	Samples samples;
	for (Prefix prefix : order)
		if (digits(prefix) >= 10 && digits(prefix) > samples.longPrefix.size())
			samples.longPrefix = std::to_string(prefix);
	size_t shortest = 14;
	for (int tries = 0; tries < 20000 && shortest > 1; tries++) {
		std::string number = std::to_string(1 + random() % 9);
		while (number.size() < 11)
			number += static_cast<char>('0' + random() % 10);
		size_t match = longestMatch(plan, number);
		if (match < shortest) {
			shortest = match;
			samples.shortPrefix = number;
		}
	}
	samples.defaultOnly = "0" + std::to_string(100000000 + random() % 900000000);
	if (samples.longPrefix.empty()) // small plans: the longest prefix there is
		for (Prefix prefix : order)
			if (digits(prefix) > samples.longPrefix.size())
				samples.longPrefix = std::to_string(prefix);
	return samples;
}

} // namespace routegen

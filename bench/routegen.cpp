#include "routegen.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <unordered_set>
#include <vector>

namespace routegen {

namespace {

std::string nextHop(std::mt19937 &random)
{
	if (random() % 10 == 0)
		return "local";
	// 10.x.y.z: at most 14 characters
	return "10." + std::to_string(random() % 256) + "." + std::to_string(random() % 256) + "." +
	       std::to_string(random() % 254 + 1);
}

// Length of the longest prefix of number that is in the plan.
size_t longestMatch(const std::unordered_set<std::string> &plan, const std::string &number)
{
	for (size_t len = std::min<size_t>(number.size(), 13); len > 0; len--)
		if (plan.count(number.substr(0, len)))
			return len;
	return 0;
}

} // namespace

Samples writeRouteFiles(const std::string &dir, long routes, unsigned seed)
{
	std::mt19937 random(seed);
	std::unordered_set<std::string> plan;
	std::vector<std::string> order;
	std::ofstream table(dir + "/COtable.txt");

	// Country-like codes first; every further prefix extends one already in
	// the plan by one to three digits, as area codes and number blocks do.
	// Numbers starting with 0 stay out of the plan: they reach the default.
	for (char d = '1'; d <= '9' && static_cast<long>(order.size()) < routes - 1; d++) {
		plan.insert(std::string(1, d));
		order.push_back(std::string(1, d));
	}
	while (static_cast<long>(order.size()) < routes - 1) {
		std::string prefix = order[random() % order.size()];
		size_t grow = 1 + random() % 3;
		for (size_t i = 0; i < grow && prefix.size() < 13; i++)
			prefix += static_cast<char>('0' + random() % 10);
		if (plan.insert(prefix).second)
			order.push_back(prefix);
	}
	std::shuffle(order.begin(), order.end(), random);
	for (const std::string &prefix : order)
		table << prefix << "->" << nextHop(random) << "\n";
	table << "->" << nextHop(random) << "\n";
	std::ofstream(dir + "/nrof_routes.txt") << routes << "\n";

	Samples samples;
	for (const std::string &prefix : order)
		if (prefix.size() >= 10 && prefix.size() > samples.longPrefix.size())
			samples.longPrefix = prefix;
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
		for (const std::string &prefix : order)
			if (prefix.size() > samples.longPrefix.size())
				samples.longPrefix = prefix;
	return samples;
}

} // namespace routegen

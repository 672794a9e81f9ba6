// Realistic route files for benchmarks: a numbering plan of shared leading
// digits, next hops that are IPv4 addresses (about one in ten "local"), one
// default line, and the matching route count.
#pragma once

#include <string>

namespace routegen {

// Numbers that exercise the three ways a lookup ends.
struct Samples {
	std::string longPrefix;  // its longest matching prefix has 10 or more digits
	std::string shortPrefix; // its longest matching prefix is as short as the plan allows
	std::string defaultOnly; // no prefix matches; the default route applies
};

// Writes nrof_routes.txt and COtable.txt with `routes` routes (the default
// line included) into dir; the same seed gives the same files.
Samples writeRouteFiles(const std::string &dir, long routes, unsigned seed = 4573);

} // namespace routegen

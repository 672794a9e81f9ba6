// hoproutes lookup: what the server does now with each text given as the
// value of the PBX's extension line, by the server's own scan, lookup and
// reply.
#pragma once

#include <vector>

namespace hoproutes {

// lookup [--json] NUMBER... in the working directory: the exit status.
int lookup(const std::vector<const char *> &numbers, bool json);

} // namespace hoproutes

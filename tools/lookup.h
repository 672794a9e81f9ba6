// hoproutes lookup: what the server does now with each text given as the
// value of the PBX's extension line, by the server's own scan, lookup and
// reply.
#pragma once

#include <vector>

#include "agi/scan.h"

namespace hoproutes {

// What the handler makes of text as the value of the PBX's extension line,
// sent in one receive: the number it dials, a refusal, or nothing.
struct scan_result asHandlerTakesIt(const char *text);

// lookup [--json] NUMBER... in the working directory: the exit status.
int lookup(const std::vector<const char *> &numbers, bool json);

} // namespace hoproutes

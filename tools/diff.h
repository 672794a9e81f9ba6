// hoproutes diff, and write's --max-moved: what replacing the live route
// files by a candidate table would change, by regions of numbers and by
// the calls that the server recorded.
#pragma once

#include "routediff.h"

namespace hoproutes {

// diff [--json]: the candidate table open on in (named source in messages)
// against the live files of the working directory. The exit status.
int diff(int in, const char *source, bool json);

// write --max-moved: OK when at most maxMoved % of the recent calls would
// be routed elsewhere by candidate; else the summary and the refusal on
// standard error, and the exit status.
int limitMovedCalls(const RouteTable &candidate, double maxMoved);

} // namespace hoproutes

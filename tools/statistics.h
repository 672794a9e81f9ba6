// hoproutes stats and recent: the server's statistics file, hopserver.stats,
// read and shown to a person or to Prometheus.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace hoproutes {

enum StatsFormat { STATS_TABLE, STATS_PROMETHEUS, STATS_JSON };

// The counters as a table, in the Prometheus text format (0.0.4) or as a
// JSON document; with output (none: standard output), that file is written
// by a temporary file and a rename. The exit status: 0, or 2 when a file
// cannot be read or written.
int showStats(StatsFormat format, const char *output);

// The last count calls, oldest first, one a line or as a JSON document.
// The exit status: 0, or 2.
int showRecent(size_t count, bool json);

// The extensions of the calls the server recorded, oldest first. None when
// they were read, else why there are none to be had.
const char *recordedExtensions(std::vector<std::string> &extensions);

} // namespace hoproutes

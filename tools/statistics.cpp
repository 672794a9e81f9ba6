// hoproutes stats and recent, on the statistics unit's reader.
#include "statistics.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "json.h"
#include "stats/stats.h"
#include "util/io.h"
#include "util/names.h"

namespace hoproutes {

namespace {

const char kStatsName[] = NAME_STATS_FILE;
// The next hops beyond the named ones, by a name that no next hop can have
// (a route's next hop holds letters, digits and . : _ [ ] only), so that a
// next hop called "other" keeps its own count.
const char kOther[] = "(other)";
const char *const kRoutes[STATS_ROUTES] = {"prefix", "default", "none", "error"};
const char *const kDials[STATS_DIALS] = {"sip", "h323"};
const char *const kCompiles[STATS_COMPILES] = {"written", "failed"};
// What answered a lookup; none: it failed before it read a table.
const char *const kPaths[STATS_PATHS] = {"none", "index", "text"};
const mode_t kPromMode = 0644; // the textfile collector runs as its own user

struct Snapshot {
	struct stats_counts counts;
	std::vector<std::pair<std::string, uint64_t>> hops; // by replies, most first; kOther last
};

// Adds a line to text, printf style.
[[gnu::format(printf, 2, 3)]] void say(std::string &text, const char *format, ...)
{
	char line[512];
	va_list args;
	va_start(args, format);
	vsnprintf(line, sizeof(line), format, args);
	va_end(args);
	text += line;
}

// A name from the file as a terminal may show it: a damaged file's bytes
// become '?'.
std::string printable(const char *text)
{
	std::string out(text);
	for (char &ch : out)
		if (ch < 0x20 || ch > 0x7e)
			ch = '?';
	return out;
}

bool openStats(struct stats_reader *reader)
{
	char why[256];
	if (statsOpen(reader, why, sizeof(why)) == 0)
		return true;
	cannotRead(kStatsName, why);
	return false;
}

// The named next hops, a name that came twice added up; a name that only a
// damaged file can hold, the overflow's, is counted with the rest.
Snapshot snapshot(const struct stats_reader *reader)
{
	Snapshot s;
	std::map<std::string, uint64_t> byName;
	char name[STATS_HOP_SIZE];
	uint64_t count;
	size_t pos = 0;

	statsRead(reader, &s.counts);
	while (statsNextHop(reader, &pos, name, &count))
		byName[name] += count;
	uint64_t other = s.counts.hop_other + byName[kOther];
	byName.erase(kOther);
	s.hops.assign(byName.begin(), byName.end());
	std::stable_sort(s.hops.begin(), s.hops.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
	s.hops.emplace_back(kOther, other);
	return s;
}

uint64_t lookupCount(const struct stats_counts &c)
{
	uint64_t n = 0;
	for (uint64_t b : c.lookup_buckets)
		n += b;
	return n;
}

// Every time and sum is printed from its integer count of nanoseconds, by
// integer arithmetic, so that each form shows the same digits: a double
// holds 15 to 17 of them, and rounds where the text cuts.
const uint64_t kNsPerSecond = 1000000000;

// A count of nanoseconds as seconds with decimals digits (at most 9), the
// rest cut: 1798107302.364 for 1798107302364999999 with 3.
std::string seconds(uint64_t ns, int decimals)
{
	uint64_t unit = 1;
	for (int i = decimals; i < 9; i++)
		unit *= 10;
	char text[32];
	snprintf(text, sizeof(text), "%llu.%0*llu", static_cast<unsigned long long>(ns / kNsPerSecond), decimals,
		 static_cast<unsigned long long>(ns % kNsPerSecond / unit));
	return text;
}

// ISO 8601 in UTC, to the millisecond (cut, as in seconds()); "unknown"
// for 0.
std::string isoTime(int64_t ns)
{
	if (ns <= 0)
		return "unknown";
	time_t sec = static_cast<time_t>(ns / kNsPerSecond);
	struct tm tm;
	char text[40];
	gmtime_r(&sec, &tm);
	size_t len = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
	snprintf(text + len, sizeof(text) - len, ".%03dZ", static_cast<int>(ns / 1000000 % 1000));
	return text;
}

// A time for Prometheus: seconds since the epoch, to the millisecond as
// the table shows it; 0 when unknown.
std::string epochSeconds(int64_t ns)
{
	return seconds(ns > 0 ? static_cast<uint64_t>(ns) : 0, 3);
}

// The mean of lookups that took sum ns in all, in microseconds to a tenth,
// rounded half up.
std::string meanMicros(uint64_t sum, uint64_t lookups)
{
	if (lookups == 0)
		return "0.0";
	unsigned __int128 n = lookups, tenths = (sum + n * 50) / (n * 100);
	char text[48];
	snprintf(text, sizeof(text), "%llu.%llu", static_cast<unsigned long long>(tenths / 10),
		 static_cast<unsigned long long>(tenths % 10));
	return text;
}

std::string boundText(int64_t ns)
{
	char text[24];
	if (ns >= 1000000)
		snprintf(text, sizeof(text), "%g ms", static_cast<double>(ns) / 1e6);
	else
		snprintf(text, sizeof(text), "%g us", static_cast<double>(ns) / 1e3);
	return text;
}

std::string table(const Snapshot &s)
{
	const struct stats_counts &c = s.counts;
	std::string t;
	uint64_t dialTotal[STATS_DIALS] = {0, 0};

	say(t, "%-24s %s\n", "listener started", isoTime(c.start_time_ns).c_str());
	say(t, "%-24s %s\n", "COtable.txt changed", isoTime(c.table_ctime_ns).c_str());
	say(t, "%-24s %llu\n", "connections", static_cast<unsigned long long>(c.connections));
	say(t, "%-24s %llu\n", "connections unserved", static_cast<unsigned long long>(c.unserved));
	say(t, "%-24s %llu\n", "connections timed out", static_cast<unsigned long long>(c.timed_out));
	say(t, "%-16s %10s %10s %10s\n", "replies", "sip", "h323", "total");
	for (int r = 0; r < STATS_ROUTES; r++) {
		const uint64_t *row = c.replies[r];
		say(t, "  %-14s %10llu %10llu %10llu\n", kRoutes[r], static_cast<unsigned long long>(row[0]),
		    static_cast<unsigned long long>(row[1]), static_cast<unsigned long long>(row[0] + row[1]));
		dialTotal[0] += row[0];
		dialTotal[1] += row[1];
	}
	say(t, "  %-14s %10llu %10llu %10llu\n", "total", static_cast<unsigned long long>(dialTotal[0]),
	    static_cast<unsigned long long>(dialTotal[1]), static_cast<unsigned long long>(dialTotal[0] + dialTotal[1]));
	say(t, "%-24s index %llu, text %llu, none %llu\n", "lookups",
	    static_cast<unsigned long long>(c.lookups[STATS_PATH_INDEX]),
	    static_cast<unsigned long long>(c.lookups[STATS_PATH_TEXT]),
	    static_cast<unsigned long long>(c.lookups[STATS_PATH_NONE]));
	say(t, "%-24s written %llu, failed %llu\n", "index compiles",
	    static_cast<unsigned long long>(c.compiles[STATS_COMPILE_WRITTEN]),
	    static_cast<unsigned long long>(c.compiles[STATS_COMPILE_FAILED]));
	say(t, "%-24s %llu\n", "console lines dropped", static_cast<unsigned long long>(c.console_dropped));

	uint64_t lookups = lookupCount(c);
	say(t, "%-24s %llu lookups, mean %s us\n", "lookup time", static_cast<unsigned long long>(lookups),
	    meanMicros(c.lookup_ns_sum, lookups).c_str());
	for (int b = 0; b <= STATS_LOOKUP_BOUNDS; b++) {
		std::string bound = b < STATS_LOOKUP_BOUNDS ? "up to " + boundText(statsLookupBoundsNs[b])
							    : "over " + boundText(statsLookupBoundsNs[b - 1]);
		say(t, "  %-22s %10llu\n", bound.c_str(), static_cast<unsigned long long>(c.lookup_buckets[b]));
	}
	t += "replies by next hop\n";
	for (const auto &[name, count] : s.hops)
		say(t, "  %-22s %10llu\n", printable(name.c_str()).c_str(), static_cast<unsigned long long>(count));
	say(t, "%-24s %llu (hoproutes recent shows the last of them)\n", "calls recorded",
	    static_cast<unsigned long long>(c.calls));
	return t;
}

// A time as the table shows it, or none when unknown.
Json timeJson(int64_t ns)
{
	return ns > 0 ? jsonString(isoTime(ns)) : jsonNull();
}

// The same facts as the table, by the names in hoproutes(8); the totals
// and the mean are left to the reader.
Json statsJson(const Snapshot &s)
{
	const struct stats_counts &c = s.counts;
	JsonObject o, replies, lookups, compiles, time;
	JsonArray buckets, hops;

	jsonMember(o, "listener_started", timeJson(c.start_time_ns));
	jsonMember(o, "table_changed", timeJson(c.table_ctime_ns));
	jsonMember(o, "connections", jsonNumber(c.connections));
	jsonMember(o, "connections_unserved", jsonNumber(c.unserved));
	jsonMember(o, "connections_timed_out", jsonNumber(c.timed_out));
	for (int r = 0; r < STATS_ROUTES; r++) {
		JsonObject byDial;
		for (int d = 0; d < STATS_DIALS; d++)
			jsonMember(byDial, kDials[d], jsonNumber(c.replies[r][d]));
		jsonMember(replies, kRoutes[r], jsonEnd(byDial));
	}
	jsonMember(o, "replies", jsonEnd(replies));
	for (int p : {STATS_PATH_INDEX, STATS_PATH_TEXT, STATS_PATH_NONE})
		jsonMember(lookups, kPaths[p], jsonNumber(c.lookups[p]));
	jsonMember(o, "lookups", jsonEnd(lookups));
	for (int r = 0; r < STATS_COMPILES; r++)
		jsonMember(compiles, kCompiles[r], jsonNumber(c.compiles[r]));
	jsonMember(o, "index_compiles", jsonEnd(compiles));
	jsonMember(o, "console_lines_dropped", jsonNumber(c.console_dropped));

	jsonMember(time, "lookups", jsonNumber(lookupCount(c)));
	jsonMember(time, "sum_ns", jsonNumber(c.lookup_ns_sum));
	for (int b = 0; b <= STATS_LOOKUP_BOUNDS; b++) {
		JsonObject bucket;
		jsonMember(bucket, "up_to_ns",
			   b < STATS_LOOKUP_BOUNDS ? jsonNumber(static_cast<uint64_t>(statsLookupBoundsNs[b])) : jsonNull());
		jsonMember(bucket, "lookups", jsonNumber(c.lookup_buckets[b]));
		jsonElement(buckets, jsonEnd(bucket));
	}
	jsonMember(time, "buckets", jsonEnd(buckets));
	jsonMember(o, "lookup_time", jsonEnd(time));

	for (const auto &[name, count] : s.hops) {
		JsonObject hop;
		jsonMember(hop, "next_hop", jsonString(name));
		jsonMember(hop, "replies", jsonNumber(count));
		jsonElement(hops, jsonEnd(hop));
	}
	jsonMember(o, "next_hops", jsonEnd(hops));
	jsonMember(o, "calls_recorded", jsonNumber(c.calls));
	return jsonEnd(o);
}

Json recentJson(const std::vector<struct stats_record> &calls)
{
	JsonArray array;
	for (const struct stats_record &r : calls) {
		JsonObject call;
		jsonMember(call, "time", timeJson(r.time_ns));
		jsonMember(call, "extension", jsonString(r.extension));
		jsonMember(call, "next_hop", jsonString(r.next_hop));
		jsonMember(call, "line", r.line ? jsonNumber(r.line) : jsonNull());
		jsonMember(call, "prefix_length", jsonNumber(r.prefixlen));
		jsonMember(call, "path", r.path < STATS_PATHS ? jsonString(kPaths[r.path]) : jsonNull());
		jsonElement(array, jsonEnd(call));
	}
	JsonObject document;
	jsonMember(document, "calls", jsonEnd(array));
	return jsonEnd(document);
}

// A label value as the exposition format wants it: backslash, quote and
// line feed escaped; any other byte that is not printable ASCII shown as
// \xNN with its backslash escaped, so the file always parses.
std::string labelValue(const std::string &value)
{
	std::string out;
	char hex[8];
	for (unsigned char ch : value) {
		if (ch == '\\' || ch == '"')
			out += {'\\', static_cast<char>(ch)};
		else if (ch == '\n')
			out += "\\n";
		else if (ch < 0x20 || ch > 0x7e)
			snprintf(hex, sizeof(hex), "\\\\x%02x", ch), out += hex;
		else
			out += static_cast<char>(ch);
	}
	return out;
}

void family(std::string &t, const char *name, const char *type, const char *help)
{
	say(t, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A counter without labels, with its HELP and TYPE.
void counter(std::string &t, const char *name, const char *help, uint64_t value)
{
	family(t, name, "counter", help);
	say(t, "%s %llu\n", name, static_cast<unsigned long long>(value));
}

std::string prometheus(const Snapshot &s)
{
	const struct stats_counts &c = s.counts;
	std::string t;

	counter(t, "hopserver_connections_total", "Connections from the PBX taken by a handler.", c.connections);
	counter(t, "hopserver_connections_unserved_total",
		"Connections accepted and closed without a handler, as no handler process could be created.", c.unserved);
	counter(t, "hopserver_connections_timed_out_total",
		"Connections closed by their handler, as no extension came within the time limit.", c.timed_out);
	family(t, "hopserver_replies_total", "counter", "Replies sent, by what decided the route and how it is dialled.");
	for (int r = 0; r < STATS_ROUTES; r++)
		for (int d = 0; d < STATS_DIALS; d++)
			say(t, "hopserver_replies_total{route=\"%s\",dial=\"%s\"} %llu\n", kRoutes[r], kDials[d],
			    static_cast<unsigned long long>(c.replies[r][d]));
	family(t, "hopserver_next_hop_replies_total", "counter",
	       "Replies by next hop as dialled (local for SIP); (other): next hops beyond the first 4096.");
	for (const auto &[name, count] : s.hops)
		say(t, "hopserver_next_hop_replies_total{next_hop=\"%s\"} %llu\n", labelValue(name).c_str(),
		    static_cast<unsigned long long>(count));
	family(t, "hopserver_lookups_total", "counter",
	       "Route lookups, by what answered: the index, the text files, or none (failed before reading a table).");
	for (int p : {STATS_PATH_INDEX, STATS_PATH_TEXT, STATS_PATH_NONE})
		say(t, "hopserver_lookups_total{path=\"%s\"} %llu\n", kPaths[p], static_cast<unsigned long long>(c.lookups[p]));
	family(t, "hopserver_index_compiles_total", "counter", "Compiles of the route index COtable.cdb, by result.");
	for (int r = 0; r < STATS_COMPILES; r++)
		say(t, "hopserver_index_compiles_total{result=\"%s\"} %llu\n", kCompiles[r],
		    static_cast<unsigned long long>(c.compiles[r]));
	counter(t, "hopserver_console_lines_dropped_total", "Console lines dropped, as they could not be written at once.",
		c.console_dropped);
	family(t, "hopserver_lookup_duration_seconds", "histogram", "Time of the route lookup of each reply.");
	uint64_t cumulative = 0;
	for (int b = 0; b < STATS_LOOKUP_BOUNDS; b++) {
		cumulative += c.lookup_buckets[b];
		say(t, "hopserver_lookup_duration_seconds_bucket{le=\"%g\"} %llu\n",
		    static_cast<double>(statsLookupBoundsNs[b]) / 1e9, static_cast<unsigned long long>(cumulative));
	}
	cumulative += c.lookup_buckets[STATS_LOOKUP_BOUNDS];
	say(t, "hopserver_lookup_duration_seconds_bucket{le=\"+Inf\"} %llu\n", static_cast<unsigned long long>(cumulative));
	say(t, "hopserver_lookup_duration_seconds_sum %s\n", seconds(c.lookup_ns_sum, 9).c_str());
	say(t, "hopserver_lookup_duration_seconds_count %llu\n", static_cast<unsigned long long>(cumulative));
	family(t, "hopserver_start_time_seconds", "gauge", "When the listener started, in seconds since the epoch.");
	say(t, "hopserver_start_time_seconds %s\n", epochSeconds(c.start_time_ns).c_str());
	family(t, "hopserver_route_table_change_time_seconds", "gauge",
	       "The change time of COtable.txt as the last call's lookup saw it, in seconds since the epoch.");
	say(t, "hopserver_route_table_change_time_seconds %s\n", epochSeconds(c.table_ctime_ns).c_str());
	return t;
}

// Writes text to a new file beside name, readable by all, and renames it into
// place: a reader (a scrape) sees the old file or the new one. The temporary
// name does not end in .prom, so the collector never reads it.
bool replaceFile(const std::string &name, const std::string &text)
{
	if (ioReplaceFile(name.c_str(), text.data(), text.size(), kPromMode) == 0)
		return true;
	fprintf(stderr, "hoproutes: cannot write %s: %s\n", name.c_str(), strerror(errno));
	return false;
}

} // namespace

int showStats(StatsFormat format, const char *output)
{
	struct stats_reader reader;
	if (!openStats(&reader))
		return CANNOT_READ;
	Snapshot s = snapshot(&reader);
	statsClose(&reader);
	if (format == STATS_JSON) {
		jsonPrint(statsJson(s));
		return 0;
	}
	std::string text = format == STATS_PROMETHEUS ? prometheus(s) : table(s);
	if (output)
		return replaceFile(output, text) ? 0 : CANNOT_READ;
	fputs(text.c_str(), stdout);
	return 0;
}

int showRecent(size_t count, bool json)
{
	struct stats_reader reader;
	if (!openStats(&reader))
		return CANNOT_READ;
	std::vector<struct stats_record> calls(std::min<size_t>(count, STATS_RING_CALLS));
	calls.resize(statsRecent(&reader, calls.data(), calls.size()));
	statsClose(&reader);
	if (json) {
		jsonPrint(recentJson(calls));
		return 0;
	}
	for (const struct stats_record &r : calls)
		printf("%s %s %s COtable.txt:%llu %u %s\n", isoTime(r.time_ns).c_str(), printable(r.extension).c_str(),
		       printable(r.next_hop).c_str(), static_cast<unsigned long long>(r.line), r.prefixlen,
		       r.path < STATS_PATHS ? kPaths[r.path] : "?");
	return 0;
}

const char *recordedExtensions(std::vector<std::string> &extensions)
{
	static char why[400];
	char reason[256];
	struct stats_reader reader;
	extensions.clear();
	if (statsOpen(&reader, reason, sizeof(reason)) < 0) {
		snprintf(why, sizeof(why), "no recorded calls (cannot read %s: %s)", kStatsName, reason);
		return why;
	}
	std::vector<struct stats_record> calls(STATS_RING_CALLS);
	calls.resize(statsRecent(&reader, calls.data(), calls.size()));
	statsClose(&reader);
	for (const struct stats_record &r : calls)
		extensions.emplace_back(r.extension);
	return nullptr;
}

} // namespace hoproutes

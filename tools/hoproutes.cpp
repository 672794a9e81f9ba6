// hoproutes: check, query and replace the route files that hopserver reads,
// with the server's own line reader, lookup, scan and reply code.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "hoproutes_call.h"
#include "hoproutes_stats.h"
#include "index/compile.h"
#include "json.h"
#include "agi/scan.h"
#include "routediff.h"
#include "index/read.h"
#include "shown.h"
#include "stats/stats.h"
#include "util/io.h"
#include "util/names.h"
#include "velomar.h"

namespace {

using namespace hoproutes;

const char kCountFile[] = NAME_COUNT_FILE;
const char kTableFile[] = NAME_TABLE_FILE;
const char kFreshHandlerHop[] = "127.0.0.1"; // what a handler dials before any route applied
const size_t kRecentDefault = 20;

const char kUsage[] =
	"usage: hoproutes [-C DIR] lookup [--json] NUMBER...\n"
	"       hoproutes [-C DIR] check [--json]\n"
	"       hoproutes [-C DIR] diff [--json] [FILE]\n"
	"       hoproutes [-C DIR] write [--max-moved PERCENT] [FILE]\n"
	"       hoproutes [-C DIR] compile\n"
	"       hoproutes [-C DIR] stats [--json | --prometheus [--output FILE]]\n"
	"       hoproutes [-C DIR] recent [--json] [N]\n"
	"       hoproutes call NUMBER [--timeout SECONDS]\n"
	"       hoproutes --version | --help\n"
	"\n"
	"Works on the route files nrof_routes.txt and COtable.txt of the current\n"
	"directory, or of DIR, and on the server's statistics hopserver.stats there.\n"
	"\n"
	"  lookup  for each NUMBER, the next hop that hopserver would use now, the\n"
	"          exact command it would send and the line of COtable.txt that\n"
	"          decided it\n"
	"  check   every line that hopserver ignores or that cannot work, with its\n"
	"          line number; exit status 0 when clean, 1 when anything was\n"
	"          reported, 2 when the files cannot be read\n"
	"  diff    what replacing the route files by the routes in FILE (or\n"
	"          standard input) would change: a line for each region of numbers\n"
	"          that moves, PREFIX: OLD -> NEW[, except P1 P2 ...], then how many\n"
	"          recent calls would be routed elsewhere; exit status 0 when no\n"
	"          number moves, 1 when some do, 2 when a file cannot be read\n"
	"  write   read routes in the COtable.txt format from FILE (or standard\n"
	"          input), refuse them (status 1, nothing written) when check would\n"
	"          report anything, or with --max-moved when more than PERCENT %\n"
	"          of the recent calls would be routed elsewhere; else replace both\n"
	"          files atomically and compile the route index\n"
	"  compile compile the route index COtable.cdb of the files now\n"
	"  stats   the server's counters: connections, replies by route and dial,\n"
	"          by next hop, lookups by path, index compiles, lookup times;\n"
	"          with --prometheus in the Prometheus text format, with --output\n"
	"          written to FILE by a temporary file and a rename\n"
	"  recent  the last N calls (20 by default), oldest first:\n"
	"          TIME EXTENSION NEXT-HOP COtable.txt:LINE\n"
	"  call    place a call to NUMBER on the server at 127.0.0.1:4573 as the\n"
	"          PBX would, print the command it sends back, answer and hang up;\n"
	"          exit status 0 on a reply, 1 on none within SECONDS (5 by\n"
	"          default), 2 when nothing listens there\n"
	"\n"
	"With --json, lookup, check, diff, stats and recent print the same as one\n"
	"JSON document, with the same exit status; see hoproutes(8).\n";

enum Status { OK = 0, FOUND = 1, CANNOT_READ = 2 };

// What check reports: a line of the table, or the count file, and what is
// wrong with it, by a kind that names the rule and a text that tells it.
struct Finding {
	unsigned long line; // 0: about the count file
	const char *kind;
	std::string text;
};

bool hasWhiteSpace(std::string_view s)
{
	return s.find_first_of(" \t\r") != std::string_view::npos;
}

// A token as the reader holds it: its start, and a mark when it is longer.
std::string shownToken(const char *text, size_t held, size_t len)
{
	return shown(std::string_view(text, held)) + (len > held ? "..." : "");
}

Finding replacement(std::string_view key, unsigned long line, unsigned long by)
{
	std::string what = key == ROUTE_DEFAULT_KEY ? "default route" : "route for prefix " + shown(key);
	return {line, "replaced", what + " is replaced by line " + std::to_string(by)};
}

// A line as the lookup reads it, by the tokens that count.
std::string readAs(const struct route_line &r)
{
	std::string_view key(r.key, r.keyheld);
	std::string hop = r.hoplen ? "next hop " + shownToken(r.nexthop, r.hopheld, r.hoplen) : "no next hop";
	if (key == ROUTE_DEFAULT_KEY)
		return "read as the default route, " + hop;
	return "read as prefix " + shownToken(r.key, r.keyheld, r.keylen) + ", " + hop;
}

// What one line shows by itself.
void lineFindings(const struct route_line &r, std::vector<Finding> &findings)
{
	auto report = [&](const char *kind, std::string text) { findings.push_back({r.lineno, kind, std::move(text)}); };
	std::string_view key(r.key, r.keyheld);
	if (r.zerobyte)
		report("zero_byte", "zero byte, which ends the line: " + readAs(r));
	if (r.extratokens)
		report("extra_tokens", "tokens past the next hop, ignored: " + readAs(r));
	if (r.hoplen == 0)
		return report("no_next_hop", "no next hop, line ignored");
	if (const char *fault = routeLineFault(&r))
		return report("bad_next_hop",
			      std::string(fault) + ", route ignored: " + shownToken(r.nexthop, r.hopheld, r.hoplen));
	if (key != ROUTE_DEFAULT_KEY && r.keylen > NUMBER_MAX)
		return report("prefix_too_long",
			      "prefix " + shownToken(r.key, r.keyheld, r.keylen) + " longer than 13 characters, never matched");
	if (hasWhiteSpace(key))
		report("space_in_prefix", "white space inside prefix " + shown(key) + ", kept as part of it");
}

// Everything in a route table's lines that hopserver ignores or that cannot
// work as written, with the table as the lookup sees it: a line that a
// later one for its key replaces is found in the table's sorting. 0, or the
// errno that ended the reading.
int checkTable(struct route_reader *reader, RouteTable &table, std::vector<Finding> &findings)
{
	LineHooks hooks;
	hooks.line = [&](const struct route_line &r) { lineFindings(r, findings); };
	hooks.replaced = [&](std::string_view key, unsigned long line, unsigned long by) {
		findings.push_back(replacement(key, line, by));
	};
	int error = loadTable(reader, table, &hooks);
	std::stable_sort(findings.begin(), findings.end(),
			 [](const Finding &a, const Finding &b) { return a.line < b.line; });
	return error;
}

bool readAll(int fd, std::string &text);

// Reads the route table open on fd (a regular file, or a pipe, which is read
// whole first), with check's findings when wanted. 0, or the errno that ended
// the reading: ENOMEM for a table too large to hold.
int readTable(int fd, RouteTable &table, std::vector<Finding> *findings)
{
	struct stat st;
	std::vector<char> buf;
	std::string text;
	struct route_reader reader;
	try {
		if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
			buf.resize(ROUTE_READ_SIZE);
			routeReaderInit(&reader, fd, buf.data(), buf.size(), 0);
		} else if (readAll(fd, text)) {
			routeReaderInit(&reader, -1, text.data(), 0, text.size());
		} else {
			return errno;
		}
		return findings ? checkTable(&reader, table, *findings) : loadTable(&reader, table);
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	}
}

int cannotRead(const char *name, const char *why)
{
	fprintf(stderr, "hoproutes: cannot read %s: %s\n", name, why);
	return CANNOT_READ;
}

// The count as hopserver reads it; a finding when it cannot work or reads
// otherwise than it looks. False, once said, when the file cannot be read.
bool countFindings(std::vector<Finding> &findings)
{
	const char *why;
	char buf[512];
	int count, fd = routeFileOpen(kCountFile, &why);
	if (fd < 0 && errno == ENOENT) {
		findings.push_back({0, "count_missing", "missing: hopserver cannot route any call"});
		return true;
	}
	if (fd < 0) {
		cannotRead(kCountFile, why);
		return false;
	}
	enum route_count_fault fault = routeCountJudge(fd, buf, sizeof(buf), &count);
	close(fd);
	std::string readAs = ", read as " + std::to_string(count);
	if (fault == ROUTE_COUNT_NOT_POSITIVE)
		findings.push_back({0, "count_not_positive", "not a positive integer"});
	else if (fault == ROUTE_COUNT_OUT_OF_RANGE)
		findings.push_back({0, "count_out_of_range", "out of range for an integer" + readAs});
	else if (fault == ROUTE_COUNT_TEXT_AFTER)
		findings.push_back({0, "count_text_after", "text after the integer" + readAs});
	return true;
}

void printFindings(FILE *out, const std::vector<Finding> &findings)
{
	for (const Finding &f : findings)
		if (f.line == 0)
			fprintf(out, "%s: %s\n", kCountFile, f.text.c_str());
		else
			fprintf(out, "%s:%lu: %s\n", kTableFile, f.line, f.text.c_str());
}

Json findingsJson(const std::vector<Finding> &findings)
{
	JsonArray array;
	for (const Finding &f : findings) {
		JsonObject o;
		jsonMember(o, "file", jsonString(f.line ? kTableFile : kCountFile));
		jsonMember(o, "line", f.line ? jsonNumber(f.line) : jsonNull());
		jsonMember(o, "kind", jsonString(f.kind));
		jsonMember(o, "message", jsonString(f.text));
		jsonElement(array, jsonEnd(o));
	}
	return jsonEnd(array);
}

int check(bool json)
{
	const char *why;
	int table = routeFileOpen(kTableFile, &why);
	if (table < 0)
		return cannotRead(kTableFile, why);
	std::vector<Finding> findings, lines;
	if (!countFindings(findings)) {
		close(table);
		return CANNOT_READ;
	}
	RouteTable routes;
	int error = readTable(table, routes, &lines);
	findings.insert(findings.end(), lines.begin(), lines.end());
	close(table);
	if (error)
		return cannotRead(kTableFile, strerror(error));
	if (json) {
		JsonObject document;
		jsonMember(document, "findings", findingsJson(findings));
		jsonPrint(jsonEnd(document));
	} else {
		printFindings(stdout, findings);
	}
	return findings.empty() ? OK : FOUND;
}

// The live route table of the working directory; 0, else why not is said.
int loadLive(RouteTable &live)
{
	const char *why;
	int count = routeFileOpen(kCountFile, &why); // without it the server routes no call
	if (count < 0)
		return cannotRead(kCountFile, why);
	close(count);
	int table = routeFileOpen(kTableFile, &why);
	if (table < 0)
		return cannotRead(kTableFile, why);
	int error = readTable(table, live, nullptr);
	close(table);
	return error ? cannotRead(kTableFile, strerror(error)) : OK;
}

// The recorded calls, or why there are none (then empty).
const char *recentCalls(std::vector<std::string> &calls)
{
	const char *why = hoproutes::recordedExtensions(calls);
	return why ? why : calls.empty() ? "no recorded calls" : nullptr;
}

Json hopJson(std::string_view hop)
{
	return hop.empty() ? jsonNull() : jsonString(hop);
}

Json changesJson(const std::vector<DiffLine> &lines)
{
	JsonArray array;
	for (const DiffLine &line : lines) {
		JsonObject o;
		JsonArray except;
		jsonMember(o, "prefix", line.isDefault ? jsonNull() : jsonString(line.prefix));
		jsonMember(o, "old", hopJson(line.oldHop));
		jsonMember(o, "new", hopJson(line.newHop));
		for (std::string_view prefix : line.exceptions)
			jsonElement(except, jsonString(prefix));
		jsonMember(o, "except", jsonEnd(except));
		jsonElement(array, jsonEnd(o));
	}
	return jsonEnd(array);
}

Json movedCallsJson(const MovedCalls &moved)
{
	JsonObject o;
	JsonArray moves;
	jsonMember(o, "calls", jsonNumber(moved.calls));
	jsonMember(o, "moved", jsonNumber(moved.moved));
	for (const MovedCalls::Move &m : moved.moves) {
		JsonObject move;
		jsonMember(move, "old", hopJson(m.oldHop));
		jsonMember(move, "new", hopJson(m.newHop));
		jsonMember(move, "calls", jsonNumber(m.calls));
		jsonElement(moves, jsonEnd(move));
	}
	jsonMember(o, "moves", jsonEnd(moves));
	return jsonEnd(o);
}

// diff --json: the changes, the recorded calls replayed (none when the
// server has recorded none) and the candidate's findings, in one document.
void printDiffJson(const std::vector<DiffLine> &lines, const RouteTable &live, const RouteTable &candidate,
		   const std::vector<Finding> &findings)
{
	std::vector<std::string> calls;
	JsonObject document;
	jsonMember(document, "changes", changesJson(lines));
	jsonMember(document, "recent_calls",
		   recentCalls(calls) ? jsonNull() : movedCallsJson(replayCalls(calls, live, candidate)));
	jsonMember(document, "findings", findingsJson(findings));
	jsonPrint(jsonEnd(document));
}

int diff(int in, const char *source, bool json)
{
	RouteTable live, candidate;
	std::vector<Finding> findings;
	std::vector<std::string> calls;
	if (loadLive(live) != OK)
		return CANNOT_READ;
	if (int error = readTable(in, candidate, &findings))
		return cannotRead(source, strerror(error));
	std::vector<DiffLine> lines = diffRoutes(live, candidate);
	int status = lines.empty() ? OK : FOUND;
	if (json) {
		printDiffJson(lines, live, candidate, findings);
		return status;
	}
	printFindings(stderr, findings);
	for (const DiffLine &line : lines)
		fputs(formatDiffLine(line).c_str(), stdout);
	if (!lines.empty() && !recentCalls(calls))
		fputs(formatMovedCalls(replayCalls(calls, live, candidate)).c_str(), stdout);
	return status;
}

// write --max-moved: OK when at most maxMoved % of the recent calls would be
// routed elsewhere; else the summary and the refusal on standard error.
int limitMovedCalls(const RouteTable &candidate, double maxMoved)
{
	std::vector<std::string> calls;
	RouteTable live;
	if (const char *why = recentCalls(calls)) {
		fprintf(stderr, "hoproutes: --max-moved: %s, routes refused, nothing written\n", why);
		return FOUND;
	}
	if (loadLive(live) != OK)
		return CANNOT_READ;
	MovedCalls moved = replayCalls(calls, live, candidate);
	if (!movesMoreThan(moved, maxMoved))
		return OK;
	fputs(formatMovedCalls(moved).c_str(), stderr);
	fprintf(stderr, "hoproutes: more than %g%% of the recent calls would be routed elsewhere, "
		"routes refused, nothing written\n", maxMoved);
	return FOUND;
}

// What the handler makes of text as the value of the PBX's extension line,
// sent in one receive: the number it dials, a refusal, or nothing.
struct scan_result asHandlerTakesIt(const char *text)
{
	struct agi_scan scan;
	struct scan_result result;
	std::string line = std::string("agi_extension: ") + text + "\n";
	agi_scan_init(&scan);
	agi_scan_receive(&scan, line.c_str(), line.size(), &result);
	return result;
}

std::string command(const char *number, const char *nextIP)
{
	char cmd[CMD_SIZE];
	int len = agi_format_reply(cmd, sizeof(cmd), number, nextIP);
	return len > 0 ? std::string(cmd, static_cast<size_t>(len) - 1) : std::string(); // without its line feed
}

// After a failed lookup has said its fixed message: which file, and why.
// The lookup reads the count, creates its table by it, then reads the
// table file.
int lookupFailed()
{
	const char *why;
	char buf[512];
	int fd = routeFileOpen(kCountFile, &why);
	if (fd < 0)
		return cannotRead(kCountFile, why);
	int count = readRouteCount(fd, buf, sizeof(buf));
	close(fd);
	if (count < 0) {
		fprintf(stderr, "hoproutes: %s: the count %d is negative\n", kCountFile, count);
		return CANNOT_READ;
	}
	fd = routeFileOpen(kTableFile, &why);
	if (fd < 0)
		return cannotRead(kTableFile, why);
	close(fd);
	return CANNOT_READ;
}

// A number as it was given: as it stands when the handler dials it so, else
// quoted and escaped.
std::string givenAs(const char *text, const char *number)
{
	return strcmp(text, number) == 0 ? text : shown(text);
}

enum LookupOutcome { PREFIX, DEFAULT, NO_ROUTE, REFUSED, NO_EXTENSION };
const char *const kOutcomes[] = {"prefix", "default", "none", "refused", "no_extension"};

// What the server does with one number given to lookup.
struct Lookup {
	const char *given;
	struct scan_result taken;
	struct route_hit hit;
	char nextIP[NEXTHOP_SIZE];
	LookupOutcome outcome;
};

// False when the route files cannot be read.
bool lookUp(const char *given, Lookup &l)
{
	l.given = given;
	l.taken = asHandlerTakesIt(given);
	l.nextIP[0] = '\0';
	if (l.taken.outcome != SCAN_EXTENSION) {
		l.outcome = l.taken.outcome == SCAN_REFUSED ? REFUSED : NO_EXTENSION;
		return true;
	}
	if (lookupNextHop(l.taken.number, l.nextIP, &l.hit, 0) < 0)
		return false;
	l.outcome = l.hit.line == 0 ? NO_ROUTE : l.hit.prefixlen ? PREFIX : DEFAULT;
	return true;
}

// The command that the server sends, or none.
std::string commandOf(const Lookup &l)
{
	if (l.outcome == REFUSED || l.outcome == NO_EXTENSION)
		return "";
	return command(l.taken.number, l.outcome == NO_ROUTE ? kFreshHandlerHop : l.nextIP);
}

void printLookup(const Lookup &l)
{
	if (l.outcome == REFUSED)
		printf("%s: refused by hopserver (%s), no command sent\n", shown(l.given).c_str(), l.taken.reason);
	else if (l.outcome == NO_EXTENSION)
		printf("%s: no extension for hopserver, no command sent\n", shown(l.given).c_str());
	else if (l.outcome == NO_ROUTE)
		printf("%s: no route: a fresh handler sends %s\n", givenAs(l.given, l.taken.number).c_str(),
		       commandOf(l).c_str());
	else
		printf("%s: %s (%s:%lu%s): %s\n", givenAs(l.given, l.taken.number).c_str(), l.nextIP, kTableFile,
		       l.hit.line, l.outcome == DEFAULT ? ", default route" : "", commandOf(l).c_str());
}

Json lookupJson(const Lookup &l)
{
	bool routed = l.outcome == PREFIX || l.outcome == DEFAULT;
	bool dialled = routed || l.outcome == NO_ROUTE;
	JsonObject o;
	jsonMember(o, "number", jsonString(l.given));
	jsonMember(o, "outcome", jsonString(kOutcomes[l.outcome]));
	jsonMember(o, "extension", dialled ? jsonString(l.taken.number) : jsonNull());
	jsonMember(o, "next_hop", routed ? jsonString(l.nextIP) : jsonNull());
	jsonMember(o, "line", routed ? jsonNumber(l.hit.line) : jsonNull());
	jsonMember(o, "command", dialled ? jsonString(commandOf(l)) : jsonNull());
	jsonMember(o, "reason", l.outcome == REFUSED ? jsonString(l.taken.reason) : jsonNull());
	return jsonEnd(o);
}

int lookup(const std::vector<const char *> &numbers, bool json)
{
	int status = OK;
	JsonArray lookups;
	for (const char *number : numbers) {
		Lookup l;
		if (!lookUp(number, l))
			return lookupFailed();
		if (l.outcome == REFUSED || l.outcome == NO_EXTENSION)
			status = FOUND;
		if (json)
			jsonElement(lookups, lookupJson(l));
		else
			printLookup(l);
	}
	if (json) {
		JsonObject document;
		jsonMember(document, "lookups", jsonEnd(lookups));
		jsonPrint(jsonEnd(document));
	}
	return status;
}

// The whole of what fd holds, read through its end: a regular file, or a
// pipe. False with errno set when it cannot be read or held.
bool readAll(int fd, std::string &text)
{
	char buf[65536];
	try {
		for (;;) {
			ssize_t n = ioReadSome(fd, buf, sizeof(buf));
			if (n <= 0)
				return n == 0;
			text.append(buf, static_cast<size_t>(n));
		}
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return false;
	}
}

// The file that writing name replaces: name itself, or where its
// symbolic links lead, so that a table kept elsewhere is written there and
// the link stays. Empty, with a message, when a link leads nowhere.
std::string fileToReplace(const char *name)
{
	struct stat st;
	if (lstat(name, &st) < 0 || !S_ISLNK(st.st_mode))
		return name;
	char *target = realpath(name, nullptr);
	if (!target) {
		fprintf(stderr, "hoproutes: %s is a symbolic link that leads to no file: %s\n", name, strerror(errno));
		return "";
	}
	std::string path = target;
	free(target);
	return path;
}

std::string directoryOf(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}


// The new file gets the permissions, owner and group of the one it
// replaces, so that whoever could read it still can (the server among
// them, when root writes its files); 0644 for a new one.
bool keepPermissions(int fd, const std::string &path, const char *name)
{
	struct stat old;
	if (stat(path.c_str(), &old) < 0)
		return fchmod(fd, 0644) == 0;
	if (fchown(fd, old.st_uid, old.st_gid) < 0) {
		fprintf(stderr, "hoproutes: cannot give the new %s the owner and group of the old one: %s\n", name,
			strerror(errno));
		return false;
	}
	return fchmod(fd, old.st_mode & 07777) == 0;
}

// One route file that write replaces: the file (links followed), its new
// text ready beside it under a temporary name, and the old file while it is
// kept under a second name.
struct Replacement {
	const char *name; // as the operator knows it
	std::string path, tmp, kept;
};

// Everything that can fail before the file is replaced: the file must be one
// a rename can replace, and its new text is written to a temporary file
// beside it, flushed to disk, with the old one's permissions. False, once
// said, when it cannot be done.
bool prepare(Replacement &r, const std::string &text)
{
	struct stat st;
	r.path = fileToReplace(r.name);
	if (r.path.empty())
		return false;
	if (lstat(r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
		fprintf(stderr, "hoproutes: cannot replace %s: %s\n", r.name, strerror(EISDIR));
		return false;
	}
	std::string tmp = r.path + ".XXXXXX";
	int fd = mkstemp(tmp.data());
	if (fd < 0) {
		fprintf(stderr, "hoproutes: cannot write in %s: %s\n", directoryOf(r.path).c_str(), strerror(errno));
		return false;
	}
	r.tmp = tmp;
	bool ok = keepPermissions(fd, r.path, r.name);
	if (ok && !(ioWriteFull(fd, text.data(), text.size()) == 0 && fsync(fd) == 0)) {
		fprintf(stderr, "hoproutes: cannot write %s: %s\n", r.name, strerror(errno));
		ok = false;
	}
	return close(fd) == 0 && ok;
}

// Renames the new file into place: a reader sees the old file or the new
// one, never a part. With keep, the old file stays under a second name, so
// that undo can put it back.
bool putInPlace(Replacement &r, bool keep)
{
	if (keep && access(r.path.c_str(), F_OK) == 0) {
		r.kept = r.tmp + ".old";
		if (link(r.path.c_str(), r.kept.c_str()) < 0) {
			fprintf(stderr, "hoproutes: cannot keep the old %s until the new files are in place: %s\n",
				r.name, strerror(errno));
			r.kept.clear();
			return false;
		}
	}
	if (rename(r.tmp.c_str(), r.path.c_str()) < 0) {
		fprintf(stderr, "hoproutes: cannot replace %s: %s\n", r.name, strerror(errno));
		return false;
	}
	r.tmp.clear();
	return true;
}

// Puts the old file back in place of the new one, or removes the new one
// where there was none.
void undo(Replacement &r)
{
	bool back = r.kept.empty() ? unlink(r.path.c_str()) == 0 : rename(r.kept.c_str(), r.path.c_str()) == 0;
	if (!back && r.kept.empty())
		fprintf(stderr, "hoproutes: cannot remove the new %s: %s\n", r.name, strerror(errno));
	else if (!back)
		fprintf(stderr, "hoproutes: cannot put the old %s back: %s; it is kept as %s\n", r.name, strerror(errno),
			r.kept.c_str());
	r.kept.clear(); // put back, or left where the message says
}

// Removes what is left of a replacement: the temporary file, the old file.
void release(Replacement &r)
{
	if (!r.tmp.empty())
		unlink(r.tmp.c_str());
	if (!r.kept.empty())
		unlink(r.kept.c_str());
}

// The renames, the table and then the count: should the second fail, the
// old table is put back. 0, or -1 when nothing is replaced.
int putRouteFilesInPlace(void *arg)
{
	Replacement *files = static_cast<Replacement *>(arg);
	if (!putInPlace(files[0], true))
		return -1;
	if (!putInPlace(files[1], false)) {
		undo(files[0]);
		return -1;
	}
	return 0;
}

// Replaces the table and then the count, all or nothing: whatever can fail
// is done before the first rename. The index of the new files follows them
// at once (indexPublish). 0; 1 when the files are in place but their index
// is not; -1 when nothing is replaced.
int replaceRouteFiles(const std::string &table, const std::string &count)
{
	Replacement files[2] = {{kTableFile, "", "", ""}, {kCountFile, "", "", ""}};
	int result = prepare(files[0], table) && prepare(files[1], count)
			     ? indexPublish(files[1].tmp.c_str(), files[0].tmp.c_str(), putRouteFilesInPlace, files)
			     : -1;
	for (Replacement &r : files) {
		release(r);
		if (result >= 0)
			ioSyncDirectory(directoryOf(r.path).c_str());
	}
	return result;
}

// maxMoved: the --max-moved limit, or below 0 for none.
int writeRoutes(int in, const char *name, double maxMoved)
{
	std::string table;
	if (!readAll(in, table))
		return cannotRead(name, strerror(errno));
	if (!table.empty() && table.back() != '\n')
		table += '\n';

	struct route_reader reader;
	RouteTable candidate;
	std::vector<Finding> findings;
	routeReaderInit(&reader, -1, table.data(), 0, table.size());
	try {
		checkTable(&reader, candidate, findings);
	} catch (const std::bad_alloc &) {
		return cannotRead(name, strerror(ENOMEM));
	}
	size_t routes = static_cast<size_t>(std::count(table.begin(), table.end(), '\n'));
	if (routes == 0) {
		fprintf(stderr, "hoproutes: no routes given, nothing written\n");
		return FOUND;
	}
	if (!findings.empty()) {
		printFindings(stdout, findings);
		fprintf(stderr, "hoproutes: routes refused, nothing written\n");
		return FOUND;
	}
	if (maxMoved >= 0)
		if (int status = limitMovedCalls(candidate, maxMoved))
			return status;
	int replaced = replaceRouteFiles(table, std::to_string(routes) + "\n");
	if (replaced < 0)
		return CANNOT_READ;
	if (replaced == 0)
		printf("wrote %zu routes and compiled the index\n", routes);
	else
		printf("wrote %zu routes; hopserver compiles the index on its next call\n", routes);
	return OK;
}

int compile()
{
	if (indexCompile() < 0)
		return CANNOT_READ;
	printf("compiled %s\n", &ROUTE_INDEX_FILE[2]); // without its "./"
	return OK;
}

bool wantsHelp(int argc, char **argv)
{
	for (int i = 0; i < argc; i++)
		if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
			return true;
	return false;
}

// A percentage from 0 to 100, or -1.
double percentOf(const char *text)
{
	char *end;
	double percent = strtod(text, &end);
	return *text && !*end && percent >= 0 && percent <= 100 ? percent : -1;
}

// A time-out in seconds, more than 0 and at most kCallTimeoutMax, or -1.
double secondsOf(const char *text)
{
	char *end;
	double seconds = strtod(text, &end);
	return *text && !*end && seconds > 0 && seconds <= kCallTimeoutMax ? seconds : -1;
}

// A positive count, or 0.
size_t countOf(const char *text)
{
	char *end;
	if (!isdigit(static_cast<unsigned char>(text[0])))
		return 0;
	errno = 0;
	unsigned long long n = strtoull(text, &end, 10);
	return *end == '\0' && errno == 0 ? static_cast<size_t>(n) : 0;
}

const char *const kCommands[] = {"lookup", "check", "diff", "write", "compile", "stats", "recent", "call"};

// The options of each command.
const struct {
	const char *name, *commands;
} kOptions[] = {
	{"--json", " lookup check diff stats recent "},
	{"--max-moved", " write "},
	{"--prometheus", " stats "},
	{"--output", " stats "},
	{"--timeout", " call "},
};

// The command line, taken apart.
struct Arguments {
	const char *dir = nullptr;
	std::string cmd;
	std::vector<const char *> operands; // NUMBER..., FILE, N
	bool json = false, prometheus = false;
	const char *output = nullptr;
	double maxMoved = -1;
	double timeout = kCallTimeoutDefault;
	size_t recent = kRecentDefault;
};

// The value of the option argv[*i], taken; "" when there is none.
const char *valueOf(int argc, char **argv, int *i)
{
	return *i + 1 < argc ? argv[++*i] : "";
}

// Takes the option argv[*i], and its value when it has one; the problem,
// or "" when there is none.
std::string takeOption(Arguments &a, int argc, char **argv, int *i)
{
	std::string_view name = argv[*i];
	if (name == "--json")
		a.json = true;
	else if (name == "--prometheus")
		a.prometheus = true;
	else if (name == "--output" && !*(a.output = valueOf(argc, argv, i)))
		return "--output needs a FILE";
	else if (name == "--max-moved" && (a.maxMoved = percentOf(valueOf(argc, argv, i))) < 0)
		return "--max-moved needs a percentage from 0 to 100";
	else if (name == "--timeout" && (a.timeout = secondsOf(valueOf(argc, argv, i))) < 0)
		return "--timeout needs a number of seconds, more than 0 and at most " +
		       std::to_string(static_cast<int>(kCallTimeoutMax));
	return "";
}

bool takesOption(const std::string &cmd, std::string_view arg)
{
	for (const auto &option : kOptions)
		if (arg == option.name && strstr(option.commands, (" " + cmd + " ").c_str()))
			return true;
	return false;
}

size_t mostOperands(const std::string &cmd)
{
	if (cmd == "lookup")
		return SIZE_MAX;
	return cmd == "diff" || cmd == "write" || cmd == "recent" || cmd == "call" ? 1 : 0;
}

// What the command's operands must be, and options that go together; the
// problem, or "".
std::string checkOperands(Arguments &a)
{
	const std::string &cmd = a.cmd;
	size_t n = a.operands.size(), most = mostOperands(cmd);
	if ((cmd == "lookup" || cmd == "call") && n == 0)
		return cmd + " needs a NUMBER";
	if (n > most)
		return "unexpected argument " + shownWord(a.operands[most]) + " for " + cmd;
	if (cmd == "recent" && n == 1 && (a.recent = countOf(a.operands[0])) == 0)
		return "recent needs a positive number N, not " + shownWord(a.operands[0]);
	if (cmd == "call" && strchr(a.operands[0], '\n'))
		return "call needs a NUMBER of one line";
	if (a.output && !a.prometheus)
		return "--output goes with --prometheus";
	if (a.json && a.prometheus)
		return "--json and --prometheus exclude each other";
	return "";
}

// Takes the command line apart; the problem, or "" when there is none.
std::string parseArguments(int argc, char **argv, Arguments &a)
{
	int i = 0;
	if (argc >= 1 && strcmp(argv[0], "-C") == 0) {
		if (argc < 2)
			return "-C needs a directory";
		a.dir = argv[1];
		i = 2;
	}
	if (i == argc)
		return "no command given";
	a.cmd = argv[i++];
	if (std::find(std::begin(kCommands), std::end(kCommands), a.cmd) == std::end(kCommands))
		return "unknown command " + shownWord(a.cmd);
	for (; i < argc; i++) {
		std::string_view arg = argv[i];
		if (takesOption(a.cmd, arg)) {
			if (std::string problem = takeOption(a, argc, argv, &i); !problem.empty())
				return problem;
		} else if (arg.substr(0, 2) == "--" && a.cmd != "lookup") { // lookup takes any text
			return "unknown option " + shownWord(arg) + " for " + a.cmd;
		} else {
			a.operands.push_back(argv[i]);
		}
	}
	return checkOperands(a);
}

int usageError(const std::string &problem)
{
	fprintf(stderr, "hoproutes: %s; see hoproutes --help\n", problem.c_str());
	return CANNOT_READ;
}

// Opens the routes that diff and write read: FILE, a regular file only
// (opened without waiting), or standard input, a regular file or a pipe
// (or a socket, as a remote shell may give), which ends. The descriptor,
// or -1 after saying why not.
int openRoutes(const char *file)
{
	const char *why;
	struct stat st;
	if (file) {
		int fd = routeFileOpen(file, &why);
		if (fd < 0)
			cannotRead(file, why);
		return fd;
	}
	if (fstat(STDIN_FILENO, &st) < 0) {
		cannotRead("standard input", strerror(errno));
		return -1;
	}
	if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
		return STDIN_FILENO;
	cannotRead("standard input", "not a regular file or a pipe");
	return -1;
}

int run(int argc, char **argv)
{
	Arguments a;

	argc--, argv++;
	if (argc >= 1 && strcmp(argv[0], "--version") == 0) {
		printf("hoproutes %s\n", HOPSERVER_VERSION);
		return OK;
	}
	if (wantsHelp(argc, argv)) {
		fputs(kUsage, stdout);
		return OK;
	}
	if (std::string problem = parseArguments(argc, argv, a); !problem.empty())
		return usageError(problem);
	const std::string &cmd = a.cmd;
	if (cmd == "call")
		return placeCall(a.operands[0], a.timeout);

	// FILE and --output's file are named where the operator stands, before
	// -C moves away.
	std::string outputPath = a.output ? std::filesystem::absolute(a.output).string() : "";
	bool readsRoutes = cmd == "write" || cmd == "diff";
	const char *file = readsRoutes && !a.operands.empty() ? a.operands[0] : nullptr;
	int in = readsRoutes ? openRoutes(file) : -1;
	if (readsRoutes && in < 0)
		return CANNOT_READ;
	if (a.dir && chdir(a.dir) < 0) {
		fprintf(stderr, "hoproutes: cannot change to %s: %s\n", a.dir, strerror(errno));
		return CANNOT_READ;
	}
	if (cmd == "stats")
		return showStats(a.json ? STATS_JSON : a.prometheus ? STATS_PROMETHEUS : STATS_TABLE,
				 a.output ? outputPath.c_str() : nullptr);
	if (cmd == "recent")
		return showRecent(a.recent, a.json);
	if (cmd == "compile" || cmd == "write")
		statsAttach(); // the compile then counts among the server's
	if (cmd == "lookup")
		return lookup(a.operands, a.json);
	if (cmd == "check")
		return check(a.json);
	if (cmd == "compile")
		return compile();
	const char *source = file ? file : "standard input";
	return cmd == "diff" ? diff(in, source, a.json) : writeRoutes(in, source, a.maxMoved);
}

} // namespace

int main(int argc, char **argv)
{
	try {
		return run(argc, argv);
	} catch (const std::bad_alloc &) {
		fprintf(stderr, "hoproutes: %s\n", strerror(ENOMEM));
		return CANNOT_READ;
	}
}

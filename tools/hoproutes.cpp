// hoproutes: check, query and replace the route files that hopserver reads,
// with the server's own line reader, lookup, scan and reply code.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "main.h"
#include "routediff.h"
#include "routeindex.h"
#include "velomar.h"

namespace {

const char kCountFile[] = "nrof_routes.txt";
const char kTableFile[] = "COtable.txt";
const char kFreshHandlerHop[] = "127.0.0.1"; // what a handler dials before any route applied

const char kUsage[] =
	"usage: hoproutes [-C DIR] lookup NUMBER...\n"
	"       hoproutes [-C DIR] check\n"
	"       hoproutes [-C DIR] diff [FILE]\n"
	"       hoproutes [-C DIR] write [--max-moved PERCENT] [FILE]\n"
	"       hoproutes [-C DIR] compile\n"
	"\n"
	"Works on the route files nrof_routes.txt and COtable.txt of the current\n"
	"directory, or of DIR.\n"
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
	"  compile compile the route index COtable.cdb of the files now\n";

enum Status { OK = 0, FOUND = 1, CANNOT_READ = 2 };

// Text as it can be shown on a terminal: non-printable bytes escaped.
std::string shown(std::string_view text)
{
	std::string out;
	char hex[8];
	for (unsigned char c : text) {
		if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
			out += static_cast<char>(c);
		} else {
			snprintf(hex, sizeof(hex), c == '"' || c == '\\' ? "\\%c" : "\\x%02x", c);
			out += hex;
		}
	}
	return '"' + out + '"';
}

struct Finding {
	unsigned long line; // 0: about the count file
	std::string text;
};

bool hasWhiteSpace(std::string_view s)
{
	return s.find_first_of(" \t\r") != std::string_view::npos;
}

Finding replacement(std::string_view key, unsigned long line, unsigned long by)
{
	std::string what = key == "default" ? "default route" : "route for prefix " + shown(key);
	return {line, what + " is replaced by line " + std::to_string(by)};
}

// What one line shows by itself; false when it sets no key.
bool lineFindings(const struct route_line &r, unsigned long lineno, std::vector<Finding> &findings)
{
	auto report = [&](std::string text) { findings.push_back({lineno, std::move(text)}); };
	std::string_view key(r.key, r.keylen), hop(r.nexthop, r.hoplen);
	if (hop.empty()) {
		report("no next hop, line ignored");
		return false;
	}
	if (const char *fault = routeHopFault(r.nexthop, r.hoplen)) {
		report(std::string(fault) + ", route ignored: " + shown(hop));
		return false;
	}
	if (key != "default" && key.size() > NUMBER_MAX)
		report("prefix " + shown(key) + " longer than 13 characters, never matched");
	if (hasWhiteSpace(key))
		report("white space inside prefix " + shown(key) + ", kept as part of it");
	return true;
}

// Everything in a route table's lines that hopserver ignores or that cannot
// work as written, with the table as the lookup sees it. 0, or the errno
// that ended the reading.
int checkTable(struct route_reader *reader, RouteTable &table, std::vector<Finding> &findings)
{
	// prefixes too long to match are in no table, yet a later line replaces them too
	std::unordered_map<std::string, unsigned long> longKeys; // key -> line that sets it
	LineHooks hooks;

	hooks.line = [&](const struct route_line &r, unsigned long lineno) {
		if (!lineFindings(r, lineno, findings) || r.keylen <= NUMBER_MAX)
			return;
		auto [it, first] = longKeys.try_emplace(std::string(r.key, r.keylen), lineno);
		if (!first) {
			findings.push_back(replacement(it->first, it->second, lineno));
			it->second = lineno;
		}
	};
	hooks.replaced = [&](std::string_view key, unsigned long line, unsigned long by) {
		findings.push_back(replacement(key, line, by));
	};
	int error = loadTable(reader, table, &hooks);
	std::stable_sort(findings.begin(), findings.end(),
			 [](const Finding &a, const Finding &b) { return a.line < b.line; });
	return error;
}

// Reads the route table open on fd, with check's findings when wanted. 0, or
// the errno that ended the reading.
int readTable(int fd, RouteTable &table, std::vector<Finding> *findings)
{
	std::vector<char> buf(ROUTE_READ_SIZE);
	struct route_reader reader;
	routeReaderInit(&reader, fd, buf.data(), buf.size(), 0);
	int error = findings ? checkTable(&reader, table, *findings) : loadTable(&reader, table);
	routeReaderRelease(&reader);
	return error;
}

int cannotRead(const char *name, int error)
{
	fprintf(stderr, "hoproutes: cannot read %s: %s\n", name, strerror(error));
	return CANNOT_READ;
}

// The count as hopserver reads it; a finding when it cannot work.
std::vector<Finding> checkCount(FILE *fp)
{
	int count = 0;
	if (!fp)
		return {{0, "missing: hopserver cannot route any call"}};
	if (fscanf(fp, "%d", &count) != 1 || count <= 0)
		return {{0, "not a positive integer"}};
	return {};
}

void printFindings(FILE *out, const std::vector<Finding> &findings)
{
	for (const Finding &f : findings)
		if (f.line == 0)
			fprintf(out, "%s: %s\n", kCountFile, f.text.c_str());
		else
			fprintf(out, "%s:%lu: %s\n", kTableFile, f.line, f.text.c_str());
}

int check()
{
	int table = open(kTableFile, O_RDONLY);
	if (table < 0)
		return cannotRead(kTableFile, errno);
	FILE *count = fopen(kCountFile, "r");
	std::vector<Finding> findings = checkCount(count), lines;
	RouteTable routes;
	int error = readTable(table, routes, &lines);
	findings.insert(findings.end(), lines.begin(), lines.end());
	if (count)
		fclose(count);
	close(table);
	if (error)
		return cannotRead(kTableFile, error);
	printFindings(stdout, findings);
	return findings.empty() ? OK : FOUND;
}

// The live route table of the working directory; 0, else why not is said.
int loadLive(RouteTable &live)
{
	int count = open(kCountFile, O_RDONLY); // without it the server routes no call
	if (count < 0)
		return cannotRead(kCountFile, errno);
	close(count);
	int table = open(kTableFile, O_RDONLY);
	if (table < 0)
		return cannotRead(kTableFile, errno);
	int error = readTable(table, live, nullptr);
	close(table);
	return error ? cannotRead(kTableFile, error) : OK;
}

// The recorded calls, or why there are none (then empty).
const char *recentCalls(std::vector<std::string> &calls)
{
	const char *why = recordedExtensions(".", calls);
	return why ? why : calls.empty() ? "no recorded calls" : nullptr;
}

int diff(FILE *in, const char *source)
{
	RouteTable live, candidate;
	std::vector<Finding> findings;
	std::vector<std::string> calls;
	if (loadLive(live) != OK)
		return CANNOT_READ;
	if (int error = readTable(fileno(in), candidate, &findings))
		return cannotRead(source, error);
	printFindings(stderr, findings);
	std::vector<DiffLine> lines = diffRoutes(live, candidate);
	for (const DiffLine &line : lines)
		fputs(formatDiffLine(line).c_str(), stdout);
	if (!lines.empty() && !recentCalls(calls))
		fputs(formatMovedCalls(replayCalls(calls, live, candidate)).c_str(), stdout);
	return lines.empty() ? OK : FOUND;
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

// The number as the handler would take it from the PBX's extension line:
// refused numbers are never looked up.
bool asHandlerTakesIt(const char *number, struct scan_result *result)
{
	struct agi_scan scan;
	std::string line = std::string("agi_extension: ") + number + "\n";
	agi_scan_init(&scan);
	agi_scan_receive(&scan, line.c_str(), line.size(), result);
	return result->outcome == SCAN_EXTENSION && strcmp(result->number, number) == 0;
}

std::string command(const char *number, const char *nextIP)
{
	char cmd[CMD_SIZE];
	int len = agi_format_reply(cmd, sizeof(cmd), number, nextIP);
	return len > 0 ? std::string(cmd, static_cast<size_t>(len) - 1) : std::string(); // without its line feed
}

int lookup(int argc, char **argv)
{
	int status = OK;
	for (int i = 0; i < argc; i++) {
		struct scan_result taken;
		char nextIP[NEXTHOP_SIZE] = "";
		if (!asHandlerTakesIt(argv[i], &taken)) {
			printf("%s: refused by hopserver (%s), no command sent\n", shown(argv[i]).c_str(),
			       taken.outcome == SCAN_REFUSED ? taken.reason
							     : "empty, or split by a space, underscore or colon");
			status = std::max(status, static_cast<int>(FOUND));
			continue;
		}
		struct route_hit hit;
		if (lookupNextHop(argv[i], nextIP, &hit) < 0)
			return CANNOT_READ;
		if (hit.line)
			printf("%s: %s (%s:%lu%s): %s\n", argv[i], nextIP, kTableFile, hit.line,
			       hit.prefixlen ? "" : ", default route", command(argv[i], nextIP).c_str());
		else
			printf("%s: no route: a fresh handler sends %s\n", argv[i],
			       command(argv[i], kFreshHandlerHop).c_str());
	}
	return status;
}

bool readAll(FILE *in, std::string &text)
{
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), in)) > 0)
		text.append(buf, n);
	return !ferror(in);
}

// The permissions of the file being replaced, so that whoever could read it
// still can; 0644 for a new one.
mode_t modeOf(const char *name)
{
	struct stat st;
	return stat(name, &st) == 0 ? (st.st_mode & 07777) : 0644;
}

// Writes text to a new file beside name, flushed to disk, then renames it
// into place: a reader sees the old file or the new one, never a part.
bool replaceFile(const char *name, const std::string &text)
{
	std::string tmp = std::string(name) + ".XXXXXX";
	int fd = mkstemp(tmp.data());
	if (fd < 0) {
		fprintf(stderr, "hoproutes: cannot write in this directory: %s\n", strerror(errno));
		return false;
	}
	bool ok = fchmod(fd, modeOf(name)) == 0 &&
		  write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
	ok = close(fd) == 0 && ok && rename(tmp.c_str(), name) == 0;
	if (!ok) {
		fprintf(stderr, "hoproutes: cannot write %s: %s\n", name, strerror(errno));
		unlink(tmp.c_str());
	}
	return ok;
}

// Makes the renames themselves durable.
void syncDirectory()
{
	int dir = open(".", O_RDONLY | O_DIRECTORY);
	if (dir >= 0) {
		fsync(dir);
		close(dir);
	}
}

// maxMoved: the --max-moved limit, or below 0 for none.
int writeRoutes(FILE *in, const char *name, double maxMoved)
{
	std::string table;
	if (!readAll(in, table)) {
		fprintf(stderr, "hoproutes: cannot read %s: %s\n", name, strerror(errno));
		return CANNOT_READ;
	}
	if (!table.empty() && table.back() != '\n')
		table += '\n';

	std::string parsed = table; // the reader ends each line in place
	struct route_reader reader;
	RouteTable candidate;
	std::vector<Finding> findings;
	routeReaderInit(&reader, -1, parsed.data(), 0, parsed.size());
	checkTable(&reader, candidate, findings);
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
	if (!replaceFile(kTableFile, table) || !replaceFile(kCountFile, std::to_string(routes) + "\n"))
		return CANNOT_READ;
	syncDirectory();
	if (routeIndexCompile() == 0)
		printf("wrote %zu routes and compiled the index\n", routes);
	else
		printf("wrote %zu routes; hopserver compiles the index on its next call\n", routes);
	return OK;
}

int compile()
{
	if (routeIndexCompile() < 0)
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

int usageError(const char *what)
{
	fprintf(stderr, "hoproutes: %s\n%s", what, kUsage);
	return CANNOT_READ;
}

} // namespace

int main(int argc, char **argv)
{
	const char *dir = nullptr;

	argc--, argv++;
	if (wantsHelp(argc, argv)) {
		fputs(kUsage, stdout);
		return OK;
	}
	if (argc >= 1 && strcmp(argv[0], "-C") == 0) {
		if (argc < 2)
			return usageError("-C needs a directory");
		dir = argv[1];
		argc -= 2, argv += 2;
	}
	if (argc < 1)
		return usageError("no command given");

	std::string_view cmd = argv[0];
	bool known = cmd == "lookup" || cmd == "check" || cmd == "diff" || cmd == "write" || cmd == "compile";
	if (!known)
		return usageError(("unknown command " + std::string(cmd)).c_str());
	double maxMoved = -1;
	if (cmd == "write" && argc >= 2 && strcmp(argv[1], "--max-moved") == 0) {
		if (argc < 3 || (maxMoved = percentOf(argv[2])) < 0)
			return usageError("--max-moved needs a percentage from 0 to 100");
		argv[2] = argv[0]; // the command, then its file
		argc -= 2, argv += 2;
	}
	bool readsRoutes = cmd == "write" || cmd == "diff";
	if ((cmd == "lookup" && argc < 2) || ((cmd == "check" || cmd == "compile") && argc != 1) || (readsRoutes && argc > 2))
		return usageError(("wrong arguments for " + std::string(cmd)).c_str());

	// FILE names a file where the operator stands, before -C moves away.
	const char *source = readsRoutes && argc == 2 ? argv[1] : "standard input";
	FILE *in = readsRoutes && argc == 2 ? fopen(argv[1], "r") : stdin;
	if (!in) {
		fprintf(stderr, "hoproutes: cannot read %s: %s\n", source, strerror(errno));
		return CANNOT_READ;
	}
	if (dir && chdir(dir) < 0) {
		fprintf(stderr, "hoproutes: cannot change to %s: %s\n", dir, strerror(errno));
		return CANNOT_READ;
	}
	if (cmd == "lookup")
		return lookup(argc - 1, argv + 1);
	if (cmd == "check")
		return check();
	if (cmd == "compile")
		return compile();
	int status = cmd == "diff" ? diff(in, source) : writeRoutes(in, source, maxMoved);
	if (in != stdin)
		fclose(in);
	return status;
}

// hoproutes: check, query and replace the route files that hopserver reads,
// with the server's own line reader, lookup, scan and reply code.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "hoproutes_stats.h"
#include "main.h"
#include "routediff.h"
#include "indexcompile.h"
#include "routeindex.h"
#include "stats.h"
#include "velomar.h"

namespace {

const char kCountFile[] = "nrof_routes.txt";
const char kTableFile[] = "COtable.txt";
const char kFreshHandlerHop[] = "127.0.0.1"; // what a handler dials before any route applied
const size_t kRecentDefault = 20;

const char kUsage[] =
	"usage: hoproutes [-C DIR] lookup NUMBER...\n"
	"       hoproutes [-C DIR] check\n"
	"       hoproutes [-C DIR] diff [FILE]\n"
	"       hoproutes [-C DIR] write [--max-moved PERCENT] [FILE]\n"
	"       hoproutes [-C DIR] compile\n"
	"       hoproutes [-C DIR] stats [--prometheus [--output FILE]]\n"
	"       hoproutes [-C DIR] recent [N]\n"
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
	"          TIME EXTENSION NEXT-HOP COtable.txt:LINE\n";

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

// A token as the reader holds it: its start, and a mark when it is longer.
std::string shownToken(const char *text, size_t held, size_t len)
{
	return shown(std::string_view(text, held)) + (len > held ? "..." : "");
}

Finding replacement(std::string_view key, unsigned long line, unsigned long by)
{
	std::string what = key == "default" ? "default route" : "route for prefix " + shown(key);
	return {line, what + " is replaced by line " + std::to_string(by)};
}

// What one line shows by itself.
void lineFindings(const struct route_line &r, std::vector<Finding> &findings)
{
	auto report = [&](std::string text) { findings.push_back({r.lineno, std::move(text)}); };
	std::string_view key(r.key, r.keyheld);
	if (r.hoplen == 0)
		return report("no next hop, line ignored");
	if (const char *fault = routeLineFault(&r))
		return report(std::string(fault) + ", route ignored: " + shownToken(r.nexthop, r.hopheld, r.hoplen));
	if (key != "default" && r.keylen > NUMBER_MAX)
		return report("prefix " + shownToken(r.key, r.keyheld, r.keylen) + " longer than 13 characters, never matched");
	if (hasWhiteSpace(key))
		report("white space inside prefix " + shown(key) + ", kept as part of it");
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

// Reads the route table open on fd, with check's findings when wanted. 0, or
// the errno that ended the reading.
int readTable(int fd, RouteTable &table, std::vector<Finding> *findings)
{
	std::vector<char> buf(ROUTE_READ_SIZE);
	struct route_reader reader;
	routeReaderInit(&reader, fd, buf.data(), buf.size(), 0);
	return findings ? checkTable(&reader, table, *findings) : loadTable(&reader, table);
}

int cannotRead(const char *name, const char *why)
{
	fprintf(stderr, "hoproutes: cannot read %s: %s\n", name, why);
	return CANNOT_READ;
}

// The count as hopserver reads it; a finding when it cannot work.
std::vector<Finding> checkCount()
{
	const char *why;
	char buf[512];
	int fd = routeFileOpen(kCountFile, &why);
	if (fd < 0 && errno == ENOENT)
		return {{0, "missing: hopserver cannot route any call"}};
	if (fd < 0)
		return {{0, std::string("cannot be read (") + why + "): hopserver cannot route any call"}};
	int count = readRouteCount(fd, buf, sizeof(buf));
	close(fd);
	if (count <= 0)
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
	const char *why;
	int table = routeFileOpen(kTableFile, &why);
	if (table < 0)
		return cannotRead(kTableFile, why);
	std::vector<Finding> findings = checkCount(), lines;
	RouteTable routes;
	int error = readTable(table, routes, &lines);
	findings.insert(findings.end(), lines.begin(), lines.end());
	close(table);
	if (error)
		return cannotRead(kTableFile, strerror(error));
	printFindings(stdout, findings);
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

int diff(FILE *in, const char *source)
{
	RouteTable live, candidate;
	std::vector<Finding> findings;
	std::vector<std::string> calls;
	if (loadLive(live) != OK)
		return CANNOT_READ;
	if (int error = readTable(fileno(in), candidate, &findings))
		return cannotRead(source, strerror(error));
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
		if (lookupNextHop(argv[i], nextIP, &hit, 0) < 0)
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

// Makes a rename in dir durable.
void syncDirectory(const std::string &dir)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
}

bool writeAll(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = ENOSPC; // a write that takes nothing cannot say why
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return true;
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

// A route file's replacement: text written to a new file beside the file
// that name leads to, flushed to disk, to be renamed into place, so that a
// reader sees the old file or the new one, never a part.
struct NewFile {
	const char *name;
	std::string path, tmp;
};

bool writeBeside(NewFile &f, const std::string &text)
{
	f.path = fileToReplace(f.name);
	if (f.path.empty())
		return false;
	f.tmp = f.path + ".XXXXXX";
	int fd = mkstemp(f.tmp.data());
	if (fd < 0) {
		fprintf(stderr, "hoproutes: cannot write in %s: %s\n", directoryOf(f.path).c_str(), strerror(errno));
		f.tmp.clear();
		return false;
	}
	bool ok = keepPermissions(fd, f.path, f.name);
	if (ok && !(writeAll(fd, text) && fsync(fd) == 0)) {
		fprintf(stderr, "hoproutes: cannot write %s: %s\n", f.name, strerror(errno));
		ok = false;
	}
	ok = close(fd) == 0 && ok;
	if (!ok) {
		unlink(f.tmp.c_str());
		f.tmp.clear();
	}
	return ok;
}

bool putInPlace(NewFile &f)
{
	if (rename(f.tmp.c_str(), f.path.c_str()) < 0) {
		fprintf(stderr, "hoproutes: cannot replace %s: %s\n", f.name, strerror(errno));
		return false;
	}
	f.tmp.clear();
	syncDirectory(directoryOf(f.path));
	return true;
}

struct NewRoutes {
	NewFile table{kTableFile, {}, {}}, count{kCountFile, {}, {}};
};

// The table first: a reader that meets the new table with the old count
// still routes every line.
int putRoutesInPlace(void *arg)
{
	NewRoutes *routes = static_cast<NewRoutes *>(arg);
	return putInPlace(routes->table) && putInPlace(routes->count) ? 0 : -1;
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

	struct route_reader reader;
	RouteTable candidate;
	std::vector<Finding> findings;
	routeReaderInit(&reader, -1, table.data(), 0, table.size());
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
	NewRoutes files;
	bool written = writeBeside(files.table, table) && writeBeside(files.count, std::to_string(routes) + "\n");
	int published = written ? indexPublish(files.count.tmp.c_str(), files.table.tmp.c_str(), putRoutesInPlace, &files) : -1;
	for (const NewFile *f : {&files.table, &files.count})
		if (!f->tmp.empty())
			unlink(f->tmp.c_str());
	if (published < 0)
		return CANNOT_READ;
	if (published == 0)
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

// stats [--prometheus [--output FILE]]
bool statsArguments(int argc, char **argv, bool *prometheus, const char **output)
{
	*prometheus = argc >= 2 && strcmp(argv[1], "--prometheus") == 0;
	*output = argc == 4 && *prometheus && strcmp(argv[2], "--output") == 0 ? argv[3] : nullptr;
	return argc == 1 || (argc == 2 && *prometheus) || *output;
}

// recent [N], N a positive number
bool recentArguments(int argc, char **argv, size_t *count)
{
	char *end;
	*count = kRecentDefault;
	if (argc == 1)
		return true;
	if (argc != 2 || !isdigit(static_cast<unsigned char>(argv[1][0])))
		return false;
	errno = 0;
	unsigned long long n = strtoull(argv[1], &end, 10);
	*count = static_cast<size_t>(n);
	return *end == '\0' && n > 0 && errno == 0;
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
	bool known = cmd == "lookup" || cmd == "check" || cmd == "diff" || cmd == "write" || cmd == "compile" ||
		     cmd == "stats" || cmd == "recent";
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
	bool prometheus = false;
	const char *output = nullptr;
	size_t recent = kRecentDefault;
	if ((cmd == "lookup" && argc < 2) || ((cmd == "check" || cmd == "compile") && argc != 1) || (readsRoutes && argc > 2) ||
	    (cmd == "stats" && !statsArguments(argc, argv, &prometheus, &output)) ||
	    (cmd == "recent" && !recentArguments(argc, argv, &recent)))
		return usageError(("wrong arguments for " + std::string(cmd)).c_str());
	// like FILE below, the output is named where the operator stands
	std::string outputPath = cmd == "stats" && output ? std::filesystem::absolute(output).string() : "";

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
	if (cmd == "stats")
		return hoproutes::showStats(prometheus, outputPath.empty() ? nullptr : outputPath.c_str());
	if (cmd == "recent")
		return hoproutes::showRecent(recent);
	if (cmd == "compile" || cmd == "write")
		statsAttach(); // the compile then counts among the server's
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

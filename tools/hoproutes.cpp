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
#include <unordered_map>
#include <vector>

#include "hoproutes_stats.h"
#include "main.h"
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
	"       hoproutes [-C DIR] write [FILE]\n"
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
	"  write   read routes in the COtable.txt format from FILE (or standard\n"
	"          input), refuse them (status 1, nothing written) when check would\n"
	"          report anything, else replace both files atomically and\n"
	"          compile the route index\n"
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

// Everything in a route table's lines that hopserver ignores or that cannot
// work as written.
std::vector<Finding> checkTable(struct route_reader *reader)
{
	std::vector<Finding> findings;
	std::unordered_map<std::string, unsigned long> lastLine; // key -> line that sets it
	char *line;
	unsigned long lineno = 0;

	auto report = [&](std::string text) { findings.push_back({lineno, std::move(text)}); };
	while (routeReaderNext(reader, &line) >= 0) {
		struct route_line r;
		lineno++;
		parseRouteLine(line, &r);
		std::string_view key(r.key, r.keylen), hop(r.nexthop, r.hoplen);
		if (hop.empty()) {
			report("no next hop, line ignored");
			continue;
		}
		if (const char *fault = routeHopFault(r.nexthop, r.hoplen)) {
			report(std::string(fault) + ", route ignored: " + shown(hop));
			continue;
		}
		if (key != "default" && key.size() > NUMBER_MAX)
			report("prefix " + shown(key) + " longer than 13 characters, never matched");
		if (hasWhiteSpace(key))
			report("white space inside prefix " + shown(key) + ", kept as part of it");
		auto [it, first] = lastLine.try_emplace(std::string(key), lineno);
		if (!first) {
			std::string what = key == "default" ? "default route" : "route for prefix " + shown(key);
			findings.push_back({it->second, what + " is replaced by line " + std::to_string(lineno)});
			it->second = lineno;
		}
	}
	std::stable_sort(findings.begin(), findings.end(),
			 [](const Finding &a, const Finding &b) { return a.line < b.line; });
	return findings;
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

void printFindings(const std::vector<Finding> &findings)
{
	for (const Finding &f : findings)
		if (f.line == 0)
			printf("%s: %s\n", kCountFile, f.text.c_str());
		else
			printf("%s:%lu: %s\n", kTableFile, f.line, f.text.c_str());
}

int check()
{
	int table = open(kTableFile, O_RDONLY);
	if (table < 0) {
		fprintf(stderr, "hoproutes: cannot read %s: %s\n", kTableFile, strerror(errno));
		return CANNOT_READ;
	}
	FILE *count = fopen(kCountFile, "r");
	std::vector<Finding> findings = checkCount(count);
	std::vector<char> buf(ROUTE_READ_SIZE);
	struct route_reader reader;
	routeReaderInit(&reader, table, buf.data(), buf.size(), 0);
	std::vector<Finding> lines = checkTable(&reader);
	routeReaderRelease(&reader);
	findings.insert(findings.end(), lines.begin(), lines.end());
	if (count)
		fclose(count);
	close(table);
	if (reader.error) {
		fprintf(stderr, "hoproutes: cannot read %s: %s\n", kTableFile, strerror(reader.error));
		return CANNOT_READ;
	}
	printFindings(findings);
	return findings.empty() ? OK : FOUND;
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

int writeRoutes(FILE *in, const char *name)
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
	routeReaderInit(&reader, -1, parsed.data(), 0, parsed.size());
	std::vector<Finding> findings = checkTable(&reader);
	size_t routes = static_cast<size_t>(std::count(table.begin(), table.end(), '\n'));
	if (routes == 0) {
		fprintf(stderr, "hoproutes: no routes given, nothing written\n");
		return FOUND;
	}
	if (!findings.empty()) {
		printFindings(findings);
		fprintf(stderr, "hoproutes: routes refused, nothing written\n");
		return FOUND;
	}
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
	bool known = cmd == "lookup" || cmd == "check" || cmd == "write" || cmd == "compile" || cmd == "stats" ||
		     cmd == "recent";
	if (!known)
		return usageError(("unknown command " + std::string(cmd)).c_str());
	bool prometheus = false;
	const char *output = nullptr;
	size_t recent = kRecentDefault;
	if ((cmd == "lookup" && argc < 2) || ((cmd == "check" || cmd == "compile") && argc != 1) || (cmd == "write" && argc > 2) ||
	    (cmd == "stats" && !statsArguments(argc, argv, &prometheus, &output)) ||
	    (cmd == "recent" && !recentArguments(argc, argv, &recent)))
		return usageError(("wrong arguments for " + std::string(cmd)).c_str());
	// like FILE below, the output is named where the operator stands
	std::string outputPath = cmd == "stats" && output ? std::filesystem::absolute(output).string() : "";

	// FILE names a file where the operator stands, before -C moves away.
	const char *source = cmd == "write" && argc == 2 ? argv[1] : "standard input";
	FILE *in = cmd == "write" && argc == 2 ? fopen(argv[1], "r") : stdin;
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
	int status = writeRoutes(in, source);
	if (in != stdin)
		fclose(in);
	return status;
}

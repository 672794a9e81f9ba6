// hoproutes: check, query and replace the route files that hopserver reads,
// with the server's own line reader, lookup, scan and reply code. This file
// holds the command line and hands it to the commands: check.h, lookup.h,
// diff.h, write.h, statistics.h and call.h.
#include <ctype.h>
#include <errno.h>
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

#include "call.h"
#include "check.h"
#include "diff.h"
#include "files.h"
#include "lookup.h"
#include "route/routefile.h"
#include "shown.h"
#include "statistics.h"
#include "stats/stats.h"
#include "write.h"

namespace {

using namespace hoproutes;

const size_t kRecentDefault = 20;

const char kUsage[] =
	"usage: hoproutes [-C DIR] lookup [--json] NUMBER...\n"
	"       hoproutes [-C DIR] check [--json]\n"
	"       hoproutes [-C DIR] diff [--json] [FILE]\n"
	"       hoproutes [-C DIR] write [--max-moved PERCENT] [FILE]\n"
	"       hoproutes [-C DIR] compile\n"
	"       hoproutes [-C DIR] stats [--json | --prometheus [--output FILE]]\n"
	"       hoproutes [-C DIR] recent [--json] [N]\n"
	"       hoproutes call NUMBER [--to ADDRESS:PORT] [--timeout SECONDS]\n"
	"       hoproutes --version | --help | -h\n"
	"\n"
	"A command's options may come anywhere after it; -- ends them, so that a\n"
	"NUMBER or a FILE may begin with --. --help (or -h) and --version are\n"
	"taken wherever options are.\n"
	"\n"
	"Works on the route files nrof_routes.txt and COtable.txt of the current\n"
	"directory, or of DIR, and on the server's statistics hopserver.stats there.\n"
	"\n"
	"  lookup  for each NUMBER, the next hop that hopserver would use now, the\n"
	"          exact command it would send and the line of COtable.txt that\n"
	"          decided it\n"
	"  check   every line that hopserver ignores or that cannot work, with its\n"
	"          line number, and, run as another user, what the server's user\n"
	"          cannot read or replace there; exit status 0 when clean, 1 when\n"
	"          anything was reported, 2 when the files cannot be read\n"
	"  diff    what replacing the route files by the routes in FILE (or\n"
	"          standard input) would change: a line for each region of numbers\n"
	"          that moves, PREFIX: OLD -> NEW[, except P1 P2 ...], then how many\n"
	"          recent calls would be routed elsewhere; exit status 0 when no\n"
	"          number moves, 1 when some do, 2 when a file cannot be read or\n"
	"          every lookup fails on the live files\n"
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
	"  call    place a call to NUMBER on the server at 127.0.0.1:4573 (or at\n"
	"          ADDRESS:PORT) as the PBX would, print the command it sends\n"
	"          back, answer and hang up; exit status 0 on hopserver's reply,\n"
	"          1 on none within SECONDS (5 by default) or on another answer,\n"
	"          2 when nothing listens there\n"
	"\n"
	"With --json, lookup, check, diff, stats and recent print the same as one\n"
	"JSON document, with the same exit status; see hoproutes(8).\n";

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
	{"--to", " call "},
};

// What the command line asks for: a command, or the usage or the version.
enum Asked { RUN, HELP, VERSION };

// The command line, taken apart.
struct Arguments {
	Asked asked = RUN;
	const char *dir = nullptr;
	std::string cmd;
	std::vector<const char *> operands; // NUMBER..., FILE, N
	bool json = false, prometheus = false;
	const char *output = nullptr;
	double maxMoved = -1;
	double timeout = kCallTimeoutDefault;
	CallPeer peer;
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
	else if (name == "--to" && !callPeerOf(valueOf(argc, argv, i), a.peer))
		return std::string("--to needs an IPv4 ADDRESS:PORT, such as ") + kCallDefaultPeer;
	return "";
}

bool takesOption(const std::string &cmd, std::string_view arg)
{
	for (const auto &option : kOptions)
		if (arg == option.name && strstr(option.commands, (" " + cmd + " ").c_str()))
			return true;
	return false;
}

// --help (or -h) and --version, which every place that takes options takes.
bool takeHelpOrVersion(Arguments &a, std::string_view arg)
{
	if (arg == "--help" || arg == "-h")
		a.asked = HELP;
	else if (arg == "--version")
		a.asked = VERSION;
	return a.asked != RUN;
}

// Whether a word where options are is one: "--NAME", or -h. A single
// hyphen begins an operand (recent -3, a number -5), and "--" alone ends
// the options.
bool isOption(std::string_view arg)
{
	return arg == "-h" || (arg.size() > 2 && arg.substr(0, 2) == "--");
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

// The options before the command (-C DIR, --help, --version), up to the
// command or a "--" that ends them; argv[*i] is then the command. The
// problem, or "".
std::string parseLeading(int argc, char **argv, int *i, Arguments &a)
{
	for (; *i < argc; ++*i) {
		std::string_view arg = argv[*i];
		if (arg == "--") {
			++*i;
			return "";
		}
		if (takeHelpOrVersion(a, arg))
			return "";
		if (arg != "-C" && arg.size() > 1 && arg[0] == '-')
			return "unknown option " + shownWord(arg);
		if (arg != "-C")
			return "";
		if (a.dir)
			return "-C given twice";
		if (*i + 1 == argc)
			return "-C needs a directory";
		a.dir = argv[++*i];
	}
	return "";
}

// Takes the command line apart, from left to right: the first --help or
// --version where options are answers it, whatever follows. The problem,
// or "" when there is none.
std::string parseArguments(int argc, char **argv, Arguments &a)
{
	int i = 0;
	if (std::string problem = parseLeading(argc, argv, &i, a); !problem.empty() || a.asked != RUN)
		return problem;
	if (i == argc)
		return "no command given";
	a.cmd = argv[i++];
	if (std::find(std::begin(kCommands), std::end(kCommands), a.cmd) == std::end(kCommands))
		return "unknown command " + shownWord(a.cmd);
	for (bool options = true; i < argc; i++) {
		std::string_view arg = argv[i];
		if (options && arg == "--") {
			options = false;
		} else if (!options || !isOption(arg)) {
			a.operands.push_back(argv[i]);
		} else if (takeHelpOrVersion(a, arg)) {
			return "";
		} else if (!takesOption(a.cmd, arg)) {
			return "unknown option " + shownWord(arg) + " for " + a.cmd;
		} else if (std::string problem = takeOption(a, argc, argv, &i); !problem.empty()) {
			return problem;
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
	callPeerOf(kCallDefaultPeer, a.peer);

	if (std::string problem = parseArguments(argc - 1, argv + 1, a); !problem.empty())
		return usageError(problem);
	if (a.asked == VERSION) {
		printf("hoproutes %s\n", HOPSERVER_VERSION);
		return OK;
	}
	if (a.asked == HELP) {
		fputs(kUsage, stdout);
		return OK;
	}
	const std::string &cmd = a.cmd;
	if (cmd == "call")
		return placeCall(a.operands[0], a.peer, a.timeout);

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

// hoproutes lookup, on the server's scan (agi/scan.h) and lookup (velomar.h).
#include "lookup.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agi/scan.h"
#include "files.h"
#include "json.h"
#include "shown.h"
#include "velomar.h"

namespace hoproutes {

namespace {

const char kFreshHandlerHop[] = "127.0.0.1"; // what a handler dials before any route applied
const unsigned long kIgnoredShown = 3; // of a table's ignored lines, the first this many are said

std::string command(const char *number, const char *nextIP)
{
	char cmd[CMD_SIZE];
	int len = agi_format_reply(cmd, sizeof(cmd), number, nextIP);
	return len > 0 ? std::string(cmd, static_cast<size_t>(len) - 1) : std::string(); // without its line feed
}

// After a failed lookup, which has said which route file it cannot read
// and why: a table that it could not create is said by the count that
// asked for it.
int lookupFailed()
{
	liveCountUsable(true);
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
	if (lookupNextHop(l.taken.number, l.nextIP, &l.hit, LOOKUP_QUIET) < 0)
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

// After lookups that read the text files, which leave the table's bad lines
// unsaid: the routes that they ignored, the first few as the server says
// them and then how many there are, on standard error. A large table may
// hold thousands.
void sayIgnoredLines()
{
	const char *why;
	int fd = routeFileOpen(kTableFile, &why);
	if (fd < 0)
		return;
	std::vector<char> buf(ROUTE_READ_SIZE);
	struct route_reader reader;
	struct route_line line;
	unsigned long ignored = 0;
	routeReaderInit(&reader, fd, buf.data(), buf.size(), 0);
	while (routeReaderNext(&reader, &line)) {
		const char *fault = line.hoplen ? routeLineFault(&line) : nullptr;
		if (fault && ++ignored <= kIgnoredShown)
			routeLineReport(line.lineno, fault);
	}
	close(fd);
	if (ignored > kIgnoredShown)
		fprintf(stderr, "hoproutes: %lu lines of %s ignored, the first %lu above; hoproutes check lists them all\n",
			ignored, kTableFile, kIgnoredShown);
}

} // namespace

struct scan_result asHandlerTakesIt(const char *text)
{
	struct agi_scan scan;
	struct scan_result result;
	std::string line = std::string("agi_extension: ") + text + "\n";
	agi_scan_init(&scan);
	agi_scan_receive(&scan, line.c_str(), line.size(), &result);
	return result;
}

int lookup(const std::vector<const char *> &numbers, bool json)
{
	int status = OK;
	bool fromText = false;
	JsonArray lookups;
	for (const char *number : numbers) {
		Lookup l;
		if (!lookUp(number, l))
			return lookupFailed();
		if (l.outcome == REFUSED || l.outcome == NO_EXTENSION)
			status = FOUND;
		else if (l.hit.path == ROUTE_PATH_TEXT)
			fromText = true;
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
	if (fromText)
		sayIgnoredLines();
	return status;
}

} // namespace hoproutes

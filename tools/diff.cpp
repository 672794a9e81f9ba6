// hoproutes diff and write --max-moved, on the route table comparison of
// routediff.h and the calls the server recorded.
#include "diff.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "files.h"
#include "json.h"
#include "statistics.h"

namespace hoproutes {

namespace {

// The live route table of the working directory; 0, else why not is said.
// Files that every lookup fails on (no count file, a negative count) are
// refused as the lookup refuses them: compared as they read, they would
// hide that every number moves.
int loadLive(RouteTable &live)
{
	const char *why;
	if (liveCountUsable() != OK)
		return CANNOT_READ;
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
	const char *why = recordedExtensions(calls);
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

} // namespace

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

} // namespace hoproutes

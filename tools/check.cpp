// hoproutes check, on the route files' reader that the server uses.
#include "check.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "agi/scan.h"
#include "files.h"
#include "shown.h"

namespace hoproutes {

namespace {

bool isWhiteSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

bool hasWhiteSpace(std::string_view s)
{
	return std::any_of(s.begin(), s.end(), isWhiteSpace);
}

// Whether a prefix holds a character, other than white space, that the
// server refuses in an extension: no number it dials can begin so.
bool hasUndialable(std::string_view s)
{
	return std::any_of(s.begin(), s.end(), [](char c) { return !agi_dialable(c) && !isWhiteSpace(c); });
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
	if (hasUndialable(key))
		report("prefix_not_dialable",
		       "prefix " + shown(key) + " holds a character that no extension can hold, never matched");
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

// The server's user, as the kernel checks its access: its uid and groups,
// and its name for messages.
struct ServerUser {
	uid_t uid;
	std::vector<gid_t> groups;
	std::string name;
};

std::string userName(uid_t uid)
{
	struct passwd *pw = getpwuid(uid);
	return pw ? pw->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid)
{
	struct group *gr = getgrgid(gid);
	return gr ? gr->gr_name : std::to_string(gid);
}

// The owner of the statistics file, the server's user, with its groups
// (those of its passwd entry, else the file's group, which is the server's).
// False when there is no such file, or this tool runs as that user, or as
// root is the server: then its own access is the server's.
bool serverUser(ServerUser &u)
{
	struct stat st;
	if (lstat(STATS_FILE, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid == geteuid() || st.st_uid == 0)
		return false;
	u.uid = st.st_uid;
	u.name = userName(st.st_uid);
	struct passwd *pw = getpwuid(st.st_uid);
	int n = 16;
	u.groups.resize(static_cast<size_t>(n));
	if (!pw) {
		n = 0;
	} else if (getgrouplist(pw->pw_name, pw->pw_gid, u.groups.data(), &n) < 0) { // n: how many there are
		u.groups.resize(static_cast<size_t>(n));
		if (getgrouplist(pw->pw_name, pw->pw_gid, u.groups.data(), &n) < 0)
			n = 0;
	}
	u.groups.resize(static_cast<size_t>(n));
	if (n == 0)
		u.groups.push_back(st.st_gid);
	return true;
}

enum Access { READ = 4, WRITE = 2, SEARCH = 1 };

// Whether u has access want to the file of st by its mode: the owner's bits
// for its owner, the group's for a member of its group, the others' else.
// (Access control lists are not read.)
bool allows(const ServerUser &u, const struct stat &st, int want)
{
	bool member = std::find(u.groups.begin(), u.groups.end(), st.st_gid) != u.groups.end();
	mode_t bits = st.st_uid == u.uid ? st.st_mode >> 6 : member ? st.st_mode >> 3 : st.st_mode;
	return (static_cast<int>(bits) & want) == want;
}

const char *fileOf(const Finding &f)
{
	return f.line ? kTableFile : f.file ? f.file : kCountFile;
}

std::string ownedAs(const struct stat &st)
{
	char mode[8];
	snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
	return "owner " + userName(st.st_uid) + ", group " + groupName(st.st_gid) + ", mode " + mode;
}

} // namespace

void serverAccessFindings(std::vector<Finding> &findings)
{
	ServerUser u;
	struct stat dir, st;
	if (!serverUser(u) || stat(".", &dir) < 0)
		return;
	auto report = [&](const char *file, const std::string &what, const struct stat &of) {
		std::string text = "the server's user " + u.name + " " + what + " (" + ownedAs(of) + ")";
		findings.push_back({0, "server_access", text, file});
	};
	if (!allows(u, dir, SEARCH))
		return report(".", "cannot enter this directory, nor read the route files in it", dir);
	for (const char *file : {kCountFile, kTableFile})
		if (stat(file, &st) == 0 && !allows(u, st, READ))
			report(file, "cannot read it", st);
	// in a sticky directory only the owner of a file, or of the directory,
	// may rename over it
	bool sticky = (dir.st_mode & S_ISVTX) && dir.st_uid != u.uid;
	if (!allows(u, dir, WRITE | SEARCH))
		report(".", "cannot create its index " NAME_INDEX_FILE " in this directory", dir);
	else if (sticky && lstat(ROUTE_INDEX_FILE, &st) == 0 && st.st_uid != u.uid)
		report(NAME_INDEX_FILE, "cannot replace it in this sticky directory", st);
}

// A line that a later one for its key replaces is found in the table's
// sorting, so the findings are sorted by line once it is read.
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

void printFindings(FILE *out, const std::vector<Finding> &findings)
{
	for (const Finding &f : findings)
		if (f.line == 0)
			fprintf(out, "%s: %s\n", fileOf(f), f.text.c_str());
		else
			fprintf(out, "%s:%lu: %s\n", kTableFile, f.line, f.text.c_str());
}

Json findingsJson(const std::vector<Finding> &findings)
{
	JsonArray array;
	for (const Finding &f : findings) {
		JsonObject o;
		jsonMember(o, "file", jsonString(fileOf(f)));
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
	serverAccessFindings(findings);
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

} // namespace hoproutes

#include "velomar.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "Hash_table/hashtbl.h"
#include "routeindex.h"
#include "token.h"

static constexpr sep_set ROUTE_SEPS = makeSepSet("->\n");
static const char DEFAULT_KEY[] = ROUTE_DEFAULT_KEY;

static const char MSG_NO_COUNT_FILE[] =
	"You must have the CO monitor running with subroutine write_plaintext! "
	"It will populate the file nrof_routes.txt.\n";
static const char MSG_CREATE_FAILED[] = "ERROR: hashtbl_create() failed\n";
static const char MSG_NO_TABLE_FILE[] =
	"You must have the CO monitor running with subroutine write_plaintext! "
	"It will populate the file COtable.txt.\n";

/* ---- Reading the route files ---- */

void routeReaderInit(struct route_reader *reader, int fd, char *buf, size_t cap, size_t len)
{
	reader->fd = fd;
	reader->buf = buf;
	reader->cap = fd < 0 ? len + 1 : cap;
	reader->start = 0;
	reader->end = fd < 0 ? len : 0;
	reader->heap = nullptr;
	reader->eof = fd < 0;
	reader->error = 0;
	reader->skipping = 0;
}

void routeReaderRelease(struct route_reader *reader)
{
	free(reader->heap);
	reader->heap = nullptr;
}

/* Moves the unread bytes to the front of the buffer, growing it onto the
 * heap when they already fill it. 0, or -1 when no larger buffer can be had. */
static int makeRoom(struct route_reader *r)
{
	size_t unread = r->end - r->start;

	if (unread < r->cap - 1) {
		memmove(r->buf, r->buf + r->start, unread);
	} else {
		char *bigger = static_cast<char *>(realloc(r->heap, 2 * r->cap));

		if (!bigger)
			return -1;
		if (!r->heap)
			memcpy(bigger, r->buf + r->start, unread);
		else
			memmove(bigger, bigger + r->start, unread);
		r->buf = r->heap = bigger;
		r->cap *= 2;
	}
	r->start = 0;
	r->end = unread;
	return 0;
}

/* Reads more of the file after the unread bytes; a read error ends the file. */
static void refill(struct route_reader *r)
{
	ssize_t n;

	do
		n = read(r->fd, r->buf + r->end, r->cap - 1 - r->end);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		r->error = errno;
	if (n <= 0)
		r->eof = 1;
	else
		r->end += static_cast<size_t>(n);
}

/* Hands out buf[start, start + len) as a line, its terminator written over
 * the line feed (or into the free byte at the end), and moves past it. */
static ssize_t takeLine(struct route_reader *r, size_t len, size_t skip, char **line)
{
	char *text = r->buf + r->start;

	r->start += len + skip;
	if (len > 0 && text[len - 1] == '\r' && skip > 0)
		len--;
	text[len] = '\0';
	*line = text;
	return static_cast<ssize_t>(len);
}

ssize_t routeReaderNext(struct route_reader *r, char **line)
{
	for (;;) {
		char *text = r->buf + r->start;
		char *lf = static_cast<char *>(memchr(text, '\n', r->end - r->start));

		if (lf && r->skipping) {
			r->start += static_cast<size_t>(lf - text) + 1;
			r->skipping = 0;
			continue;
		}
		if (lf)
			return takeLine(r, static_cast<size_t>(lf - text), 1, line);
		if (r->skipping)
			r->start = r->end;
		if (r->eof)
			return r->start < r->end ? takeLine(r, r->end - r->start, 0, line) : -1;
		if (makeRoom(r) < 0) {
			/* out of memory for an endless line: what is held counts
			 * as the line, and the rest of it is dropped */
			r->skipping = 1;
			return takeLine(r, r->end - r->start, 0, line);
		}
		refill(r);
	}
}

static bool isSpace(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

/* What "%d" reads from a stream: white space, a sign, then digits. */
struct count_scan {
	char text[24]; /* the sign and the significant digits */
	size_t len, signlen;
	bool started, digits;
};

/* Takes one character; false once the integer has ended. Leading zeros do
 * not count, so at most 20 significant digits need holding: more make the
 * value saturate all the same. */
static bool scanCountChar(struct count_scan *scan, char c)
{
	if (!scan->started && isSpace(c))
		return true;
	if (!scan->started && (c == '+' || c == '-')) {
		scan->started = true;
		scan->text[scan->len++] = c;
		scan->signlen = 1;
		return true;
	}
	if (c < '0' || c > '9')
		return false;
	scan->started = scan->digits = true;
	if ((c != '0' || scan->len > scan->signlen) && scan->len < sizeof(scan->text) - 1)
		scan->text[scan->len++] = c;
	return true;
}

/* The text then goes through strtol, which saturates at the limits of a
 * long, and the long is cut to an int, as "%d" does. */
int readRouteCount(int fd, char *buf, size_t cap)
{
	struct count_scan scan = {{0}, 0, 0, false, false};
	bool going = true;
	ssize_t n;

	while (going && ((n = read(fd, buf, cap)) > 0 || (n < 0 && errno == EINTR)))
		for (ssize_t i = 0; going && i < n; i++)
			going = scanCountChar(&scan, buf[i]);
	if (!scan.digits)
		return 0;
	scan.text[scan.len] = '\0';
	return static_cast<int>(strtol(scan.text, nullptr, 10));
}

/* ---- Route lines ---- */

/* The characters of "local" and of addresses, as a table: every line of a
 * large table has its next hop checked on every lookup. */
struct char_set {
	bool has[256];
};

static constexpr char_set makeAddressChars()
{
	char_set set{};

	for (int c = 0; c < 256; c++)
		set.has[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
			     c == '.' || c == ':' || c == '_' || c == '[' || c == ']';
	return set;
}

static constexpr char_set ADDRESS_CHARS = makeAddressChars();

/* The next hop's token, checked as it is scanned: a run of address
 * characters that a separator or the end of the text closes is a safe next
 * hop; anything else, up to the next separator, is not. */
static std::string_view nextHopToken(const char *&text, bool *safe)
{
	while (ROUTE_SEPS.is[static_cast<unsigned char>(*text)])
		text++;

	const char *start = text;

	while (ADDRESS_CHARS.has[static_cast<unsigned char>(*text)])
		text++;
	*safe = *text == '\0' || ROUTE_SEPS.is[static_cast<unsigned char>(*text)];
	if (!*safe)
		text += strcspn(text, ROUTE_SEPS.chars);
	return std::string_view(start, static_cast<size_t>(text - start));
}

void parseRouteLine(const char *line, struct route_line *route)
{
	const char *rest = line;
	bool isDefault = line[0] == '-';
	bool safe;
	std::string_view key = isDefault ? std::string_view(DEFAULT_KEY) : nextToken(rest, ROUTE_SEPS);
	std::string_view nexthop = nextHopToken(rest, &safe);

	route->key = key.empty() ? line : key.data();
	route->keylen = key.size();
	route->nexthop = nexthop.empty() ? line : nexthop.data();
	route->hoplen = nexthop.size();
	route->hopsafe = safe;
}

static const char HOP_TOO_LONG[] = "next hop longer than 14 characters";
static const char HOP_NOT_ADDRESS[] = "next hop holds a character other than letters, digits and . : _ [ ]";

const char *routeHopFault(const char *nexthop, size_t hoplen)
{
	/* a shortened address would send calls to the wrong exchange */
	if (hoplen > NEXTHOP_SIZE - 1)
		return HOP_TOO_LONG;
	/* anything else could add dial options, a second channel or a
	 * second command to what the PBX runs */
	for (size_t i = 0; i < hoplen; i++)
		if (!ADDRESS_CHARS.has[static_cast<unsigned char>(nexthop[i])])
			return HOP_NOT_ADDRESS;
	return nullptr;
}

int routeUsable(const struct route_line *route, unsigned long lineno)
{
	const char *fault = route->hoplen > NEXTHOP_SIZE - 1 ? HOP_TOO_LONG : !route->hopsafe ? HOP_NOT_ADDRESS : nullptr;

	if (fault)
		fprintf(stderr, "COtable.txt:%lu: %s, route ignored\n", lineno, fault);
	return fault == nullptr;
}

/* ---- The lookup over the text files ---- */

/* Opens a route file for reading. A directory opens like a file here but
 * yields nothing, so it counts as a file that cannot be opened. */
static int openRouteFile(const char *name)
{
	int fd = open(name, O_RDONLY | O_CLOEXEC);
	struct stat st;

	if (fd >= 0 && (fstat(fd, &st) < 0 || S_ISDIR(st.st_mode))) {
		close(fd);
		return -1;
	}
	return fd;
}

/* The bucket count for the count read from the file. A count of 0 (also what
 * a file without an integer leaves, as while it is being rewritten) still
 * gets one bucket so that every route loads. A negative count becomes an
 * enormous unsigned one, and creating the table then fails. */
static hash_size bucketCount(int nrof_routes)
{
	return nrof_routes == 0 ? 1 : static_cast<hash_size>(nrof_routes);
}

/* Whether key is one of the number's prefix candidates; num is already cut
 * to NUMBER_MAX characters. */
static bool isCandidate(std::string_view key, std::string_view num)
{
	return !key.empty() && key.size() <= num.size() && key[0] == num[0] &&
	       memcmp(key.data(), num.data(), key.size()) == 0;
}

/* Stores the route of a line under key. The table never releases data, so
 * the route that an equal key displaces is released here at once; when the
 * copy or the insert fails, the route is left out. */
static void storeRoute(HASHTBL *hashtbl, const char *key, std::string_view nexthop, unsigned long lineno)
{
	struct route_hit *route = static_cast<struct route_hit *>(malloc(sizeof(*route)));

	if (!route)
		return;
	route->line = lineno;
	memcpy(route->hop, nexthop.data(), nexthop.size());
	route->hop[nexthop.size()] = '\0';

	void *displaced = hashtbl_get(hashtbl, key);

	if (hashtbl_insert(hashtbl, key, route) == 0)
		free(displaced);
	else
		free(route);
}

/* Reads every line of the route table file. Only the routes whose key is one
 * of the number's candidates or "default" can decide this lookup, so only
 * those enter the table: the result is the same as loading every line, at a
 * fraction of the memory and time on large tables. Lines that cannot work
 * are still diagnosed, all of them, on every lookup. */
static void loadRoutes(struct route_reader *reader, HASHTBL *hashtbl, std::string_view num)
{
	char *string;
	unsigned long lineno = 0;

	while (routeReaderNext(reader, &string) >= 0) {
		struct route_line route;

		lineno++;
		parseRouteLine(string, &route);
		if (route.hoplen == 0 || !routeUsable(&route, lineno))
			continue;

		std::string_view key(route.key, route.keylen);

		if (key != DEFAULT_KEY && !isCandidate(key, num))
			continue;

		char number[NUMBER_MAX + 1];

		memcpy(number, key.data(), key.size());
		number[key.size()] = '\0';
		storeRoute(hashtbl, number, std::string_view(route.nexthop, route.hoplen), lineno);
	}
}

/* Candidate prefix of num: its first len characters. */
static const char *candidate(char *subnum, const char *num, size_t len)
{
	memcpy(subnum, num, len);
	subnum[len] = '\0';
	return subnum;
}

/* The longest candidate that names a route decides; then the default. */
static void findRoute(HASHTBL *hashtbl, const char *num, size_t numlen, struct route_hit *hit)
{
	char subnum[NUMBER_MAX + 1];

	for (size_t len = numlen; len > 0; len--) {
		void *nxt = hashtbl_get(hashtbl, candidate(subnum, num, len));

		if (nxt) {
			*hit = *static_cast<const struct route_hit *>(nxt);
			hit->prefixlen = len;
			return;
		}
	}

	void *nxt = hashtbl_get(hashtbl, DEFAULT_KEY);

	if (nxt) {
		*hit = *static_cast<const struct route_hit *>(nxt);
		hit->prefixlen = 0;
	}
}

/* Releases the routes (every key in the table is a candidate or "default"),
 * then the table itself. Each entry is removed as its route is released, so
 * a number that itself begins with "default" frees nothing twice. */
static void releaseRoutes(HASHTBL *hashtbl, const char *num, size_t numlen)
{
	char subnum[NUMBER_MAX + 1];

	for (size_t len = numlen; len > 0; len--) {
		const char *key = candidate(subnum, num, len);

		free(hashtbl_get(hashtbl, key));
		hashtbl_remove(hashtbl, key);
	}
	free(hashtbl_get(hashtbl, DEFAULT_KEY));
	hashtbl_destroy(hashtbl);
}

/* Both files through one buffer on the stack: a read fills only as much of
 * it as the file holds, so a small table touches a page or two of it. Kept
 * out of line, so that the index path's frames stay near the top of the
 * stack. */
[[gnu::noinline]] static int textLookup(const char *num, size_t numlen, struct route_hit *hit)
{
	char readbuf[ROUTE_READ_SIZE];
	int fd = openRouteFile(ROUTE_COUNT_FILE);

	hit->line = 0;
	if (fd < 0) {
		fputs(MSG_NO_COUNT_FILE, stderr);
		return -1;
	}

	int nrof_routes = readRouteCount(fd, readbuf, sizeof(readbuf));

	close(fd);

	HASHTBL *hashtbl = hashtbl_create(bucketCount(nrof_routes), nullptr);

	if (!hashtbl) {
		fputs(MSG_CREATE_FAILED, stderr);
		return -1;
	}

	int fd2 = openRouteFile(ROUTE_TABLE_FILE);

	if (fd2 < 0) {
		fputs(MSG_NO_TABLE_FILE, stderr);
		hashtbl_destroy(hashtbl);
		return -1;
	}

	struct route_reader reader;
	struct stat table;

	routeReaderInit(&reader, fd2, readbuf, sizeof(readbuf), 0);
	loadRoutes(&reader, hashtbl, std::string_view(num, numlen));
	routeReaderRelease(&reader);
	if (fstat(fd2, &table) < 0)
		memset(&table, 0, sizeof(table));
	close(fd2);

	findRoute(hashtbl, num, numlen, hit);
	releaseRoutes(hashtbl, num, numlen);
	hit->path = ROUTE_PATH_TEXT;
	hit->table_ctime = table.st_ctim;
	return 0;
}

int lookupNextHop(const char *num, char *nextIP, struct route_hit *hit)
{
	size_t numlen = strnlen(num, NUMBER_MAX);
	struct route_hit found = {0, 0, "", ROUTE_PATH_NONE, {0, 0}};
	int nrof_routes, result = 0;

	if (routeIndexLookup(num, numlen, &found, &nrof_routes) == 0) {
		/* the index holds the count only to fail as the table would */
		if (bucketCount(nrof_routes) > SIZE_MAX / sizeof(void *)) {
			fputs(MSG_CREATE_FAILED, stderr);
			result = -1;
		}
	} else if (textLookup(num, numlen, &found) < 0) {
		result = -1;
	}
	if (result == 0 && found.line)
		memcpy(nextIP, found.hop, strlen(found.hop) + 1); /* at most NEXTHOP_SIZE bytes */
	if (hit)
		*hit = found;
	return result;
}

int getNextHop(const char *num, char *nextIP)
{
	return lookupNextHop(num, nextIP, nullptr);
}

#include "velomar.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "Hash_table/hashtbl.h"
#include "index/await.h"
#include "index/read.h"
#include "util/clock.h"

static const char DEFAULT_KEY[] = ROUTE_DEFAULT_KEY;

static const char MSG_NO_COUNT_FILE[] =
	"You must have the CO monitor running with subroutine write_plaintext! "
	"It will populate the file nrof_routes.txt.\n";
static const char MSG_CREATE_FAILED[] = "ERROR: hashtbl_create() failed\n";
static const char MSG_NO_TABLE_FILE[] =
	"You must have the CO monitor running with subroutine write_plaintext! "
	"It will populate the file COtable.txt.\n";

/* A lookup's table holds only the number's prefix candidates and "default". */
static const hash_size TABLE_KEYS_MAX = NUMBER_MAX + 1;

/* The bucket count for the count read from the file: one a route, but no
 * more than the table can hold keys, so that a count far above the table's
 * lines costs nothing. A count of 0 (also what a file without an integer
 * leaves, as while it is being rewritten) still gets one bucket so that
 * every route loads. A negative count becomes an enormous unsigned one, and
 * creating the table then fails. */
static hash_size bucketCount(int nrof_routes)
{
	if (nrof_routes < 0)
		return static_cast<hash_size>(nrof_routes);
	return nrof_routes == 0 ? 1 : std::min(static_cast<hash_size>(nrof_routes), TABLE_KEYS_MAX);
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
static void storeRoute(HASHTBL *hashtbl, const char *key, const struct route_line *line)
{
	struct route_hit *route = static_cast<struct route_hit *>(malloc(sizeof(*route)));

	if (!route)
		return;
	route->line = line->lineno;
	memcpy(route->hop, line->nexthop, line->hoplen);
	route->hop[line->hoplen] = '\0';

	void *displaced = hashtbl_get(hashtbl, key);

	if (hashtbl_insert(hashtbl, key, route) == 0)
		free(displaced);
	else
		free(route);
}

/* Reads every line of the route table file that may decide this lookup.
 * Only the routes whose key is one of the number's candidates or "default"
 * can, so only those enter the table: the result is the same as loading
 * every line, at a fraction of the memory and time on large tables. Where
 * bad lines are reported, every line is split and judged; where they are
 * not, the others are passed over unsplit. */
static void loadRoutes(struct route_reader *reader, HASHTBL *hashtbl, std::string_view num, bool report)
{
	struct route_line line;

	if (!report)
		routeReaderOnlyKeysOf(reader, num.data(), num.size());
	while (routeReaderNext(reader, &line)) {
		if (!routeLineRoutes(&line, report))
			continue;

		std::string_view key(line.key, line.keylen);

		if (key != DEFAULT_KEY && !isCandidate(key, num))
			continue;

		char number[NUMBER_MAX + 1];

		memcpy(number, key.data(), key.size());
		number[key.size()] = '\0';
		storeRoute(hashtbl, number, &line);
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
	const struct route_hit *route = nullptr;
	size_t len = numlen;

	for (; len > 0 && !route; len--)
		route = static_cast<const struct route_hit *>(hashtbl_get(hashtbl, candidate(subnum, num, len)));
	if (route) {
		len++;
	} else {
		route = static_cast<const struct route_hit *>(hashtbl_get(hashtbl, DEFAULT_KEY));
		len = 0;
	}
	if (route) {
		hit->line = route->line;
		hit->prefixlen = len;
		memcpy(hit->hop, route->hop, sizeof(hit->hop));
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

/* A route file that cannot be opened or read: the fixed message, then
 * which file and why ("hopserver: cannot read COtable.txt: Permission
 * denied"), in one write, so that no other line comes between them. */
static void tellUnreadable(const char *message, const char *name, const char *why)
{
	char text[256];

	snprintf(text, sizeof(text), "%s%s: cannot read %s: %s\n", message, program_invocation_short_name, name, why);
	fputs(text, stderr);
}

static void noteTable(int fd, struct route_hit *hit, off_t *size)
{
	struct stat st;

	if (fstat(fd, &st) == 0) {
		hit->table_ctime = st.st_ctim;
		*size = st.st_size;
	}
}

/* Both files through one buffer on the stack: a read fills only as much of
 * it as the file holds, so a small table touches a page or two of it. Kept
 * out of line, so that the index path's frames stay near the top of the
 * stack. */
[[gnu::noinline]] static int textLookup(const char *num, size_t numlen, struct route_hit *hit, bool report,
					off_t *size)
{
	char readbuf[ROUTE_READ_SIZE];
	const char *why;
	int fd = routeFileOpen(ROUTE_COUNT_FILE, &why);

	if (fd < 0) {
		tellUnreadable(MSG_NO_COUNT_FILE, NAME_COUNT_FILE, why);
		return -1;
	}

	int nrof_routes = readRouteCount(fd, readbuf, sizeof(readbuf));

	close(fd);

	HASHTBL *hashtbl = hashtbl_create(bucketCount(nrof_routes), nullptr);

	if (!hashtbl) {
		fputs(MSG_CREATE_FAILED, stderr);
		return -1;
	}

	int fd2 = routeFileOpen(ROUTE_TABLE_FILE, &why);

	if (fd2 < 0) {
		tellUnreadable(MSG_NO_TABLE_FILE, NAME_TABLE_FILE, why);
		hashtbl_destroy(hashtbl);
		return -1;
	}

	struct route_reader reader;

	hit->path = ROUTE_PATH_TEXT;
	noteTable(fd2, hit, size);
	routeReaderInit(&reader, fd2, readbuf, sizeof(readbuf), 0);
	loadRoutes(&reader, hashtbl, std::string_view(num, numlen), report);
	close(fd2);

	/* a read that failed midway ended the table there: what was read
	 * before may lack the route that decides, so the lookup fails as for
	 * a table that cannot be opened */
	if (reader.error) {
		tellUnreadable(MSG_NO_TABLE_FILE, NAME_TABLE_FILE, strerror(reader.error));
		*hit = {0, 0, "", ROUTE_PATH_NONE, {0, 0}};
		releaseRoutes(hashtbl, num, numlen);
		return -1;
	}
	findRoute(hashtbl, num, numlen, hit);
	releaseRoutes(hashtbl, num, numlen);
	return 0;
}

/* The server's way when the index does not match the route files: the
 * compile of a new index starts at once, a compile already running is
 * waited for, and the text files answer the rest, which leave the table's
 * bad lines to the compile where it reports them. */
static int serverLookup(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes)
{
	indexAsk();
	if (indexAwait(num, numlen, hit, nrof_routes) == 0)
		return 1;

	int64_t start = clockNanos(CLOCK_MONOTONIC);
	off_t size = 0;
	int result = textLookup(num, numlen, hit, !indexReportsBadLines(), &size);

	if (result == 0)
		indexNoteTextLookup(clockNanos(CLOCK_MONOTONIC) - start, size);
	return result;
}

int lookupNextHop(const char *num, char *nextIP, struct route_hit *hit, int flags)
{
	size_t numlen = strnlen(num, NUMBER_MAX);
	struct route_hit found = {0, 0, "", ROUTE_PATH_NONE, {0, 0}};
	int nrof_routes = 0;
	off_t size;
	int result = routeIndexLookup(num, numlen, &found, &nrof_routes) == 0 ? 1
		     : flags & LOOKUP_AS_SERVER				     ? serverLookup(num, numlen, &found, &nrof_routes)
									     : textLookup(num, numlen, &found, !(flags & LOOKUP_QUIET), &size);

	/* the index holds the count only to fail as the table would */
	if (result == 1 && bucketCount(nrof_routes) > SIZE_MAX / sizeof(void *)) {
		fputs(MSG_CREATE_FAILED, stderr);
		result = -1;
	}
	if (result >= 0 && found.line)
		memcpy(nextIP, found.hop, strlen(found.hop) + 1); /* at most NEXTHOP_SIZE bytes */
	if (hit)
		*hit = found;
	return result < 0 ? -1 : 0;
}

int getNextHop(const char *num, char *nextIP)
{
	return lookupNextHop(num, nextIP, nullptr, 0);
}

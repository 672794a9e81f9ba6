#include "velomar.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string_view>

#include "Hash_table/hashtbl.h"
#include "token.h"

static const char ROUTE_COUNT_FILE[] = "./nrof_routes.txt";
static const char ROUTE_TABLE_FILE[] = "./COtable.txt";
static constexpr sep_set ROUTE_SEPS = makeSepSet("->\n");
static const char DEFAULT_KEY[] = "default";
static const size_t READ_BUFFER_SIZE = 65536;

static const char MSG_NO_COUNT_FILE[] =
	"You must have the CO monitor running with subroutine write_plaintext! "
	"It will populate the file nrof_routes.txt.\n";
static const char MSG_CREATE_FAILED[] = "ERROR: hashtbl_create() failed\n";
static const char MSG_NO_TABLE_FILE[] =
	"You must have the CO monitor running with subroutine write_plaintext! "
	"It will populate the file COtable.txt.\n";

ssize_t readRouteLine(FILE *fp, char **buf, size_t *cap)
{
	ssize_t len = getline(buf, cap, fp);

	if (len < 0)
		return -1;
	if (len > 0 && (*buf)[len - 1] == '\n') {
		len--;
		if (len > 0 && (*buf)[len - 1] == '\r')
			len--;
	}
	(*buf)[len] = '\0';
	return len;
}

void parseRouteLine(const char *line, struct route_line *route)
{
	const char *rest = line;
	bool isDefault = line[0] == '-';
	std::string_view first = nextToken(rest, ROUTE_SEPS);
	std::string_view key = isDefault ? std::string_view(DEFAULT_KEY) : first;
	std::string_view nexthop = isDefault ? first : nextToken(rest, ROUTE_SEPS);

	route->key = key.empty() ? line : key.data();
	route->keylen = key.size();
	route->nexthop = nexthop.empty() ? line : nexthop.data();
	route->hoplen = nexthop.size();
}

/* Opens a route file for reading through the caller's buffer: one read
 * then brings in up to READ_BUFFER_SIZE bytes of a large table, and a
 * handler process needs no heap for it. A directory opens like a file here
 * but yields nothing, so it counts as a file that cannot be opened. */
static FILE *openRouteFile(const char *name, char *buf)
{
	FILE *fp = fopen(name, "r");
	struct stat st;

	if (fp && (fstat(fileno(fp), &st) < 0 || S_ISDIR(st.st_mode))) {
		fclose(fp);
		return nullptr;
	}
	if (fp)
		setvbuf(fp, buf, _IOFBF, READ_BUFFER_SIZE);
	return fp;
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
	return !key.empty() && key.size() <= num.size() && memcmp(key.data(), num.data(), key.size()) == 0;
}

/* Stores a copy of nexthop under key. The table never releases data, so the
 * copy that an equal key displaces is released here at once; when the copy
 * or the insert fails, the route is left out. */
static void storeRoute(HASHTBL *hashtbl, const char *key, std::string_view nexthop)
{
	char *copy = static_cast<char *>(malloc(nexthop.size() + 1));

	if (!copy)
		return;
	memcpy(copy, nexthop.data(), nexthop.size());
	copy[nexthop.size()] = '\0';

	void *displaced = hashtbl_get(hashtbl, key);

	if (hashtbl_insert(hashtbl, key, copy) == 0)
		free(displaced);
	else
		free(copy);
}

/* Reads every line of the route table file. Only the routes whose key is one
 * of the number's candidates or "default" can decide this lookup, so only
 * those enter the table: the result is the same as loading every line, at a
 * fraction of the memory and time on large tables. Lines that cannot work
 * are still diagnosed, all of them, on every lookup. */
static void loadRoutes(FILE *fp2, HASHTBL *hashtbl, std::string_view num)
{
	char *string = nullptr;
	size_t cap = 0;
	unsigned long lineno = 0;

	while (readRouteLine(fp2, &string, &cap) >= 0) {
		struct route_line route;

		lineno++;
		parseRouteLine(string, &route);
		if (route.hoplen == 0)
			continue;
		if (route.hoplen > NEXTHOP_SIZE - 1) {
			/* a shortened address would send calls to the wrong exchange */
			fprintf(stderr, "COtable.txt:%lu: next hop longer than %d characters, route ignored\n",
				lineno, NEXTHOP_SIZE - 1);
			continue;
		}

		std::string_view key(route.key, route.keylen);

		if (key != DEFAULT_KEY && !isCandidate(key, num))
			continue;

		char number[NUMBER_MAX + 1];

		memcpy(number, key.data(), key.size());
		number[key.size()] = '\0';
		storeRoute(hashtbl, number, std::string_view(route.nexthop, route.hoplen));
	}
	free(string);
}

/* Candidate prefix of num: its first len characters. */
static const char *candidate(char *subnum, const char *num, size_t len)
{
	memcpy(subnum, num, len);
	subnum[len] = '\0';
	return subnum;
}

/* The longest candidate that names a route decides; then the default. */
static const char *findNextHop(HASHTBL *hashtbl, const char *num, size_t numlen)
{
	char subnum[NUMBER_MAX + 1];

	for (size_t len = numlen; len > 0; len--) {
		const char *nxt = static_cast<const char *>(hashtbl_get(hashtbl, candidate(subnum, num, len)));

		if (nxt)
			return nxt;
	}
	return static_cast<const char *>(hashtbl_get(hashtbl, DEFAULT_KEY));
}

/* Releases the next-hop copies (every key in the table is a candidate or
 * "default"), then the table itself. Each entry is removed as its copy is
 * released, so a number that itself begins with "default" frees nothing
 * twice. */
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

int getNextHop(const char *num, char *nextIP)
{
	char readbuf[READ_BUFFER_SIZE]; /* serves both files, one after the other */
	FILE *fp = openRouteFile(ROUTE_COUNT_FILE, readbuf);

	if (!fp) {
		fputs(MSG_NO_COUNT_FILE, stderr);
		return -1;
	}

	int nrof_routes = 0;

	if (fscanf(fp, "%d", &nrof_routes) != 1)
		nrof_routes = 0;
	fclose(fp);

	HASHTBL *hashtbl = hashtbl_create(bucketCount(nrof_routes), nullptr);

	if (!hashtbl) {
		fputs(MSG_CREATE_FAILED, stderr);
		return -1;
	}

	FILE *fp2 = openRouteFile(ROUTE_TABLE_FILE, readbuf);

	if (!fp2) {
		fputs(MSG_NO_TABLE_FILE, stderr);
		hashtbl_destroy(hashtbl);
		return -1;
	}

	size_t numlen = strnlen(num, NUMBER_MAX);

	loadRoutes(fp2, hashtbl, std::string_view(num, numlen));
	fclose(fp2);

	const char *nxt = findNextHop(hashtbl, num, numlen);

	if (nxt)
		memcpy(nextIP, nxt, strlen(nxt) + 1); /* at most NEXTHOP_SIZE bytes: longer hops never load */
	releaseRoutes(hashtbl, num, numlen);
	return 0;
}

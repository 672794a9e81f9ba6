/*
 * Next-hop lookup over the route files of the working directory.
 *
 * "./nrof_routes.txt" holds the route count (the route table's bucket
 * count); "./COtable.txt" holds one route per line, "PREFIX->NEXTHOP", or
 * "->NEXTHOP" for the default route. Both are read afresh on every lookup,
 * or, while it proves to match them, from their compiled index (routeindex.h).
 */
#ifndef VELOMAR_H
#define VELOMAR_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEXTHOP_SIZE 15 /* the caller's next-hop buffer: 14 characters and the terminator */
#define NUMBER_MAX 13   /* only this many leading characters of a number count */
#define ROUTE_READ_SIZE 65536 /* the buffer one lookup reads the route files through */
#define ROUTE_COUNT_FILE "./nrof_routes.txt"
#define ROUTE_TABLE_FILE "./COtable.txt"
#define ROUTE_DEFAULT_KEY "default" /* the key of the default route, and of a prefix named so */

/* The next hop for num, written into nextIP (NEXTHOP_SIZE bytes) only when a
 * route or the default route applies. 0 once both files have been read, -1
 * when a file cannot be opened or the route table cannot be created. */
int getNextHop(const char *num, char *nextIP);

enum route_path { ROUTE_PATH_NONE = 0, ROUTE_PATH_INDEX, ROUTE_PATH_TEXT };

/* The route that decided a lookup. */
struct route_hit {
	unsigned long line;       /* its line in COtable.txt; 0 when no route applied */
	size_t prefixlen;         /* the length of the prefix that matched; 0: the default route */
	char hop[NEXTHOP_SIZE];
	enum route_path path;         /* what answered: the index or the text files; NONE when the lookup failed before reading a table */
	struct timespec table_ctime;  /* COtable.txt's change time as this lookup saw it; zero when unknown */
};

/* getNextHop, also telling which line decided (hit->line 0: none), and
 * what answered, also when the lookup failed. */
int lookupNextHop(const char *num, char *nextIP, struct route_hit *hit);

/* One line of the route table file, as views into the line's text. */
struct route_line {
	const char *key;     /* the prefix, or "default" for a default line */
	size_t keylen;       /* 0 when the line has no token at all */
	const char *nexthop;
	size_t hoplen;       /* 0 when the line names no next hop */
	int hopsafe;         /* the next hop holds only letters, digits and . : _ [ ] */
};

/* Splits one line, zero-terminated and without its line ending, into prefix
 * and next hop at the separators "->". */
void parseRouteLine(const char *line, struct route_line *route);

/* Why a line's next hop cannot be dialled ("next hop longer than 14
 * characters", ...), or none when it can. A next hop goes into the dial
 * command as it stands, so it is "local" or an address: letters, digits and
 * . : _ [ ] only. */
const char *routeHopFault(const char *nexthop, size_t hoplen);

/* Whether a line with a next hop (as parseRouteLine split it) names a
 * usable route, by the rules of routeHopFault; writes
 * "COtable.txt:LINE: <fault>, route ignored" to standard error when not. */
int routeUsable(const struct route_line *route, unsigned long lineno);

/* Reads a route file line by line through a caller's buffer; a line that
 * outgrows it moves to the heap. */
struct route_reader {
	int fd;            /* -1: the whole text is in buf already */
	char *buf;         /* the caller's buffer, or the heap one */
	size_t cap;        /* bytes in buf; one always stays free for a terminator */
	size_t start, end; /* the bytes not yet returned: buf[start, end) */
	char *heap;        /* buf when it is on the heap, else none */
	int eof;
	int error;         /* the errno of a failed read, which ended the file */
	int skipping;      /* dropping the rest of a line too long to hold */
};

/* Reads fd through buf (cap bytes). With fd -1, buf holds the whole text in
 * its first len bytes, and buf[len] may be written. */
void routeReaderInit(struct route_reader *reader, int fd, char *buf, size_t cap, size_t len);

/* The next line, zero-terminated without its line ending (a line feed, or a
 * carriage return and line feed), valid until the next call. Its length, or
 * -1 at the end of the file. A zero byte inside the line ends its text: the
 * parser stops there. */
ssize_t routeReaderNext(struct route_reader *reader, char **line);

void routeReaderRelease(struct route_reader *reader);

/* The route count in the file open on fd, read as "%d" reads it: white
 * space, a sign, digits; 0 when it holds no integer. */
int readRouteCount(int fd, char *buf, size_t cap);

#ifdef __cplusplus
}
#endif

#endif

/*
 * The route files' format: "./nrof_routes.txt" holds the route count;
 * "./COtable.txt" holds one route per line, "PREFIX->NEXTHOP", or
 * "->NEXTHOP" for the default route, split into tokens at the separators
 * "->" and the line feed.
 *
 * This unit reads them (files.cpp: opening, the count; split.cpp: the
 * lines): it opens a route file (regular files only, never
 * waiting on one), reads the count, hands out the lines of the table split
 * into prefix and next hop, and judges whether a line's next hop can be
 * dialled. Lines of any length are read in bounded memory: only a line's
 * first two tokens count, and of a token longer than ROUTE_TOKEN_HELD only
 * its start is kept, which still decides everything a line can mean.
 */
#ifndef ROUTEFILE_H
#define ROUTEFILE_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "util/names.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NEXTHOP_SIZE 15 /* the caller's next-hop buffer: 14 characters and the terminator */
#define NUMBER_MAX 13   /* only this many leading characters of a number count */
#define ROUTE_READ_SIZE 65536 /* the buffer a lookup reads the route files through */
#define ROUTE_TOKEN_HELD 64   /* the start of a longer prefix or next hop that is kept */

/* What answered a lookup. */
enum route_path { ROUTE_PATH_NONE = 0, ROUTE_PATH_INDEX, ROUTE_PATH_TEXT };

/* The route that decided a lookup. */
struct route_hit {
	unsigned long line; /* its line in COtable.txt; 0 when no route applied */
	size_t prefixlen;   /* the length of the prefix that matched; 0: the default route */
	char hop[NEXTHOP_SIZE];
	enum route_path path;        /* NONE when the lookup failed before it read a table */
	struct timespec table_ctime; /* COtable.txt's change time as the lookup saw it; 0 when unknown */
};

/* Opens a route file for reading: a regular file only, opened without
 * waiting (a FIFO or a device in its place would block or never end). The
 * descriptor, or -1 with *why telling what is wrong. */
int routeFileOpen(const char *name, const char **why);

/* The route count in the file open on fd, read as "%d" reads it: white
 * space, a sign, digits; 0 when it holds no integer. */
int readRouteCount(int fd, char *buf, size_t cap);

/* How a count file reads otherwise than it looks. */
enum route_count_fault {
	ROUTE_COUNT_CLEAN,        /* a positive int, alone but for white space */
	ROUTE_COUNT_NOT_POSITIVE, /* no integer, 0, or negative */
	ROUTE_COUNT_OUT_OF_RANGE, /* more than an int holds: "%d" reads another number */
	ROUTE_COUNT_TEXT_AFTER,   /* text after the integer, which "%d" ignores */
};

/* Reads the count in the file open on fd as readRouteCount does, into
 * *count, and judges the whole file. */
enum route_count_fault routeCountJudge(int fd, char *buf, size_t cap, int *count);

/* One line of the route table file, split. key and nexthop point at the
 * first keyheld and hopheld bytes of their tokens (the whole token when it
 * is at most ROUTE_TOKEN_HELD long), valid until the next line is read. */
struct route_line {
	unsigned long lineno;
	const char *key;  /* the prefix, or "default" for a default line */
	size_t keylen;    /* its whole length; 0 when the line has no token at all */
	size_t keyheld;
	const char *nexthop;
	size_t hoplen;    /* its whole length; 0 when the line names no next hop */
	size_t hopheld;
	int hopsafe;      /* the next hop holds only letters, digits and . : _ [ ] */
	int zerobyte;     /* the line holds a zero byte, which ends its text */
	int extratokens;  /* its text holds more tokens than count (a prefix and a
			   * next hop, or a default line's next hop): ignored */
};

/* The split of a line that outgrows the reader's buffer, carried from one
 * read to the next. */
struct route_split {
	int phase;
	int isdefault;
	size_t keylen, hoplen;
	int hopsafe, zerobyte, extratokens;
	char key[ROUTE_TOKEN_HELD], hop[ROUTE_TOKEN_HELD];
};

/* Reads a route table file through a caller's buffer. */
struct route_reader {
	int fd;            /* -1: the whole text is in buf already */
	off_t offset;      /* where the next read from fd starts */
	off_t limit;       /* and where reading stops */
	char *buf;
	size_t cap;        /* bytes in buf */
	size_t start, end; /* the bytes not yet handed out: buf[start, end) */
	int eof;
	int error;         /* the errno of a failed read, which ended the file */
	unsigned long lineno;
	const char *only;  /* see routeReaderOnlyKeysOf */
	size_t onlylen;
	struct route_split split;
};

/* Reads fd through buf (cap bytes, at least 2). With fd -1, buf holds the
 * whole text in its first len bytes, which are only read. */
void routeReaderInit(struct route_reader *reader, int fd, char *buf, size_t cap, size_t len);

/* Reads the part of the file open on fd from offset from to offset to;
 * both are the starts of lines (or the file's end), and lines are
 * numbered from 1 within the part. */
void routeReaderInitPart(struct route_reader *reader, int fd, char *buf, size_t cap, off_t from, off_t to);

/* From now on hands out only the lines that may route num (its first
 * numlen characters): default lines, and lines whose prefix may begin num.
 * The others are passed over without being split. */
void routeReaderOnlyKeysOf(struct route_reader *reader, const char *num, size_t numlen);

/* The next line, split: 1, or 0 at the end of the file. A line ends at a
 * line feed, or at a carriage return and line feed; a zero byte ends its
 * text. The line says whether it reads otherwise than it looks: a zero byte,
 * tokens past those that count. */
int routeReaderNext(struct route_reader *reader, struct route_line *line);

/* Why a next hop cannot be dialled ("next hop longer than 14 characters",
 * ...), or none when it can. A next hop goes into the dial command as it
 * stands, so it is "local" or an address: letters, digits and . : _ [ ]
 * only. */
const char *routeHopFault(const char *nexthop, size_t hoplen);

/* The same for a line's next hop, whose characters are not all held. */
const char *routeLineFault(const struct route_line *line);

/* Writes "COtable.txt:LINE: <fault>, route ignored" to standard error. */
void routeLineReport(unsigned long lineno, const char *fault);

/* Whether a line names a route that a number can take: it has a next hop
 * that can be dialled, and a prefix of at most NUMBER_MAX characters (or
 * is a default line). With report set, a line whose next hop cannot be
 * dialled is reported on standard error as
 * "COtable.txt:LINE: <fault>, route ignored". */
int routeLineRoutes(const struct route_line *line, int report);

#ifdef __cplusplus
}
#endif

#endif

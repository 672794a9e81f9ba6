/*
 * Next-hop lookup over the route files of the working directory.
 *
 * "./nrof_routes.txt" holds the route count (the route table's bucket
 * count); "./COtable.txt" holds one route per line, "PREFIX->NEXTHOP", or
 * "->NEXTHOP" for the default route. Both are read afresh on every lookup.
 */
#ifndef VELOMAR_H
#define VELOMAR_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEXTHOP_SIZE 15 /* the caller's next-hop buffer: 14 characters and the terminator */
#define NUMBER_MAX 13   /* only this many leading characters of a number count */

/* The next hop for num, written into nextIP (NEXTHOP_SIZE bytes) only when a
 * route or the default route applies. 0 once both files have been read, -1
 * when a file cannot be opened or the route table cannot be created. */
int getNextHop(const char *num, char *nextIP);

/* One line of the route table file, as views into the line's text. */
struct route_line {
	const char *key;     /* the prefix, or "default" for a default line */
	size_t keylen;       /* 0 when the line has no token at all */
	const char *nexthop;
	size_t hoplen;       /* 0 when the line names no next hop */
};

/* Splits one line, zero-terminated and without its line ending, into prefix
 * and next hop at the separators "->". */
void parseRouteLine(const char *line, struct route_line *route);

/* Reads the next line of fp, of any length, into *buf (grown as needed,
 * released by the caller), zero-terminated without its line ending (a line
 * feed, or a carriage return and line feed). Gives its length, or -1 at the
 * end of the file. A zero byte inside the line ends its text: the parser
 * stops there. */
ssize_t readRouteLine(FILE *fp, char **buf, size_t *cap);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Next-hop lookup over the route files of the working directory.
 *
 * "./nrof_routes.txt" holds the route count (the route table's bucket
 * count); "./COtable.txt" holds one route per line, "PREFIX->NEXTHOP", or
 * "->NEXTHOP" for the default route (their format: routefile.h). Both are
 * read afresh on every lookup, or, while it proves to match them, answered
 * from their compiled index (index/read.h).
 */
#ifndef VELOMAR_H
#define VELOMAR_H

#include "route/routefile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The next hop for num, written into nextIP (NEXTHOP_SIZE bytes) only when a
 * route or the default route applies. 0 once both files have been read, -1
 * when a file cannot be opened or read through (the message says which, and
 * why) or the route table cannot be created. */
int getNextHop(const char *num, char *nextIP);

enum lookup_flags {
	/* The server's rule for a table's bad lines: where the server can
	 * compile the index, the compile reports them once for each version
	 * of the table, and a lookup of the text files leaves them to it. */
	LOOKUP_AS_SERVER = 1,
	/* A lookup of the text files says nothing of the table's bad lines:
	 * its caller reports them, once for all its lookups (a tool). */
	LOOKUP_QUIET = 2,
};

/* getNextHop, also telling which route decided (hit->line 0: none) and
 * what answered. */
int lookupNextHop(const char *num, char *nextIP, struct route_hit *hit, int flags);

#ifdef __cplusplus
}
#endif

#endif

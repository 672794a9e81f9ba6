/*
 * Reading the compiled route index "./COtable.cdb" (its format:
 * format.h), so that a lookup costs a few small reads (one probe per
 * prefix length of the number, then the default) however large the table
 * is.
 *
 * The text files stay the truth. The index records the identity of both
 * files as they were compiled (device, inode, size, and modification and
 * change times to the nanosecond, as the file system has them now), and a
 * lookup uses it only while both files still match it exactly, within
 * the limits of its trust (format.h: index_trust), and, in the server, once
 * the watcher of the route files has taken in every write that ended
 * before (watch.h); a missing, stale or damaged index only sends the
 * lookup back to the text files, and an index of another version counts
 * as stale. Damage anywhere a search reads is found by its checks.
 */
#ifndef ROUTEINDEX_H
#define ROUTEINDEX_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "index/format.h"
#include "route/routefile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An index file open for lookups: its size and first record. */
struct route_index {
	int fd;
	uint64_t size;
	struct route_index_meta meta;
};

/* Reads the first record of the index open on fd. 0, or -1 when the file
 * is not a whole index of this version. */
int routeIndexOpen(struct route_index *index, int fd);

/* The route for num (its first numlen characters): the longest prefix, then
 * the default; hit->line 0 when none applies. 0, or -1 when the index is
 * damaged in its header or where the search went. */
int routeIndexSearch(const struct route_index *index, const char *num, size_t numlen, struct route_hit *hit);

/* The lookup: the index's answer for num when the index matches both route
 * files. 0 when it answered, with *nrof_routes the count file's value; -1
 * when the text files must answer. A lookup that finds the index missing,
 * stale or damaged remembers it, for routeIndexFound. */
int routeIndexLookup(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes);

/* How the index stands against the route files, the better first. */
enum route_index_state {
	ROUTE_INDEX_FRESH,
	ROUTE_INDEX_NO_ROUTE_FILES, /* either route file is missing or no regular file */
	ROUTE_INDEX_MISSING,
	ROUTE_INDEX_STALE,
	ROUTE_INDEX_DAMAGED,
	ROUTE_INDEX_DIRECTORY, /* a directory holds the index's name: no index can take its place */
};

/* The worst that lookups of this process found since they were last
 * asked, with the identity of the index file found damaged (or of the
 * directory in its place); forgets it. */
enum route_index_state routeIndexFound(struct file_identity *damaged);

/* How the index stands now, as far as its first record tells, and the
 * index file's status (all zero when there is none). */
enum route_index_state routeIndexState(struct stat *indexStat);

#ifdef __cplusplus
}
#endif

#endif

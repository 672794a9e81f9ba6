/*
 * The compiled route index "./COtable.cdb": the route files of the working
 * directory compiled into a constant database, so that a lookup costs a few
 * small reads (one probe per prefix length of the number, then the default)
 * however large the table is.
 *
 * The text files stay the truth. The index records the identity of both files
 * as they were compiled (device, inode, size, and modification and change
 * times to the nanosecond), and a lookup uses it only while both files still
 * match it exactly; a missing, stale, truncated or corrupt index only sends
 * the lookup back to the text files. A compile reads the files only once the
 * clock has moved past their last change, so that no later change can leave
 * their times as they were.
 *
 * Records: the first, at a fixed place, holds the identities, the route
 * count, the file's size and a check of its header under a key that no
 * route can have (it begins with a zero byte); every prefix of at most 13
 * characters, and "default", holds the line number, a check of the record
 * and the next hop of each line that sets it. A key may come more than
 * once; the record placed last, the last line, wins, as in the text files.
 */
#ifndef ROUTEINDEX_H
#define ROUTEINDEX_H

#include <stddef.h>
#include <stdint.h>

#include "velomar.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ROUTE_INDEX_FILE "./COtable.cdb"
#define ROUTE_INDEX_HEADER 2048 /* the constant database's table of 256 hash tables */
#define ROUTE_INDEX_META_AT (ROUTE_INDEX_HEADER + 8 + 22) /* the first record's value, after its lengths and key */

/* What a route file was when the index was compiled from it. */
struct file_identity {
	uint64_t dev, ino, size;
	uint64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
};

struct route_index_meta {
	uint64_t version;
	int64_t nrof_routes;
	struct file_identity count_file, table_file;
	uint64_t index_size;   /* of the whole file: a truncated one is not believed */
	uint64_t header_check; /* of the table of hash tables */
};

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
 * corrupt in its header or where the search went. */
int routeIndexSearch(const struct route_index *index, const char *num, size_t numlen, struct route_hit *hit);

/* The lookup: the index's answer for num when the index matches both route
 * files. 0 when it answered, with *nrof_routes the count file's value; -1
 * when the text files must answer. A lookup that finds the index missing,
 * stale or corrupt remembers that a compile is wanted. */
int routeIndexLookup(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes);

/* When a lookup of this process found the index unusable: compiles a new one
 * in a detached process of its own, unless a compile is running already.
 * Never waits for the compile. */
void routeIndexRefresh(void);

/* Compiles the index of the route files in the working directory now,
 * waiting for a compile already running. 0, or -1 with a message on
 * standard error. */
int routeIndexCompile(void);

#ifdef __cplusplus
}
#endif

#endif

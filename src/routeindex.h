/*
 * The compiled route index "./COtable.cdb": the route files of the working
 * directory compiled into a constant database (tinycdb's format), so that a
 * lookup costs a few small reads (one probe per prefix length of the
 * number, then the default) however large the table is.
 *
 * The text files stay the truth. The index records the identity of both
 * files as they were compiled (device, inode, size, and modification and
 * change times to the nanosecond), and a lookup uses it only while both
 * files still match it exactly; a missing, stale or damaged index only
 * sends the lookup back to the text files. A compile reads the files only
 * once the file system's own clock, as it stamps a file of the compile's,
 * has moved past their last change, so that no later change can leave
 * their times as they were, however coarse the file system's times are.
 * Files changed in the future (a clock set back) are trusted only until
 * then.
 *
 * Layout: the table of 256 hash tables; the first record, at a fixed
 * place, under a key no route can have (it begins with a zero byte), with
 * the identities, the route count, the file's size, and checks of the
 * header and of itself; a record that the check slots point at; one record
 * per prefix of at most 13 characters, and for "default", holding the
 * line that sets it last, with a check of the record; then the hash
 * tables. Every eighth slot of a hash table is a check slot: it holds a
 * check of the seven slots before it (where a reader of the database sees
 * the hash of a record that no key has), so that every slot a search walks
 * is checked. Damage anywhere a search reads is found, and the text files
 * answer.
 */
#ifndef ROUTEINDEX_H
#define ROUTEINDEX_H

#include <stddef.h>
#include <stdint.h>

#include "routefile.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ROUTE_INDEX_FILE "./COtable.cdb"
#define ROUTE_INDEX_HEADER 2048 /* the constant database's table of 256 hash tables */
#define ROUTE_INDEX_META_AT (ROUTE_INDEX_HEADER + 8 + 22) /* the first record's value, after its lengths and key */
#define ROUTE_INDEX_BLOCK 8 /* slots per block of a hash table; the last is the block's check slot */

/* What a route file was when the index was compiled from it. */
struct file_identity {
	uint64_t dev, ino, size;
	uint64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
};

struct route_index_meta {
	uint64_t version;
	int64_t nrof_routes;
	struct file_identity count_file, table_file;
	uint64_t index_size;    /* of the whole file: a truncated one is not believed */
	uint64_t trusted_until; /* ns since 1970: trusted only before then; 0: no limit */
	uint32_t key_lengths;   /* bit n: some prefix has n characters; bit 0: a default route */
	uint32_t header_check;  /* of the table of hash tables */
	uint32_t meta_check;    /* of everything above */
	uint32_t zero;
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
 * damaged in its header or where the search went. */
int routeIndexSearch(const struct route_index *index, const char *num, size_t numlen, struct route_hit *hit);

/* Writes the index of the route files open on countfd and tablefd into
 * out, an empty file, with the given identities and trust limit; the
 * table's lines that cannot route are reported when report is set. 0, or
 * -1 with errno set. */
int routeIndexWrite(int out, int countfd, int tablefd, const struct file_identity *count,
		    const struct file_identity *table, uint64_t trustedUntil, int report);

/* The lookup: the index's answer for num when the index matches both route
 * files. 0 when it answered, with *nrof_routes the count file's value; -1
 * when the text files must answer. A lookup that finds the index missing,
 * stale or damaged remembers that a compile is wanted. */
int routeIndexLookup(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes);

/* Whether compiles of this process report a table's bad lines: the
 * working directory can be written, so the index can be compiled. */
int routeIndexReportsBadLines(void);

/* For the server: state that its call processes share, so that a compile
 * that failed is not tried again at once for the same files, its failure is
 * reported once, and a table's bad lines once for each version. Called once
 * before the first call. */
void routeIndexShare(void);

/* When a lookup of this process found the index unusable: compiles a new one
 * in a detached process of its own, unless a compile is running already or
 * one of the same files failed a moment ago. Never waits for the compile. */
void routeIndexRefresh(void);

/* Compiles the index of the route files in the working directory now,
 * waiting for a compile already running. 0, or -1 with a message on
 * standard error. */
int routeIndexCompile(void);

#ifdef __cplusplus
}
#endif

#endif

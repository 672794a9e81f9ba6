/*
 * The route index file "./COtable.cdb": a constant database in tinycdb's
 * format, read by read.cpp and written by the build (build.h).
 *
 * Layout: the table of 256 hash tables; the first record, at a fixed
 * place, under a key no route can have (it begins with a zero byte), with
 * the identities of both route files as they were compiled, the route
 * count, the file's size, the prefix lengths there are, the limits of the
 * index's trust, and checks of the header and of itself, and a word that
 * says the index settled (outside its check: written once the index is in
 * place, see index_trust); a record that the
 * check slots point at; one record per prefix of at most 13 characters,
 * and for "default", holding the line that sets it last, with a check of
 * the record; then the hash tables. Every sixteenth slot of a hash table
 * is a check slot: it holds a check of the fifteen slots before it (where
 * a reader of the database sees the hash of a record that no key has), so
 * that every slot a search walks is checked. A table's keys stand in the
 * order of where their walk begins (Robin Hood order), so that a search
 * for a key the table lacks ends as soon as it passes that key's place.
 */
#ifndef INDEXFORMAT_H
#define INDEXFORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "route/routefile.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ROUTE_INDEX_HEADER 2048 /* the constant database's table of 256 hash tables */
#define ROUTE_INDEX_META_AT (ROUTE_INDEX_HEADER + 8 + 22) /* the first record's value, after its lengths and key */
#define ROUTE_INDEX_BLOCK 16 /* slots per block of a hash table; the last is the block's check slot */

/* What a route file was when the index was compiled from it. */
struct file_identity {
	uint64_t dev, ino, size;
	uint64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
};

/* How far an index may be trusted, times in ns since 1970 on the wall
 * clock. A write stamps a file's times as it starts, and its bytes may land
 * later: an index of files read within RACY_WINDOW (layout.h) of their last
 * change may hold part of a write that was still landing. Such an index is
 * racy: it is trusted until racy_until, when any such write has landed;
 * after then only where it settled, that is, where the files were watched
 * (inotify) from watched_by until racy_until without a write ending, which
 * the server's watcher, or the compile itself, marks in the index's word
 * `settled`; or while the server's watcher has watched the files without a
 * break since watched_by. Otherwise it is stale, and is compiled again. */
struct index_trust {
	uint64_t trusted_until; /* trusted only before then (files changed in the future); 0: no limit */
	uint64_t racy_until;    /* 0: not racy */
	uint64_t watched_by;    /* the files must have been watched from then on */
};

struct route_index_meta {
	uint64_t version;
	int64_t nrof_routes;
	struct file_identity count_file, table_file;
	uint64_t index_size;    /* of the whole file: a truncated one is not believed */
	struct index_trust trust;
	uint64_t compile_ns;    /* from the compile's start to its rename: the pace of the next */
	uint32_t key_lengths;   /* bit n: some prefix has n characters; bit 0: a default route */
	uint32_t header_check;  /* of the table of hash tables */
	uint32_t meta_check;    /* of everything above */
	uint32_t zero;
	uint64_t settled;       /* the index's settled key (layout.h) once it settled; else anything */
};

#ifdef __cplusplus
}
#endif

#endif

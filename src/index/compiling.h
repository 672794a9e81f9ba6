/*
 * What a compile in place is made of, shared by the compile of the route
 * files in place (compile.cpp), the racy rule (racy.cpp) and the
 * publishing of new route files with their index (publish.cpp). Private
 * to the index.
 */
#ifndef INDEX_COMPILING_H
#define INDEX_COMPILING_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>

#include "index/build.h"
#include "index/state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One compile's state: the route files as their names found them at the
 * start, which a failure is remembered by. */
struct compile_run {
	struct file_identity files[2];
	const struct compile_order *order; /* the indexer's, in the server; none else */
	int64_t started;                   /* the first try's start, on the monotonic clock */
	int watch;                         /* this try's watch of the files it reads; -1: none */
	enum compile_result failed;        /* how the last failure counts: FAILED or TOO_LARGE */
	int64_t openedAt;                  /* this try's first open of a route file, on the wall clock */
	bool watchBlind;                   /* a file read is where the watch cannot see every write */
	struct index_trust trust;          /* this try's index's */
	bool settles;                      /* it watches on until a racy index settles (compileSettleKept) */
	int keptIndex;                     /* the index written, kept open for that; -1: none */
	struct route_index_meta keptMeta;  /* its first record as written */
};

/* A run with nothing done yet; settles as compileSettleKept says. */
void compileRunInit(struct compile_run *run, const struct compile_order *order, bool settles);

/* A route file that a compile reads. */
struct source {
	const char *name;
	int fd;
	struct stat st;
};

void compileNote(const struct compile_run *run, uint32_t kind, uint32_t value);
void compileFail(struct compile_run *run, const char *what, const char *name, const char *why);
void compileFailTooLarge(struct compile_run *run);
enum compile_result compileFailBuild(struct compile_run *run, const struct index_build_failure *failed,
				     const char *tmp, const char *table);
void compileNoteStart(struct compile_run *run);

/* Opens a route file to read, and watches it: 0, or -1 once told. */
int compileOpenSource(struct compile_run *run, struct source *src);
void compileCloseSource(struct source *src);
bool compileUnchanged(const struct source *src);

/* The racy rule (racy.cpp). compileSettle waits (where wait) until the
 * file system's clock has passed the files' last change, and adds to
 * trust what the files as read now allow: a limit where they were changed
 * in the future, the time until which a write may still be landing.
 * compileWaitClock only waits. */
void compileSettle(int tmpfd, const struct source *src, int nsrc, bool wait, struct index_trust *trust);
void compileWaitClock(int tmpfd, const struct source *src, int nsrc);

/* Sets the time from which the server's watcher must have watched the
 * files, for trust: the end of the try's own watch, which lasts handover
 * past now, where that watch sees every write of them; else its first
 * open. An own watch that outlasts the racy window leaves the index not
 * racy. */
void compileTrustWatch(const struct compile_run *run, struct index_trust *trust, int64_t handover);

/* Whether the run, its index written, keeps watching the files until the
 * index settles; compileSettleKept does, then marks it. */
bool compileKeepsWatching(const struct compile_run *run);
void compileSettleKept(struct compile_run *run);

/* Sleeps until then, on the wall clock. */
void compileSleepUntil(int64_t until);

void compileRemoveStrays(void);
bool compileIndexInTheWay(void);

/* A temporary file for the new index, its name made in tmp from
 * ROUTE_INDEX_FILE ".XXXXXX": the spare where it may be written over,
 * else a new file. -1 with errno set when neither can be had. */
int compileCreateTemporary(char *tmp);

/* Renames the index written to tmp into place once both files proved
 * unchanged; the one replaced becomes the spare. Its own watch of the
 * files lasts until watchUntil (wall clock), and, where waitClock, until
 * the file system's clock has passed their last change. */
enum compile_result compileRenameIndex(struct compile_run *run, int tmpfd, const char *tmp, struct source *src,
				       int64_t watchUntil, bool waitClock);

uint64_t compileNanos(const struct compile_run *run);

/* Compiles while the route files change under the compile, a few times at
 * the most. */
enum compile_result compileUntilSettled(struct compile_run *run);

#ifdef __cplusplus
}
#endif

#endif

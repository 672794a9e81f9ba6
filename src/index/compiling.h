/*
 * What a compile in place is made of, shared by the compile of the route
 * files in place (compile.cpp) and the publishing of new route files with
 * their index (publish.cpp). Private to the index.
 */
#ifndef INDEX_COMPILING_H
#define INDEX_COMPILING_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>

#include "index/build.h"
#include "index/compile.h"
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
};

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

/* The racy rule: waits until the file system's clock has passed the
 * files' last change. The time until which their index may be trusted,
 * ns since 1970, or 0 for no limit. */
uint64_t compileSettle(int tmpfd, const struct source *src, int nsrc);

void compileRemoveStrays(void);
bool compileIndexInTheWay(void);

/* A temporary file for the new index, its name made in tmp from
 * ROUTE_INDEX_FILE ".XXXXXX": the spare where it may be written over,
 * else a new file. -1 with errno set when neither can be had. */
int compileCreateTemporary(char *tmp);

/* Renames the index written to tmp into place once both files proved
 * unchanged; the one replaced becomes the spare. */
enum compile_result compileRenameIndex(struct compile_run *run, int tmpfd, const char *tmp, struct source *src);

uint64_t compileNanos(const struct compile_run *run);

/* Compiles while the route files change under the compile, a few times at
 * the most. */
enum compile_result compileUntilSettled(struct compile_run *run);

#ifdef __cplusplus
}
#endif

#endif

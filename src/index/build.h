/*
 * Writing a route index (its format: format.h) from the route files:
 * one pass over the table, which a large table splits among worker
 * threads, and one record per key, the last line's, so that the index's
 * size follows the table's routes, not its lines.
 */
#ifndef INDEXWRITE_H
#define INDEXWRITE_H

#include <stdint.h>

#include "index/format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A built index, all but its head written. */
struct index_build;

#define INDEX_WHY_SIZE 160

/* What a build could not do, and why. */
struct index_build_failure {
	const char *what;         /* "read" the table, "allocate" memory, "write" the index */
	char why[INDEX_WHY_SIZE]; /* the error's text, or what memory the build needs against its limit */
};

/* Reads the table open on tablefd and writes the index of it to out, an
 * empty file or one to write over, all but its head; the table's lines
 * whose next hop cannot be dialled are reported, in order, when report is
 * set. It runs as many workers as the processors allow and its memory
 * limits leave room for. None, with errno set and *failed telling what
 * failed, when it cannot: the error of the first worker that failed,
 * ENOMEM when not even one worker fits what its limits leave, and
 * EOVERFLOW when the index would not fit the format (4 GiB, lines
 * numbered in 32 bits). */
struct index_build *indexBuild(int tablefd, int out, int report, struct index_build_failure *failed);

/* Cuts the file to the built index's size and writes its head, with the
 * count read now from the count file open on countfd, the files'
 * identities, the limits of its trust (none where trust is null) and how
 * long the compile took. 0, or -1 with errno set. */
int indexPutHead(const struct index_build *build, int countfd, const struct file_identity *count,
		 const struct file_identity *table, const struct index_trust *trust, uint64_t compileNs);

void indexRelease(struct index_build *build);

/* Both at once. */
int indexWrite(int out, int countfd, int tablefd, const struct file_identity *count,
	       const struct file_identity *table, const struct index_trust *trust, int report);

#ifdef __cplusplus
}
#endif

#endif

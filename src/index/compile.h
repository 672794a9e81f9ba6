/*
 * Compiling the route index of the working directory's route files, in
 * place: one compile at a time (a lock on the directory), written to a
 * temporary file and renamed into place once both files proved unchanged.
 *
 * A compile reads the files only once the file system's own clock, as it
 * stamps a file of the compile's, has moved past their last change, so
 * that no later change can leave their times as they were, however coarse
 * the file system's times are. Files changed in the future (a clock set
 * back) are compiled at once, and their index is trusted only until then.
 *
 * In the server, calls start compiles in detached processes and share
 * what those do: a running compile is waited for while it keeps to its
 * pace (the last compile's, or after a start the one the index records)
 * and is seen running; one that makes no progress is replaced; one that
 * failed is not tried again at once for the same files, and its failure
 * is reported once; a table's bad lines are reported once for each version
 * of it; a directory in the index's place is reported once, and no compile
 * is started for it.
 */
#ifndef INDEXCOMPILE_H
#define INDEXCOMPILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "route/routefile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* For the server: the state that its call processes share. Called once
 * before the first call. */
void indexShare(void);

/* When a lookup of this process found the index unusable: compiles a new
 * one in a detached process of its own, unless a compile is running
 * already, the working directory cannot be written, or a compile of the
 * same files failed a moment ago. Never waits for the compile. 1 when it
 * started one. */
int indexRefresh(void);

/* When a compile of the route files as they are is running: waits for it
 * while it keeps to the pace of the last compile (or as long as a lookup of
 * the text files takes, if that is longer), and answers as
 * routeIndexLookup does. */
int indexAwait(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes);

/* A lookup of the text files of size bytes took ns: the pace that
 * indexAwait weighs a compile against. */
void indexNoteTextLookup(int64_t ns, off_t size);

/* Whether compiles of this process report a table's bad lines: the
 * working directory can be written, so the index can be compiled. */
int indexReportsBadLines(void);

/* Compiles the index of the route files in the working directory now,
 * waiting for a compile already running. 0, or -1 with a message on
 * standard error. */
int indexCompile(void);

/* For a route writer that replaces both route files by renames: the new
 * files, written and flushed to temporary files beside those they replace
 * (countTmp, tableTmp), are compiled first, under the directory lock;
 * then putInPlace(arg) renames them into place (0, or -1 when it could
 * not), and their index follows at once, recording the files as they are
 * in place. The server's calls that find the index stale meanwhile wait
 * for it. 0 when the files and their index are in place; 1 when the files
 * are but their index is not (the server compiles it); -1 when putInPlace
 * failed. */
int indexPublish(const char *countTmp, const char *tableTmp, int (*putInPlace)(void *), void *arg);

#ifdef __cplusplus
}
#endif

#endif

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
 * The index of files changed within the racy window before they were read
 * is racy (format.h: index_trust).
 *
 * In the server, the indexer (indexer.h) starts each compile as its own
 * child. The tools compile in their own process.
 */
#ifndef INDEX_COMPILE_H
#define INDEX_COMPILE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Compiles the index of the route files in the working directory now,
 * waiting for a compile already running. 0, or -1 with a message on
 * standard error. */
int indexCompile(void);

/* The same, and where the index is racy, watches the files on until no
 * write that was landing as they were read can still land (at most the
 * racy window after their last change), then marks the index settled
 * unless such a write ended: as hoproutes compile does, so that a server
 * started later finds it settled. */
int indexCompileSettled(void);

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

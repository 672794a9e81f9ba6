/*
 * The calls' side of the server's route index: a call whose lookup found
 * the index unusable asks the indexer for a compile, and may wait for a
 * compile that runs, as long as it keeps to its pace. A call never starts,
 * stops or watches a compile itself, and writes nothing the indexer
 * publishes: it reads that, and writes its requests into the indexer's
 * pipe.
 */
#ifndef INDEX_AWAIT_H
#define INDEX_AWAIT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "route/routefile.h"

#ifdef __cplusplus
extern "C" {
#endif

/* When a lookup of this process found the index unusable: asks the
 * indexer for a compile, unless a compile of the route files as they are
 * runs already, or the indexer said it does not compile them for now, and
 * waits a moment for the indexer to take the request in. Nothing outside
 * the server, or without an indexer. */
void indexAsk(void);

/* When a compile of the route files as they are is running: waits for it
 * while it keeps to the pace of the last compile (or as long as a lookup of
 * the text files takes, if that is longer), and answers as
 * routeIndexLookup does. */
int indexAwait(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes);

/* A lookup of the text files of size bytes took ns: the pace that
 * indexAwait weighs a compile against, told to the indexer when it
 * differs from the one it has. */
void indexNoteTextLookup(int64_t ns, off_t size);

/* Whether compiles here report a table's bad lines: the working directory
 * can be written, so the index can be compiled. */
int indexReportsBadLines(void);

#ifdef __cplusplus
}
#endif

#endif

/*
 * The indexer: a helper of the listener's, the one owner of the server's
 * compiles. It takes the calls' requests for a compile, starts each
 * compile as its own child with the working directory's lock, sees it end
 * by its own status (exit, signal or stop), replaces one that stops or
 * falls behind its pace, and publishes what calls wait by: which files the
 * compile reads, since when, and the pace of the last one. A compile that
 * fails, or that is killed (the OOM killer, say), is said once for each
 * version of the table and tried again after a pause that doubles.
 */
#ifndef INDEX_INDEXER_H
#define INDEX_INDEXER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INDEXER_KEEPS 2

/* The listener, once before its first call: the request pipe and the
 * state that the calls read. 0, or -1 without them (calls then read the
 * text files while the index is stale). */
int indexerSetUp(void);

/* The descriptors the indexer keeps, into fds: their count, 0 without an
 * indexer. */
int indexerKeeps(int fds[INDEXER_KEEPS]);

/* The indexer's life, in a process of its own. */
int indexerRun(void *unused);

/* What the indexer takes in (its request pipe), and how many requests it
 * has taken: one with requests waiting that takes none makes no progress. */
int indexerQueue(void);
uint32_t indexerTaken(void);

/* The listener, once the indexer has ended (its compile ends with it): no
 * compile runs. */
void indexerGone(void);

#ifdef __cplusplus
}
#endif

#endif

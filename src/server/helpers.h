/*
 * The listener's helpers, the lasting processes it starts besides its
 * handlers: the statistics recorder, the route-file watcher and the route
 * indexer. The listener is the only parent of each: it starts them, looks
 * at them on its tick, and replaces one that ended, stopped or makes no
 * progress, saying so once, with a pause that grows while it keeps
 * failing. The watcher and the indexer end with the listener; the
 * recorder once the last call that counts is over.
 */
#ifndef SERVER_HELPERS_H
#define SERVER_HELPERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts every helper that the units set up for. */
void helpersStart(void);

/* The listener's look at its helpers, on its tick. */
void helpersLook(void);

#ifdef __cplusplus
}
#endif

#endif

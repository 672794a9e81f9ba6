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

/* The listener's look at its helpers, on its tick: it ends those that
 * stopped or make no progress, and says so, and reaps those that ended. */
void helpersLook(void);

/* Starts the helpers whose time to start has come. Not on the look's own
 * stack (see listener.cpp), which a new process does not inherit. */
void helpersStartDue(void);

#ifdef __cplusplus
}
#endif

#endif

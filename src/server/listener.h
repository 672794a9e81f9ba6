/*
 * The listener: the server's first and lasting process. It listens, starts
 * and watches the helper processes, and hands every connection to a
 * handler process of its own, until SIGTERM asks it to stop.
 */
#ifndef SERVER_LISTENER_H
#define SERVER_LISTENER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the listener in this process, the program's, whose descriptors 0
 * to 2 are the console. Returns the program's exit status once stopped. */
int listenerRun(void);

#ifdef __cplusplus
}
#endif

#endif

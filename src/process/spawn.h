/*
 * What every process kind of the server does to start: its signals, set
 * once as it starts.
 */
#ifndef PROCESS_SPAWN_H
#define PROCESS_SPAWN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the action for sig, without SA_RESTART: a wait that the signal
 * ends sees EINTR. */
void processSetSignal(int sig, void (*action)(int));

#ifdef __cplusplus
}
#endif

#endif

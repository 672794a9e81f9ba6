/*
 * The handler: the process that serves one call, from the PBX's variables
 * to its hangup. It scans what the PBX sends for the extension, looks up
 * the next hop, sends the dial command, writes its console line and hands
 * what the call did to the statistics.
 */
#ifndef AGI_HANDLER_H
#define AGI_HANDLER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Serves the call on connfd in this process, a new one that the listener
 * made for it, until the PBX reports the hangup, closes the connection,
 * the connection fails, or no extension comes in time; then ends the
 * process. */
[[noreturn]] void handlerRun(int connfd);

#ifdef __cplusplus
}
#endif

#endif

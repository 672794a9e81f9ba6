/*
 * The listener's socket: the one a service manager passed (systemd's
 * socket activation), or one of its own on 127.0.0.1:4573.
 */
#ifndef SERVER_SOCKET_H
#define SERVER_SOCKET_H

#ifdef __cplusplus
extern "C" {
#endif

/* The listening socket, and in *own whether it is the server's own (1) or
 * the service manager's (0). Where neither can be had, says why on
 * standard error and ends the program with status 1. */
int socketListen(int *own);

#ifdef __cplusplus
}
#endif

#endif

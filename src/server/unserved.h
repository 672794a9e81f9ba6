/*
 * The connections that the listener closes unserved: no handler process
 * could be made for them, or a stop ran out of time. Each ends as a call
 * that the server refused does, so that the PBX sees its end of the
 * stream (a FIN) and runs the dialplan's fallback: never a reset, which a
 * close with bytes unread, or bytes that come after it, would make. The
 * listener tells the peer at once (shutdown), reads and drops what it
 * sends without ever waiting for it, and closes the connection once the
 * peer has closed its end, or after UNSERVED_LINGER_S at the latest.
 */
#ifndef SERVER_UNSERVED_H
#define SERVER_UNSERVED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UNSERVED_LINGER_S 2

/* Tells the peer that the connection will not be served, and closes it
 * now or later (unservedLook). */
void unservedClose(int connfd);

/* The listener, on its tick: closes the connections whose peers have
 * closed their end, or whose time is up. */
void unservedLook(void);

/* The listener, as it ends: waits for the peers until by (the monotonic
 * clock, in nanoseconds), and closes every connection left. */
void unservedFinish(int64_t by);

/* A new handler: closes its copies of those connections, which would
 * else stay open as long as its call. */
void unservedForget(void);

#ifdef __cplusplus
}
#endif

#endif

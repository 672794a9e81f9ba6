/*
 * The server's console: progress lines on standard output and messages on
 * standard error, written by the listener and by every process it starts.
 *
 * Routing never waits for the console's reader. A line that cannot be
 * written at once (a reader that stalls, as a pager, a terminal after
 * Ctrl-S or a busy journal do, or one that has gone) is dropped and
 * counted, and the next line that the listener gets through says how many
 * were dropped before it. A line that the stream takes only part of (a
 * terminal or a socket that filled under it, a full file system, a file
 * size limit) is cut there and counted as dropped, and the next line that
 * gets through starts on a line of its own: lines are never glued
 * together. The descriptors that the server was given are
 * never made non-blocking where others share them: a pipe, FIFO or
 * terminal is opened anew, non-blocking, for the server alone; a socket
 * is written with MSG_DONTWAIT.
 */
#ifndef CONSOLE_H
#define CONSOLE_H

#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The listener, once at start (descriptors 0 to 2 open): sets up both
 * streams for every process of the server, standard error's stdio stream
 * included. */
void consoleOpen(void);

#define CONSOLE_PARTS_MAX 3

/* Writes one line (in at most CONSOLE_PARTS_MAX parts, together at most
 * PIPE_BUF bytes) to standard output in one write, or drops it. 0, or -1
 * when it was dropped. */
int consoleLine(const struct iovec *parts, int count);

/* The same from the listener, which first says how many lines the server
 * dropped since it last said so, when any were. */
int consoleListenerLine(const struct iovec *parts, int count);

#ifdef __cplusplus
}
#endif

#endif

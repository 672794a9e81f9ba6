#include "agi/handler.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "agi/scan.h"
#include "process/console.h"
#include "process/spawn.h"
#include "process/title.h"
#include "stats/stats.h"
#include "util/clock.h"
#include "velomar.h"

/* One write per line keeps the lines of different processes whole; a
 * line that cannot be written at once is dropped (see console.h). */
static void printSent(const char *cmd, size_t len)
{
	struct iovec parts[] = {
		{const_cast<char *>("Sent:\n"), 6},
		{const_cast<char *>(cmd), len},
		{const_cast<char *>("\n"), 1},
	};

	consoleLine(parts, 3);
}

static int sendAll(int connfd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t sent = send(connfd, buf, len, MSG_NOSIGNAL);

		if (sent < 0 && errno == EINTR)
			continue;
		if (sent <= 0)
			return -1;
		buf += sent;
		len -= static_cast<size_t>(sent);
	}
	return 0;
}

/* ---- What a reply did, for the statistics ---- */

static enum stats_route routeOf(int found, const struct route_hit *hit)
{
	if (found < 0)
		return STATS_ROUTE_ERROR;
	if (hit->line == 0)
		return STATS_ROUTE_NONE;
	return hit->prefixlen == 0 ? STATS_ROUTE_DEFAULT : STATS_ROUTE_PREFIX;
}

static enum stats_path pathOf(enum route_path path)
{
	return path == ROUTE_PATH_INDEX ? STATS_PATH_INDEX : path == ROUTE_PATH_TEXT ? STATS_PATH_TEXT : STATS_PATH_NONE;
}

/* The lookup's record translated into the statistics' own, so that the
 * statistics unit stands below the lookup. The lookup took from start to
 * end, by the wall clock (a step of the clock counts as no time). */
static void countReply(const char *number, const char *nextIP, int found, const struct route_hit *hit,
		       int64_t start, int64_t end)
{
	struct stats_call call;
	int64_t took = end - start;

	memset(&call, 0, sizeof(call));
	call.record.time_ns = end;
	call.record.line = found < 0 ? 0 : hit->line;
	call.record.prefixlen = static_cast<uint8_t>(call.record.line ? hit->prefixlen : 0);
	call.record.path = static_cast<uint8_t>(pathOf(hit->path));
	memcpy(call.record.extension, number, strnlen(number, STATS_EXTENSION_SIZE - 1));
	memcpy(call.record.next_hop, nextIP, strnlen(nextIP, STATS_HOP_SIZE - 1));
	call.route = routeOf(found, hit);
	call.lookup_ns = took > 0 ? took : 0;
	call.table_ctime_ns = nanosOf(&hit->table_ctime);
	statsCountCall(&call);
}

/* Looks up and dials number. A failed lookup has written why and left
 * nextIP as it was, and the call still goes to the last next hop. */
static int answer(int connfd, const char *number, char *nextIP)
{
	char cmd[CMD_SIZE];
	struct route_hit hit = {};
	/* the wall clock, by system call (see clockNanosBySyscall): a step
	 * of the clock counts as no time */
	int64_t start = clockNanosBySyscall(CLOCK_REALTIME);
	int found = lookupNextHop(number, nextIP, &hit, LOOKUP_AS_SERVER);
	int64_t end = clockNanosBySyscall(CLOCK_REALTIME);

	int len = agi_format_reply(cmd, sizeof(cmd), number, nextIP);

	if (len < 0 || sendAll(connfd, cmd, static_cast<size_t>(len)) < 0)
		return -1;
	printSent(cmd, static_cast<size_t>(len));
	/* Counted only now, while the PBX takes the reply in, so that the
	 * counting delays no call. */
	countReply(number, nextIP, found, &hit, start, end);
	return 0;
}

/* A connection that has sent no extension within this time is closed, so
 * that a silent or dripping peer cannot hold a process for ever. Once the
 * call is answered there is no limit: the call it dials may last hours. */
static const unsigned EXTENSION_WAIT_S = 10;

/* SIGALRM: the extension's time has run out. */
static volatile sig_atomic_t alarmed;

static void onAlarm(int)
{
	alarmed = 1;
}

/* A handler starts with the listener's handled signals at their default
 * actions (the listener made it so), and SIGPIPE, SIGXFSZ and SIGCHLD
 * ignored; its own is SIGALRM, the time limit, set as it starts. */
static void takeSignals(void)
{
	processSetSignal(SIGALRM, onAlarm);
}

void handlerRun(int connfd)
{
	char mesg[MESG_SIZE];
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
	struct agi_scan scan;
	struct scan_result result;

	takeSignals();
	titleSet("handler");
	alarm(EXTENSION_WAIT_S);
	agi_scan_init(&scan);
	for (;;) {
		ssize_t n = recv(connfd, mesg, MESG_SIZE - 1, 0);

		if (n < 0 && errno == EINTR && !alarmed)
			continue;
		if (n < 0 && alarmed)
			statsCountTimedOut();
		if (n <= 0)
			break;
		mesg[n] = '\0';
		agi_scan_receive(&scan, mesg, static_cast<size_t>(n), &result);
		if (result.outcome == SCAN_EXTENSION) {
			alarm(0);
			if (answer(connfd, result.number, nextIP) < 0)
				break;
		}
		if (result.outcome == SCAN_REFUSED)
			fprintf(stderr, "hopserver: extension \"%s\" refused: %s\n", result.shown, result.reason);
		if (result.hangup)
			break;
	}
	close(connfd);
	_exit(0); /* nothing is buffered: console lines are written at once */
}

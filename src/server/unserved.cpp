#include "server/unserved.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/clock.h"

/* The connections waiting for their peers' close, oldest first. In memory
 * that a handler inherits, so that it can close its copies; the listener
 * writes it only while handlers cannot be made, or at its end. */
static const int UNSERVED_HELD = 64;
static const int READS_AT_ONCE = 16; /* a peer that keeps sending holds no look up */

static int held[UNSERVED_HELD];
static int64_t until[UNSERVED_HELD];
static int count;

/* Reads and drops what the peer has sent, without waiting: true once it
 * has closed its end, or the connection failed. */
static bool peerDone(int fd)
{
	char sink[4096];

	for (int i = 0; i < READS_AT_ONCE; i++) {
		ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);

		if (n == 0)
			return true;
		if (n < 0 && errno != EINTR)
			return errno != EAGAIN && errno != EWOULDBLOCK;
	}
	return false;
}

static void release(int i)
{
	close(held[i]);
	count--;
	memmove(&held[i], &held[i + 1], sizeof(held[0]) * static_cast<size_t>(count - i));
	memmove(&until[i], &until[i + 1], sizeof(until[0]) * static_cast<size_t>(count - i));
}

void unservedClose(int connfd)
{
	shutdown(connfd, SHUT_WR);
	if (peerDone(connfd)) {
		close(connfd);
		return;
	}
	if (count == UNSERVED_HELD) {
		peerDone(held[0]);
		release(0);
	}
	held[count] = connfd;
	until[count] = clockNanos(CLOCK_MONOTONIC) + UNSERVED_LINGER_S * NS_PER_S;
	count++;
}

void unservedLook(void)
{
	int64_t now = count ? clockNanos(CLOCK_MONOTONIC) : 0;

	for (int i = count - 1; i >= 0; i--)
		if (peerDone(held[i]) || now >= until[i])
			release(i);
}

void unservedFinish(int64_t by)
{
	struct pollfd peers[UNSERVED_HELD];
	int64_t now;

	unservedLook();
	while (count > 0 && (now = clockNanos(CLOCK_MONOTONIC)) < by) {
		for (int i = 0; i < count; i++)
			peers[i] = {held[i], POLLIN | POLLRDHUP, 0};
		poll(peers, static_cast<nfds_t>(count), static_cast<int>((by - now + 999999) / 1000000));
		unservedLook();
	}
	while (count > 0) {
		peerDone(held[0]);
		release(0);
	}
}

void unservedForget(void)
{
	while (count > 0)
		close(held[--count]);
}

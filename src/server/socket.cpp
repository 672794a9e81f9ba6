#include "server/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const int listen_port = 4573;
static const char LISTEN_ADDR[] = "127.0.0.1";
/* A burst of calls waits in the accept queue: ask for the largest, and the
 * kernel caps it at net.core.somaxconn. */
static const int BACKLOG = INT_MAX;
/* A handler that the last server forked just before it ended holds that
 * server's socket until it closes its copy: a bind finding the address in
 * use tries again for this long. */
static const int BIND_TRIES = 50;
static const useconds_t BIND_PAUSE_US = 20000;

[[noreturn]] static void startupFailed(const char *step)
{
	fprintf(stderr, "hopserver: cannot %s %s:%d: %s\n", step, LISTEN_ADDR, listen_port, strerror(errno));
	exit(1);
}

static int bindListener(void)
{
	struct sockaddr_in servaddr;
	int on = 1;

	memset(&servaddr, 0, sizeof(servaddr));
	servaddr.sin_family = AF_INET;
	servaddr.sin_addr.s_addr = inet_addr(LISTEN_ADDR);
	servaddr.sin_port = htons(listen_port);

	int listenfd = socket(AF_INET, SOCK_STREAM, 0);

	if (listenfd < 0)
		startupFailed("create a socket for");
	/* lets a restarted server bind while the last run's connections linger */
	if (setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
		startupFailed("set SO_REUSEADDR on");

	int bound, tries = 0;

	while ((bound = bind(listenfd, reinterpret_cast<struct sockaddr *>(&servaddr), sizeof(servaddr))) < 0 &&
	       errno == EADDRINUSE && ++tries < BIND_TRIES)
		usleep(BIND_PAUSE_US);
	if (bound < 0)
		startupFailed("bind");
	if (listen(listenfd, BACKLOG) < 0)
		startupFailed("listen on");
	return listenfd;
}

/* ---- A socket from the service manager ---- */

static const int LISTEN_FDS_START = 3; /* the first descriptor a service manager passes */

/* A decimal number that is the whole of text, or -1. */
static long wholeNumber(const char *text)
{
	char *end;

	if (!text || *text < '0' || *text > '9')
		return -1;
	errno = 0;

	long n = strtol(text, &end, 10);

	return *end == '\0' && errno == 0 ? n : -1;
}

/* Why the descriptor is not a listening TCP socket, or none. */
static const char *notListeningTcp(int fd)
{
	int type = 0, protocol = 0, accepting = 0;
	socklen_t len = sizeof(int);

	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0)
		return errno == ENOTSOCK ? "not a socket" : strerror(errno);
	len = sizeof(int);
	if (type != SOCK_STREAM || getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) < 0 ||
	    protocol != IPPROTO_TCP)
		return "not a TCP socket";
	len = sizeof(int);
	if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) < 0 || !accepting)
		return "a TCP socket that does not listen";
	return nullptr;
}

/* The listening socket that a service manager passed (systemd's socket
 * activation: LISTEN_PID names this process and LISTEN_FDS counts the
 * descriptors from 3 on), or -1 when none was. Both variables are removed
 * either way, so that no process this one starts takes them for its own.
 * A descriptor that is not a listening TCP socket ends the server. */
static int passedListener(void)
{
	bool passed = wholeNumber(getenv("LISTEN_PID")) == getpid() && wholeNumber(getenv("LISTEN_FDS")) >= 1;

	unsetenv("LISTEN_PID");
	unsetenv("LISTEN_FDS");
	unsetenv("LISTEN_FDNAMES");
	if (!passed)
		return -1;

	const char *why = notListeningTcp(LISTEN_FDS_START);

	if (why) {
		fprintf(stderr, "hopserver: descriptor %d from the service manager is %s; check the socket unit\n",
			LISTEN_FDS_START, why);
		exit(1);
	}
	/* the listener waits in accept, whatever the last server left set */
	fcntl(LISTEN_FDS_START, F_SETFL, fcntl(LISTEN_FDS_START, F_GETFL) & ~O_NONBLOCK);
	return LISTEN_FDS_START;
}

int socketListen(int *own)
{
	int listenfd = passedListener();

	*own = listenfd < 0;
	return listenfd < 0 ? bindListener() : listenfd;
}

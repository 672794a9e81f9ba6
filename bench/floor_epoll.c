/*
 * The main loop accepts connections and gives each a zeroed conn in a table indexed by descriptor.
 * When epoll reports a connection, readable drains it, replies once the extension line is whole,
 * and keeps the unfinished line in the conn for the next event. Since one thread does everything,
 * the table needs no lock, but no socket may block.
 */
#define _GNU_SOURCE
/* floor_epoll: any design's floor. One process and one epoll set answer
 * every connection on 127.0.0.1:4573 with the same fixed reply as
 * floor_fork, and close it at HANGUP; no process per call. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static const char reply[] = "EXEC DIAL SIP/201\"\"\n";

struct conn {
	char buf[1000];
	size_t len;
	int answered;
};

static struct conn **conns; /* by descriptor */
static int maxconns = 1 << 20;

/* Closing the only descriptor of the socket also takes it out of the epoll set. */
static void drop(int fd)
{
	free(conns[fd]);
	conns[fd] = NULL;
	close(fd);
}

/* Reads what is there; the connection is closed at HANGUP or end. */
static void readable(int fd)
{
	struct conn *c = conns[fd];

	for (;;) {
		/* One byte stays free for the terminator that the string searches need. */
		ssize_t n = recv(fd, c->buf + c->len, sizeof(c->buf) - 1 - c->len, 0);
		char *last;

		if (n < 0 && errno == EAGAIN)
			return;
		if (n <= 0) {
			drop(fd);
			return;
		}
		c->len += (size_t)n;
		c->buf[c->len] = '\0';
		if (!c->answered && strstr(c->buf, "agi_extension:") && strchr(strstr(c->buf, "agi_extension:"), '\n')) {
			send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
			c->answered = 1;
		}
		if (strstr(c->buf, "HANGUP\n")) {
			drop(fd);
			return;
		}
		last = strrchr(c->buf, '\n');
		if (last) {
			/* After "agi_network: yes\nagi_ext" the 7 bytes "agi_ext" stay, so a key split between
			   reads still matches. */
			c->len = strlen(last + 1);
			memmove(c->buf, last + 1, c->len + 1);
		} else if (c->len == sizeof(c->buf) - 1) {
			/* A full buffer would make the next recv ask for 0 bytes and its 0 look like the
			   peer's close. */
			c->len = 0;
		}
	}
}

int main(void)
{
	struct sockaddr_in addr;
	struct epoll_event ev, events[256];
	int on = 1;
	int listenfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	int ep = epoll_create1(0);

	conns = calloc((size_t)maxconns, sizeof(*conns));
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_port = htons(4573);
	addr.sin_addr.s_addr = inet_addr("127.0.0.1");
	setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (!conns || bind(listenfd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(listenfd, 4096) < 0) {
		perror("floor_epoll");
		return 1;
	}
	ev.events = EPOLLIN;
	ev.data.fd = listenfd;
	epoll_ctl(ep, EPOLL_CTL_ADD, listenfd, &ev);
	for (;;) {
		int n = epoll_wait(ep, events, 256, -1);

		for (int i = 0; i < n; i++) {
			int fd = events[i].data.fd;

			if (fd != listenfd) {
				readable(fd);
				continue;
			}
			/* One event can stand for several waiting connections. */
			for (int c; (c = accept4(listenfd, NULL, NULL, SOCK_NONBLOCK)) >= 0;) {
				if (c >= maxconns || !(conns[c] = calloc(1, sizeof(struct conn)))) {
					close(c);
					continue;
				}
				ev.events = EPOLLIN;
				ev.data.fd = c;
				epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
			}
		}
	}
}

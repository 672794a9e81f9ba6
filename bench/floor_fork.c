/* floor_fork: the plain form of hopserver's design, built as a distribution
 * builds a small C server (-O2, dynamically linked): it listens on
 * 127.0.0.1:4573, creates one process per connection, answers the first
 * extension line with a fixed reply (no route files, no lookup) and closes
 * at HANGUP. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char reply[] = "EXEC DIAL SIP/201\"\"\n";

static void serve(int fd)
{
	char buf[1000];
	size_t len = 0;
	int answered = 0;

	for (;;) {
		ssize_t n = recv(fd, buf + len, sizeof(buf) - 1 - len, 0);
		char *last;

		if (n <= 0)
			break;
		len += (size_t)n;
		buf[len] = '\0';
		if (!answered && strstr(buf, "agi_extension:") && strchr(strstr(buf, "agi_extension:"), '\n')) {
			send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
			answered = 1;
		}
		if (strstr(buf, "HANGUP\n"))
			break;
		last = strrchr(buf, '\n'); /* keep only the unfinished line */
		if (last) {
			len = strlen(last + 1);
			memmove(buf, last + 1, len + 1);
		} else if (len == sizeof(buf) - 1) {
			len = 0;
		}
	}
	close(fd);
	exit(0);
}

int main(void)
{
	struct sockaddr_in addr;
	int on = 1;
	int listenfd = socket(AF_INET, SOCK_STREAM, 0);

	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_port = htons(4573);
	addr.sin_addr.s_addr = inet_addr("127.0.0.1");
	setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (bind(listenfd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(listenfd, 4096) < 0) {
		perror("floor_fork");
		return 1;
	}
	signal(SIGCHLD, SIG_IGN);
	for (;;) {
		int fd = accept(listenfd, NULL, NULL);

		if (fd < 0)
			continue;
		if (fork() == 0) {
			close(listenfd);
			signal(SIGCHLD, SIG_DFL);
			serve(fd);
		}
		close(fd);
	}
}

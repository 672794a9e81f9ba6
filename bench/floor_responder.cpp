// floor_responder: the design of hopserver without its work. It listens on
// 127.0.0.1:4573, creates one process per connection, answers the first
// extension line with a fixed reply (no route files, no lookup) and closes
// at HANGUP, so that benchmarks can measure the cost of the shape itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kReply[] = "EXEC DIAL SIP/201\"\"\n";

static void serve(int fd)
{
	char buf[1000];
	size_t len = 0;
	int answered = 0;
	for (;;) {
		ssize_t n = recv(fd, buf + len, sizeof(buf) - 1 - len, 0);
		if (n <= 0)
			break;
		len += static_cast<size_t>(n);
		buf[len] = '\0';
		if (!answered && strstr(buf, "agi_extension:") && strchr(strstr(buf, "agi_extension:"), '\n')) {
			send(fd, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
			answered = 1;
		}
		if (strstr(buf, "HANGUP\n"))
			break;
		char *last = strrchr(buf, '\n'); // keep only the unfinished line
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

int main()
{
	struct sockaddr_in addr = {};
	int on = 1;
	addr.sin_family = AF_INET;
	addr.sin_port = htons(4573);
	addr.sin_addr.s_addr = inet_addr("127.0.0.1");
	int listenfd = socket(AF_INET, SOCK_STREAM, 0);
	setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (bind(listenfd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0 || listen(listenfd, 1024) < 0) {
		perror("floor_responder");
		return 1;
	}
	signal(SIGCHLD, SIG_IGN);
	for (;;) {
		int fd = accept(listenfd, nullptr, nullptr);
		if (fd < 0)
			continue;
		pid_t pid = fork();
		if (pid == 0) {
			close(listenfd);
			signal(SIGCHLD, SIG_DFL);
			serve(fd);
		}
		close(fd);
	}
}

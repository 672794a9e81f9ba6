#include "process/console.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/shared.h"
#include "stats/stats.h"

enum console_kind { CONSOLE_PLAIN, CONSOLE_SOCKET };

static enum console_kind outKind = CONSOLE_PLAIN, errKind = CONSOLE_PLAIN;

/* Lines dropped and not yet told, shared by the server's processes; none
 * before consoleOpen. A process touches the page only when it drops a line
 * (the listener, which tells, has it resident). */
static uint64_t *untold;

/* A pipe, FIFO or terminal that the server shares with others (the shell,
 * a pipeline) is opened anew for the server alone, non-blocking, under the
 * same number; a file never blocks for long, and a socket is written with
 * MSG_DONTWAIT. Where it cannot be opened anew, it stays as it was. */
static enum console_kind takeStream(int fd)
{
	struct stat st;
	char path[32];

	if (fstat(fd, &st) < 0)
		return CONSOLE_PLAIN;
	if (S_ISSOCK(st.st_mode))
		return CONSOLE_SOCKET;
	if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
		return CONSOLE_PLAIN;
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);

	int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);

	if (own >= 0) {
		dup2(own, fd);
		close(own);
	}
	return CONSOLE_PLAIN;
}

/* One write of the parts, whole or not at all as far as the stream
 * allows; false when nothing or only part of it was written. */
static bool writeAtOnce(int fd, enum console_kind kind, const struct iovec *parts, int count)
{
	size_t len = 0;
	ssize_t n;

	for (int i = 0; i < count; i++)
		len += parts[i].iov_len;
	do {
		if (kind == CONSOLE_SOCKET) {
			struct msghdr m;

			memset(&m, 0, sizeof(m));
			m.msg_iov = const_cast<struct iovec *>(parts);
			m.msg_iovlen = static_cast<size_t>(count);
			n = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
		} else {
			n = writev(fd, parts, count);
		}
	} while (n < 0 && errno == EINTR);
	return n == static_cast<ssize_t>(len);
}

/* Lines dropped: to be told by the listener, and counted in the
 * statistics once. */
static void untell(uint64_t lines)
{
	if (untold)
		__atomic_fetch_add(untold, lines, __ATOMIC_RELAXED);
}

static void dropped(void)
{
	untell(1);
	statsCountConsoleDropped(1);
}

/* Standard error's stdio stream writes through here, so that the
 * messages of every unit are dropped rather than waited for, as lines
 * are. It is line-buffered: a message comes as one write. */
static ssize_t writeError(void *, const char *buf, size_t size)
{
	struct iovec part = {const_cast<char *>(buf), size};

	if (!writeAtOnce(STDERR_FILENO, errKind, &part, 1))
		dropped();
	return static_cast<ssize_t>(size); /* dropped, never retried */
}

static void takeErrorStream(void)
{
	cookie_io_functions_t io = {nullptr, writeError, nullptr, nullptr};
	FILE *err = fopencookie(nullptr, "w", io);

	if (err && setvbuf(err, nullptr, _IOLBF, BUFSIZ) == 0) {
		fflush(stderr);
		stderr = err;
	} else if (err) {
		fclose(err);
	}
}

void consoleOpen(void)
{
	untold = static_cast<uint64_t *>(sharedTake(sizeof(*untold)));
	outKind = takeStream(STDOUT_FILENO);
	errKind = takeStream(STDERR_FILENO);
	takeErrorStream();
}

int consoleLine(const struct iovec *parts, int count)
{
	if (writeAtOnce(STDOUT_FILENO, outKind, parts, count))
		return 0;
	dropped();
	return -1;
}

int consoleListenerLine(const struct iovec *parts, int count)
{
	uint64_t lines = untold && count <= CONSOLE_PARTS_MAX ? __atomic_exchange_n(untold, 0, __ATOMIC_RELAXED) : 0;

	if (lines == 0)
		return consoleLine(parts, count);

	struct iovec withNotice[CONSOLE_PARTS_MAX + 1];
	char notice[64];
	int told = snprintf(notice, sizeof(notice), "%s: %llu console lines dropped\n", program_invocation_short_name,
			    static_cast<unsigned long long>(lines));

	withNotice[0] = {notice, static_cast<size_t>(told)};
	for (int i = 0; i < count; i++)
		withNotice[i + 1] = parts[i];
	if (writeAtOnce(STDOUT_FILENO, outKind, withNotice, count + 1))
		return 0;
	untell(lines); /* told next time */
	dropped();
	return -1;
}

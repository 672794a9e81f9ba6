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

/* What the server's processes share about the console; none before
 * consoleOpen. untold: lines dropped and not yet told. cuts and mended: a
 * write that the stream took only part of (a terminal or a socket that
 * filled, a file system that filled, a file size limit) leaves a line cut
 * short; the next line that gets through starts with a line feed, so that
 * it is not glued to the cut one. The console is cut while cuts differs
 * from mended. A process writes here only when it drops or cuts a line, or
 * mends a cut; every line reads the two counts, on the page that a call's
 * lookup has read already. */
struct console_share {
	uint64_t untold;
	uint64_t cuts;
	uint64_t mended;
};

static struct console_share *share;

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

/* One write of the parts, never waiting: how many bytes the stream took,
 * or -1. */
static ssize_t writeOnce(int fd, enum console_kind kind, const struct iovec *parts, int count)
{
	ssize_t n;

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
	return n;
}

static size_t lengthOf(const struct iovec *parts, int count)
{
	size_t len = 0;

	for (int i = 0; i < count; i++)
		len += parts[i].iov_len;
	return len;
}

/* Whether the first n bytes of the parts end a line. */
static bool endsLine(const struct iovec *parts, size_t n)
{
	for (; n > parts->iov_len; parts++)
		n -= parts->iov_len;
	return static_cast<const char *>(parts->iov_base)[n - 1] == '\n';
}

/* One line in one write (see writeOnce), after a line feed where a line
 * before was cut short; a cut that this write makes is noted for the next
 * line. How many bytes of the line's own the stream took, or -1 when it
 * took none: whole (the line's length), or cut short. */
static ssize_t writeLine(int fd, enum console_kind kind, const struct iovec *parts, int count)
{
	struct iovec mended[CONSOLE_PARTS_MAX + 2];
	uint64_t cuts = share ? __atomic_load_n(&share->cuts, __ATOMIC_ACQUIRE) : 0;
	uint64_t seen = share ? __atomic_load_n(&share->mended, __ATOMIC_ACQUIRE) : 0;
	int mend = cuts != seen && count <= CONSOLE_PARTS_MAX + 1;

	if (mend) {
		mended[0] = {const_cast<char *>("\n"), 1};
		memcpy(&mended[1], parts, sizeof(*parts) * static_cast<size_t>(count));
		parts = mended;
		count++;
	}

	ssize_t n = writeOnce(fd, kind, parts, count);

	if (n <= 0)
		return -1;
	if (mend)
		__atomic_compare_exchange_n(&share->mended, &seen, cuts, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
	if (static_cast<size_t>(n) < lengthOf(parts, count) && !endsLine(parts, static_cast<size_t>(n)) && share)
		__atomic_fetch_add(&share->cuts, 1, __ATOMIC_RELEASE);
	return n - mend;
}

/* One line in one write, whole or not at all as far as the stream allows;
 * false when it is not whole. */
static bool writeWhole(int fd, enum console_kind kind, const struct iovec *parts, int count)
{
	return writeLine(fd, kind, parts, count) == static_cast<ssize_t>(lengthOf(parts, count));
}

/* Lines dropped: to be told by the listener, and counted in the
 * statistics once. */
static void untell(uint64_t lines)
{
	if (share)
		__atomic_fetch_add(&share->untold, lines, __ATOMIC_RELAXED);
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

	if (!writeWhole(STDERR_FILENO, errKind, &part, 1))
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
	share = static_cast<struct console_share *>(sharedTake(sizeof(*share)));
	outKind = takeStream(STDOUT_FILENO);
	errKind = takeStream(STDERR_FILENO);
	takeErrorStream();
}

int consoleLine(const struct iovec *parts, int count)
{
	if (writeWhole(STDOUT_FILENO, outKind, parts, count))
		return 0;
	dropped();
	return -1;
}

int consoleListenerLine(const struct iovec *parts, int count)
{
	uint64_t lines = share && count <= CONSOLE_PARTS_MAX ? __atomic_exchange_n(&share->untold, 0, __ATOMIC_RELAXED) : 0;

	if (lines == 0)
		return consoleLine(parts, count);

	struct iovec withNotice[CONSOLE_PARTS_MAX + 1];
	char notice[64];
	int told = snprintf(notice, sizeof(notice), "%s: %llu console lines dropped\n", program_invocation_short_name,
			    static_cast<unsigned long long>(lines));

	withNotice[0] = {notice, static_cast<size_t>(told)};
	for (int i = 0; i < count; i++)
		withNotice[i + 1] = parts[i];

	ssize_t n = writeLine(STDOUT_FILENO, outKind, withNotice, count + 1);

	if (n == static_cast<ssize_t>(lengthOf(withNotice, count + 1)))
		return 0;
	if (n < told)
		untell(lines); /* told next time */
	dropped();
	return -1;
}

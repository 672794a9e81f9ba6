#include "route/routefile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/io.h"

/* ---- Opening a route file ---- */

int routeFileOpen(const char *name, const char **why)
{
	int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	struct stat st;

	if (fd < 0 || fstat(fd, &st) < 0) {
		*why = strerror(errno);
		if (fd >= 0)
			close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
		*why = S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
		close(fd);
		return -1;
	}
	return fd;
}

/* ---- The count ---- */

static bool isSpace(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

/* What "%d" reads from a stream: white space, a sign, then digits. */
struct count_scan {
	char text[24]; /* the sign and the significant digits */
	size_t len, signlen;
	bool started, digits;
};

/* Takes one character; false once the integer has ended. Leading zeros do
 * not count, so at most 20 significant digits need holding: more make the
 * value saturate all the same. */
static bool scanCountChar(struct count_scan *scan, char c)
{
	if (!scan->started && isSpace(c))
		return true;
	if (!scan->started && (c == '+' || c == '-')) {
		scan->started = true;
		scan->text[scan->len++] = c;
		scan->signlen = 1;
		return true;
	}
	if (c < '0' || c > '9')
		return false;
	scan->started = scan->digits = true;
	if ((c != '0' || scan->len > scan->signlen) && scan->len < sizeof(scan->text) - 1)
		scan->text[scan->len++] = c;
	return true;
}

/* The text then goes through strtol, which saturates at the limits of a
 * long, and the long is cut to an int, as "%d" does. */
static int countOf(struct count_scan *scan)
{
	if (!scan->digits)
		return 0;
	scan->text[scan->len] = '\0';
	return static_cast<int>(strtol(scan->text, nullptr, 10));
}

int readRouteCount(int fd, char *buf, size_t cap)
{
	struct count_scan scan = {{0}, 0, 0, false, false};
	bool going = true;
	ssize_t n;

	while (going && (n = ioReadSome(fd, buf, cap)) > 0)
		for (ssize_t i = 0; going && i < n; i++)
			going = scanCountChar(&scan, buf[i]);
	return countOf(&scan);
}

/* The whole file is read, up to the first text after the integer. */
enum route_count_fault routeCountJudge(int fd, char *buf, size_t cap, int *count)
{
	struct count_scan scan = {{0}, 0, 0, false, false};
	bool going = true, after = false;
	ssize_t n;

	while (!after && (n = ioReadSome(fd, buf, cap)) > 0)
		for (ssize_t i = 0; !after && i < n; i++) {
			going = going && scanCountChar(&scan, buf[i]);
			after = !going && !isSpace(buf[i]);
		}
	*count = countOf(&scan);
	if (!scan.digits)
		return ROUTE_COUNT_NOT_POSITIVE;
	errno = 0;

	long long value = strtoll(scan.text, nullptr, 10);

	if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN)
		return ROUTE_COUNT_OUT_OF_RANGE;
	if (value <= 0)
		return ROUTE_COUNT_NOT_POSITIVE;
	return after ? ROUTE_COUNT_TEXT_AFTER : ROUTE_COUNT_CLEAN;
}

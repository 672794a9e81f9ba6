/*
 * Reports route files that cannot be used, as one line on standard error and an exit status, and
 * gathers a descriptor's bytes into memory.
 */
#include "files.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <new>

#include "route/routefile.h"
#include "util/io.h"

namespace hoproutes {

int cannotRead(const char *name, const char *why)
{
	fprintf(stderr, "hoproutes: cannot read %s: %s\n", name, why);
	return CANNOT_READ;
}

int liveCountUsable(bool unreadableSaid)
{
	const char *why;
	char buf[512];
	int fd = routeFileOpen(kCountFile, &why);
	if (fd < 0)
		return unreadableSaid ? CANNOT_READ : cannotRead(kCountFile, why);
	int count = readRouteCount(fd, buf, sizeof(buf));
	close(fd);
	// Zero passes; only a negative count is refused.
	if (count < 0) {
		fprintf(stderr, "hoproutes: %s: the count %d is negative\n", kCountFile, count);
		return CANNOT_READ;
	}
	return OK;
}

bool readAll(int fd, std::string &text)
{
	char buf[65536];
	try {
		for (;;) {
			ssize_t n = ioReadSome(fd, buf, sizeof(buf));
			if (n <= 0)
				return n == 0;
			text.append(buf, static_cast<size_t>(n));
		}
	} catch (const std::bad_alloc &) {
		// A failed append sets no errno of its own to rely on, and readTable returns errno as the
		// reason.
		errno = ENOMEM;
		return false;
	}
}

} // namespace hoproutes

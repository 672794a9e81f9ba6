#include "files.h"

#include <errno.h>
#include <stdio.h>

#include <new>

#include "util/io.h"

namespace hoproutes {

int cannotRead(const char *name, const char *why)
{
	fprintf(stderr, "hoproutes: cannot read %s: %s\n", name, why);
	return CANNOT_READ;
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
		errno = ENOMEM;
		return false;
	}
}

} // namespace hoproutes

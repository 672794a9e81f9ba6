/*
 * The full-length calls share one read loop and one write loop, where a negative offset selects
 * the descriptor's own position. Replacing a file runs on that write loop: a temporary file is
 * filled, synced and closed, then renamed over the path, and the directory is synced last. The
 * first error on the way is kept and the temporary file removed.
 */
#include "util/io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t ioReadSome(int fd, void *buf, size_t cap)
{
	ssize_t n;

	do
		n = read(fd, buf, cap);
	while (n < 0 && errno == EINTR);
	return n;
}

ssize_t ioPreadSome(int fd, void *buf, size_t cap, off_t at)
{
	ssize_t n;

	do
		n = pread(fd, buf, cap, at);
	while (n < 0 && errno == EINTR);
	return n;
}

/* The generic loop: at is -1 for the file's own position. */
static int readFull(int fd, char *buf, size_t len, off_t at)
{
	while (len > 0) {
		ssize_t n = at < 0 ? read(fd, buf, len) : pread(fd, buf, len, at);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = 0;
			return -1;
		}
		buf += n;
		len -= static_cast<size_t>(n);
		// pread leaves the file position alone, so the offset has to move along with buf.
		if (at >= 0)
			at += n;
	}
	return 0;
}

static int writeFull(int fd, const char *buf, size_t len, off_t at)
{
	while (len > 0) {
		ssize_t n = at < 0 ? write(fd, buf, len) : pwrite(fd, buf, len, at);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = ENOSPC;
			return -1;
		}
		buf += n;
		len -= static_cast<size_t>(n);
		if (at >= 0)
			at += n;
	}
	return 0;
}

int ioReadFull(int fd, void *buf, size_t len)
{
	return readFull(fd, static_cast<char *>(buf), len, -1);
}

int ioPreadFull(int fd, void *buf, size_t len, off_t at)
{
	return readFull(fd, static_cast<char *>(buf), len, at);
}

int ioWriteFull(int fd, const void *buf, size_t len)
{
	return writeFull(fd, static_cast<const char *>(buf), len, -1);
}

int ioPwriteFull(int fd, const void *buf, size_t len, off_t at)
{
	return writeFull(fd, static_cast<const char *>(buf), len, at);
}

void ioSyncDirectory(const char *dir)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (fd >= 0) {
		fsync(fd);
		close(fd);
	}
}

/* The directory that holds path, into dir (size bytes). */
static void directoryOf(const char *path, char *dir, size_t size)
{
	const char *slash = strrchr(path, '/');
	// "/a" gives "/", "a/b" gives "a", and a bare "a" has length 0 and becomes ".".
	size_t len = !slash ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);

	if (len == 0 || len >= size) {
		strcpy(dir, ".");
		return;
	}
	memcpy(dir, path, len);
	dir[len] = '\0';
}

int ioReplaceFile(const char *path, const void *data, size_t len, mode_t mode)
{
	size_t plen = strlen(path);
	char *tmp = static_cast<char *>(malloc(plen + sizeof(".XXXXXX")));
	char dir[4096];
	int fd, err = 0;

	if (!tmp)
		return -1;
	memcpy(tmp, path, plen);
	// This sizeof counts the terminator, which ends the string and makes the allocation exact.
	memcpy(tmp + plen, ".XXXXXX", sizeof(".XXXXXX"));
	fd = mkostemp(tmp, O_CLOEXEC);
	if (fd < 0) {
		free(tmp);
		return -1;
	}
	// mkostemp creates the file with mode 0600, and fchmod sets the wanted mode regardless of the
	// umask. The fsync must come before the rename, or a crash could leave the name on incomplete
	// data.
	if (fchmod(fd, mode) < 0 || ioWriteFull(fd, data, len) < 0 || fsync(fd) < 0)
		err = errno;
	if (close(fd) < 0 && !err)
		err = errno;
	if (!err && rename(tmp, path) < 0)
		err = errno;
	if (err)
		unlink(tmp);
	free(tmp);
	// unlink and free may change errno, so the saved error is put back.
	if (err) {
		errno = err;
		return -1;
	}
	directoryOf(path, dir, sizeof(dir));
	ioSyncDirectory(dir);
	return 0;
}

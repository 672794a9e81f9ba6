/*
 * Reads and writes that go on across a signal (EINTR) and a short count,
 * and the replacing of a whole file.
 */
#ifndef UTIL_IO_H
#define UTIL_IO_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One read of at most cap bytes, tried again when a signal ends it: its
 * count, 0 at the end, or -1. */
ssize_t ioReadSome(int fd, void *buf, size_t cap);
ssize_t ioPreadSome(int fd, void *buf, size_t cap, off_t at);

/* All len bytes: 0, or -1 when an error or the end came first (errno 0 for
 * the end). */
int ioReadFull(int fd, void *buf, size_t len);
int ioPreadFull(int fd, void *buf, size_t len, off_t at);

/* All len bytes: 0, or -1 with errno set; a write that took nothing cannot
 * say why, and gives ENOSPC. */
int ioWriteFull(int fd, const void *buf, size_t len);
int ioPwriteFull(int fd, const void *buf, size_t len, off_t at);

/* Makes the names in the directory durable: what a rename changed there. */
void ioSyncDirectory(const char *dir);

/* Replaces the file at path by one that holds data, with mode: written to
 * a temporary file beside it (path ".XXXXXX"), flushed to disk, then
 * renamed into place, so that a reader sees the old file or the new one,
 * never a part, and a crash leaves one of them. 0, or -1 with errno set and
 * nothing replaced. */
int ioReplaceFile(const char *path, const void *data, size_t len, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif

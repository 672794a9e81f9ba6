/*
 * Writes that the route files' times do not tell. A write(2) stamps a
 * file's times once, at its start, before its bytes land, so an index
 * compiled while a write goes on records the file's final times with part
 * of its old text; a write through a shared mapping to a page already
 * written moves them not at all. The kernel tells of each write as it
 * ends (inotify: IN_MODIFY, and IN_CLOSE_WRITE once the last descriptor
 * or mapping that could write the file is gone).
 *
 * In the server a watcher process takes these events in, for both route
 * files whatever name or link leads to them, and removes the index that
 * it finds: it may have been read while the write went on. The server's
 * call processes share the watcher's queue and a page with it, and an
 * index answers a call only once the watcher has taken in every event
 * that came before (it does within microseconds). A compile watches the
 * files it reads itself, from before it reads them until after its
 * rename, and leaves no index in place of a write that ended meanwhile.
 */
#ifndef INDEXWATCH_H
#define INDEXWATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* For the server: starts the watcher of the working directory's route
 * files, a process that ends with the calling process (the listener).
 * Without it (no inotify, say) an index answers by the files' times alone. */
void indexWatchStart(void);

/* Waits a moment until the watcher that this process shares, if any, has
 * taken in every event so far. 0 with *mark set; -1 when it has not (the
 * index must not answer then). */
int indexWatchSettled(uint64_t *mark);

/* Whether the watcher took in nothing since indexWatchSettled gave mark. */
int indexWatchSince(uint64_t mark);

/* For a process that has closed what it inherited: it has no watcher. */
void indexWatchLeave(void);

/* A watch of a compile's own: a new one (-1 when inotify cannot give
 * one), a file open on fd added to it (-1 when it cannot be), and whether
 * no write of a file it watches has ended since it was added. */
int indexWatchOpen(void);
int indexWatchFile(int watch, int fd);
int indexWatchQuiet(int watch);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Writes that the route files' times do not tell. A write(2) stamps a
 * file's times once, at its start, before its bytes land, so an index
 * compiled while a write goes on records the file's final times with part
 * of its old text; a write through a shared mapping to a page already
 * written moves them not at all. The kernel tells of each write as it
 * ends (inotify: IN_MODIFY, and IN_CLOSE_WRITE once the last descriptor
 * or mapping that could write the file is gone).
 *
 * In the server, the listener sets up a queue of these events and holds
 * it, so that what the queue takes in outlives a watcher that ends. The
 * watcher, a helper of the listener's, watches what the route files'
 * names lead to now (follow.h): every directory on the way, through
 * symbolic links, for the names that could send it elsewhere, and the
 * files for writes; as a way changes, it follows it again and moves the
 * watches. It takes the events in and removes the index that it finds as
 * a write ends: it may have been read while the write went on. The call
 * processes share the queue and a page with the watcher, and an index
 * answers a call only once the watcher has taken in every event that came
 * before (it does within microseconds); where no watcher runs, or it
 * falls behind, the call reads the text files. A compile watches the
 * files it reads itself, from before it reads them until after its
 * rename, and leaves no index in place of a write that ended meanwhile.
 *
 * The watcher publishes since when it has watched every way without a
 * break, no event lost (a new listener starts anew): a racy index
 * (format.h) of files read since then holds past its window, and the
 * watcher marks it settled once the window has passed. Where it cannot
 * watch (the limit of inotify watches, a file system that does not tell
 * of writes made beneath it or by other machines), it says so once and
 * publishes no such time: racy indexes then hold for their window only.
 */
#ifndef INDEX_WATCH_H
#define INDEX_WATCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The listener's ---- */

/* Sets up the queue and the watches of the working directory's route
 * files, and the page that the watcher and the calls share. 0, or -1 when
 * inotify gives none: calls then do not take the index. */
int indexWatchSetUp(void);

/* The descriptor the watcher keeps, into fds[0]: 1, or 0 without a queue. */
int indexWatcherKeeps(int fds[1]);

/* The watcher's life, in a process of its own that keeps the queue. */
int indexWatcherRun(void *unused);

/* The queue, and how many times a watcher has taken events from it: a
 * watcher with events waiting that takes none makes no progress. */
int indexWatchQueue(void);
uint64_t indexWatcherTaken(void);

/* Whether a watcher runs: the listener's word, as it starts one and finds
 * one gone. Calls wait for a running watcher only. */
void indexWatcherRunning(int running);

/* ---- The call processes ---- */

/* Waits a moment until the watcher that this process shares, if any, has
 * taken in every event so far. 0 with *mark set; -1 when it has not, or no
 * watcher runs (the index must not answer then). A process outside the
 * server, or in a server without a queue, has no watch, and gets 0. */
int indexWatchSettled(uint64_t *mark);

/* Whether the watcher took in nothing since indexWatchSettled gave mark. */
int indexWatchSince(uint64_t mark);

/* Whether the server's watcher has watched every way to the route files
 * without a break since since (ns since 1970) or earlier. */
int indexWatchCovers(uint64_t since);

/* For a child that does not keep the queue: it has no watch, and only
 * reads what the watcher publishes. */
void indexWatchLeave(void);

/* ---- A compile's own watch ---- */

/* A new one (-1 when inotify cannot give one), a file open on fd added to
 * it (-1 when it cannot be), and whether no write of a file it watches has
 * ended since it was added. */
int indexWatchOpen(void);
int indexWatchFile(int watch, int fd);
int indexWatchQuiet(int watch);

/* Whether a watch sees every write of the file open on fd: not on a file
 * system that does not tell of writes made beneath it or elsewhere. */
int indexWatchSeesWrites(int fd);

#ifdef __cplusplus
}
#endif

#endif

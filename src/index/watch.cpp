#include "index/watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "index/follow.h"
#include "index/layout.h"
#include "process/shared.h"
#include "util/display.h"
#include "util/names.h"

/* What the watcher, the listener and the call processes share. */
struct watch_state {
	uint64_t seq;         /* odd while the watcher takes events in: the watcher's */
	int64_t coveredSince; /* wall clock: since when every way to the route files is watched, no event lost; 0: not */
	uint32_t told;        /* the enum told said: the watcher's (the listener's, before the first one) */
	uint32_t running;     /* a watcher runs: the listener's */
};

static struct watch_state *state; /* none outside the server */
static int queue = -1;             /* the listener's inotify queue, which its children share */

static const uint32_t CONTENT_EVENTS = IN_MODIFY | IN_CLOSE_WRITE;
/* the name may lead to another file now (IN_ATTRIB: a link count moved) */
static const uint32_t FILE_EVENTS = CONTENT_EVENTS | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
/* a name in a directory on the way changed, or the directory moved */
static const uint32_t DIR_EVENTS =
	IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
static const int RETRY_MS = 1000; /* a watch that could not be added is tried again this often */

/* ---- What cannot be watched, said once ---- */

enum told { TOLD_NO_QUEUE = 1, TOLD_CANNOT_WATCH = 2, TOLD_BLIND = 4 };

static const size_t SHOWN_PATH = 200; /* of a path in a message, at most */

static void tellOnce(enum told what, const char *why)
{
	if (state && (state->told & what))
		return;
	if (state)
		state->told |= what;
	fprintf(stderr, "%s: %s; calls see a slow write within %lld s of its start, not as it ends\n",
		program_invocation_short_name, why, static_cast<long long>(RACY_WINDOW / NS_PER_S));
}

static void tellNoQueue(int err)
{
	char why[160];

	snprintf(why, sizeof(why), "cannot watch the route files: %s", strerror(err));
	tellOnce(TOLD_NO_QUEUE, why);
}

static void tellCannotFollow(const struct followed *f)
{
	char where[DISPLAY_ROOM(SHOWN_PATH)], why[sizeof(where) + 160];

	if (!f->cannot && !f->blindType)
		return;
	displayEscape(f->where, strlen(f->where), SHOWN_PATH, 0, where, sizeof(where));
	if (f->cannot) {
		snprintf(why, sizeof(why), "cannot watch %s: %s%s", where, strerror(f->cannot),
			 f->cannot == ENOSPC ? " (fs.inotify.max_user_watches)" : "");
		tellOnce(TOLD_CANNOT_WATCH, why);
	} else {
		snprintf(why, sizeof(why),
			 "cannot watch %s for writes: it is on %s, which does not tell of writes made beneath it or elsewhere",
			 where, followTypeName(f->blindType));
		tellOnce(TOLD_BLIND, why);
	}
}

/* ---- The watcher ---- */

/* The watcher's own: the ways it watches now, and an index to mark
 * settled once its racy window has passed. */
struct watcher {
	struct followed ways;
	int racy; /* that index, open; -1: none */
	struct route_index_meta racyMeta;
};

static bool watched(const struct followed *f, int wd)
{
	for (int i = 0; i < f->watches; i++)
		if (f->wd[i] == wd)
			return true;
	return false;
}

static bool sameWays(const struct followed *a, const struct followed *b)
{
	return a->watches == b->watches && memcmp(a->wd, b->wd, sizeof(a->wd[0]) * a->watches) == 0;
}

/* Follows the names again, and no longer watches what they led to before.
 * Every way watched, it has been watched since it was last set up anew:
 * the coverage goes on where the ways are the same and nothing was lost. */
static void followAgain(struct watcher *w, bool lost)
{
	struct followed now;
	bool full, same;

	followRouteFiles(queue, DIR_EVENTS, FILE_EVENTS, &now);
	for (int i = 0; i < w->ways.watches; i++)
		if (!watched(&now, w->ways.wd[i]))
			inotify_rm_watch(queue, w->ways.wd[i]);
	same = !lost && sameWays(&w->ways, &now);
	full = !now.cannot && !now.blindType && !now.changed;
	w->ways = now;
	tellCannotFollow(&now);

	int64_t since = __atomic_load_n(&state->coveredSince, __ATOMIC_SEQ_CST);

	__atomic_store_n(&state->coveredSince, !full ? 0 : same && since ? since : clockNanos(CLOCK_REALTIME),
			 __ATOMIC_SEQ_CST);
}

/* The index found when a write ended may hold part of the text before it.
 * Its name goes at once; its blocks are freed once it is closed, after
 * the calls are told that the watcher is done. */
static int takeIndexAway(void)
{
	struct stat st;
	int fd = -1;

	if (lstat(ROUTE_INDEX_FILE, &st) == 0 && S_ISREG(st.st_mode)) {
		fd = open(ROUTE_INDEX_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		unlink(ROUTE_INDEX_FILE);
	}
	return fd;
}

static void forgetRacy(struct watcher *w)
{
	if (w->racy >= 0)
		close(w->racy);
	w->racy = -1;
}

/* A new index in place: one that is racy, and of files watched since
 * before it could miss a write, is marked settled at the end of its
 * window, if the watch goes on that long. */
static void lookAtIndex(struct watcher *w)
{
	struct route_index_meta meta;
	int fd = open(ROUTE_INDEX_FILE, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

	if (fd < 0)
		return;
	if (readIndexMeta(fd, &meta) < 0 || meta.trust.racy_until == 0 || meta.settled == settledKey(&meta) ||
	    !indexWatchCovers(meta.trust.watched_by)) {
		close(fd);
		return;
	}
	forgetRacy(w);
	w->racy = fd;
	w->racyMeta = meta;
}

static void settleRacy(struct watcher *w)
{
	struct route_index_meta now;

	if (w->racy < 0 || clockNanos(CLOCK_REALTIME) < static_cast<int64_t>(w->racyMeta.trust.racy_until))
		return;
	/* still the index looked at, not a spare written over since */
	if (indexWatchCovers(w->racyMeta.trust.watched_by) &&
	    pread(w->racy, &now, sizeof(now), META_AT) == static_cast<ssize_t>(sizeof(now)) &&
	    memcmp(&now, &w->racyMeta, sizeof(now)) == 0)
		markSettled(w->racy, &now);
	forgetRacy(w);
}

struct taken {
	bool written; /* a write of a route file ended, or events were lost */
	bool moved;   /* a way to a route file may lead elsewhere now */
	bool lost;    /* events were lost */
	bool index;   /* a file came in under the index's name */
};

static void takeEvent(const struct watcher *w, const struct inotify_event *e, struct taken *t)
{
	if (e->mask & IN_Q_OVERFLOW) {
		t->written = t->moved = t->lost = true;
	} else if (!watched(&w->ways, e->wd)) {
		if (!(e->mask & IN_IGNORED))
			inotify_rm_watch(queue, e->wd); /* one that an earlier look left */
	} else if (e->mask & CONTENT_EVENTS) {
		t->written = true;
	} else {
		t->moved = true;
		t->index = t->index || (e->len > 0 && (e->mask & (IN_CREATE | IN_MOVED_TO)) &&
					strcmp(e->name, ROUTE_INDEX_FILE + 2) == 0); /* without "./" */
	}
}

static void takeEvents(const struct watcher *w, struct taken *t)
{
	alignas(struct inotify_event) char buf[4096];
	ssize_t n;

	while ((n = read(queue, buf, sizeof(buf))) > 0)
		for (char *p = buf; p < buf + n;) {
			const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(p);

			takeEvent(w, e, t);
			p += sizeof(*e) + e->len;
		}
}

/* One round: the calls see an odd sequence while it lasts. A watcher
 * that ended in the middle of one left it odd: what it took in is lost,
 * so its successor takes the index away. Where follow (a new watcher,
 * which has yet to learn the watches that the queue holds, or one that
 * tries again what it could not watch), the names are followed before the
 * events are taken in, and again where the events say so. */
static void takeRound(struct watcher *w, bool lost, bool follow)
{
	struct taken t = {lost, false, lost, false};

	if (!lost)
		__atomic_add_fetch(&state->seq, 1, __ATOMIC_SEQ_CST);
	if (follow)
		followAgain(w, lost);
	takeEvents(w, &t);
	if (t.moved)
		followAgain(w, t.lost);

	int index = t.written ? takeIndexAway() : -1;

	if (t.written)
		forgetRacy(w);
	__atomic_add_fetch(&state->seq, 1, __ATOMIC_SEQ_CST);
	if (index >= 0)
		close(index);
	if (t.index && !t.written)
		lookAtIndex(w);
}

/* How long the watcher may sleep: until a racy index's window ends, or
 * until it tries again a watch that it could not add. */
static int sleepMs(const struct watcher *w)
{
	int ms = w->ways.cannot || w->ways.changed ? RETRY_MS : -1;

	if (w->racy >= 0) {
		int64_t left = static_cast<int64_t>(w->racyMeta.trust.racy_until) - clockNanos(CLOCK_REALTIME);
		int racy = left > 0 ? static_cast<int>(left / 1000000 + 1) : 0;

		ms = ms < 0 || racy < ms ? racy : ms;
	}
	return ms;
}

int indexWatcherRun(void *)
{
	struct watcher w;

	memset(&w, 0, sizeof(w));
	w.racy = -1;
	takeRound(&w, __atomic_load_n(&state->seq, __ATOMIC_SEQ_CST) % 2 == 1, true);
	for (;;) {
		struct pollfd p = {queue, POLLIN, 0};
		int ready = poll(&p, 1, sleepMs(&w));

		if (ready < 0 && errno != EINTR)
			return 1;
		if (ready > 0 && (p.revents & POLLIN))
			takeRound(&w, false, false);
		else if (ready == 0 && (w.ways.cannot || w.ways.changed))
			takeRound(&w, false, true);
		settleRacy(&w);
	}
}

int indexWatchSetUp(void)
{
	struct followed f;

	state = static_cast<struct watch_state *>(sharedTake(sizeof(struct watch_state)));
	if (!state)
		return -1;
	queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (queue < 0) {
		tellNoQueue(errno);
		return -1;
	}
	followRouteFiles(queue, DIR_EVENTS, FILE_EVENTS, &f); /* the events queue from now on */
	return 0;
}

int indexWatcherKeeps(int fds[1])
{
	fds[0] = queue;
	return queue >= 0 ? 1 : 0;
}

int indexWatchQueue(void)
{
	return queue;
}

uint64_t indexWatcherTaken(void)
{
	return state ? __atomic_load_n(&state->seq, __ATOMIC_RELAXED) : 0;
}

void indexWatcherRunning(int running)
{
	if (state)
		__atomic_store_n(&state->running, running ? 1 : 0, __ATOMIC_SEQ_CST);
}

/* ---- The call processes ---- */

/* A running watcher takes events in within microseconds, a busy machine's
 * within some milliseconds: a call waits for it this many steps at most,
 * then reads the text files (once the listener finds a watcher stopped
 * or gone, calls no longer wait), */
static const int WATCH_WAIT_STEPS = 200;
static const struct timespec WATCH_STEP = {0, 100000}; /* of this long */

/* Whether the watcher has taken in every event queued so far. */
static bool watcherIdle(uint64_t *seq)
{
	int queued = 0;

	*seq = __atomic_load_n(&state->seq, __ATOMIC_SEQ_CST);
	return *seq % 2 == 0 && ioctl(queue, FIONREAD, &queued) == 0 && queued == 0;
}

int indexWatchSettled(uint64_t *mark)
{
	*mark = 0;
	if (!state || queue < 0)
		return 0;
	for (int step = 0; step < WATCH_WAIT_STEPS; step++) {
		if (watcherIdle(mark))
			return 0;
		if (!__atomic_load_n(&state->running, __ATOMIC_SEQ_CST))
			return -1;
		nanosleep(&WATCH_STEP, nullptr);
	}
	return -1;
}

int indexWatchSince(uint64_t mark)
{
	return !state || queue < 0 || __atomic_load_n(&state->seq, __ATOMIC_SEQ_CST) == mark;
}

int indexWatchCovers(uint64_t since)
{
	int64_t covered = state ? __atomic_load_n(&state->coveredSince, __ATOMIC_SEQ_CST) : 0;

	return covered != 0 && static_cast<uint64_t>(covered) <= since;
}

void indexWatchLeave(void)
{
	queue = -1;
}

/* ---- A compile's own watch ---- */

int indexWatchOpen(void)
{
	return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

/* By the open file itself, which its name may no longer lead to. */
int indexWatchFile(int watch, int fd)
{
	char path[32];

	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	return watch >= 0 && inotify_add_watch(watch, path, CONTENT_EVENTS) >= 0 ? 0 : -1;
}

int indexWatchSeesWrites(int fd)
{
	unsigned long type;

	return followSeesWrites(fd, nullptr, &type);
}

int indexWatchQuiet(int watch)
{
	int queued = 0;

	return watch < 0 || (ioctl(watch, FIONREAD, &queued) == 0 && queued == 0);
}

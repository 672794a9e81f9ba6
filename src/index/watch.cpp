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

#include "process/shared.h"
#include "util/names.h"

/* What the watcher, the listener and the call processes share. */
struct watch_state {
	uint64_t seq;     /* odd while the watcher takes events in: the watcher's */
	uint32_t running; /* a watcher runs: the listener's */
};

static struct watch_state *state; /* none outside the server */
static int queue = -1;             /* the listener's inotify queue, which its children share */

static const uint32_t CONTENT_EVENTS = IN_MODIFY | IN_CLOSE_WRITE;
/* the name may lead to another file now (IN_ATTRIB: a link count moved) */
static const uint32_t SELF_EVENTS = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
static const uint32_t NAME_EVENTS = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
static const char *const ROUTE_FILES[2] = {ROUTE_COUNT_FILE, ROUTE_TABLE_FILE};

/* ---- The watcher ---- */

struct watches {
	int dir;
	int file[2]; /* -1: the file is not there */
};

/* Watches the inode that the route file's name leads to now (through a
 * symbolic link too), and no longer the one it led to before. */
static void watchRouteFile(struct watches *w, int i)
{
	int wd = inotify_add_watch(queue, ROUTE_FILES[i], CONTENT_EVENTS | SELF_EVENTS);

	if (w->file[i] >= 0 && w->file[i] != wd && w->file[i] != w->file[1 - i])
		inotify_rm_watch(queue, w->file[i]);
	w->file[i] = wd;
}

/* The names first: a file renamed into place is watched at once. Adding
 * a watch that the queue has gives the same one, so a new watcher finds
 * those of the one before. */
static int watchAll(struct watches *w)
{
	w->dir = inotify_add_watch(queue, ".", NAME_EVENTS);
	for (int i = 0; i < 2; i++)
		watchRouteFile(w, i);
	return w->dir < 0 ? -1 : 0;
}

static bool isRouteFile(const char *name)
{
	return strcmp(name, ROUTE_FILES[0] + 2) == 0 || strcmp(name, ROUTE_FILES[1] + 2) == 0; /* without "./" */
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

struct taken {
	bool written; /* a write of a route file ended, or events were lost */
	bool moved;   /* a route file's name may lead to another file now */
};

static void takeEvent(const struct watches *w, const struct inotify_event *e, struct taken *t)
{
	bool onFile = e->wd >= 0 && (e->wd == w->file[0] || e->wd == w->file[1]);

	if (e->mask & IN_Q_OVERFLOW) {
		t->written = t->moved = true;
	} else if (e->wd == w->dir) {
		t->moved = t->moved || (e->len > 0 && isRouteFile(e->name));
	} else if (onFile) {
		t->written = t->written || (e->mask & CONTENT_EVENTS);
		t->moved = t->moved || (e->mask & (SELF_EVENTS | IN_IGNORED));
	}
}

/* Takes in the events queued: true when the index must go. */
static bool takeEvents(struct watches *w)
{
	alignas(struct inotify_event) char buf[4096];
	struct taken t = {false, false};
	ssize_t n;

	while ((n = read(queue, buf, sizeof(buf))) > 0)
		for (char *p = buf; p < buf + n;) {
			const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(p);

			takeEvent(w, e, &t);
			p += sizeof(*e) + e->len;
		}
	if (t.moved)
		for (int i = 0; i < 2; i++)
			watchRouteFile(w, i);
	return t.written;
}

/* One round: the calls see an odd sequence while it lasts. A watcher
 * that ended in the middle of one left it odd: what it took in is lost,
 * so its successor takes the index away. */
static void takeRound(struct watches *w, bool lost)
{
	if (!lost)
		__atomic_add_fetch(&state->seq, 1, __ATOMIC_SEQ_CST);

	int index = takeEvents(w) || lost ? takeIndexAway() : -1;

	__atomic_add_fetch(&state->seq, 1, __ATOMIC_SEQ_CST);
	if (index >= 0)
		close(index);
}

int indexWatcherRun(void *)
{
	struct watches w = {-1, {-1, -1}};

	if (watchAll(&w) < 0)
		return 1;
	takeRound(&w, __atomic_load_n(&state->seq, __ATOMIC_SEQ_CST) % 2 == 1);
	for (;;) {
		struct pollfd p = {queue, POLLIN, 0};

		if (poll(&p, 1, -1) < 0 && errno != EINTR)
			return 1;
		if (p.revents & POLLIN)
			takeRound(&w, false);
	}
}

int indexWatchSetUp(void)
{
	struct watches w = {-1, {-1, -1}};

	state = static_cast<struct watch_state *>(sharedTake(sizeof(struct watch_state)));
	if (!state)
		return -1;
	queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (queue >= 0 && watchAll(&w) == 0)
		return 0;
	if (queue >= 0)
		close(queue);
	queue = -1;
	return -1;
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
	if (!state)
		return 0;
	if (queue < 0)
		return -1;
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
	return !state || __atomic_load_n(&state->seq, __ATOMIC_SEQ_CST) == mark;
}

void indexWatchLeave(void)
{
	state = nullptr;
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

int indexWatchQuiet(int watch)
{
	int queued = 0;

	return watch < 0 || (ioctl(watch, FIONREAD, &queued) == 0 && queued == 0);
}

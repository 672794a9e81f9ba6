#include "index/await.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <linux/futex.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "index/layout.h"
#include "index/read.h"
#include "index/state.h"

int indexReportsBadLines(void)
{
	return faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0;
}

/* Whether a compile of these route files runs: the compile reads the count
 * file last, so one renamed after the compile began is read by it, or
 * makes it try again; the table is what it must be reading. */
static bool compiling(const struct file_identity files[2])
{
	return __atomic_load_n(&indexState->compileStarted, __ATOMIC_ACQUIRE) != 0 &&
	       memcmp(&files[1], &indexState->compiling[1], sizeof(files[1])) == 0;
}

static void request(const struct index_request *r)
{
	if (write(indexRequests, r, sizeof(*r)) < 0) {
		/* a full pipe holds requests enough, and without an indexer
		 * there is nobody to ask */
	}
}

/* Whether the indexer said that it does not compile these files for now. */
static bool declined(const struct file_identity files[2])
{
	return clockNanos(CLOCK_MONOTONIC) < __atomic_load_n(&indexState->declinedUntil, __ATOMIC_ACQUIRE) &&
	       memcmp(files, indexState->declined, sizeof(indexState->declined)) == 0;
}

static const struct timespec ASK_WAIT = {0, 5000000}; /* for the indexer to take a request in */

void indexAsk(void)
{
	struct index_request r;
	struct file_identity files[2];

	memset(&r, 0, sizeof(r));

	enum route_index_state found = routeIndexFound(&r.index);

	if (found == ROUTE_INDEX_FRESH || !indexState || indexRequests < 0)
		return;
	indexRouteFilesNow(files);
	if (compiling(files) || declined(files))
		return;
	r.kind = REQUEST_COMPILE;
	r.found = found;

	uint32_t taken = __atomic_load_n(&indexState->requestsTaken, __ATOMIC_ACQUIRE);

	request(&r);
	/* the calls that come meanwhile, a moment apart, find the compile it
	 * starts published, and wait for it rather than read the table */
	syscall(SYS_futex, &indexState->requestsTaken, FUTEX_WAIT, taken, &ASK_WAIT, nullptr, 0);
}

void indexNoteTextLookup(int64_t ns, off_t size)
{
	struct index_request r;
	int64_t pace = paceOf(ns, size), was;

	if (!indexState || indexRequests < 0)
		return;
	was = __atomic_load_n(&indexState->textPace, __ATOMIC_RELAXED);
	if (pace > was - was / 4 && pace < was + was / 4)
		return; /* near enough: most lookups need not say */
	memset(&r, 0, sizeof(r));
	r.kind = REQUEST_TEXT_PACE;
	r.ns = ns;
	r.size = size;
	request(&r);
}

static int inotifyWatch(void)
{
	int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);

	if (watch >= 0 && inotify_add_watch(watch, ".", IN_MOVED_TO) < 0) {
		close(watch);
		return -1;
	}
	return watch;
}

static const int64_t AWAIT_SLICE = 10000000; /* how often a waiting call sees whether its compile still runs */

/* Waits until a file is renamed into the working directory, or until the
 * compile that started at started ends (it failed, was replaced, or the
 * indexer found it stopped); *ended tells the latter, after which the
 * caller looks one last time. False at deadline. */
static bool renamedBefore(int watch, int64_t deadline, int64_t started, bool *ended)
{
	char events[4096];

	for (int64_t now = clockNanos(CLOCK_MONOTONIC); now < deadline; now = clockNanos(CLOCK_MONOTONIC)) {
		struct pollfd p = {watch, POLLIN, 0};
		int64_t until = deadline - now < AWAIT_SLICE ? deadline : now + AWAIT_SLICE;

		if (poll(&p, 1, static_cast<int>((until - now + 999999) / 1000000)) > 0 &&
		    read(watch, events, sizeof(events)) > 0)
			return true;
		if (started && __atomic_load_n(&indexState->compileStarted, __ATOMIC_ACQUIRE) != started) {
			*ended = true;
			return true;
		}
	}
	return false;
}

/* Looks up num until the index answers, a compile's end or deadline. */
static int awaitIndex(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes, int64_t started,
		      int64_t deadline)
{
	int watch = inotifyWatch();
	int result = -1;

	if (watch < 0)
		return -1;
	/* the index may have come between the caller's look and the watch */
	bool ended = false;

	do
		result = routeIndexLookup(num, numlen, hit, nrof_routes);
	while (result != 0 && !ended && renamedBefore(watch, deadline, started, &ended));
	close(watch);
	return result;
}

/* Whether a process outside the server's (hoproutes) holds the lock. */
static bool lockedElsewhere(void)
{
	int lock = indexLockDirectory(LOCK_EX | LOCK_NB);

	if (lock < 0)
		return errno == EWOULDBLOCK;
	close(lock);
	return false;
}

/* Whether a route writer is putting new files in place with their index
 * (indexPublish): it locks the index it replaces meanwhile. */
static bool publishing(void)
{
	int fd = open(ROUTE_INDEX_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	bool locked = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;

	if (fd >= 0)
		close(fd);
	return locked;
}

static const int64_t AWAIT_SLACK = 2;      /* a compile this many times slower than the last is late, */
/* beyond what it waits for the file system's clock to pass a change just
 * made (the racy rule), which the pace of a compile of files changed long
 * before does not hold */
static const int64_t AWAIT_SETTLE = NS_PER_S / 50;
static const int64_t AWAIT_MAX = NS_PER_S; /* and no call waits longer than this */
static const int64_t AWAIT_ELSEWHERE = NS_PER_S / 50; /* for another process's compile, which may be renaming its index */

/* Where no compile of the server's runs: the index that a route writer
 * puts in with its files is waited for, and so, a moment, is one that
 * another process may be renaming into place; but not where the indexer
 * has found another process holding the lock for too long. */
static int awaitOtherIndex(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes, int64_t now)
{
	if (__atomic_load_n(&indexState->lockHeld, __ATOMIC_RELAXED))
		return routeIndexLookup(num, numlen, hit, nrof_routes);
	if (publishing())
		return awaitIndex(num, numlen, hit, nrof_routes, 0, now + AWAIT_MAX);
	if (lockedElsewhere())
		return awaitIndex(num, numlen, hit, nrof_routes, 0, now + AWAIT_ELSEWHERE);
	return routeIndexLookup(num, numlen, hit, nrof_routes); /* it may be in by now */
}

int indexAwait(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes)
{
	struct file_identity files[2];
	int64_t now = clockNanos(CLOCK_MONOTONIC);

	if (!indexState)
		return -1;

	int64_t started = __atomic_load_n(&indexState->compileStarted, __ATOMIC_ACQUIRE);
	int64_t pace = __atomic_load_n(&indexState->compilePace, __ATOMIC_RELAXED);

	if (started == 0)
		return awaitOtherIndex(num, numlen, hit, nrof_routes, now);
	if (pace == 0)
		return -1;
	indexRouteFilesNow(files);
	if (!compiling(files))
		return -1;

	int64_t size = static_cast<int64_t>(files[1].size);
	int64_t text = timeAtPace(__atomic_load_n(&indexState->textPace, __ATOMIC_RELAXED), size);
	int64_t due = started + AWAIT_SETTLE + AWAIT_SLACK * timeAtPace(pace, size);

	/* A lookup of a large table's text under load costs about as much as
	 * the rest of the compile, and every one slows the compile; waiting
	 * costs nothing. So a call waits for the compile as long as it keeps
	 * to its pace, and one that has fallen behind is left to the text. */
	if (now >= due)
		return -1;

	int64_t deadline = due > now + text ? due : now + text;

	if (deadline - now > AWAIT_MAX)
		deadline = now + AWAIT_MAX;
	return awaitIndex(num, numlen, hit, nrof_routes, started, deadline);
}

#include "index/indexer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "index/compiling.h"
#include "index/layout.h"
#include "index/read.h"
#include "index/state.h"
#include "index/watch.h"
#include "process/shared.h"
#include "process/spawn.h"
#include "stats/stats.h"
#include "util/io.h"

struct index_state *indexState;
int indexRequests = -1;

static int requestsIn = -1; /* the pipe's reading end, the indexer's */

static const int64_t BACKOFF_FIRST = NS_PER_S;    /* after a failed compile, before the same files are tried again */
static const int64_t BACKOFF_MAX = 60 * NS_PER_S; /* doubling up to this */
static const int64_t STALL_PACE = 4;              /* a compile this many times slower than the last is replaced */
static const int64_t STALL_MIN = 2 * NS_PER_S;    /* beyond this much */
static const int64_t LOCK_STUCK_MIN = 2 * NS_PER_S; /* another process's compile holding the lock longer is said */
static const int LOOK_COMPILE_MS = 100;           /* how often a running compile is looked at */
static const int LOOK_LOCK_MS = 50;               /* and the lock that another process holds */
static const int64_t DECLINE_WHILE = NS_PER_S;     /* a directory that cannot take an index is looked at again after this */

/* What the indexer knows, in its own memory. */
struct indexer {
	/* the worst that calls found since the last compile began */
	enum route_index_state wanted;
	struct file_identity damaged;
	/* the running compile */
	struct child compile;
	int notes;
	struct compile_order order;
	enum compile_result result;
	bool ended;   /* the compile told its end */
	bool replaced; /* the indexer ended it */
	/* the failures */
	struct file_identity failed[2];
	int64_t retryAt; /* on the monotonic clock: not before then; 0: no pause */
	int64_t backoff;
	struct file_identity toldKilled[2];
	struct file_identity toldInTheWay;
	/* another process holding the lock */
	int64_t lockBusySince;
	bool lockTold;
};

static bool sameFiles(const struct file_identity a[2], const struct file_identity b[2])
{
	return memcmp(a, b, 2 * sizeof(*a)) == 0;
}

/* ---- Failures and their pause ---- */

static void noteFailure(struct indexer *x, const struct file_identity files[2])
{
	x->backoff = sameFiles(files, x->failed) && x->backoff
			     ? (2 * x->backoff < BACKOFF_MAX ? 2 * x->backoff : BACKOFF_MAX)
			     : BACKOFF_FIRST;
	memcpy(x->failed, files, sizeof(x->failed));
	x->retryAt = clockNanos(CLOCK_MONOTONIC) + x->backoff;
}

static void noteSuccess(struct indexer *x)
{
	x->retryAt = 0;
	x->backoff = 0;
	x->order.toldFailure = 0;
}

/* Whether a compile of the route files as they are failed a moment ago. */
static bool backingOff(const struct indexer *x, const struct file_identity files[2])
{
	return x->retryAt != 0 && sameFiles(files, x->failed) && clockNanos(CLOCK_MONOTONIC) < x->retryAt;
}

/* ---- Requests ---- */

static void takeRequest(struct indexer *x, const struct index_request *r)
{
	if (r->kind == REQUEST_TEXT_PACE) {
		__atomic_store_n(&indexState->textPace, paceOf(r->ns, r->size), __ATOMIC_RELAXED);
		return;
	}
	if (r->kind != REQUEST_COMPILE || r->found <= static_cast<uint32_t>(x->wanted) ||
	    r->found > ROUTE_INDEX_DIRECTORY)
		return;
	x->wanted = static_cast<enum route_index_state>(r->found);
	x->damaged = r->index;
}

/* The calls that asked wait a moment for the indexer to take their
 * requests in and decide on them, then for what it published. */
static void tellTaken(void)
{
	__atomic_fetch_add(&indexState->requestsTaken, 1, __ATOMIC_RELEASE);
	syscall(SYS_futex, &indexState->requestsTaken, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

/* The calls need not ask for a compile of these files before then. */
static void decline(const struct file_identity files[2], int64_t until)
{
	memcpy(indexState->declined, files, sizeof(indexState->declined));
	__atomic_store_n(&indexState->declinedUntil, until, __ATOMIC_RELEASE);
}

/* Takes every request waiting, into *took whether there were any. false
 * once every writer is gone. */
static bool takeRequests(struct indexer *x, bool *took)
{
	struct index_request batch[64];
	ssize_t n;

	*took = false;
	while ((n = read(requestsIn, batch, sizeof(batch))) > 0) {
		for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(batch[0]); i++)
			takeRequest(x, &batch[i]);
		*took = true;
	}
	return n != 0;
}

/* ---- Starting a compile ---- */

/* A directory in the index's place is said once: no compile can help. */
static void tellInTheWay(struct indexer *x, const struct stat *dir)
{
	struct file_identity id;

	identityOf(dir, &id);
	if (memcmp(&x->toldInTheWay, &id, sizeof(id)) == 0)
		return;
	fprintf(stderr, "%s: %s is a directory, so no index can take its place; calls read the route files\n",
		program_invocation_short_name, ROUTE_INDEX_FILE);
	x->toldInTheWay = id;
}

/* The process that holds the lock on the working directory, as
 * /proc/locks names it: its pid, or 0. */
static pid_t lockHolder(void)
{
	struct stat dir;
	char line[256];
	pid_t holder = 0;
	FILE *locks = stat(".", &dir) == 0 ? fopen("/proc/locks", "re") : nullptr;

	while (locks && !holder && fgets(line, sizeof(line), locks)) {
		unsigned major, minor;
		unsigned long long ino;
		int pid;

		if (sscanf(line, "%*d: FLOCK %*s %*s %d %x:%x:%llu", &pid, &major, &minor, &ino) == 4 &&
		    ino == dir.st_ino && makedev(major, minor) == dir.st_dev)
			holder = pid;
	}
	if (locks)
		fclose(locks);
	return holder;
}

/* Another process holds the lock (hoproutes compile, or write). One that
 * holds it for longer than a compile of these files takes is said once,
 * and calls stop waiting for it until the lock is free. */
static void lockBusy(struct indexer *x, const struct file_identity files[2])
{
	int64_t now = clockNanos(CLOCK_MONOTONIC);
	int64_t expected = timeAtPace(__atomic_load_n(&indexState->compilePace, __ATOMIC_RELAXED),
				      static_cast<int64_t>(files[1].size));

	if (!x->lockBusySince)
		x->lockBusySince = now;
	if (x->lockTold || now - x->lockBusySince <= LOCK_STUCK_MIN + STALL_PACE * expected)
		return;
	fprintf(stderr,
		"%s: process %d has held the lock on the working directory for %lld s, and no index can be compiled "
		"meanwhile; calls read the route files until it lets go\n",
		program_invocation_short_name, static_cast<int>(lockHolder()),
		static_cast<long long>((now - x->lockBusySince) / NS_PER_S));
	x->lockTold = true;
	__atomic_store_n(&indexState->lockHeld, 1, __ATOMIC_RELAXED);
}

/* No compile is wanted now (the one that held the lock put its index in,
 * say): whoever holds the lock keeps no call waiting. */
static void lockIdle(struct indexer *x)
{
	x->lockBusySince = 0;
	x->lockTold = false;
	__atomic_store_n(&indexState->lockHeld, 0, __ATOMIC_RELAXED);
}

static void lockFree(struct indexer *x)
{
	if (x->lockTold)
		fprintf(stderr, "%s: the lock on the working directory is free again\n", program_invocation_short_name);
	lockIdle(x);
}

/* The compile as its own child: it keeps the lock, the pipe of its notes,
 * the console and the recorder's pipe; it ends with the indexer. */
static bool spawnCompile(struct indexer *x, int lock)
{
	int notes[2];

	if (pipe2(notes, O_CLOEXEC) < 0)
		return false;

	struct spawn_plan plan = {"compile", {lock, notes[1], statsRecorderWriter()}, 3, 1, SIGKILL, indexCompileRun,
				  &x->order};

	x->order.found = x->wanted;
	x->order.damaged = x->damaged;
	x->order.notes = notes[1];
	if (processSpawn(&plan, &x->compile) < 0) {
		close(notes[0]);
		close(notes[1]);
		return false;
	}
	close(notes[1]);
	fcntl(notes[0], F_SETFL, O_NONBLOCK);
	x->notes = notes[0];
	x->result = COMPILE_NONE;
	x->ended = x->replaced = false;
	return true;
}

/* Calls wait for the compile from now on: it is published before it has
 * its process, so that the calls that come meanwhile wait for it rather
 * than read the text; taken back if it cannot start. */
static void publishCompile(const struct file_identity files[2], bool starts)
{
	if (starts)
		memcpy(indexState->compiling, files, sizeof(indexState->compiling));
	__atomic_store_n(&indexState->compileStarted, starts ? clockNanos(CLOCK_MONOTONIC) : 0, __ATOMIC_RELEASE);
}

/* A compile for what calls found, unless the index is fine now, cannot be
 * written here, or failed a moment ago for the same files. */
static void maybeCompile(struct indexer *x)
{
	struct file_identity files[2];
	struct stat st;
	enum route_index_state state = routeIndexState(&st);

	indexRouteFilesNow(files);
	/* damage that a search found may lie past what the first record tells */
	if (x->wanted == ROUTE_INDEX_DAMAGED && matches(&x->damaged, &st))
		state = ROUTE_INDEX_DAMAGED;
	if (state == ROUTE_INDEX_DIRECTORY)
		tellInTheWay(x, &st);
	if (state == ROUTE_INDEX_DIRECTORY || faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) < 0)
		decline(files, clockNanos(CLOCK_MONOTONIC) + DECLINE_WHILE);
	if (state == ROUTE_INDEX_FRESH || state == ROUTE_INDEX_NO_ROUTE_FILES || state == ROUTE_INDEX_DIRECTORY ||
	    faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) < 0) {
		x->wanted = ROUTE_INDEX_FRESH;
		lockIdle(x);
		return;
	}
	if (backingOff(x, files)) {
		decline(files, x->retryAt);
		return;
	}
	int lock = indexLockDirectory(LOCK_EX | LOCK_NB);

	if (lock < 0) {
		if (errno == EWOULDBLOCK)
			lockBusy(x, files);
		return;
	}
	lockFree(x);
	publishCompile(files, true);
	if (spawnCompile(x, lock))
		x->wanted = ROUTE_INDEX_FRESH;
	else
		publishCompile(files, false);
	close(lock); /* the compile holds it now, or, if it could not start, nobody */
}

/* ---- The running compile ---- */

static void takeNote(struct indexer *x, const struct compile_note *n)
{
	switch (n->kind) {
	case NOTE_READING:
		memcpy(indexState->compiling, n->files, sizeof(indexState->compiling));
		break;
	case NOTE_LINES_TOLD:
		x->order.toldLines = n->files[1];
		break;
	case NOTE_FAILED:
		x->order.toldFailure = n->value;
		break;
	case NOTE_DONE:
		x->ended = true;
		x->result = static_cast<enum compile_result>(n->value);
		if (x->result == COMPILE_WRITTEN)
			__atomic_store_n(&indexState->compilePace,
					 paceOf(n->ns, static_cast<int64_t>(n->files[1].size)), __ATOMIC_RELAXED);
		break;
	}
}

static void takeNotes(struct indexer *x)
{
	struct compile_note note;

	while (ioReadFull(x->notes, &note, sizeof(note)) == 0)
		takeNote(x, &note);
}

/* What a compile that ended midway left: its temporary file, whose pages
 * (many, and dirty) would stay in memory until the next compile, which is
 * a while after one that the kernel killed for memory. */
static void removeWhatItLeft(void)
{
	int lock = indexLockDirectory(LOCK_EX | LOCK_NB);

	if (lock < 0)
		return; /* another compile holds it, and clears up itself */
	compileRemoveStrays();
	close(lock);
}

/* A compile that ended without telling its end: killed (by the OOM
 * killer, say), or ended by the indexer. It counts as failed; one that
 * something else killed is said once for each version of the table, and
 * the same files are tried again after a pause. */
static void compileLost(struct indexer *x, pid_t pid, const siginfo_t *info)
{
	const struct file_identity *files = indexState->compiling;
	char how[96];

	removeWhatItLeft();
	statsCountCompile(STATS_COMPILE_FAILED);
	x->wanted = ROUTE_INDEX_STALE; /* what it was to replace is still there */
	if (x->replaced)
		return;
	noteFailure(x, files);
	if (sameFiles(files, x->toldKilled))
		return;
	processDescribe(info, how, sizeof(how));
	fprintf(stderr, "%s: the route index compile (process %d) %s; calls read the route files, and it is tried again in %lld s\n",
		program_invocation_short_name, static_cast<int>(pid), how, static_cast<long long>(x->backoff / NS_PER_S));
	memcpy(x->toldKilled, files, sizeof(x->toldKilled));
}

static void compileEnded(struct indexer *x, pid_t pid, const siginfo_t *info)
{
	takeNotes(x);
	close(x->notes);
	x->notes = -1;
	if (!x->ended)
		compileLost(x, pid, info);
	else if (x->result == COMPILE_WRITTEN)
		noteSuccess(x);
	else if (x->result == COMPILE_FAILED || x->result == COMPILE_TOO_LARGE)
		noteFailure(x, indexState->compiling);
	if (x->ended && x->result == COMPILE_TOO_LARGE)
		x->retryAt = INT64_MAX; /* not tried again until the files change */
	__atomic_store_n(&indexState->compileStarted, 0, __ATOMIC_RELEASE);
}

/* Whether the compile has fallen far behind the pace of the last one. */
static bool behindPace(void)
{
	int64_t expected = timeAtPace(__atomic_load_n(&indexState->compilePace, __ATOMIC_RELAXED),
				      static_cast<int64_t>(indexState->compiling[1].size));
	int64_t took = clockNanos(CLOCK_MONOTONIC) - __atomic_load_n(&indexState->compileStarted, __ATOMIC_RELAXED);

	return expected > 0 && took > STALL_PACE * expected + STALL_MIN;
}

/* A compile that stopped (SIGSTOP, Ctrl-Z) or has fallen far behind is
 * ended; another is started once it has (the index is still stale). */
static void replace(struct indexer *x)
{
	fprintf(stderr, "%s: the route index compile (process %d) made no progress; starting another\n",
		program_invocation_short_name, static_cast<int>(x->compile.pid));
	processKill(&x->compile);
	x->replaced = true;
}

static void watchCompile(struct indexer *x)
{
	siginfo_t info;
	pid_t pid = x->compile.pid;

	takeNotes(x);
	switch (processLook(&x->compile, &info)) {
	case CHILD_ENDED:
		compileEnded(x, pid, &info);
		break;
	case CHILD_STOPPED:
		if (!x->replaced)
			replace(x);
		break;
	case CHILD_RUNNING:
		if (!x->replaced && behindPace())
			replace(x);
		break;
	}
}

/* ---- The indexer's life ---- */

/* How long the indexer may wait before it looks again: at a running
 * compile, at a lock another process holds, or at files whose compile
 * failed once their pause is over. */
static int waitMs(const struct indexer *x)
{
	if (x->compile.pid)
		return LOOK_COMPILE_MS;
	if (x->wanted == ROUTE_INDEX_FRESH)
		return -1;
	if (x->lockBusySince)
		return LOOK_LOCK_MS;
	if (x->retryAt == INT64_MAX)
		return -1;

	int64_t left = x->retryAt - clockNanos(CLOCK_MONOTONIC);

	return left > 0 ? static_cast<int>(left / 1000000 + 1) : 0;
}

/* The pace of the compile that wrote the index there is: the calls after
 * the first change since a start wait for their compile by it. */
static int64_t recordedPace(void)
{
	struct route_index index;
	int fd = open(ROUTE_INDEX_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	int64_t pace = 0;

	if (fd < 0)
		return 0;
	if (routeIndexOpen(&index, fd) == 0)
		pace = paceOf(static_cast<int64_t>(index.meta.compile_ns), static_cast<int64_t>(index.meta.table_file.size));
	close(fd);
	return pace;
}

int indexerRun(void *)
{
	struct indexer x;

	memset(&x, 0, sizeof(x));
	x.wanted = ROUTE_INDEX_FRESH;
	x.notes = -1;
	x.compile.pidfd = -1;
	statsKeepWriterOnly();
	indexWatchLeave();
	if (!__atomic_load_n(&indexState->compilePace, __ATOMIC_RELAXED))
		__atomic_store_n(&indexState->compilePace, recordedPace(), __ATOMIC_RELAXED);
	for (;;) {
		struct pollfd p[3] = {{requestsIn, POLLIN, 0}, {x.notes, POLLIN, 0}, {x.compile.pidfd, POLLIN, 0}};

		bool took;

		if (poll(p, x.compile.pid ? 3 : 1, waitMs(&x)) < 0 && errno != EINTR)
			return 1;
		if (!takeRequests(&x, &took))
			return 0; /* the listener and its calls are gone */
		if (x.compile.pid)
			watchCompile(&x);
		if (!x.compile.pid && x.wanted != ROUTE_INDEX_FRESH)
			maybeCompile(&x);
		if (took)
			tellTaken();
	}
}

int indexerSetUp(void)
{
	int ends[2];

	indexState = static_cast<struct index_state *>(sharedTake(sizeof(struct index_state)));
	if (!indexState || pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) {
		indexState = nullptr;
		return -1;
	}
	requestsIn = ends[0];
	indexRequests = ends[1];
	return 0;
}

int indexerKeeps(int fds[INDEXER_KEEPS])
{
	if (requestsIn < 0)
		return 0;
	fds[0] = requestsIn;
	fds[1] = statsRecorderWriter();
	return fds[1] >= 0 ? 2 : 1;
}

int indexerQueue(void)
{
	return requestsIn;
}

uint32_t indexerTaken(void)
{
	return indexState ? __atomic_load_n(&indexState->requestsTaken, __ATOMIC_RELAXED) : 0;
}

void indexerGone(void)
{
	if (!indexState)
		return;
	__atomic_store_n(&indexState->compileStarted, 0, __ATOMIC_RELEASE);
	__atomic_store_n(&indexState->lockHeld, 0, __ATOMIC_RELAXED);
}

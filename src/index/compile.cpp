#include "index/compile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "index/layout.h"
#include "index/watch.h"
#include "index/build.h"
#include "index/read.h"
#include "process/shared.h"
#include "stats/stats.h"
#include "util/io.h"

static bool canWriteHere(void)
{
	return faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0;
}

int indexReportsBadLines(void)
{
	return canWriteHere();
}

/* ---- What the server's call processes share ---- */

static const int64_t BACKOFF_FIRST = NS_PER_S;      /* after a failed compile, before the same files are tried again */
static const int64_t BACKOFF_MAX = 60 * NS_PER_S;   /* doubling up to this */

struct index_share {
	struct file_identity failed[2];    /* the route files whose compile failed last */
	int64_t retryAt;                   /* on the monotonic clock: not before then */
	int64_t backoff;
	uint32_t failure;                  /* a check of that failure's message, told once */
	struct file_identity told[2];      /* the route files whose bad lines were reported */
	struct file_identity compiling[2]; /* the route files that a running compile reads */
	int64_t compileStarted;            /* on the monotonic clock; 0: no compile runs */
	int64_t compileBeat;               /* when it was last seen running */
	pid_t compilePid;                  /* its process (and process group); 0 when none runs */
	uint64_t compileBorn;              /* that process's start, as /proc tells it */
	int64_t compilePace;               /* ns per MiB of the table: the last compile's */
	int64_t textPace;                  /* and the last lookup's of the text files */
	struct file_identity toldInTheWay; /* the directory in the index's place that was reported */
};

static struct index_share *share; /* none outside the server */

/* A pace: how long a table of size bytes takes at ns per MiB, and back. */
static int64_t paceOf(int64_t ns, off_t size)
{
	return size > 0 ? ns * (1 << 20) / size : 0;
}

static int64_t timeAtPace(int64_t pace, off_t size)
{
	return pace * size / (1 << 20);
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
		pace = paceOf(static_cast<int64_t>(index.meta.compile_ns), static_cast<off_t>(index.meta.table_file.size));
	close(fd);
	return pace;
}

void indexShare(void)
{
	share = static_cast<struct index_share *>(sharedTake(sizeof(struct index_share)));
	if (!share)
		return;
	share->compilePace = recordedPace();
}

/* The route files as their names find them now; zeros for a missing one. */
static void routeFilesNow(struct file_identity files[2])
{
	const char *names[2] = {ROUTE_COUNT_FILE, ROUTE_TABLE_FILE};

	for (int i = 0; i < 2; i++) {
		struct stat st;

		if (statNow(AT_FDCWD, names[i], &st) == 0)
			identityOf(&st, &files[i]);
		else
			memset(&files[i], 0, sizeof(files[i]));
	}
}

static bool sameFiles(const struct file_identity a[2], const struct file_identity b[2])
{
	return memcmp(a, b, 2 * sizeof(*a)) == 0;
}

/* Whether a compile of the route files as they are failed a moment ago. */
static bool backingOff(void)
{
	struct file_identity files[2];

	if (!share || share->retryAt == 0)
		return false;
	routeFilesNow(files);
	return sameFiles(files, share->failed) && clockNanos(CLOCK_MONOTONIC) < share->retryAt;
}

static void noteFailure(const struct file_identity files[2])
{
	if (!share)
		return;
	share->backoff = sameFiles(files, share->failed) && share->backoff
				 ? (2 * share->backoff < BACKOFF_MAX ? 2 * share->backoff : BACKOFF_MAX)
				 : BACKOFF_FIRST;
	memcpy(share->failed, files, sizeof(share->failed));
	share->retryAt = clockNanos(CLOCK_MONOTONIC) + share->backoff;
}

static void noteSuccess(void)
{
	if (share) {
		share->retryAt = 0;
		share->backoff = 0;
		share->failure = 0;
	}
}

void indexNoteTextLookup(int64_t ns, off_t size)
{
	if (share)
		share->textPace = paceOf(ns, size);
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
static const int64_t BEAT_LATE = NS_PER_S / 2;     /* a compile not seen running for this long is not waited for */

/* Whether the server's compile that started at started has not been seen
 * running for a while: stopped, say. */
static bool beatLate(int64_t started, int64_t now)
{
	return started != 0 && now - __atomic_load_n(&share->compileBeat, __ATOMIC_RELAXED) > BEAT_LATE;
}

/* Waits until a file is renamed into the working directory, or until the
 * compile that started at started ends (it failed, or another began);
 * *ended tells the latter, after which the caller looks one last time.
 * False at deadline, or once the compile is no longer seen running. */
static bool renamedBefore(int watch, int64_t deadline, int64_t started, bool *ended)
{
	char events[4096];

	for (int64_t now = clockNanos(CLOCK_MONOTONIC); now < deadline && !beatLate(started, now);
	     now = clockNanos(CLOCK_MONOTONIC)) {
		struct pollfd p = {watch, POLLIN, 0};
		int64_t until = deadline - now < AWAIT_SLICE ? deadline : now + AWAIT_SLICE;

		if (poll(&p, 1, static_cast<int>((until - now + 999999) / 1000000)) > 0 &&
		    read(watch, events, sizeof(events)) > 0)
			return true;
		if (share->compileStarted != started) {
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

static int lockDirectory(int how);

/* Whether a process outside the server's (hoproutes) holds the lock. */
static bool lockedElsewhere(void)
{
	int lock = lockDirectory(LOCK_EX | LOCK_NB);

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

static const int64_t AWAIT_SLACK = 2;      /* a compile this many times slower than the last is late */
static const int64_t AWAIT_MAX = NS_PER_S;       /* and no call waits longer than this */
static const int64_t AWAIT_ELSEWHERE = NS_PER_S / 50; /* for another process's compile, which may be renaming its index */

/* Where no compile of the server's runs: the index that a route writer
 * puts in with its files is waited for, and so, a moment, is one that
 * another process may be renaming into place. */
static int awaitOtherIndex(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes, int64_t now)
{
	if (publishing())
		return awaitIndex(num, numlen, hit, nrof_routes, 0, now + AWAIT_MAX);
	if (lockedElsewhere())
		return awaitIndex(num, numlen, hit, nrof_routes, 0, now + AWAIT_ELSEWHERE);
	return routeIndexLookup(num, numlen, hit, nrof_routes); /* it may be in by now */
}

int indexAwait(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes)
{
	struct file_identity files[2];
	int64_t started = share ? share->compileStarted : 0;
	int64_t now = clockNanos(CLOCK_MONOTONIC);

	if (!share)
		return -1;
	if (started == 0)
		return awaitOtherIndex(num, numlen, hit, nrof_routes, now);
	if (share->compilePace == 0)
		return -1;
	routeFilesNow(files);
	/* the compile reads the count file last: one renamed after the compile
	 * began is read by it, or makes it try again, which keeps waiting */
	if (memcmp(&files[1], &share->compiling[1], sizeof(files[1])) != 0)
		return -1;

	off_t size = static_cast<off_t>(files[1].size);
	int64_t text = timeAtPace(share->textPace, size);
	int64_t due = started + AWAIT_SLACK * timeAtPace(share->compilePace, size);

	/* A lookup of a large table's text under load costs about as much as
	 * the rest of the compile, and every one slows the compile; waiting
	 * costs nothing. So a call waits for the compile as long as it keeps
	 * to its pace, and one that has fallen behind, or is no longer seen
	 * running, is left to the text. */
	if (now >= due || beatLate(started, now))
		return -1;

	int64_t deadline = due > now + text ? due : now + text;

	if (deadline - now > AWAIT_MAX)
		deadline = now + AWAIT_MAX;
	return awaitIndex(num, numlen, hit, nrof_routes, started, deadline);
}

/* ---- Compiling ---- */

static const int COMPILE_TRIES = 5;          /* while the route files keep changing under the compile */
static const int64_t SETTLE_MAX = 2 * NS_PER_S;    /* the coarsest file time this waits out */
static const int64_t FOREIGN_MARGIN = 2 * NS_PER_S; /* for a route file on another file system */
static const struct timespec SETTLE_PAUSE = {0, 5000000};

enum compile_result { COMPILE_WRITTEN, COMPILE_CHANGED, COMPILE_FAILED };

/* One compile's state: the route files as their names found them at the
 * start, which a failure is remembered by. */
struct compile_run {
	struct file_identity files[2];
	bool quiet;      /* a failure told for these files already is not told again */
	int64_t started; /* the first try's start, on the monotonic clock */
	int watch;       /* this try's watch of the files it reads; -1: none */
};

struct source {
	const char *name;
	int fd;
	struct stat st;
};

/* Tells why the compile failed ("cannot write ./COtable.cdb.Ab12Cd: No
 * space left on device"), once for the same files and reason where call
 * processes share their state. */
static void fail(struct compile_run *run, const char *what, const char *name, const char *why)
{
	/* a failure is the same whatever temporary file it met */
	uint64_t h = checkMix(CHECK_START, run->files, sizeof(run->files));
	uint32_t told = checkFold(checkMix(checkMix(h, what, strlen(what)), why, strlen(why)));

	if (!(run->quiet && share && share->failure == told))
		fprintf(stderr, "%s: cannot compile the route index: cannot %s %s: %s\n", program_invocation_short_name,
			what, name, why);
	if (share)
		share->failure = told;
	noteFailure(run->files);
}

/* The index of these files would not fit the format: said once, and
 * not tried again until they change. */
static void failTooLarge(struct compile_run *run)
{
	fprintf(stderr, "%s: cannot compile the route index: the index of %s would exceed the format's 4 GiB; calls read the text files\n",
		program_invocation_short_name, ROUTE_TABLE_FILE);
	noteFailure(run->files);
	if (share)
		share->retryAt = INT64_MAX;
}

static int openSource(struct compile_run *run, struct source *src)
{
	const char *why;

	src->fd = routeFileOpen(src->name, &why);
	if (src->fd < 0 || statNow(src->fd, "", &src->st) < 0) {
		fail(run, "read", src->name, src->fd < 0 ? why : strerror(errno));
		return -1;
	}
	/* a write that ends after this may have landed under the read */
	if (indexWatchFile(run->watch, src->fd) < 0 && run->watch >= 0) {
		close(run->watch);
		run->watch = -1;
	}
	return 0;
}

static void closeSource(struct source *src)
{
	if (src->fd >= 0)
		close(src->fd);
}

/* Whether the file is still as it was opened, and still under its name. */
static bool unchanged(const struct source *src)
{
	struct stat now, named;
	struct file_identity was;

	identityOf(&src->st, &was);
	return statNow(src->fd, "", &now) == 0 && matches(&was, &now) && statNow(AT_FDCWD, src->name, &named) == 0 &&
	       named.st_dev == now.st_dev && named.st_ino == now.st_ino;
}

/* What the file system's clock says now, as it stamps a change of the
 * temporary file: any later change of a file there gets this time or a
 * later one, however coarse its times are. */
static int64_t fileSystemNow(int tmpfd, dev_t *dev)
{
	struct stat st;

	if (futimens(tmpfd, nullptr) < 0 || fstat(tmpfd, &st) < 0)
		return clockNanos(CLOCK_REALTIME) - FOREIGN_MARGIN;
	*dev = st.st_dev;
	return nanosOf(&st.st_mtim);
}

static void tellFuture(const struct source *src)
{
	char when[32], now[32];
	time_t changed = src->st.st_ctim.tv_sec, clock = time(nullptr);
	struct tm tm;

	strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&changed, &tm));
	strftime(now, sizeof(now), "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&clock, &tm));
	fprintf(stderr, "%s: %s was changed at %s, after the clock's %s; its index serves calls only until then\n",
		program_invocation_short_name, src->name, when, now);
}

/* The racy rule: a file changed no earlier than the file system's clock
 * says now may change again with its times left as they are, so what is
 * read of it would prove nothing. Such a change within the file system's
 * tick is waited out. A file changed further in the future (a clock set
 * back) is indexed at once, and the index is trusted only until then.
 * Returns the time until which the index may be trusted (0: no limit). */
static uint64_t settle(int tmpfd, const struct source *src, int nsrc)
{
	int64_t deadline = clockNanos(CLOCK_MONOTONIC) + SETTLE_MAX + NS_PER_S / 2;
	bool future[2] = {false, false};

	for (bool waiting = true; waiting;) {
		dev_t dev = 0;
		int64_t fsNow = fileSystemNow(tmpfd, &dev);
		bool late = clockNanos(CLOCK_MONOTONIC) > deadline;

		waiting = false;
		for (int i = 0; i < nsrc; i++) {
			int64_t changed = nanosOf(&src[i].st.st_ctim);
			int64_t now = src[i].st.st_dev == dev ? fsNow : clockNanos(CLOCK_REALTIME) - FOREIGN_MARGIN;

			future[i] = changed >= now && (changed - now > SETTLE_MAX || late);
			waiting = waiting || (changed >= now && !future[i]);
		}
		if (waiting)
			nanosleep(&SETTLE_PAUSE, nullptr);
	}

	uint64_t until = 0;

	for (int i = 0; i < nsrc; i++)
		if (future[i]) {
			tellFuture(&src[i]);
			until = until == 0 || static_cast<uint64_t>(nanosOf(&src[i].st.st_ctim)) < until
					? static_cast<uint64_t>(nanosOf(&src[i].st.st_ctim))
					: until;
		}
	return until;
}

/* A compile killed midway leaves its temporary file; the compile that
 * holds the lock is the only one, so any other is stray. */
static void removeStrayTemporaries(void)
{
	static const char prefix[] = "COtable.cdb.";
	DIR *dir = opendir(".");

	if (!dir)
		return;
	while (struct dirent *e = readdir(dir))
		if (strncmp(e->d_name, prefix, sizeof(prefix) - 1) == 0 && strlen(e->d_name) == sizeof(prefix) - 1 + 6)
			unlinkat(dirfd(dir), e->d_name, 0);
	closedir(dir);
}

/* The index tells what the table tells: readable by whoever reads the
 * table. It is the server's: it belongs to the owner and group of the
 * server's statistics file where there is one, else to those of the index
 * it replaces, so that a compile run as root (hoproutes write with sudo)
 * leaves an index that the server can still replace, in a directory where
 * it may replace only its own files. A compile without the right to give
 * it away keeps it. In such a directory (a sticky one), a compile outside
 * the server that cannot give the index to the server's user, because no
 * file names it yet or the right is missing, must leave none: the server
 * could never replace it, and compiles its own on its next call. False
 * then, with why. */
static bool givePermissions(int tmpfd, const struct source *table, const char **why)
{
	struct stat owner, dir;
	bool known = (lstat(STATS_FILE, &owner) == 0 && S_ISREG(owner.st_mode)) ||
		     (lstat(ROUTE_INDEX_FILE, &owner) == 0 && S_ISREG(owner.st_mode));
	bool given = known && fchown(tmpfd, owner.st_uid, owner.st_gid) == 0;

	*why = known ? strerror(errno) : "no " STATS_FILE " names the server's user yet";
	fchmod(tmpfd, table->st.st_mode & 0644);
	return given || share || stat(".", &dir) < 0 || !(dir.st_mode & S_ISVTX);
}

/* Whether this compile reports the table's bad lines: once for each
 * version of the table where call processes share their state. */
static bool reportsBadLines(const struct compile_run *run)
{
	if (!share)
		return true;
	if (memcmp(&share->told[1], &run->files[1], sizeof(run->files[1])) == 0)
		return false;
	memcpy(share->told, run->files, sizeof(share->told));
	return true;
}

/* A try that begins again, after the files changed under the one before,
 * keeps the first try's start: the calls waiting for the compile go on
 * waiting. */
static void noteCompileStart(struct compile_run *run)
{
	if (!run->started)
		run->started = clockNanos(CLOCK_MONOTONIC);
	if (!share)
		return;
	memcpy(share->compiling, run->files, sizeof(share->compiling));
	share->compileStarted = run->started;
}

static void notePace(const struct compile_run *run, const struct source *table)
{
	if (share)
		share->compilePace = paceOf(clockNanos(CLOCK_MONOTONIC) - run->started, table->st.st_size);
}

static void noteCompileEnd(void)
{
	if (share) {
		share->compileStarted = 0;
		share->compilePid = 0;
	}
}

/* A compile writes the new index over the one that the compile before it
 * replaced, which that one kept as the spare: the file's pages are still
 * in memory, and writing over them costs far less than taking fresh pages
 * for a new file, which for a large table is much of a compile. */

/* Takes the spare under the name tmp (*taken then) and makes it ready to
 * be written over: its first record goes before anything else of it, so
 * that a lookup that still reads the file from when it was the index finds
 * that record changed and does not take what it read. The file open for
 * writing, or -1 where this compile may not write over it; its name is
 * then gone too. */
static int takeSpare(const char *tmp, bool *taken)
{
	struct route_index_meta none;
	struct stat st;

	*taken = rename(ROUTE_INDEX_SPARE, tmp) == 0;
	if (!*taken)
		return -1;

	int fd = open(tmp, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

	memset(&none, 0, sizeof(none));
	/* a file linked elsewhere too is somebody's copy, not to be written over */
	if (fd < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
	    pwrite(fd, &none, sizeof(none), META_AT) != static_cast<ssize_t>(sizeof(none))) {
		if (fd >= 0)
			close(fd);
		unlink(tmp);
		return -1;
	}
	return fd;
}

/* A temporary file that was not renamed into place becomes the spare,
 * where there is none. */
static void keepAsSpare(const char *tmp)
{
	if (renameat2(AT_FDCWD, tmp, AT_FDCWD, ROUTE_INDEX_SPARE, RENAME_NOREPLACE) < 0)
		unlink(tmp);
}

/* A temporary file for the new index, its name made in tmp from
 * ROUTE_INDEX_FILE ".XXXXXX": the spare where this compile may write over
 * it, else a new file. -1 with errno set when neither can be had. */
static int createTemporary(char *tmp)
{
	char name[sizeof(ROUTE_INDEX_FILE ".XXXXXX")];
	bool taken;

	memcpy(name, tmp, sizeof(name));

	int fd = mkstemp(tmp);

	if (fd < 0)
		return -1;

	int spare = takeSpare(tmp, &taken);

	if (!taken)
		return fd;
	close(fd); /* the new file, which the spare took the name of */
	if (spare >= 0)
		return spare;
	memcpy(tmp, name, sizeof(name));
	return mkstemp(tmp);
}

/* Writes the index of the open route files to tmp, and renames it into
 * place once both files proved unchanged: a lookup opens the old index or
 * the new one. The index replaced becomes the spare. The new one is
 * flushed to disk after the rename, so that the calls waiting for it need
 * not wait for the disk. */
static enum compile_result renameIndex(struct compile_run *run, int tmpfd, const char *tmp, struct source *src)
{
	const char *why;

	if (!givePermissions(tmpfd, &src[1], &why)) {
		fail(run, "give", ROUTE_INDEX_FILE " to the server's user", why);
		return COMPILE_FAILED;
	}
	if (!unchanged(&src[0]) || !unchanged(&src[1]) || !indexWatchQuiet(run->watch))
		return COMPILE_CHANGED; /* what was read may be half of a change */

	/* The old index goes first, to the spare's name; a spare that this
	 * compile did not take is released only after the rename: calls wait
	 * for the rename, and freeing a large file takes a while, as does the
	 * flush that a rename over a file starts on some file systems. The
	 * index replaced no longer matches the route files (or this compile
	 * was forced), so a call that finds none meanwhile loses nothing: it
	 * waits or reads the text files, as it would have. */
	struct stat st;
	int old = open(ROUTE_INDEX_SPARE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

	unlink(ROUTE_INDEX_SPARE);
	if (lstat(ROUTE_INDEX_FILE, &st) == 0 && S_ISREG(st.st_mode) && rename(ROUTE_INDEX_FILE, ROUTE_INDEX_SPARE) < 0)
		unlink(ROUTE_INDEX_FILE);

	bool renamed = rename(tmp, ROUTE_INDEX_FILE) == 0;

	if (!renamed)
		fail(run, "rename", tmp, strerror(errno));
	else
		fsync(tmpfd);
	if (old >= 0)
		close(old);
	if (!renamed)
		return COMPILE_FAILED;
	ioSyncDirectory(".");
	/* a write that ended meanwhile may have begun before the read: its
	 * index goes again (one that ends later, the server's watcher takes away) */
	if (!indexWatchQuiet(run->watch)) {
		unlink(ROUTE_INDEX_FILE);
		return COMPILE_CHANGED;
	}
	return COMPILE_WRITTEN;
}

/* How long the compile has taken so far, for the index to record. */
static uint64_t compileNanos(const struct compile_run *run)
{
	return static_cast<uint64_t>(clockNanos(CLOCK_MONOTONIC) - run->started);
}

/* Writes the index of the route files to tmp: the table first, the count
 * once the table is written; then renames it into place once both files
 * proved unchanged, so that a lookup opens the old index or the new one.
 * It is flushed to disk after the rename, so that the calls waiting for it
 * need not wait for the disk. */
static enum compile_result writeIndex(struct compile_run *run, int tmpfd, const char *tmp, struct source *src)
{
	struct file_identity ids[2];
	uint64_t trustedUntil = settle(tmpfd, &src[1], 1);
	struct index_build *b = indexBuild(src[1].fd, tmpfd, reportsBadLines(run));
	enum compile_result result = COMPILE_FAILED;

	if (!b && !unchanged(&src[1]))
		return COMPILE_CHANGED; /* a worker may have met the table cut short */
	if (!b && errno == EOVERFLOW)
		failTooLarge(run);
	else if (!b)
		fail(run, "write", tmp, strerror(errno));
	if (!b)
		return COMPILE_FAILED;
	if (openSource(run, &src[0]) == 0) {
		uint64_t countUntil = settle(tmpfd, &src[0], 1);

		if (countUntil && (!trustedUntil || countUntil < trustedUntil))
			trustedUntil = countUntil;
		identityOf(&src[0].st, &ids[0]);
		identityOf(&src[1].st, &ids[1]);
		if (indexPutHead(b, src[0].fd, &ids[0], &ids[1], trustedUntil, compileNanos(run)) == 0)
			result = renameIndex(run, tmpfd, tmp, src);
		else
			fail(run, "write", tmp, strerror(errno));
	}
	indexRelease(b);
	return result;
}

/* A directory in the index's place: no index can be renamed there. */
static bool indexInTheWay(void)
{
	struct stat st;

	return lstat(ROUTE_INDEX_FILE, &st) == 0 && S_ISDIR(st.st_mode);
}

/* A compile: the table first, the count file once the table is built. */
static enum compile_result compileIndex(struct compile_run *run)
{
	char tmp[] = ROUTE_INDEX_FILE ".XXXXXX";
	struct source src[2] = {{ROUTE_COUNT_FILE, -1, {}}, {ROUTE_TABLE_FILE, -1, {}}};
	enum compile_result result = COMPILE_FAILED;

	routeFilesNow(run->files);
	if (indexInTheWay()) {
		fail(run, "replace", ROUTE_INDEX_FILE, strerror(EISDIR));
		statsCountCompile(STATS_COMPILE_FAILED);
		return COMPILE_FAILED;
	}
	removeStrayTemporaries();

	int tmpfd = createTemporary(tmp);

	if (tmpfd < 0) {
		fail(run, "create", tmp, strerror(errno));
		return COMPILE_FAILED;
	}
	run->watch = indexWatchOpen();
	if (openSource(run, &src[1]) == 0) {
		noteCompileStart(run);
		result = writeIndex(run, tmpfd, tmp, src);
		if (result == COMPILE_WRITTEN)
			notePace(run, &src[1]);
	}
	if (result == COMPILE_CHANGED)
		keepAsSpare(tmp); /* for the next try to write over */
	else if (result != COMPILE_WRITTEN)
		unlink(tmp);
	else
		noteSuccess();
	close(tmpfd);
	closeSource(&src[0]);
	closeSource(&src[1]);
	if (run->watch >= 0)
		close(run->watch);
	run->watch = -1;
	if (result != COMPILE_CHANGED) /* that one is tried again */
		statsCountCompile(result == COMPILE_WRITTEN ? STATS_COMPILE_WRITTEN : STATS_COMPILE_FAILED);
	return result;
}

/* One compile at a time: the lock is on the working directory itself, so
 * it needs no file of its own. */
static int lockDirectory(int how)
{
	int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (fd >= 0 && flock(fd, how) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Compiles while the route files change under the compile, a few times at
 * the most. */
static enum compile_result compileUntilSettled(struct compile_run *run)
{
	enum compile_result result = COMPILE_CHANGED;

	for (int i = 0; i < COMPILE_TRIES && result == COMPILE_CHANGED; i++)
		result = compileIndex(run);
	noteCompileEnd();
	return result;
}

int indexCompile(void)
{
	struct compile_run run = {{}, false, 0, -1};
	int lock = lockDirectory(LOCK_EX);

	if (lock < 0) {
		fprintf(stderr, "%s: cannot compile the route index: cannot lock .: %s\n", program_invocation_short_name,
			strerror(errno));
		return -1;
	}

	enum compile_result result = compileUntilSettled(&run);

	if (result == COMPILE_CHANGED)
		fprintf(stderr, "%s: the route files changed while the index was compiled; it was not written\n",
			program_invocation_short_name);
	close(lock);
	return result == COMPILE_WRITTEN ? 0 : -1;
}

/* ---- New route files published with their index ---- */

static const int64_t PUBLISH_LOCK_WAIT = 10 * NS_PER_S; /* for a compile that holds the lock */
static const struct timespec PUBLISH_LOCK_PAUSE = {0, 5000000};

/* The lock, waiting for a compile that holds it a while; -1 after that. */
static int lockWithin(int64_t wait)
{
	int64_t deadline = clockNanos(CLOCK_MONOTONIC) + wait;
	int lock;

	while ((lock = lockDirectory(LOCK_EX | LOCK_NB)) < 0 && errno == EWOULDBLOCK &&
	       clockNanos(CLOCK_MONOTONIC) < deadline)
		nanosleep(&PUBLISH_LOCK_PAUSE, nullptr);
	return lock;
}

/* The index of new route files, built from their temporary files before
 * they are renamed into place. */
struct publish {
	struct compile_run run;
	struct source src[2]; /* the count file, then the table */
	char tmp[sizeof(ROUTE_INDEX_FILE ".XXXXXX")];
	int tmpfd;
	struct index_build *b;
};

static bool buildNew(struct publish *p)
{
	if (indexInTheWay()) {
		fail(&p->run, "replace", ROUTE_INDEX_FILE, strerror(EISDIR));
		return false;
	}
	p->tmpfd = createTemporary(p->tmp);
	if (p->tmpfd < 0) {
		fail(&p->run, "create", p->tmp, strerror(errno));
		return false;
	}
	if (openSource(&p->run, &p->src[1]) < 0 || openSource(&p->run, &p->src[0]) < 0)
		return false;
	noteCompileStart(&p->run);
	p->b = indexBuild(p->src[1].fd, p->tmpfd, 0); /* the writer refuses bad lines */
	if (!p->b && errno == EOVERFLOW)
		failTooLarge(&p->run);
	else if (!p->b)
		fail(&p->run, "write", p->tmp, strerror(errno));
	return p->b != nullptr;
}

/* Once the new files are in place: they must be the files compiled (only
 * their change times moved with the rename), and the index records them
 * as they are now, once the file system's clock has passed that change
 * (the racy rule), then follows them. */
static enum compile_result putIndexIn(struct publish *p)
{
	const char *names[2] = {ROUTE_COUNT_FILE, ROUTE_TABLE_FILE};
	struct file_identity ids[2];

	for (int i = 0; i < 2; i++) {
		struct stat now;
		const struct stat *was = &p->src[i].st;

		if (statNow(AT_FDCWD, names[i], &now) < 0 || now.st_dev != was->st_dev || now.st_ino != was->st_ino ||
		    now.st_size != was->st_size || nanosOf(&now.st_mtim) != nanosOf(&was->st_mtim))
			return COMPILE_CHANGED;
		p->src[i].name = names[i];
		p->src[i].st = now;
	}

	uint64_t trustedUntil = settle(p->tmpfd, p->src, 2);

	identityOf(&p->src[0].st, &ids[0]);
	identityOf(&p->src[1].st, &ids[1]);
	if (indexPutHead(p->b, p->src[0].fd, &ids[0], &ids[1], trustedUntil, compileNanos(&p->run)) < 0) {
		fail(&p->run, "write", p->tmp, strerror(errno));
		return COMPILE_FAILED;
	}
	return renameIndex(&p->run, p->tmpfd, p->tmp, p->src);
}

static void dropPublish(struct publish *p, bool renamed)
{
	indexRelease(p->b);
	if (p->tmpfd >= 0) {
		close(p->tmpfd);
		if (!renamed)
			unlink(p->tmp);
	}
	closeSource(&p->src[0]);
	closeSource(&p->src[1]);
	if (p->run.watch >= 0)
		close(p->run.watch);
}

int indexPublish(const char *countTmp, const char *tableTmp, int (*putInPlace)(void *), void *arg)
{
	struct publish p = {{{}, false, 0, indexWatchOpen()},
			    {{countTmp, -1, {}}, {tableTmp, -1, {}}},
			    ROUTE_INDEX_FILE ".XXXXXX",
			    -1,
			    nullptr};
	int lock = lockWithin(PUBLISH_LOCK_WAIT);

	routeFilesNow(p.run.files);
	if (lock >= 0)
		removeStrayTemporaries();

	bool built = lock >= 0 && buildNew(&p);
	/* The files replaced are released once their index is in: freeing a
	 * large file in the rename would hold the calls that wait for it. The
	 * index replaced is locked meanwhile: calls that find it stale wait. */
	int replaced[3] = {open(ROUTE_COUNT_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC),
			   open(ROUTE_TABLE_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC),
			   built ? open(ROUTE_INDEX_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1};

	if (replaced[2] >= 0)
		flock(replaced[2], LOCK_EX);

	int placed = putInPlace(arg);
	enum compile_result result = placed < 0 ? COMPILE_FAILED : built ? putIndexIn(&p) : COMPILE_FAILED;

	for (int fd : replaced)
		if (fd >= 0)
			close(fd);
	dropPublish(&p, result == COMPILE_WRITTEN);
	if (placed < 0) {
		if (lock >= 0)
			close(lock);
		return -1;
	}
	if (built)
		statsCountCompile(result == COMPILE_WRITTEN ? STATS_COMPILE_WRITTEN : STATS_COMPILE_FAILED);
	if (result == COMPILE_CHANGED && lock >= 0) { /* another writer came between: as without indexPublish */
		struct compile_run run = {{}, false, 0, -1};

		result = compileUntilSettled(&run);
	}
	if (lock >= 0)
		close(lock);
	return result == COMPILE_WRITTEN ? 0 : 1;
}

/* Under the lock: another compile may have replaced the index since the
 * lookup looked; damage that a search found may lie past what the first
 * record tells, so the file found damaged is replaced whatever it claims,
 * and reported once, by the compile that replaces it. */
static int compileUntilFresh(enum route_index_state found, const struct file_identity *damaged)
{
	/* started when the call that started it did: calls wait from then on */
	struct compile_run run = {{}, true, share ? share->compileStarted : 0, -1};
	struct stat st;
	enum route_index_state state = routeIndexState(&st);

	if (found == ROUTE_INDEX_DAMAGED && matches(damaged, &st)) {
		fprintf(stderr, "%s: %s is corrupt; compiling a new one\n", program_invocation_short_name,
			ROUTE_INDEX_FILE);
		state = ROUTE_INDEX_MISSING;
	}
	if (state == ROUTE_INDEX_FRESH || state == ROUTE_INDEX_NO_ROUTE_FILES || state == ROUTE_INDEX_DIRECTORY) {
		noteCompileEnd(); /* nothing to wait for */
		return 0;
	}
	return compileUntilSettled(&run) == COMPILE_WRITTEN ? 0 : 1;
}

/* ---- A compile that makes no progress ---- */

static const struct timeval BEAT = {0, 50000}; /* how often a compile shows that it runs */
static const int64_t STALL_BEAT = 2 * NS_PER_S;      /* a compile not seen running for this long is replaced, */
static const int64_t STALL_PACE = 4;           /* and so is one this many times slower than the last */

/* When the process started, in clock ticks since boot: with its pid, it
 * names the process, whose pid may later be another's. 0 when unknown. */
static uint64_t processBorn(pid_t pid)
{
	char path[32], buf[512];
	unsigned long long born = 0;

	snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));

	int fd = open(path, O_RDONLY | O_CLOEXEC);
	ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;

	if (fd >= 0)
		close(fd);
	if (n <= 0)
		return 0;
	buf[n] = '\0';

	const char *at = strrchr(buf, ')'); /* the name may hold anything */

	/* after the name: the state, then 18 fields, then the start time */
	if (!at || sscanf(at + 1, " %*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
			  &born) != 1)
		return 0;
	return born;
}

static void beat(int)
{
	__atomic_store_n(&share->compileBeat, clockNanos(CLOCK_MONOTONIC), __ATOMIC_RELAXED);
}

/* A compile of the server's shows that it runs, from a timer, whatever
 * it is busy with: calls wait for it only while it does, and a compile
 * that stops (SIGSTOP, say) is soon replaced. */
static void startBeating(void)
{
	struct sigaction sa;
	struct itimerval every = {BEAT, BEAT};

	if (!share)
		return;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = beat;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	beat(0);
	share->compileBorn = processBorn(getpid());
	share->compilePid = getpid();
	sigaction(SIGALRM, &sa, nullptr);
	setitimer(ITIMER_REAL, &every, nullptr);
}

static bool compileStalled(int64_t now)
{
	int64_t expected = timeAtPace(share->compilePace, static_cast<off_t>(share->compiling[1].size));

	return now - __atomic_load_n(&share->compileBeat, __ATOMIC_RELAXED) > STALL_BEAT ||
	       (expected > 0 && now - share->compileStarted > STALL_PACE * expected + STALL_BEAT);
}

static const int LOCK_TRIES = 100; /* after the stalled compile was killed, */
static const struct timespec LOCK_PAUSE = {0, 1000000}; /* this often */

/* Ends a compile of the server's that makes no progress, with its
 * workers (its process group), and takes the lock it held. The lock, or
 * -1 when no such compile holds it. */
static int replaceStalledCompile(void)
{
	pid_t pid = share ? __atomic_load_n(&share->compilePid, __ATOMIC_SEQ_CST) : 0;

	if (pid <= 0 || !compileStalled(clockNanos(CLOCK_MONOTONIC)) || processBorn(pid) != share->compileBorn ||
	    !__atomic_compare_exchange_n(&share->compilePid, &pid, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return -1;
	fprintf(stderr, "%s: the route index compile (process %d) made no progress; starting another\n",
		program_invocation_short_name, static_cast<int>(pid));
	kill(-pid, SIGKILL);
	kill(pid, SIGKILL); /* stopped before it led its group */
	for (int i = 0; i < LOCK_TRIES; i++) {
		int lock = lockDirectory(LOCK_EX | LOCK_NB);

		if (lock >= 0)
			return lock;
		nanosleep(&LOCK_PAUSE, nullptr);
	}
	return -1;
}

/* The compile must not hold the call's connection or anything else of the
 * handler's open, only the lock and the standard streams. It shows that it
 * runs before it leads a process group of its own (with its workers), so
 * that whatever runs in that group can be replaced. */
static void detach(int lock)
{
	if (lock > 3)
		close_range(3, static_cast<unsigned>(lock) - 1, 0);
	close_range(static_cast<unsigned>(lock) + 1, ~0U, 0);
	statsForgetInherited();
	indexWatchLeave();
	startBeating();
	setsid();
}

/* The compile runs in a grandchild of the call's process, whose child
 * ends at once: the compile is then no child of the call's, and no zombie
 * of it waits for the call to end. */
static void startCompile(int lock, enum route_index_state found, const struct file_identity *damaged)
{
	pid_t child = fork();

	if (child == 0) {
		if (fork() == 0) {
			detach(lock);
			_exit(compileUntilFresh(found, damaged));
		}
		_exit(0);
	}
	if (child > 0)
		while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
		}
}

/* A directory in the index's place is said once: no compile can help. */
static void tellInTheWay(const struct file_identity *dir)
{
	if (share && memcmp(&share->toldInTheWay, dir, sizeof(*dir)) == 0)
		return;
	fprintf(stderr, "%s: %s is a directory, so no index can take its place; calls read the route files\n",
		program_invocation_short_name, ROUTE_INDEX_FILE);
	if (share)
		share->toldInTheWay = *dir;
}

int indexRefresh(void)
{
	struct file_identity found_at;
	enum route_index_state found = routeIndexFound(&found_at);

	if (found == ROUTE_INDEX_FRESH)
		return 0;
	if (found == ROUTE_INDEX_DIRECTORY) {
		tellInTheWay(&found_at);
		return 0;
	}
	/* where the index cannot be written, the text files simply answer */
	if (!canWriteHere() || backingOff())
		return 0;

	int lock = lockDirectory(LOCK_EX | LOCK_NB);

	if (lock < 0)
		lock = replaceStalledCompile();
	if (lock < 0)
		return 0; /* a compile is running */
	struct stat st;

	/* the compile that held the lock may have put it in (damage past the
	 * first record is not told by the state) */
	if (found != ROUTE_INDEX_DAMAGED && routeIndexState(&st) == ROUTE_INDEX_FRESH) {
		close(lock);
		return 0;
	}
	if (share) { /* calls to come wait for it from now on */
		routeFilesNow(share->compiling);
		share->compileStarted = clockNanos(CLOCK_MONOTONIC);
		share->compileBeat = share->compileStarted;
	}
	startCompile(lock, found, &found_at);
	close(lock); /* the compile holds the lock now, or, if it could not start, nobody */
	return 1;
}

/*
 * Compiling the route index in place: the temporary file and the spare,
 * the index's owner, the rename (the racy rule: racy.cpp); in the server
 * as the indexer's child, or for hoproutes compile.
 */
#include "index/compile.h"
#include "index/compiling.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "index/build.h"
#include "index/layout.h"
#include "index/watch.h"
#include "stats/stats.h"
#include "util/io.h"

static const int COMPILE_TRIES = 5; /* while the route files keep changing under the compile */

/* A note to the indexer, where a compile of the server's has one. */
void compileNote(const struct compile_run *run, uint32_t kind, uint32_t value)
{
	struct compile_note note;

	if (!run->order)
		return;
	memset(&note, 0, sizeof(note));
	note.kind = kind;
	note.value = value;
	memcpy(note.files, run->files, sizeof(note.files));
	note.ns = clockNanos(CLOCK_MONOTONIC) - run->started;
	ioWriteFull(run->order->notes, &note, sizeof(note));
}

/* Tells why the compile failed ("cannot write ./COtable.cdb.Ab12Cd: No
 * space left on device"): in the server, once for the same files and
 * reason, which the indexer remembers. */
void compileFail(struct compile_run *run, const char *what, const char *name, const char *why)
{
	/* a failure is the same whatever temporary file it met */
	uint64_t h = checkMix(CHECK_START, run->files, sizeof(run->files));
	uint32_t told = checkFold(checkMix(checkMix(h, what, strlen(what)), why, strlen(why)));

	if (!(run->order && run->order->toldFailure == told))
		fprintf(stderr, "%s: cannot compile the route index: cannot %s %s: %s\n", program_invocation_short_name,
			what, name, why);
	compileNote(run, NOTE_FAILED, told);
	run->failed = COMPILE_FAILED;
}

/* The build failed: to read the table, to allocate memory for it (or to
 * fit what its limits leave), or to write the index. */
enum compile_result compileFailBuild(struct compile_run *run, const struct index_build_failure *failed,
				     const char *tmp, const char *table)
{
	if (errno == EOVERFLOW)
		compileFailTooLarge(run);
	else if (strcmp(failed->what, "read") == 0)
		compileFail(run, "read", table, failed->why);
	else if (strcmp(failed->what, "allocate") == 0)
		compileFail(run, "allocate memory for the index of", table, failed->why);
	else
		compileFail(run, "write", tmp, failed->why);
	return run->failed;
}

/* The index of these files would not fit the format: said once, and
 * not tried again until they change. */
void compileFailTooLarge(struct compile_run *run)
{
	fprintf(stderr, "%s: cannot compile the route index: the index of %s would exceed the format's 4 GiB; calls read the text files\n",
		program_invocation_short_name, ROUTE_TABLE_FILE);
	run->failed = COMPILE_TOO_LARGE;
}

void compileRunInit(struct compile_run *run, const struct compile_order *order, bool settles)
{
	memset(run, 0, sizeof(*run));
	run->order = order;
	run->watch = run->keptIndex = -1;
	run->failed = COMPILE_FAILED;
	run->settles = settles;
}

int compileOpenSource(struct compile_run *run, struct source *src)
{
	const char *why;

	if (!run->openedAt)
		run->openedAt = clockNanos(CLOCK_REALTIME);
	src->fd = routeFileOpen(src->name, &why);
	if (src->fd < 0 || statNow(src->fd, "", &src->st) < 0) {
		compileFail(run, "read", src->name, src->fd < 0 ? why : strerror(errno));
		return -1;
	}
	/* a write that ends after this may have landed under the read */
	if (indexWatchFile(run->watch, src->fd) < 0 && run->watch >= 0) {
		close(run->watch);
		run->watch = -1;
	}
	run->watchBlind = run->watchBlind || !indexWatchSeesWrites(src->fd);
	return 0;
}

void compileCloseSource(struct source *src)
{
	if (src->fd >= 0)
		close(src->fd);
}

/* Whether the file is still as it was opened, and still under its name. */
bool compileUnchanged(const struct source *src)
{
	struct stat now, named;
	struct file_identity was;

	identityOf(&src->st, &was);
	return statNow(src->fd, "", &now) == 0 && matches(&was, &now) && statNow(AT_FDCWD, src->name, &named) == 0 &&
	       named.st_dev == now.st_dev && named.st_ino == now.st_ino;
}

/* A compile killed midway leaves its temporary file; the compile that
 * holds the lock is the only one, so any other is stray. */
void compileRemoveStrays(void)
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
static bool givePermissions(int tmpfd, const struct source *table, bool server, const char **why)
{
	struct stat owner, dir;
	bool known = (lstat(STATS_FILE, &owner) == 0 && S_ISREG(owner.st_mode)) ||
		     (lstat(ROUTE_INDEX_FILE, &owner) == 0 && S_ISREG(owner.st_mode));
	bool given = known && fchown(tmpfd, owner.st_uid, owner.st_gid) == 0;

	*why = known ? strerror(errno) : "no " STATS_FILE " names the server's user yet";
	fchmod(tmpfd, table->st.st_mode & 0644);
	return given || server || stat(".", &dir) < 0 || !(dir.st_mode & S_ISVTX);
}

/* Whether this compile reports the table's bad lines: in the server,
 * once for each version of the table (the indexer remembers which). */
static bool reportsBadLines(struct compile_run *run)
{
	if (!run->order)
		return true;
	if (memcmp(&run->order->toldLines, &run->files[1], sizeof(run->files[1])) == 0)
		return false;
	compileNote(run, NOTE_LINES_TOLD, 0);
	return true;
}

/* A try that begins again, after the files changed under the one before,
 * keeps the first try's start: the calls waiting for the compile go on
 * waiting, for the files that the indexer learns it reads now. */
void compileNoteStart(struct compile_run *run)
{
	if (!run->started)
		run->started = clockNanos(CLOCK_MONOTONIC);
	compileNote(run, NOTE_READING, 0);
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
int compileCreateTemporary(char *tmp)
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

/* The index in place, the own watch goes on until watchUntil, and where
 * waitClock until the file system's clock has passed the files' change. */
static void watchOn(int tmpfd, const struct source *src, int64_t watchUntil, bool waitClock)
{
	compileSleepUntil(watchUntil);
	if (waitClock)
		compileWaitClock(tmpfd, src, 2);
}

/* Writes the index of the open route files to tmp, and renames it into
 * place once both files proved unchanged: a lookup opens the old index or
 * the new one. The index replaced becomes the spare. The new one is
 * flushed to disk after the rename, so that the calls waiting for it need
 * not wait for the disk. */
enum compile_result compileRenameIndex(struct compile_run *run, int tmpfd, const char *tmp, struct source *src,
				       int64_t watchUntil, bool waitClock)
{
	const char *why;

	if (!givePermissions(tmpfd, &src[1], run->order != nullptr, &why)) {
		compileFail(run, "give", ROUTE_INDEX_FILE " to the server's user", why);
		return COMPILE_FAILED;
	}
	if (!compileUnchanged(&src[0]) || !compileUnchanged(&src[1]) || !indexWatchQuiet(run->watch))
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
		compileFail(run, "rename", tmp, strerror(errno));
	else
		fsync(tmpfd);
	if (old >= 0)
		close(old);
	if (!renamed)
		return COMPILE_FAILED;
	ioSyncDirectory(".");
	watchOn(tmpfd, src, watchUntil, waitClock);
	/* a write that ended meanwhile may have begun before the read: its
	 * index goes again (one that ends later, the server's watcher takes away) */
	if (!indexWatchQuiet(run->watch)) {
		unlink(ROUTE_INDEX_FILE);
		return COMPILE_CHANGED;
	}
	return COMPILE_WRITTEN;
}

/* How long the compile has taken so far, for the index to record. */
uint64_t compileNanos(const struct compile_run *run)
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
	struct index_build_failure failed;
	struct index_build *b;
	enum compile_result result = COMPILE_FAILED;

	memset(&run->trust, 0, sizeof(run->trust));
	compileSettle(tmpfd, &src[1], 1, true, &run->trust);
	b = indexBuild(src[1].fd, tmpfd, reportsBadLines(run), &failed);

	if (!b && !compileUnchanged(&src[1]))
		return COMPILE_CHANGED; /* a worker may have met the table cut short */
	if (!b)
		return compileFailBuild(run, &failed, tmp, src[1].name);
	if (compileOpenSource(run, &src[0]) == 0) {
		compileSettle(tmpfd, &src[0], 1, true, &run->trust);
		compileTrustWatch(run, &run->trust, 0);
		identityOf(&src[0].st, &ids[0]);
		identityOf(&src[1].st, &ids[1]);
		if (indexPutHead(b, src[0].fd, &ids[0], &ids[1], &run->trust, compileNanos(run)) == 0)
			result = compileRenameIndex(run, tmpfd, tmp, src, 0, false);
		else
			compileFail(run, "write", tmp, strerror(errno));
	}
	indexRelease(b);
	return result;
}

/* A directory in the index's place: no index can be renamed there. */
bool compileIndexInTheWay(void)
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

	indexRouteFilesNow(run->files);
	if (compileIndexInTheWay()) {
		compileFail(run, "replace", ROUTE_INDEX_FILE, strerror(EISDIR));
		statsCountCompile(STATS_COMPILE_FAILED);
		return COMPILE_FAILED;
	}
	compileRemoveStrays();

	int tmpfd = compileCreateTemporary(tmp);

	if (tmpfd < 0) {
		compileFail(run, "create", tmp, strerror(errno));
		return COMPILE_FAILED;
	}
	run->watch = indexWatchOpen();
	run->openedAt = 0;
	run->watchBlind = false;
	if (compileOpenSource(run, &src[1]) == 0) {
		compileNoteStart(run);
		result = writeIndex(run, tmpfd, tmp, src);
	}
	if (result == COMPILE_CHANGED)
		keepAsSpare(tmp); /* for the next try to write over */
	else if (result != COMPILE_WRITTEN)
		unlink(tmp);
	compileCloseSource(&src[0]);
	compileCloseSource(&src[1]);
	if (result == COMPILE_WRITTEN && compileKeepsWatching(run) &&
	    pread(tmpfd, &run->keptMeta, sizeof(run->keptMeta), META_AT) == static_cast<ssize_t>(sizeof(run->keptMeta))) {
		run->keptIndex = tmpfd;
	} else {
		close(tmpfd);
		if (run->watch >= 0)
			close(run->watch);
		run->watch = -1;
	}
	if (result != COMPILE_CHANGED) /* that one is tried again */
		statsCountCompile(result == COMPILE_WRITTEN ? STATS_COMPILE_WRITTEN : STATS_COMPILE_FAILED);
	return result;
}

/* One compile at a time: the lock is on the working directory itself, so
 * it needs no file of its own. */
int indexLockDirectory(int how)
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
enum compile_result compileUntilSettled(struct compile_run *run)
{
	enum compile_result result = COMPILE_CHANGED;

	for (int i = 0; i < COMPILE_TRIES && result == COMPILE_CHANGED; i++)
		result = compileIndex(run);
	return result;
}

/* The compile outside the server; one that settles its index watches on
 * once the lock is free again. */
static int compileHere(bool settles)
{
	struct compile_run run;
	int lock = indexLockDirectory(LOCK_EX);

	compileRunInit(&run, nullptr, settles);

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
	if (run.keptIndex >= 0)
		compileSettleKept(&run);
	return result == COMPILE_WRITTEN ? 0 : -1;
}

int indexCompile(void)
{
	return compileHere(false);
}

int indexCompileSettled(void)
{
	return compileHere(true);
}

/* ---- The server's compile ---- */

/* Under the kernel's memory pressure the compile, the process that takes
 * the most memory and that the server can do without, goes first. */
static void yieldToTheOomKiller(void)
{
	int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);

	if (fd >= 0) {
		ioWriteFull(fd, "1000\n", 5);
		close(fd);
	}
}

/* The indexer's child, with the directory's lock, which the indexer took
 * for it. Another compile may have replaced the index since the lookup
 * looked; damage that a search found may lie past what the first record
 * tells, so the file found damaged is replaced whatever it claims, and
 * reported once, by the compile that replaces it. */
int indexCompileRun(void *arg)
{
	const struct compile_order *order = static_cast<const struct compile_order *>(arg);
	struct compile_run run;
	struct stat st;
	enum route_index_state state = routeIndexState(&st);
	enum compile_result result = COMPILE_NONE;

	compileRunInit(&run, order, false);
	yieldToTheOomKiller();
	statsKeepWriterOnly();
	indexWatchLeave();
	if (order->found == ROUTE_INDEX_DAMAGED && matches(&order->damaged, &st)) {
		fprintf(stderr, "%s: %s is corrupt; compiling a new one\n", program_invocation_short_name,
			ROUTE_INDEX_FILE);
		state = ROUTE_INDEX_MISSING;
	}
	if (state != ROUTE_INDEX_FRESH && state != ROUTE_INDEX_NO_ROUTE_FILES && state != ROUTE_INDEX_DIRECTORY)
		result = compileUntilSettled(&run);
	compileNote(&run, NOTE_DONE, result);
	return result == COMPILE_WRITTEN || result == COMPILE_NONE ? 0 : 1;
}

void indexRouteFilesNow(struct file_identity files[2])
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

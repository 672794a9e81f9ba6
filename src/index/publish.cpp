/*
 * New route files published with their index (hoproutes write): the
 * index is built from the new files before they are renamed into place,
 * and renamed in right after them, under the directory's lock.
 */
#include "index/compile.h"
#include "index/compiling.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "index/build.h"
#include "index/layout.h"
#include "index/watch.h"
#include "stats/stats.h"

static const int64_t PUBLISH_LOCK_WAIT = 10 * NS_PER_S; /* for a compile that holds the lock */
static const struct timespec PUBLISH_LOCK_PAUSE = {0, 5000000};
/* How long the writer's own watch of the new files goes on after their
 * index is in: the server's watcher follows their names within
 * microseconds, and one that takes longer than this leaves the index
 * racy for the server too. */
static const int64_t PUBLISH_HANDOVER = NS_PER_S / 10;

/* The lock, waiting for a compile that holds it a while; -1 after that. */
static int lockWithin(int64_t wait)
{
	int64_t deadline = clockNanos(CLOCK_MONOTONIC) + wait;
	int lock;

	while ((lock = indexLockDirectory(LOCK_EX | LOCK_NB)) < 0 && errno == EWOULDBLOCK &&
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
	if (compileIndexInTheWay()) {
		compileFail(&p->run, "replace", ROUTE_INDEX_FILE, strerror(EISDIR));
		return false;
	}
	p->tmpfd = compileCreateTemporary(p->tmp);
	if (p->tmpfd < 0) {
		compileFail(&p->run, "create", p->tmp, strerror(errno));
		return false;
	}
	if (compileOpenSource(&p->run, &p->src[1]) < 0 || compileOpenSource(&p->run, &p->src[0]) < 0)
		return false;
	compileNoteStart(&p->run);
	struct index_build_failure failed;

	p->b = indexBuild(p->src[1].fd, p->tmpfd, 0, &failed); /* the writer refuses bad lines */
	if (!p->b)
		compileFailBuild(&p->run, &failed, p->tmp, ROUTE_TABLE_FILE);
	return p->b != nullptr;
}

/* Once the new files are in place: they must be the files compiled (only
 * their change times moved with the rename), and the index records them
 * as they are now, then follows them at once. The files are the writer's
 * own, so what it read of them is whole; but another writer could change
 * them within the file system's tick, or begin a write that lands later,
 * with their times left as recorded. So the index is racy, and the
 * writer's own watch of the files goes on for the handover to the
 * server's watcher, and until the file system's clock has passed their
 * change (the racy rule), which the calls need not wait for. */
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

	memset(&p->run.trust, 0, sizeof(p->run.trust));
	compileSettle(p->tmpfd, p->src, 2, false, &p->run.trust);
	compileTrustWatch(&p->run, &p->run.trust, PUBLISH_HANDOVER);
	identityOf(&p->src[0].st, &ids[0]);
	identityOf(&p->src[1].st, &ids[1]);
	if (indexPutHead(p->b, p->src[0].fd, &ids[0], &ids[1], &p->run.trust, compileNanos(&p->run)) < 0) {
		compileFail(&p->run, "write", p->tmp, strerror(errno));
		return COMPILE_FAILED;
	}
	return compileRenameIndex(&p->run, p->tmpfd, p->tmp, p->src,
				  clockNanos(CLOCK_REALTIME) + PUBLISH_HANDOVER, true);
}

static void dropPublish(struct publish *p, bool renamed)
{
	indexRelease(p->b);
	if (p->tmpfd >= 0) {
		close(p->tmpfd);
		if (!renamed)
			unlink(p->tmp);
	}
	compileCloseSource(&p->src[0]);
	compileCloseSource(&p->src[1]);
	if (p->run.watch >= 0)
		close(p->run.watch);
}

int indexPublish(const char *countTmp, const char *tableTmp, int (*putInPlace)(void *), void *arg)
{
	struct publish p = {{}, {{countTmp, -1, {}}, {tableTmp, -1, {}}}, ROUTE_INDEX_FILE ".XXXXXX", -1, nullptr};
	int lock = lockWithin(PUBLISH_LOCK_WAIT);

	compileRunInit(&p.run, nullptr, false);
	p.run.watch = indexWatchOpen();

	indexRouteFilesNow(p.run.files);
	if (lock >= 0)
		compileRemoveStrays();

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
		struct compile_run run;

		compileRunInit(&run, nullptr, false);
		result = compileUntilSettled(&run);
	}
	if (lock >= 0)
		close(lock);
	return result == COMPILE_WRITTEN ? 0 : 1;
}


/*
 * The racy rule: what an index of route files read now may be trusted
 * for (format.h: index_trust).
 *
 * A change made within the file system's tick of a read leaves a file's
 * times as the read found them, so a compile reads the files only once
 * the file system's own clock, as it stamps a file of the compile's, has
 * passed their last change. A write that began before the read, and whose
 * bytes land after it, shows in no time at all: the index of files read
 * within RACY_WINDOW of their last change is racy, trusted past that
 * window only where the files were watched throughout (watch.h).
 */
#include "index/compiling.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "index/layout.h"
#include "index/watch.h"

static const int64_t SETTLE_MAX = 2 * NS_PER_S;    /* the coarsest file time this waits out */
static const int64_t FOREIGN_MARGIN = 2 * NS_PER_S; /* for a route file on another file system */
static const struct timespec SETTLE_PAUSE = {0, 5000000};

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

/* The clocks that the files' changes are weighed against: each file's file
 * system's (fsNow), and the wall clock (*wall), read together. */
struct clocks {
	int64_t fsNow[2];
	int64_t wall;
	bool future[2]; /* changed further ahead than a tick, or still ahead at the deadline */
};

/* Reads the clocks, waiting (where wait) while a file's change is not yet
 * behind its file system's clock, within SETTLE_MAX and a half. */
static void readClocks(int tmpfd, const struct source *src, int nsrc, bool wait, struct clocks *c)
{
	int64_t deadline = clockNanos(CLOCK_MONOTONIC) + SETTLE_MAX + NS_PER_S / 2;

	for (bool waiting = true; waiting;) {
		dev_t dev = 0;
		int64_t stamped = fileSystemNow(tmpfd, &dev);
		bool late = clockNanos(CLOCK_MONOTONIC) > deadline;

		c->wall = clockNanos(CLOCK_REALTIME);
		waiting = false;
		for (int i = 0; i < nsrc; i++) {
			int64_t changed = nanosOf(&src[i].st.st_ctim);

			c->fsNow[i] = src[i].st.st_dev == dev ? stamped : c->wall - FOREIGN_MARGIN;
			c->future[i] = changed >= c->fsNow[i] && (changed - c->fsNow[i] > SETTLE_MAX || late);
			waiting = waiting || (wait && changed >= c->fsNow[i] && !c->future[i]);
		}
		if (waiting)
			nanosleep(&SETTLE_PAUSE, nullptr);
	}
}

/* Until when, on the wall clock, a write that stamped the file's last
 * change may still be landing; 0 when none can be. Times kept to the
 * second put a write's start anywhere in the second that they name. */
static uint64_t landingUntil(const struct stat *st, int64_t fsNow, int64_t wall)
{
	int64_t began = nanosOf(&st->st_ctim) + (st->st_ctim.tv_nsec == 0 ? NS_PER_S : 0);
	int64_t left = began + RACY_WINDOW - fsNow;

	return left > 0 ? static_cast<uint64_t>(wall + left) : 0;
}

/* A file changed no earlier than the file system's clock says now may
 * change again with its times left as they are, so what is read of it
 * would prove nothing: where wait, such a change within the file system's
 * tick is waited out. A file changed further in the future (a clock set
 * back) is indexed at once, and the index is trusted only until then. */
void compileSettle(int tmpfd, const struct source *src, int nsrc, bool wait, struct index_trust *trust)
{
	struct clocks c;

	readClocks(tmpfd, src, nsrc, wait, &c);
	for (int i = 0; i < nsrc; i++) {
		uint64_t changed = static_cast<uint64_t>(nanosOf(&src[i].st.st_ctim));
		uint64_t landing = landingUntil(&src[i].st, c.fsNow[i], c.wall);

		if (c.future[i]) {
			tellFuture(&src[i]);
			if (trust->trusted_until == 0 || changed < trust->trusted_until)
				trust->trusted_until = changed;
		}
		if (landing > trust->racy_until)
			trust->racy_until = landing;
	}
}

void compileWaitClock(int tmpfd, const struct source *src, int nsrc)
{
	struct clocks c;

	readClocks(tmpfd, src, nsrc, true, &c);
}

/* Whether this try's own watch sees every write of the files it reads:
 * none does on a file system that does not tell of writes made elsewhere. */
static bool watchSeesAll(const struct compile_run *run)
{
	return run->watch >= 0 && !run->watchBlind;
}

void compileTrustWatch(const struct compile_run *run, struct index_trust *trust, int64_t handover)
{
	int64_t until = clockNanos(CLOCK_REALTIME) + handover;

	if (!watchSeesAll(run)) {
		trust->watched_by = static_cast<uint64_t>(run->openedAt);
		return;
	}
	trust->watched_by = static_cast<uint64_t>(until);
	if (until >= static_cast<int64_t>(trust->racy_until))
		trust->racy_until = 0; /* its own watch outlasts any write that was landing */
}

bool compileKeepsWatching(const struct compile_run *run)
{
	return run->settles && run->trust.racy_until != 0 && watchSeesAll(run);
}

void compileSleepUntil(int64_t until)
{
	int64_t left = until - clockNanos(CLOCK_REALTIME);
	struct timespec pause = {static_cast<time_t>(left / NS_PER_S), static_cast<long>(left % NS_PER_S)};

	while (left > 0 && nanosleep(&pause, &pause) < 0 && errno == EINTR) {
	}
}

/* Watches on until no write that was landing as the files were read can
 * still land, then marks the index settled if none ended meanwhile: it
 * needs no compile again, whoever reads it later. */
void compileSettleKept(struct compile_run *run)
{
	struct route_index_meta meta;

	compileSleepUntil(static_cast<int64_t>(run->trust.racy_until));
	/* the file is still the index written (not a spare written over since) */
	if (indexWatchQuiet(run->watch) &&
	    pread(run->keptIndex, &meta, sizeof(meta), META_AT) == static_cast<ssize_t>(sizeof(meta)) &&
	    memcmp(&meta, &run->keptMeta, sizeof(meta)) == 0)
		markSettled(run->keptIndex, &meta);
	close(run->keptIndex);
	close(run->watch);
	run->keptIndex = run->watch = -1;
}

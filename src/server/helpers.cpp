#include "server/helpers.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "index/indexer.h"
#include "index/watch.h"
#include "process/spawn.h"
#include "stats/stats.h"
#include "util/clock.h"

/* What a kind of helper is: its name in messages and in ps, the
 * descriptors it keeps (none: the server runs without it), its life, and
 * how the listener sees it make progress: the queue it takes in, and a
 * count that moves as it does. */
struct helper_kind {
	const char *name;
	const char *kind;
	int (*keeps)(int *fds);
	int console;     /* it keeps the console */
	int deathSignal; /* it ends with the listener */
	int (*run)(void *);
	int (*queue)(void);
	uint64_t (*taken)(void);
	int64_t stuckLimit; /* what waits in its queue untaken for this long: no progress */
	void (*running)(int running);
};

static void watcherRunning(int running)
{
	indexWatcherRunning(running);
}

static uint64_t indexerProgress(void)
{
	return indexerTaken();
}

static void indexerRunning(int running)
{
	if (!running)
		indexerGone();
}

static const struct helper_kind KINDS[] = {
	{"the statistics recorder", "recorder", statsRecorderKeeps, 0, 0, statsRecorderRun, statsRecorderQueue,
	 statsRecorderTaken, 2 * NS_PER_S, nullptr},
	{"the route-file watcher", "watcher", indexWatcherKeeps, 1, SIGTERM, indexWatcherRun, indexWatchQueue,
	 indexWatcherTaken, NS_PER_S, watcherRunning},
	{"the route indexer", "indexer", indexerKeeps, 1, SIGTERM, indexerRun, indexerQueue, indexerProgress,
	 2 * NS_PER_S, indexerRunning},
};

static const size_t HELPERS = sizeof(KINDS) / sizeof(KINDS[0]);

/* A helper that ends is started again at once; one that keeps ending
 * soon after it started, after a pause that doubles from PAUSE_FIRST, until
 * one has run a good while. */
static const int64_t HEALTHY = 10 * NS_PER_S;
static const int64_t PAUSE_FIRST = NS_PER_S / 4;
static const int64_t PAUSE_MAX = 30 * NS_PER_S;

/* The listener's view of one helper. */
struct helper {
	struct child child;
	int64_t startedAt, startAt, pause; /* on the monotonic clock */
	int quickEnds;                     /* ends in a row, each soon after its start */
	int64_t stuckSince;                /* when its queue was first seen waiting untaken; 0: it was not */
	uint64_t taken;
	bool ending;                       /* the listener ended it, and has said why */
	bool toldCannotStart;
};

/* In memory that the handlers do not inherit: the listener writes it on
 * every tick. */
static struct helper *helpers;

static void startHelper(size_t i, int64_t now)
{
	const struct helper_kind *k = &KINDS[i];
	struct helper *h = &helpers[i];
	struct spawn_plan plan;

	memset(&plan, 0, sizeof(plan));
	plan.kind = k->kind;
	plan.nkeep = k->keeps(plan.keep);
	plan.console = k->console;
	plan.deathSignal = k->deathSignal;
	plan.run = k->run;
	if (plan.nkeep == 0) {
		h->startAt = INT64_MAX; /* the server runs without it */
		return;
	}
	if (processSpawn(&plan, &h->child) < 0) {
		h->pause = h->pause ? (2 * h->pause < PAUSE_MAX ? 2 * h->pause : PAUSE_MAX) : NS_PER_S;
		h->startAt = now + h->pause;
		if (!h->toldCannotStart)
			fprintf(stderr, "%s: cannot start %s: %s; trying again\n", program_invocation_short_name, k->name,
				strerror(errno));
		h->toldCannotStart = true;
		return;
	}
	h->toldCannotStart = false;
	h->startedAt = now;
	h->stuckSince = 0;
	h->taken = k->taken();
	h->ending = false;
	if (k->running)
		k->running(1);
}

void helpersStart(void)
{
	int64_t now = clockNanos(CLOCK_MONOTONIC);

	helpers = static_cast<struct helper *>(processKeptMemory(HELPERS * sizeof(struct helper)));
	if (!helpers)
		return;
	for (size_t i = 0; i < HELPERS; i++)
		startHelper(i, now);
}

static void scheduleStart(struct helper *h, int64_t now)
{
	h->quickEnds = now - h->startedAt >= HEALTHY ? 0 : h->quickEnds + 1;
	if (h->quickEnds <= 1)
		h->pause = 0;
	else
		h->pause = h->pause ? (2 * h->pause < PAUSE_MAX ? 2 * h->pause : PAUSE_MAX) : PAUSE_FIRST;
	h->startAt = now + h->pause;
}

static void sayEnded(const struct helper_kind *k, const struct helper *h, pid_t pid, const siginfo_t *info)
{
	char how[96];

	processDescribe(info, how, sizeof(how));
	if (h->pause == 0)
		fprintf(stderr, "%s: %s (process %d) %s; starting another\n", program_invocation_short_name, k->name,
			static_cast<int>(pid), how);
	else
		fprintf(stderr, "%s: %s (process %d) %s; starting another in %.2f s\n", program_invocation_short_name,
			k->name, static_cast<int>(pid), how, static_cast<double>(h->pause) / NS_PER_S);
}

/* Ends a helper that stopped or makes no progress; its end, once it
 * comes, is not said again. */
static void endHelper(const struct helper_kind *k, struct helper *h, const char *why)
{
	fprintf(stderr, "%s: %s (process %d) %s; ending it and starting another\n", program_invocation_short_name,
		k->name, static_cast<int>(h->child.pid), why);
	processKill(&h->child);
	h->ending = true;
	if (k->running)
		k->running(0);
}

/* Whether what waits in the helper's queue has waited untaken, the count
 * unmoved, for longer than its kind allows. */
static bool makesNoProgress(const struct helper_kind *k, struct helper *h, int64_t now)
{
	int queued = 0;
	uint64_t taken = k->taken();

	if (ioctl(k->queue(), FIONREAD, &queued) < 0 || queued == 0 || taken != h->taken) {
		h->taken = taken;
		h->stuckSince = 0;
		return false;
	}
	if (!h->stuckSince)
		h->stuckSince = now;
	return now - h->stuckSince >= k->stuckLimit;
}

static void lookAt(size_t i, int64_t now)
{
	const struct helper_kind *k = &KINDS[i];
	struct helper *h = &helpers[i];
	pid_t pid = h->child.pid;
	siginfo_t info;
	char why[96];

	if (!pid)
		return;
	switch (processLook(&h->child, &info)) {
	case CHILD_ENDED:
		if (k->running)
			k->running(0);
		scheduleStart(h, now);
		if (!h->ending)
			sayEnded(k, h, pid, &info);
		break;
	case CHILD_STOPPED:
		if (!h->ending) {
			processDescribe(&info, why, sizeof(why));
			endHelper(k, h, why);
		}
		break;
	case CHILD_RUNNING:
		if (!h->ending && makesNoProgress(k, h, now)) {
			snprintf(why, sizeof(why), "has taken nothing in for %.1f s", static_cast<double>(now - h->stuckSince) / NS_PER_S);
			endHelper(k, h, why);
		}
		break;
	}
}

void helpersLook(void)
{
	int64_t now = clockNanos(CLOCK_MONOTONIC);

	if (!helpers)
		return;
	for (size_t i = 0; i < HELPERS; i++)
		lookAt(i, now);
}

void helpersStartDue(void)
{
	int64_t now = clockNanos(CLOCK_MONOTONIC);

	if (!helpers)
		return;
	for (size_t i = 0; i < HELPERS; i++)
		if (!helpers[i].child.pid && now >= helpers[i].startAt)
			startHelper(i, now);
}

/*
 * The compile's worker threads and where they meet: a barrier once every
 * worker has read its parts, and the tables placed from the first on,
 * under one lock with a condition that a placed table, or a failure,
 * signals. A worker that fails stops the others where they wait.
 */
#include "index/building.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

uint32_t buildTakeNext(uint32_t *next, uint32_t n)
{
	uint32_t taken = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED);

	return taken < n ? taken : n;
}

bool buildFailed(struct index_build *b)
{
	pthread_mutex_lock(&b->lock);

	bool failed = b->failed;

	pthread_mutex_unlock(&b->lock);
	return failed;
}

void buildFail(struct index_build *b, int w, const char *what, int err)
{
	pthread_mutex_lock(&b->lock);
	if (!b->failed)
		b->failedTo = what;
	b->failed = true;
	b->error[w] = err;
	pthread_cond_broadcast(&b->changed);
	pthread_mutex_unlock(&b->lock);
}

int buildAwaitPartsRead(struct index_build *b)
{
	if (b->workers > 1)
		pthread_barrier_wait(&b->readDone);
	return buildFailed(b) ? -1 : 0;
}

/* The waiters wait for the run of placed tables to grow: only a table
 * that grows it wakes them, so that the workers do not all wake, and
 * queue for the lock, on every table placed. */
void buildNotePlaced(struct index_build *b, uint32_t t)
{
	pthread_mutex_lock(&b->lock);
	b->placed[t] = true;

	uint32_t before = b->placedTables;

	while (b->placedTables < 256 && b->placed[b->placedTables])
		b->placedTables++;
	if (b->placedTables != before)
		pthread_cond_broadcast(&b->changed);
	pthread_mutex_unlock(&b->lock);
}

int buildAwaitPlaced(struct index_build *b, uint32_t n)
{
	pthread_mutex_lock(&b->lock);
	while (b->placedTables < n && !b->failed)
		pthread_cond_wait(&b->changed, &b->lock);

	bool failed = b->failed;

	pthread_mutex_unlock(&b->lock);
	return failed ? -1 : 0;
}

struct worker_start {
	struct index_build *b;
	int w;
};

/* A worker starts once every one that could be started is: their number
 * is then known, and the barrier counts them. */
static void *runShare(void *arg)
{
	const struct worker_start *start = static_cast<const struct worker_start *>(arg);
	struct index_build *b = start->b;

	pthread_mutex_lock(&b->lock);
	while (!b->go)
		pthread_cond_wait(&b->changed, &b->lock);
	pthread_mutex_unlock(&b->lock);
	buildShare(b, start->w);
	return nullptr;
}

/* Starts up to b->workers threads, with the signals blocked (they go to
 * the compile's own thread): how many started. */
static int startThreads(struct index_build *b, pthread_t *threads, struct worker_start *starts)
{
	pthread_attr_t attr;
	sigset_t all, was;
	int started = 0;

	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, WORKER_STACK);
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &was);
	for (; started < b->workers; started++) {
		starts[started] = {b, started};
		if (pthread_create(&threads[started], &attr, runShare, &starts[started]) != 0)
			break;
	}
	pthread_sigmask(SIG_SETMASK, &was, nullptr);
	pthread_attr_destroy(&attr);
	return started;
}

/* Why the first worker that failed failed. */
static int workersError(const struct index_build *b)
{
	for (int i = 0; i < b->workers; i++)
		if (b->error[i])
			return b->error[i];
	return ECANCELED;
}

int buildRunWorkers(struct index_build *b)
{
	pthread_t threads[WORKERS_MAX];
	struct worker_start starts[WORKERS_MAX];
	int started = b->workers > 1 ? startThreads(b, threads, starts) : 0;

	/* the layout does not depend on how many workers build it: fewer
	 * than the processors allow where the system gives no more threads */
	b->workers = started > 0 ? started : 1;
	if (started > 0)
		pthread_barrier_init(&b->readDone, nullptr, static_cast<unsigned>(started));
	pthread_mutex_lock(&b->lock);
	b->go = true;
	pthread_cond_broadcast(&b->changed);
	pthread_mutex_unlock(&b->lock);
	if (started == 0)
		buildShare(b, 0);
	for (int i = 0; i < started; i++)
		pthread_join(threads[i], nullptr);
	if (started > 0)
		pthread_barrier_destroy(&b->readDone);
	for (int i = 0; i < b->workers; i++)
		if (!b->finished[i]) {
			errno = workersError(b);
			return -1;
		}
	return 0;
}

/*
 * The recorder: a process of its own, which the listener starts and
 * watches as its other helpers. It adds to the file what the handlers
 * send it through a pipe, one message a call (a handler is a new process,
 * which would fault in each page of the mapping it wrote), and what the
 * listener's other children send. What waits in the pipe, or was read
 * from it and not yet added, outlives a recorder that ends: the listener
 * keeps the pipe's reading end and the share, and the next recorder goes
 * on with them.
 */
#include "stats/layout.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "util/io.h"

int statsRecorderPipe = -1;
struct recorder_share *statsShare;
uint64_t statsSeenGeneration;
pid_t statsListenerPid;

/* The listener's: the pipe's reading end and the memory of the share. */
static int pipeOut = -1;
static int shareFd = -1;

static void closeFd(int *fd)
{
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
}

/* The recorder adds a message to its file, or to the new one where the
 * file went bad meanwhile, even under its hand (what went to the old one of
 * it is lost with that file). */
static void record(struct message *m)
{
	statsFollowFile(false);
	if (!statsMap)
		return;
	statsApply(m);
	if (statsGoneBad) {
		statsRenew(false);
		if (statsMap)
			statsApply(m);
	}
}

/* Adds the first count messages of the batch that are still there. A
 * recorder killed between adding one and clearing it leaves that one
 * counted twice; that is the whole window. */
static void recordBatch(size_t count)
{
	for (size_t i = 0; i < count; i++) {
		struct message *m = &statsShare->batch[i];

		if (m->kind != MESSAGE_NONE)
			record(m);
		m->kind = MESSAGE_NONE;
	}
}

/* The server's writers write each message whole and the recorder reads
 * whole messages' bytes, so a read returns whole messages; should one still
 * come split, the rest of it is read at once, so that the batch only ever
 * holds whole messages. How many it holds. */
static size_t wholeMessages(size_t have)
{
	char *bytes = reinterpret_cast<char *>(statsShare->batch);

	while (have % sizeof(struct message) != 0) {
		ssize_t n = ioReadSome(pipeOut, bytes + have, sizeof(struct message) - have % sizeof(struct message));

		if (n <= 0) { /* its writer is gone: the part is dropped */
			statsShare->batch[have / sizeof(struct message)].kind = MESSAGE_NONE;
			break;
		}
		have += static_cast<size_t>(n);
	}
	return have / sizeof(struct message);
}

static void nap(void)
{
	struct timespec pause = {0, RECORDER_NAP_NS};

	nanosleep(&pause, nullptr);
}

/* Adds what the recorder before it read and could not add, then counts
 * what comes through the pipe until every writer (the listener, each
 * handler, the other helpers) has closed it: so it outlives the listener
 * by as long as the calls its handlers hold. After a read that did not fill
 * its batch it naps: a handler's write then finds no reader waiting and
 * wakes nobody, which costs the call a tenth of what waking the recorder
 * would. The pipe holds far more than the calls of a nap. 0 once every
 * writer is gone, 1 when the pipe fails. */
static int recordUntilClosed(void)
{
	recordBatch(RECORDER_BATCH);
	for (;;) {
		ssize_t n = ioReadSome(pipeOut, statsShare->batch, sizeof(statsShare->batch));

		if (n <= 0)
			return n == 0 ? 0 : 1;
		/* what came may have waited a while: the file may have changed */
		statsCheckSize(false);
		statsFollowName(false);

		size_t whole = wholeMessages(static_cast<size_t>(n));

		__atomic_fetch_add(&statsShare->taken, whole, __ATOMIC_RELAXED);
		recordBatch(whole);
		if (whole < RECORDER_BATCH)
			nap();
	}
}

static struct recorder_share *mapShare(int fd)
{
	void *at = mmap(nullptr, sizeof(struct recorder_share), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

	return at == MAP_FAILED ? nullptr : static_cast<struct recorder_share *>(at);
}

/* The recorder keeps the pipe's end it reads, its file and the share, and
 * nothing else: not the console, so that whoever reads the server's output
 * sees its end once the listener and its calls are gone; not the listening
 * socket, so that it never keeps a restarted server from binding. It maps
 * the file and the share itself (the listener's mappings are kept from its
 * children). */
int statsRecorderRun(void *)
{
	int fd = statsFd;

	statsRecorderPipe = -1;
	statsMap = nullptr;
	statsFd = -1;
	statsShare = mapShare(shareFd);
	if (!statsShare)
		return 1;
	statsSeenGeneration = __atomic_load_n(&statsShare->generation, __ATOMIC_RELAXED);
	statsAdopt(fd, true);
	return recordUntilClosed();
}

int statsRecorderKeeps(int fds[STATS_RECORDER_KEEPS])
{
	if (statsRecorderPipe < 0 || statsFd < 0)
		return 0;
	fds[0] = pipeOut;
	fds[1] = statsFd;
	fds[2] = shareFd;
	return 3;
}

int statsRecorderQueue(void)
{
	return pipeOut;
}

uint64_t statsRecorderTaken(void)
{
	return statsShare ? __atomic_load_n(&statsShare->taken, __ATOMIC_RELAXED) : 0;
}

/* The pipe and the share for the listener's recorders, which the listener
 * starts as its other helpers. Without them the handlers inherit the
 * mapping and count in it themselves. */
void statsRecorderSetUp(void)
{
	int ends[2];
	int fd = memfd_create("hopserver-recorder", MFD_CLOEXEC);

	if (fd < 0)
		return;
	if (ftruncate(fd, sizeof(struct recorder_share)) < 0 || !(statsShare = mapShare(fd)) ||
	    pipe2(ends, O_CLOEXEC) < 0) {
		if (statsShare)
			munmap(statsShare, sizeof(struct recorder_share));
		statsShare = nullptr;
		close(fd);
		return;
	}
	fcntl(ends[1], F_SETPIPE_SZ, RECORDER_PIPE_BYTES); /* else the default size */
	fcntl(ends[1], F_SETFL, O_NONBLOCK);
	/* a fork copies no mapping it need not */
	madvise(statsShare, sizeof(*statsShare), MADV_DONTFORK);
	madvise(statsMap, sizeof(*statsMap), MADV_DONTFORK);
	shareFd = fd;
	statsSeenGeneration = 0;
	pipeOut = ends[0];
	statsRecorderPipe = ends[1];
}

/* The recorder ends once the handlers that still hold the pipe are gone;
 * the listener's mapping goes to the handlers it forks from now on. */
void statsRecorderStop(void)
{
	bool listener = statsRecorderPipe >= 0 && getpid() == statsListenerPid;

	closeFd(&statsRecorderPipe);
	closeFd(&pipeOut);
	closeFd(&shareFd);
	if (listener) {
		munmap(statsShare, sizeof(struct recorder_share));
		if (statsMap)
			madvise(statsMap, sizeof(*statsMap), MADV_DOFORK);
	}
	statsShare = nullptr;
}

int statsRecorderWriter(void)
{
	return statsRecorderPipe;
}

void statsKeepWriterOnly(void)
{
	if (statsRecorderPipe >= 0) {
		statsMap = nullptr; /* the listener's, which this process did not inherit */
		statsShare = nullptr;
	}
	statsFd = -1;
	pipeOut = -1;
	shareFd = -1;
}

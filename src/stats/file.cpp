/*
 * This process's statistics file: checked, created, taken over or put in
 * place of an invalid one, mapped, and replaced when it goes bad under the
 * mapping.
 */
#include "stats/layout.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "util/clock.h"

struct stats_file *statsMap;
int statsFd = -1;
volatile sig_atomic_t statsGoneBad;

static void closeFd(int *fd)
{
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
}

/* ---- Checking and creating the file ---- */

static const char *sizeFault(off_t size, char *why, size_t whySize)
{
	snprintf(why, whySize, "truncated or damaged (%lld bytes, not %zu)", static_cast<long long>(size),
		 sizeof(struct stats_file));
	return why;
}

/* Why the file open on fd is not a statistics file of this layout, or none. */
static const char *fileFault(int fd, char *why, size_t size)
{
	struct stats_head head;
	struct stat st;

	if (fstat(fd, &st) < 0)
		return strerror(errno);
	if (!S_ISREG(st.st_mode))
		return "not a regular file";
	if (st.st_size < static_cast<off_t>(sizeof(head)) || pread(fd, &head, sizeof(head), 0) != sizeof(head) ||
	    head.magic != STATS_MAGIC)
		return "not a hopserver statistics file";
	if (head.layout != STATS_LAYOUT) {
		snprintf(why, size, "of another layout (%u, not %u)", head.layout, STATS_LAYOUT);
		return why;
	}
	if (head.size != sizeof(struct stats_file) || st.st_size != static_cast<off_t>(sizeof(struct stats_file)))
		return sizeFault(st.st_size, why, size);
	return nullptr;
}

/* Readable by the server's group only, whatever the umask (the packaged
 * service has 0077): the ring holds dialled numbers. */
static void protect(int fd)
{
	fchmod(fd, STATS_MODE);
	fchown(fd, static_cast<uid_t>(-1), getegid());
}

/* Opens neither through a link nor blocking on a FIFO. */
static int openNamed(int flags)
{
	return open(STATS_FILE, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

/* How a writer came by its file (took over one that was there), or what
 * failed ("open", "create", "allocate") and why. */
struct obtained {
	const char *failed;
	char why[128];
	bool tookOver;
};

static const int LOST_RACE = -2; /* another process put its file there first: look again */
static const int OBTAIN_TRIES = 4;

static int failedTo(struct obtained *o, const char *step, int err)
{
	o->failed = step;
	snprintf(o->why, sizeof(o->why), "%s", strerror(err));
	return -1;
}

static bool sameFile(int fd, const struct stat *other)
{
	struct stat st;

	return other && fstat(fd, &st) == 0 && st.st_dev == other->st_dev && st.st_ino == other->st_ino;
}

/* The file just linked to the name from fd's, opened by that name, so that
 * its mappings show the name; LOST_RACE where another file took its place
 * meanwhile. */
static int reopenLinked(int fd, struct obtained *o)
{
	struct stat st;
	int named = fstat(fd, &st) < 0 ? -1 : openNamed(O_RDWR);

	if (named < 0)
		failedTo(o, "open", errno);
	if (named >= 0 && !sameFile(named, &st)) {
		close(named);
		named = LOST_RACE;
	}
	close(fd);
	return named;
}

/* A new file under a temporary name, its blocks allocated (a write to the
 * mapping can then never fail for want of space), its head written, and
 * put in place: renamed over the invalid file there, or linked to the name
 * where there was none, so that of two processes creating it at once one
 * fails (LOST_RACE) and takes over the other's; neither then counts in a
 * file that readers never see. The open descriptor, or -1. */
static int createFile(bool over, struct obtained *o)
{
	char tmp[] = STATS_FILE ".XXXXXX";
	struct stats_head head = {STATS_MAGIC, STATS_LAYOUT, 0, sizeof(struct stats_file), 0};
	int fd = mkostemp(tmp, O_CLOEXEC);
	int err;

	if (fd < 0)
		return failedTo(o, "create", errno);
	protect(fd);
	/* a file nobody else writes yet: where the file system has no
	 * fallocate, the C library may write its zeros instead */
	err = posix_fallocate(fd, 0, sizeof(struct stats_file));
	if (err == 0 && pwrite(fd, &head, sizeof(head), 0) != sizeof(head))
		err = errno;
	if (err == 0 && (over ? rename(tmp, STATS_FILE) : link(tmp, STATS_FILE)) < 0)
		err = errno;
	if (err != 0 || !over)
		unlink(tmp);
	if (err == 0)
		return over ? fd : reopenLinked(fd, o);
	close(fd);
	return !over && err == EEXIST ? LOST_RACE : failedTo(o, "create", err);
}

/* Replaces the invalid file open on victim while holding its lock, so that
 * of two processes replacing it at once the second finds the first's file
 * under the name instead (LOST_RACE). */
static int replaceLocked(int victim, struct obtained *o)
{
	struct stat was, named;

	if (flock(victim, LOCK_EX) < 0)
		return failedTo(o, "create", errno);
	if (fstat(victim, &was) < 0 || lstat(STATS_FILE, &named) < 0 || was.st_dev != named.st_dev ||
	    was.st_ino != named.st_ino)
		return LOST_RACE;
	return createFile(true, o);
}

/* Another process's valid file, its blocks allocated, so that no write
 * through a mapping of it can fail for want of space (a sparse copy has
 * none for its zeros). fallocate gives blocks to holes and leaves every
 * byte as it is while other processes count in the file; where the file
 * system cannot, the file is taken as it is. */
static int takeOver(int fd, struct obtained *o)
{
	int err;

	do
		err = fallocate(fd, 0, 0, sizeof(struct stats_file)) < 0 ? errno : 0;
	while (err == EINTR);
	if (err == 0 || err == EOPNOTSUPP || err == ENOSYS) {
		o->tookOver = true;
		return fd;
	}
	close(fd);
	return failedTo(o, "allocate", err);
}

/* Marks the file open on fd as left, or as counted in again, for the
 * readers; a file that is no longer whole is not written. */
static void markLeft(int fd, uint32_t left)
{
	struct stat st;

	if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(struct stats_file)))
		pwrite(fd, &left, sizeof(left), offsetof(struct stats_head, left));
}

/* A valid file that this process will count in: no longer left, should
 * a server have left it before. */
static int takeOverLeft(int fd, struct obtained *o)
{
	fd = takeOver(fd, o);
	markLeft(fd, 0);
	return fd;
}

/* Whether a file that cannot be opened is for a new one to replace: one
 * that is not the server's to write, or a link. Anything else (no
 * descriptor left, say) is not the file's fault. */
static bool replaceable(int err)
{
	return err == EACCES || err == EPERM || err == ELOOP;
}

/* One look at the name for obtainFile. */
static int obtainOnce(const struct stat *bad, bool *say, struct obtained *o)
{
	char reason[128];
	const char *fault = reason;
	int fd = openNamed(O_RDWR), made;

	if (fd < 0 && errno == ENOENT)
		return createFile(false, o);
	if (fd < 0 && !replaceable(errno))
		return failedTo(o, "open", errno);
	if (fd < 0)
		snprintf(reason, sizeof(reason), "%s", strerror(errno));
	else if (sameFile(fd, bad))
		snprintf(reason, sizeof(reason), "part of it cannot be written");
	else if (!(fault = fileFault(fd, reason, sizeof(reason))))
		return takeOverLeft(fd, o);
	if (*say)
		fprintf(stderr, "%s: replacing %s: %s\n", program_invocation_short_name, STATS_FILE, fault);
	*say = false;
	made = fd >= 0 ? replaceLocked(fd, o) : createFile(true, o);
	closeFd(&fd);
	return made;
}

/* A valid file under the name for this process to count in: taken over, or
 * created where there is none, or put in place of an invalid one (named
 * with the reason on standard error when say). Never the file bad, which
 * went bad under a mapping. The descriptor, or -1 with what failed in *o. */
static int obtainFile(const struct stat *bad, bool say, struct obtained *o)
{
	for (int i = 0; i < OBTAIN_TRIES; i++) {
		int fd = obtainOnce(bad, &say, o);

		if (fd != LOST_RACE)
			return fd;
	}
	o->failed = "create";
	snprintf(o->why, sizeof(o->why), "other processes replaced it again and again");
	return -1;
}

int statsOpenValid(int flags, char *why, size_t size)
{
	int fd = openNamed(flags);
	const char *fault;

	why[0] = '\0';
	if (fd < 0) {
		snprintf(why, size, "%s", strerror(errno));
		return -1;
	}
	fault = fileFault(fd, why, size);
	if (fault) {
		if (fault != why)
			snprintf(why, size, "%s", fault);
		close(fd);
		return -1;
	}
	return fd;
}

/* ---- A mapping gone bad ---- */

static struct sigaction previousBusAction;

/* An access through the mapping faults when the file under it was cut
 * short, or a hole in it could get no block. The mapping is then covered
 * with anonymous memory, so that the access completes and the process goes
 * on, and the file is noted as gone bad. Any other SIGBUS gets the action it
 * had before: the faulting access, on return, faults again (and a SIGBUS
 * that was sent is raised again). mmap, sigaction and raise are system
 * calls, safe in a signal handler. Only a process that maps the file
 * itself takes SIGBUS here (a handler, which has the listener's pointer
 * alone, takes the default as it starts), so statsMap is its own. */
static void onBusFault(int sig, siginfo_t *info, void *context)
{
	char *at = static_cast<char *>(info->si_addr), *base = reinterpret_cast<char *>(statsMap);
	int saved = errno;

	(void)context;
	if (info->si_code > 0 && statsMap && at >= base && at < base + sizeof(struct stats_file) &&
	    mmap(base, sizeof(struct stats_file), PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED | MAP_ANONYMOUS, -1,
		 0) != MAP_FAILED) {
		statsGoneBad = 1;
	} else {
		sigaction(SIGBUS, &previousBusAction, nullptr);
		if (info->si_code <= 0)
			raise(sig);
	}
	errno = saved;
}

/* In each process that maps the file for counting, as it maps it. */
static void catchBusFaults(void)
{
	struct sigaction sa, was;

	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = onBusFault;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	if (sigaction(SIGBUS, &sa, &was) == 0 && was.sa_sigaction != onBusFault)
		previousBusAction = was;
}

/* ---- This process's file ---- */

struct stats_file *statsMapFile(int fd, int prot)
{
	void *at = mmap(nullptr, sizeof(struct stats_file), prot, MAP_SHARED, fd, 0);

	return at == MAP_FAILED ? nullptr : static_cast<struct stats_file *>(at);
}

/* Stored before any access through it, which the fault handler relies on. */
static void setMapping(struct stats_file *at)
{
	statsMap = at;
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
}

/* A process maps one file at a time: the one of its working directory. */
void statsDropFile(void)
{
	if (statsMap)
		munmap(statsMap, sizeof(struct stats_file));
	setMapping(nullptr);
	statsGoneBad = 0;
	closeFd(&statsFd);
}

void statsAdopt(int fd, bool keep)
{
	struct stats_file *at = statsMapFile(fd, PROT_READ | PROT_WRITE);
	int err = errno;

	if (at && statsRecorderPipe >= 0)
		madvise(at, sizeof(*at), MADV_DONTFORK);
	catchBusFaults();
	setMapping(at);
	if (at && keep)
		statsFd = fd;
	else
		close(fd);
	errno = err;
}

static void sayWithout(const struct obtained *o)
{
	fprintf(stderr, "%s: cannot %s %s: %s; running without statistics\n", program_invocation_short_name, o->failed,
		STATS_FILE, o->why);
}

/* Counting goes on in the file open on fd, or without one (-1, with what
 * failed in *o): the file before, where it is another, is marked as left;
 * it is unmapped. raise:
 * this process put a new file in place of one gone bad, which the other
 * that shares the recorder's pipe is to follow. Where there is no file to
 * be had, the listener says so (say) and goes on without statistics. */
static void moveTo(int fd, struct obtained *o, bool raise, bool say)
{
	struct stat next;

	if (fd < 0 || fstat(fd, &next) < 0 || !sameFile(statsFd, &next))
		markLeft(statsFd, STATS_LEFT);
	statsDropFile();
	if (fd >= 0)
		statsAdopt(fd, true);
	if (!statsMap && fd >= 0)
		failedTo(o, "map", errno);
	if (statsShare) {
		if (raise && statsMap)
			__atomic_fetch_add(&statsShare->generation, 1, __ATOMIC_RELAXED);
		statsSeenGeneration = __atomic_load_n(&statsShare->generation, __ATOMIC_RELAXED);
	}
	if (!statsMap && say) {
		sayWithout(o);
		statsRecorderStop();
	}
}

/* The file under this process's mapping went bad (own), or the process it
 * shares the recorder's pipe with put a new file in its place: counting
 * goes on in the file under the name, a new one where that is the bad one
 * (the listener, which says), and the other follows. Where there is none
 * to be had, the listener says so and goes on without statistics. */
void statsRenew(bool say)
{
	char why[128];
	const char *fault = "part of it cannot be written";
	struct stat bad;
	bool own = statsGoneBad, known = statsFd >= 0 && fstat(statsFd, &bad) == 0;
	struct obtained o = {"create", "", false};

	if (known && bad.st_size != static_cast<off_t>(sizeof(struct stats_file))) {
		fault = sizeFault(bad.st_size, why, sizeof(why));
		own = true;
	}
	if (own && say)
		fprintf(stderr, "%s: replacing %s: %s\n", program_invocation_short_name, STATS_FILE, fault);

	moveTo(obtainFile(own && known ? &bad : nullptr, false, &o), &o, own, say);
}

void statsFollowFile(bool say)
{
	if (statsGoneBad || (statsShare && __atomic_load_n(&statsShare->generation, __ATOMIC_RELAXED) != statsSeenGeneration))
		statsRenew(say);
}

/* A file cut short to 8 KiB, say, faults nowhere yet: the counters' page
 * is still there. */
void statsCheckSize(bool say)
{
	struct stat st;

	if (statsFd >= 0 && fstat(statsFd, &st) == 0 && st.st_size != static_cast<off_t>(sizeof(struct stats_file)))
		statsRenew(say);
}

/* Whether the name holds a file other than this process's, or none. */
static bool nameMoved(void)
{
	struct stat mine, named;

	if (statsFd < 0 || fstat(statsFd, &mine) < 0)
		return false;
	if (lstat(STATS_FILE, &named) < 0)
		return errno == ENOENT;
	return named.st_dev != mine.st_dev || named.st_ino != mine.st_ino;
}

/* The recorder takes over the valid file that the listener found or put
 * under the name, and leaves an invalid one to the listener. */
static void recorderFollowsName(void)
{
	char why[128];
	struct obtained o = {"open", "", false};
	int fd = statsOpenValid(O_RDWR, why, sizeof(why));

	if (fd >= 0 && (fd = takeOver(fd, &o)) >= 0)
		moveTo(fd, &o, false, false);
}

void statsFollowName(bool say)
{
	struct obtained o = {"create", "", false};

	if (!nameMoved())
		return;
	if (!say) {
		recorderFollowsName();
		return;
	}

	bool gone = access(STATS_FILE, F_OK) < 0 && errno == ENOENT;
	int fd = obtainFile(nullptr, true, &o);

	if (fd >= 0 && gone)
		fprintf(stderr, "%s: %s was removed; counting in a new one\n", program_invocation_short_name, STATS_FILE);
	else if (fd >= 0 && o.tookOver)
		fprintf(stderr, "%s: %s is another statistics file now; counting in it\n", program_invocation_short_name,
			STATS_FILE);
	moveTo(fd, &o, false, true);
}

int statsStart(void)
{
	struct obtained o = {"create", "", false};

	statsRecorderStop();
	statsDropFile();

	int fd = obtainFile(nullptr, true, &o);

	if (fd >= 0) {
		protect(fd);
		statsAdopt(fd, true);
		if (!statsMap)
			failedTo(&o, "map", errno);
	}
	if (!statsMap) {
		sayWithout(&o);
		return -1;
	}
	statsListenerPid = getpid();
	statsRecorderSetUp();
	return 0;
}

void statsListening(void)
{
	if (statsMap)
		__atomic_store_n(&statsMap->head.start_time_ns, clockNanos(CLOCK_REALTIME), __ATOMIC_RELAXED);
}

int statsAttach(void)
{
	char why[128];
	struct obtained o = {"open", "", false};

	statsRecorderStop(); /* what this process counts now goes to its own mapping */
	statsDropFile();

	int fd = statsOpenValid(O_RDWR, why, sizeof(why));

	if (fd >= 0)
		fd = takeOver(fd, &o);
	if (fd < 0)
		return -1;
	statsAdopt(fd, false);
	return statsMap ? 0 : -1;
}

void statsTick(void)
{
	statsCheckSize(true);
	statsFollowFile(true);
	statsFollowName(true);
}


#include "stats/stats.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/*
 * Invariants of the file, which processes of different runs share:
 * - Its size and layout never change while it has that name; a new layout
 *   gets a new STATS_LAYOUT and a new file.
 * - A next-hop slot goes from free to naming (one process has claimed it) to
 *   named, and never back; its name is written before it is named, and its
 *   count only grows.
 * - The n-th call recorded (from 0) goes to ring slot n % STATS_RING_CALLS.
 *   The slot's sequence is 2n + 1 while that call is written and 2n + 2 once
 *   it is whole; a writer only ever raises it, so a newer call takes a slot
 *   over from an older one, also from one whose writer died halfway. A
 *   writer stalled halfway may go on once it was lapped, and finish its
 *   words over the newer call's; so a record carries a check over its words
 *   and its sequence, and a slot whose check fails holds no call.
 */

static const uint64_t STATS_MAGIC = 0x5354415453504f48; /* "HOPSTATS" */
static const uint32_t STATS_LAYOUT = 2;
static const size_t HOP_SLOTS = 2 * STATS_HOP_NAMES; /* half full at most: short probes */
static const size_t NEAR_HOP_SLOTS = 112; /* the first names, on the counters' page */
static const size_t HOP_NAME_BYTES = 16;
static const size_t RECORD_WORDS = sizeof(struct stats_record) / sizeof(uint64_t);
static const mode_t STATS_MODE = 0640;

enum hop_state : uint64_t { HOP_FREE, HOP_NAMING, HOP_NAMED };

struct hop_slot {
	uint64_t state;
	char name[HOP_NAME_BYTES]; /* zero-padded */
	uint64_t count;
};

struct alignas(64) call_slot {
	uint64_t seq;
	uint64_t words[RECORD_WORDS]; /* a struct stats_record */
	uint64_t check;               /* over the words and the whole call's sequence */
};

struct stats_head {
	uint64_t magic;
	uint32_t layout;
	uint32_t unused;
	uint64_t size;
	int64_t start_time_ns;
};

/* The counters a call adds to share the first page with the first next
 * hops' names; each group that other processes write at the same moment has
 * a cache line of its own. */
struct stats_file {
	struct stats_head head;
	alignas(64) uint64_t connections; /* this line: the listener's, and rare ones */
	uint64_t unserved;
	uint64_t console_dropped;
	uint64_t timed_out;
	uint64_t compiles[STATS_COMPILES];
	alignas(64) uint64_t replies[STATS_ROUTES][STATS_DIALS];
	uint64_t lookups[STATS_PATHS];
	uint64_t hop_other;
	uint64_t hop_names; /* names claimed, or about to be */
	int64_t table_ctime_ns;
	alignas(64) uint64_t lookup_buckets[STATS_LOOKUP_BOUNDS + 1];
	uint64_t lookup_ns_sum;
	alignas(64) uint64_t ring_next;
	alignas(64) struct hop_slot near_hops[NEAR_HOP_SLOTS];
	alignas(4096) struct hop_slot hops[HOP_SLOTS];
	struct call_slot ring[STATS_RING_CALLS];
};

static_assert(sizeof(struct stats_record) % sizeof(uint64_t) == 0, "a record is whole words");
static_assert(sizeof(struct call_slot) == 64, "a ring record fills one cache line");
static_assert(offsetof(struct stats_file, hops) == 4096, "the counters and the first names fill one page");
static_assert(STATS_HOP_SIZE <= HOP_NAME_BYTES, "a next hop fits a slot's name");

const int64_t statsLookupBoundsNs[STATS_LOOKUP_BOUNDS] = {
	10000, 25000, 50000, 100000, 250000, 500000,
	1000000, 2500000, 5000000, 10000000, 25000000, 50000000, 100000000,
};

/* A handler is a new process, which would fault in each page of the
 * mapping it wrote: two or three for a call. So it sends what it counts to
 * the recorder instead, in one write, which a pipe never splits (at most
 * PIPE_BUF bytes), and the recorder, whose pages are resident, adds it to
 * the file. */
enum message_kind : uint32_t {
	MESSAGE_NONE, /* a batch's slot already added */
	MESSAGE_CALL,
	MESSAGE_COMPILE,
	MESSAGE_TIMED_OUT,
	MESSAGE_CONSOLE_DROPPED,
};

struct message {
	uint32_t kind;
	uint32_t compile; /* an enum stats_compile */
	union {
		struct stats_call call;
		uint64_t lines; /* console lines dropped */
	};
};

static_assert(sizeof(struct message) <= PIPE_BUF, "a message is written whole");

static const int RECORDER_PIPE_BYTES = 1 << 20; /* about 13,000 calls */
static const size_t RECORDER_BATCH = 512;        /* messages a read takes at most */
static const long RECORDER_NAP_NS = 10000000;

/* What the listener shares with the recorders it starts, one at a time:
 * the batch that a recorder read from the pipe, each message cleared once
 * it is added, so that the next recorder adds what the last one could not;
 * and the file's generation, raised by whichever of the two put a new file
 * in place of one gone bad, so that the other follows. */
struct recorder_share {
	uint64_t generation;
	struct message batch[RECORDER_BATCH];
};

/* This process's mapping to count in; none without one. Where there is a
 * recorder, a handler has only the listener's pointer, to memory it did not
 * inherit (MADV_DONTFORK). */
static struct stats_file *stats;

/* The listener's and the recorder's file under that mapping, kept open to
 * see it cut short; -1 elsewhere. */
static int statsFd = -1;

/* Set where a fault in the mapping left it to anonymous memory. */
static volatile sig_atomic_t goneBad;

/* The recorder's pipe (its writing end, never blocking), inherited by the
 * handlers; -1 without a recorder. A handler that reaches the recorder
 * writes no variable of the listener's: the page would then be copied for
 * it. */
static int recorder = -1;

/* The listener's, for its recorders: the pipe's reading end, kept so that
 * what waits in the pipe outlives a recorder that ends; a pidfd of the
 * running recorder; and the memory that it shares with them. */
static int pipeOut = -1;
static int watch = -1;
static bool recorderRunning;
static struct recorder_share *share;
static uint64_t seenGeneration; /* the share's generation of this process's file */

/* The listener, whose mapping is its own where there is a recorder. */
static pid_t mapper;

/* A process that forgot the listener's mapping maps the file once it counts. */
static bool attachOnCount;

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

static int64_t wallClockNs(void)
{
	struct timespec now;

	clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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

/* How a writer came by its file, or what failed ("open", "create",
 * "allocate") and why. */
struct obtained {
	const char *failed;
	char why[128];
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
	if (err == 0 || err == EOPNOTSUPP || err == ENOSYS)
		return fd;
	close(fd);
	return failedTo(o, "allocate", err);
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
		return takeOver(fd, o);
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

/* The file open when it is valid; -1 with why (size bytes) when it cannot
 * be used. */
static int openValid(int flags, char *why, size_t size)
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
static bool busFaultsCaught;

/* Whether the mapping is this process's: a handler that reaches the
 * recorder has the listener's pointer only, and other mappings of its own
 * (the route index's) may lie where the listener's does. */
static bool mappedHere(void)
{
	return stats && (recorder < 0 || getpid() == mapper);
}

/* An access through the mapping faults when the file under it was cut
 * short, or a hole in it could get no block. The mapping is then covered
 * with anonymous memory, so that the access completes and the process goes
 * on, and the file is noted as gone bad. Any other SIGBUS gets the action it
 * had before: the faulting access, on return, faults again (and a SIGBUS
 * that was sent is raised again). mmap, sigaction, getpid and raise are
 * system calls, safe in a signal handler. */
static void onBusFault(int sig, siginfo_t *info, void *context)
{
	char *at = static_cast<char *>(info->si_addr), *base = reinterpret_cast<char *>(stats);
	int saved = errno;

	(void)context;
	if (info->si_code > 0 && mappedHere() && at >= base && at < base + sizeof(struct stats_file) &&
	    mmap(base, sizeof(struct stats_file), PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED | MAP_ANONYMOUS, -1,
		 0) != MAP_FAILED) {
		goneBad = 1;
	} else {
		sigaction(SIGBUS, &previousBusAction, nullptr);
		if (info->si_code <= 0)
			raise(sig);
	}
	errno = saved;
}

/* In each process that maps the file for counting; the handlers it forks
 * inherit the handler. */
static void catchBusFaults(void)
{
	struct sigaction sa;

	if (busFaultsCaught)
		return;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = onBusFault;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	busFaultsCaught = sigaction(SIGBUS, &sa, &previousBusAction) == 0;
}

/* ---- This process's file ---- */

static struct stats_file *mapFile(int fd, int prot)
{
	void *at = mmap(nullptr, sizeof(struct stats_file), prot, MAP_SHARED, fd, 0);

	return at == MAP_FAILED ? nullptr : static_cast<struct stats_file *>(at);
}

/* Stored before any access through it, which the fault handler relies on. */
static void setMapping(struct stats_file *at)
{
	stats = at;
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
}

/* A process maps one file at a time: the one of its working directory. */
static void dropFile(void)
{
	if (stats)
		munmap(stats, sizeof(struct stats_file));
	setMapping(nullptr);
	goneBad = 0;
	closeFd(&statsFd);
}

/* Maps the file open on fd to count in, and keeps fd where the process
 * watches the file (keep), else closes it. The listener keeps its mapping
 * from the handlers it forks. */
static void adopt(int fd, bool keep)
{
	struct stats_file *at = mapFile(fd, PROT_READ | PROT_WRITE);
	int err = errno;

	if (at && recorder >= 0)
		madvise(at, sizeof(*at), MADV_DONTFORK);
	catchBusFaults();
	setMapping(at);
	if (at && keep)
		statsFd = fd;
	else
		close(fd);
	errno = err;
}

static void stopRecorder(void);

static void sayWithout(const struct obtained *o)
{
	fprintf(stderr, "%s: cannot %s %s: %s; running without statistics\n", program_invocation_short_name, o->failed,
		STATS_FILE, o->why);
}

/* The file under this process's mapping went bad (own), or the process it
 * shares the recorder's pipe with put a new file in its place: counting
 * goes on in the file under the name, a new one where that is the bad one
 * (the listener, which says), and the other follows. Where there is none
 * to be had, the listener says so and goes on without statistics. */
static void renew(bool say)
{
	char why[128];
	const char *fault = "part of it cannot be written";
	struct stat bad;
	bool own = goneBad, known = statsFd >= 0 && fstat(statsFd, &bad) == 0;
	struct obtained o = {"create", ""};

	if (known && bad.st_size != static_cast<off_t>(sizeof(struct stats_file))) {
		fault = sizeFault(bad.st_size, why, sizeof(why));
		own = true;
	}
	if (own && say)
		fprintf(stderr, "%s: replacing %s: %s\n", program_invocation_short_name, STATS_FILE, fault);

	int fd = obtainFile(own && known ? &bad : nullptr, false, &o);

	dropFile();
	if (fd >= 0)
		adopt(fd, true);
	if (!stats && fd >= 0)
		failedTo(&o, "map", errno);
	if (share) {
		if (own && stats)
			__atomic_fetch_add(&share->generation, 1, __ATOMIC_RELAXED);
		seenGeneration = __atomic_load_n(&share->generation, __ATOMIC_RELAXED);
	}
	if (!stats && say) {
		sayWithout(&o);
		stopRecorder();
	}
}

/* What the listener and the recorder look at before they count: a fault
 * noted, or a new file that the other put in place. */
static void followFile(bool say)
{
	if (goneBad || (share && __atomic_load_n(&share->generation, __ATOMIC_RELAXED) != seenGeneration))
		renew(say);
}

/* A file cut short may fault nowhere yet (to 8 KiB, the counters' page is
 * still there), so the listener and the recorder look at its size now and
 * then. */
static void checkSize(bool say)
{
	struct stat st;

	if (statsFd >= 0 && fstat(statsFd, &st) == 0 && st.st_size != static_cast<off_t>(sizeof(struct stats_file)))
		renew(say);
}

static void startRecorder(void);

int statsStart(void)
{
	struct obtained o = {"create", ""};

	stopRecorder();
	dropFile();

	int fd = obtainFile(nullptr, true, &o);

	if (fd >= 0) {
		protect(fd);
		adopt(fd, true);
		if (!stats)
			failedTo(&o, "map", errno);
	}
	if (!stats) {
		sayWithout(&o);
		return -1;
	}
	mapper = getpid();
	startRecorder();
	return 0;
}

void statsListening(void)
{
	if (stats)
		__atomic_store_n(&stats->head.start_time_ns, wallClockNs(), __ATOMIC_RELAXED);
}

int statsAttach(void)
{
	char why[128];
	struct obtained o = {"open", ""};

	stopRecorder(); /* what this process counts now goes to its own mapping */
	dropFile();

	int fd = openValid(O_RDWR, why, sizeof(why));

	if (fd >= 0)
		fd = takeOver(fd, &o);
	if (fd < 0)
		return -1;
	adopt(fd, false);
	return stats ? 0 : -1;
}

void statsForgetInherited(void)
{
	if (recorder >= 0) { /* the listener's mapping, kept from its children */
		setMapping(nullptr);
		attachOnCount = true;
	}
	recorder = -1;
	pipeOut = -1;
	watch = -1;
	statsFd = -1;
	share = nullptr;
	recorderRunning = false;
}

/* ---- Counting ---- */

static void add(uint64_t *counter, uint64_t n)
{
	__atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

static uint64_t *counterAt(size_t offset)
{
	return reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(stats) + offset);
}

/* The listener counts in its own mapping, in the new file where this one
 * went bad, even under its hand. */
static void countOwn(size_t offset, uint64_t n)
{
	followFile(true);
	if (!stats)
		return;
	add(counterAt(offset), n);
	if (goneBad) {
		renew(true);
		if (stats)
			add(counterAt(offset), n);
	}
}

void statsCountConnection(void)
{
	countOwn(offsetof(struct stats_file, connections), 1);
}

void statsCountUnserved(void)
{
	countOwn(offsetof(struct stats_file, unserved), 1);
}

static uint32_t nameHash(const char *name)
{
	uint32_t h = 2166136261u;

	for (size_t i = 0; i < HOP_NAME_BYTES && name[i]; i++)
		h = (h ^ static_cast<unsigned char>(name[i])) * 16777619u;
	return h;
}

/* A place among the STATS_HOP_NAMES names, taken back when it is not used. */
static bool reserveName(void)
{
	if (__atomic_fetch_add(&stats->hop_names, 1, __ATOMIC_RELAXED) < STATS_HOP_NAMES)
		return true;
	__atomic_fetch_sub(&stats->hop_names, 1, __ATOMIC_RELAXED);
	return false;
}

/* Names a free slot; false when another process claimed it first. */
static bool claimSlot(struct hop_slot *slot, const char *name)
{
	uint64_t expected = HOP_FREE;

	if (!__atomic_compare_exchange_n(&slot->state, &expected, HOP_NAMING, false, __ATOMIC_RELAXED,
					 __ATOMIC_RELAXED))
		return false;
	memcpy(slot->name, name, HOP_NAME_BYTES);
	__atomic_store_n(&slot->state, HOP_NAMED, __ATOMIC_RELEASE);
	return true;
}

/* A slot's state. Read by a read-modify-write where the slot's page may be
 * untouched yet: a handler's first touch of a page of the mapping then
 * faults it in once, writable, instead of once to read and once more to
 * write (every handler is a new process, which faults in each page it
 * touches). */
static uint64_t slotState(struct hop_slot *slot, bool firstTouch)
{
	return firstTouch ? __atomic_fetch_or(&slot->state, 0, __ATOMIC_ACQUIRE)
			  : __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
}

/* The slot among count that counts name (HOP_NAME_BYTES, zero-padded):
 * found along its probe sequence, or claimed at the first free slot there.
 * A slot still being named is passed by, never waited for: should that
 * name be this one, it gets a second slot, and readers add the two. None
 * when the slots are full or all the names are taken. */
static struct hop_slot *probe(struct hop_slot *slots, size_t count, uint32_t h, const char *name, bool firstTouch)
{
	bool reserved = false;

	for (size_t i = 0; i < count; i++) {
		struct hop_slot *slot = &slots[(h + i) % count];
		uint64_t state = slotState(slot, firstTouch);

		if (state == HOP_FREE) {
			if (!reserved && !(reserved = reserveName()))
				return nullptr;
			if (claimSlot(slot, name))
				return slot;
			state = __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
		}
		if (state == HOP_NAMED && memcmp(slot->name, name, HOP_NAME_BYTES) == 0) {
			if (reserved)
				__atomic_fetch_sub(&stats->hop_names, 1, __ATOMIC_RELAXED);
			return slot;
		}
	}
	if (reserved)
		__atomic_fetch_sub(&stats->hop_names, 1, __ATOMIC_RELAXED);
	return nullptr;
}

/* The first names are counted on the page of the other counters, which a
 * call touches anyway: an exchange with few next hops costs no further
 * page. */
static struct hop_slot *hopSlot(const char *name)
{
	uint32_t h = nameHash(name);
	struct hop_slot *slot = probe(stats->near_hops, NEAR_HOP_SLOTS, h, name, false);

	return slot ? slot : probe(stats->hops, HOP_SLOTS, h, name, true);
}

static void countHop(const char *next_hop)
{
	char name[HOP_NAME_BYTES] = {0};
	struct hop_slot *slot;

	memcpy(name, next_hop, strnlen(next_hop, STATS_HOP_SIZE - 1));
	slot = hopSlot(name);
	add(slot ? &slot->count : &stats->hop_other, 1);
}

static size_t bucketOf(int64_t ns)
{
	size_t b = 0;

	while (b < STATS_LOOKUP_BOUNDS && ns > statsLookupBoundsNs[b])
		b++;
	return b;
}

/* A mix of the record's words and the sequence of the call they make up:
 * words of another call, or of this call in another lap's slot, fail it. */
static uint64_t recordCheck(uint64_t whole, const uint64_t words[RECORD_WORDS])
{
	uint64_t h = whole * 0x9e3779b97f4a7c15u;

	for (size_t i = 0; i < RECORD_WORDS; i++) {
		h = (h ^ words[i]) * 0xff51afd7ed558ccdu;
		h ^= h >> 32;
	}
	return h;
}

/* Writes the n-th call into its slot, seqlock fashion: the odd sequence
 * first, then the words and their check, then the even one. A writer that
 * finds a newer call's sequence in the slot has been lapped and writes
 * nothing. The first guess is the call of the last lap, whole: the slot is
 * touched by a compare-and-swap, a write whether or not it succeeds, so its
 * page is faulted in once (see slotState). */
static void ringWrite(const struct stats_record *record)
{
	uint64_t n = __atomic_fetch_add(&stats->ring_next, 1, __ATOMIC_RELAXED);
	struct call_slot *slot = &stats->ring[n % STATS_RING_CALLS];
	uint64_t writing = 2 * n + 1, seq = n >= STATS_RING_CALLS ? writing - 2 * STATS_RING_CALLS + 1 : 0;
	uint64_t words[RECORD_WORDS];

	while (!__atomic_compare_exchange_n(&slot->seq, &seq, writing, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		if (seq >= writing)
			return;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	memcpy(words, record, sizeof(words));
	for (size_t i = 0; i < RECORD_WORDS; i++)
		__atomic_store_n(&slot->words[i], words[i], __ATOMIC_RELAXED);
	__atomic_store_n(&slot->check, recordCheck(writing + 1, words), __ATOMIC_RELAXED);
	__atomic_compare_exchange_n(&slot->seq, &writing, writing + 1, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

static void countCall(const struct stats_call *call)
{
	const struct stats_record *r = &call->record;

	add(&stats->replies[call->route][strcmp(r->next_hop, "local") == 0 ? STATS_DIAL_SIP : STATS_DIAL_H323], 1);
	add(&stats->lookups[r->path < STATS_PATHS ? r->path : static_cast<uint8_t>(STATS_PATH_NONE)], 1);
	add(&stats->lookup_buckets[bucketOf(call->lookup_ns)], 1);
	add(&stats->lookup_ns_sum, static_cast<uint64_t>(call->lookup_ns));
	if (call->table_ctime_ns)
		__atomic_store_n(&stats->table_ctime_ns, call->table_ctime_ns, __ATOMIC_RELAXED);
	countHop(r->next_hop);
	ringWrite(r);
}

/* ---- The recorder ---- */

/* Counts one message in this process's mapping. Only the server's own
 * processes write to the pipe, but an index out of range is still never
 * used. */
static void apply(struct message *m)
{
	switch (m->kind) {
	case MESSAGE_CALL:
		if (m->call.route >= STATS_ROUTES)
			break;
		m->call.record.extension[STATS_EXTENSION_SIZE - 1] = '\0';
		m->call.record.next_hop[STATS_HOP_SIZE - 1] = '\0';
		countCall(&m->call);
		break;
	case MESSAGE_COMPILE:
		if (m->compile < STATS_COMPILES)
			add(&stats->compiles[m->compile], 1);
		break;
	case MESSAGE_TIMED_OUT:
		add(&stats->timed_out, 1);
		break;
	case MESSAGE_CONSOLE_DROPPED:
		add(&stats->console_dropped, m->lines);
		break;
	}
}

/* The recorder adds a message to its file, or to the new one where the
 * file went bad meanwhile, even under its hand (what went to the old one of
 * it is lost with that file). */
static void record(struct message *m)
{
	followFile(false);
	if (!stats)
		return;
	apply(m);
	if (goneBad) {
		renew(false);
		if (stats)
			apply(m);
	}
}

/* Adds the first count messages of the batch that are still there. A
 * recorder killed between adding one and clearing it leaves that one
 * counted twice; that is the whole window. */
static void recordBatch(size_t count)
{
	for (size_t i = 0; i < count; i++) {
		struct message *m = &share->batch[i];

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
	char *bytes = reinterpret_cast<char *>(share->batch);

	while (have % sizeof(struct message) != 0) {
		ssize_t n = read(pipeOut, bytes + have, sizeof(struct message) - have % sizeof(struct message));

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) { /* its writer is gone: the part is dropped */
			share->batch[have / sizeof(struct message)].kind = MESSAGE_NONE;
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
 * what comes through the pipe until every writer (the listener and each
 * handler) has closed it. After a read that did not fill its batch it
 * naps: a handler's write then finds no reader waiting and wakes nobody,
 * which costs the call a tenth of what waking the recorder would. The pipe
 * holds far more than the calls of a nap. */
[[noreturn]] static void recordUntilClosed(void)
{
	recordBatch(RECORDER_BATCH);
	for (;;) {
		checkSize(false);

		ssize_t n = read(pipeOut, share->batch, sizeof(share->batch));

		if (n == 0)
			_exit(0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			_exit(1);
		}

		size_t whole = wholeMessages(static_cast<size_t>(n));

		recordBatch(whole);
		if (whole < RECORDER_BATCH)
			nap();
	}
}

/* Descriptors a to b (inclusive), where there are any. */
static void closeBetween(int a, int b)
{
	if (a <= b)
		close_range(static_cast<unsigned>(a), static_cast<unsigned>(b), 0);
}

/* The recorder keeps the pipe's end it reads and its file, and nothing
 * else: not the console, so that whoever reads the server's output sees
 * its end once the listener and its calls are gone; not the listening
 * socket, so that it never keeps a restarted server from binding. SIGTERM
 * ends it, as any process, not as the listener's handler would have it. */
[[noreturn]] static void becomeRecorder(void)
{
	int low = pipeOut < statsFd ? pipeOut : statsFd, high = pipeOut < statsFd ? statsFd : pipeOut;

	signal(SIGTERM, SIG_DFL);
	closeBetween(0, low - 1);
	closeBetween(low + 1, high - 1);
	closeBetween(high + 1, INT_MAX);
	recorder = -1;
	watch = -1;
	recordUntilClosed();
}

/* The listener's mapping and the share are kept from the handlers (a fork
 * copies no mapping it need not), but not from a recorder. */
static void keepFromChildren(bool keep)
{
	int advice = keep ? MADV_DONTFORK : MADV_DOFORK;

	if (stats)
		madvise(stats, sizeof(*stats), advice);
	if (share)
		madvise(share, sizeof(*share), advice);
}

static int readWhole(int fd, void *buf, size_t size)
{
	size_t got = 0;

	while (got < size) {
		ssize_t n = read(fd, static_cast<char *>(buf) + got, size - got);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		got += static_cast<size_t>(n);
	}
	return 0;
}

/* The recorder is a grandchild of the listener's, nobody's child to wait
 * for. Its parent sends its pid back and waits until the listener has a
 * pidfd of it, so that the pid cannot have gone to another process
 * meanwhile (a recorder that ended at once stays its parent's zombie). 0
 * when it runs, or -1. */
static int spawnRecorder(void)
{
	int link[2];
	pid_t pid = -1;

	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) < 0)
		return -1;
	keepFromChildren(false);

	pid_t child = fork();

	if (child == 0) {
		char done;

		signal(SIGCHLD, SIG_DFL);
		close(link[0]);
		pid = fork();
		if (pid == 0)
			becomeRecorder();
		if (pid < 0 || write(link[1], &pid, sizeof(pid)) != sizeof(pid))
			_exit(1);
		while (read(link[1], &done, 1) < 0 && errno == EINTR) {
		}
		_exit(0);
	}
	keepFromChildren(true);
	close(link[1]);
	if (child > 0 && readWhole(link[0], &pid, sizeof(pid)) < 0)
		pid = -1;
	if (pid > 0)
		watch = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); /* the C library's lacks C linkage */
	close(link[0]);
	while (child > 0 && waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
	}
	recorderRunning = pid > 0;
	return recorderRunning ? 0 : -1;
}

/* The pipe and the share for the listener's recorders, and the first of
 * them. Without it the handlers inherit the mapping and count in it
 * themselves. */
static void startRecorder(void)
{
	int ends[2];
	void *at = mmap(nullptr, sizeof(struct recorder_share), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
			-1, 0);

	if (at == MAP_FAILED)
		return;
	if (pipe2(ends, O_CLOEXEC) < 0) {
		munmap(at, sizeof(struct recorder_share));
		return;
	}
	fcntl(ends[1], F_SETPIPE_SZ, RECORDER_PIPE_BYTES); /* else the default size */
	share = static_cast<struct recorder_share *>(at);
	seenGeneration = 0;
	pipeOut = ends[0];
	recorder = ends[1];
	if (spawnRecorder() < 0) {
		stopRecorder();
		return;
	}
	fcntl(recorder, F_SETFL, O_NONBLOCK);
}

/* The recorder ends once the handlers that still hold the pipe are gone;
 * the listener's mapping goes to the handlers it forks from now on. */
static void stopRecorder(void)
{
	bool listener = recorder >= 0 && getpid() == mapper;

	closeFd(&recorder);
	closeFd(&pipeOut);
	closeFd(&watch);
	if (listener) {
		munmap(share, sizeof(struct recorder_share));
		if (stats)
			madvise(stats, sizeof(*stats), MADV_DOFORK);
	}
	share = nullptr;
	recorderRunning = false;
}

int statsRecorderWatch(void)
{
	return watch;
}

static bool hasEnded(int pidfd)
{
	struct pollfd p = {pidfd, POLLIN, 0};

	return poll(&p, 1, 0) > 0;
}

void statsRecorderCheck(void)
{
	checkSize(true);
	if (!share || (recorderRunning && (watch < 0 || !hasEnded(watch))))
		return;
	closeFd(&watch);
	recorderRunning = false;
	spawnRecorder();
}

/* Sent to the recorder where there is one; where that fails (the
 * recorder is gone, or far behind), the process maps the file itself.
 * Without a recorder, counted in this process's mapping. */
static void deliver(struct message *m)
{
	if (recorder >= 0) {
		if (write(recorder, m, sizeof(*m)) == static_cast<ssize_t>(sizeof(*m)))
			return;
		setMapping(nullptr); /* the listener's mapping, which a handler does not inherit */
		statsAttach();
	} else if (!stats && attachOnCount) {
		attachOnCount = false;
		statsAttach();
	}
	if (stats)
		apply(m);
}

static void deliverKind(enum message_kind kind, uint32_t compile, uint64_t lines)
{
	struct message m;

	memset(&m, 0, sizeof(m));
	m.kind = kind;
	m.compile = compile;
	m.lines = lines;
	deliver(&m);
}

void statsCountCompile(enum stats_compile result)
{
	deliverKind(MESSAGE_COMPILE, result, 0);
}

void statsCountTimedOut(void)
{
	deliverKind(MESSAGE_TIMED_OUT, 0, 0);
}

/* The listener counts in its own mapping; a handler, whose pid is another,
 * through the recorder. Lines are dropped seldom, so the pid is asked for. */
void statsCountConsoleDropped(uint64_t lines)
{
	if (stats && recorder >= 0 && getpid() == mapper)
		countOwn(offsetof(struct stats_file, console_dropped), lines);
	else
		deliverKind(MESSAGE_CONSOLE_DROPPED, 0, lines);
}

void statsCountCall(const struct stats_call *call)
{
	struct message m;

	m.kind = MESSAGE_CALL;
	m.compile = 0;
	m.call = *call;
	deliver(&m);
}

/* ---- Reading ---- */

int statsOpen(struct stats_reader *reader, char *why, size_t size)
{
	int fd = openValid(O_RDONLY, why, size);

	reader->file = nullptr;
	if (fd < 0)
		return -1;
	reader->file = mapFile(fd, PROT_READ);
	if (!reader->file)
		snprintf(why, size, "%s", strerror(errno));
	close(fd);
	return reader->file ? 0 : -1;
}

void statsClose(struct stats_reader *reader)
{
	if (reader->file)
		munmap(const_cast<struct stats_file *>(reader->file), sizeof(struct stats_file));
	reader->file = nullptr;
}

static uint64_t load(const uint64_t *counter)
{
	return __atomic_load_n(counter, __ATOMIC_RELAXED);
}

static void loadAll(const uint64_t *from, uint64_t *to, size_t n)
{
	for (size_t i = 0; i < n; i++)
		to[i] = load(&from[i]);
}

void statsRead(const struct stats_reader *reader, struct stats_counts *counts)
{
	const struct stats_file *f = reader->file;

	counts->connections = load(&f->connections);
	counts->unserved = load(&f->unserved);
	counts->timed_out = load(&f->timed_out);
	counts->console_dropped = load(&f->console_dropped);
	loadAll(&f->replies[0][0], &counts->replies[0][0], sizeof(f->replies) / sizeof(f->replies[0][0]));
	loadAll(f->lookups, counts->lookups, STATS_PATHS);
	loadAll(f->compiles, counts->compiles, STATS_COMPILES);
	loadAll(f->lookup_buckets, counts->lookup_buckets, STATS_LOOKUP_BOUNDS + 1);
	counts->lookup_ns_sum = load(&f->lookup_ns_sum);
	counts->hop_other = load(&f->hop_other);
	counts->calls = load(&f->ring_next);
	counts->start_time_ns = __atomic_load_n(&f->head.start_time_ns, __ATOMIC_RELAXED);
	counts->table_ctime_ns = __atomic_load_n(&f->table_ctime_ns, __ATOMIC_RELAXED);
}

int statsNextHop(const struct stats_reader *reader, size_t *pos, char *name, uint64_t *count)
{
	for (; *pos < NEAR_HOP_SLOTS + HOP_SLOTS; (*pos)++) {
		const struct hop_slot *slot = *pos < NEAR_HOP_SLOTS ? &reader->file->near_hops[*pos]
								    : &reader->file->hops[*pos - NEAR_HOP_SLOTS];

		if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != HOP_NAMED)
			continue;
		memcpy(name, slot->name, STATS_HOP_SIZE - 1);
		name[STATS_HOP_SIZE - 1] = '\0';
		*count = load(&slot->count);
		(*pos)++;
		return 1;
	}
	return 0;
}

/* The n-th call, when its slot holds it whole, as its writer wrote it. */
static bool ringRead(const struct stats_file *f, uint64_t n, struct stats_record *record)
{
	const struct call_slot *slot = &f->ring[n % STATS_RING_CALLS];
	uint64_t whole = 2 * n + 2, words[RECORD_WORDS], check;

	if (__atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE) != whole)
		return false;
	for (size_t i = 0; i < RECORD_WORDS; i++)
		words[i] = __atomic_load_n(&slot->words[i], __ATOMIC_RELAXED);
	check = __atomic_load_n(&slot->check, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (__atomic_load_n(&slot->seq, __ATOMIC_RELAXED) != whole || check != recordCheck(whole, words))
		return false;
	memcpy(record, words, sizeof(*record));
	record->extension[STATS_EXTENSION_SIZE - 1] = '\0';
	record->next_hop[STATS_HOP_SIZE - 1] = '\0';
	return true;
}

size_t statsRecent(const struct stats_reader *reader, struct stats_record *calls, size_t max)
{
	uint64_t next = __atomic_load_n(&reader->file->ring_next, __ATOMIC_ACQUIRE);
	uint64_t oldest = next > STATS_RING_CALLS ? next - STATS_RING_CALLS : 0;
	size_t got = 0;

	for (uint64_t n = next; n > oldest && got < max; n--)
		got += ringRead(reader->file, n - 1, &calls[got]);
	for (size_t i = 0; i < got / 2; i++) {
		struct stats_record newer = calls[i];

		calls[i] = calls[got - 1 - i];
		calls[got - 1 - i] = newer;
	}
	return got;
}

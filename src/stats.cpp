#include "stats.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
	alignas(64) uint64_t connections;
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

/* This process's mapping; none without one. Where there is a recorder, a
 * handler has only the listener's pointer, to memory it did not inherit. */
static struct stats_file *stats;

/* The recorder's pipe (its writing end, never blocking), inherited by the
 * handlers; -1 without a recorder. A handler that reaches the recorder
 * writes no variable of the listener's: the page would then be copied for
 * it. */
static int recorder = -1;

/* ---- Checking and creating the file ---- */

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
	if (head.size != sizeof(struct stats_file) || st.st_size != static_cast<off_t>(sizeof(struct stats_file))) {
		snprintf(why, size, "truncated or damaged (%lld bytes, not %zu)", static_cast<long long>(st.st_size),
			 sizeof(struct stats_file));
		return why;
	}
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

/* A new file under a temporary name, its blocks allocated (a write to the
 * mapping can then never fail for want of space), its head written, renamed
 * into place. The open descriptor, or -1 with why (size bytes). */
static int createFile(char *why, size_t size)
{
	char tmp[] = STATS_FILE ".XXXXXX";
	struct stats_head head = {STATS_MAGIC, STATS_LAYOUT, 0, sizeof(struct stats_file), 0};
	int fd = mkostemp(tmp, O_CLOEXEC);
	int err;

	if (fd < 0) {
		snprintf(why, size, "%s", strerror(errno));
		return -1;
	}
	protect(fd);
	err = posix_fallocate(fd, 0, sizeof(struct stats_file));
	if (err == 0 && pwrite(fd, &head, sizeof(head), 0) != sizeof(head))
		err = errno;
	if (err == 0 && rename(tmp, STATS_FILE) < 0)
		err = errno;
	if (err != 0) {
		snprintf(why, size, "%s", strerror(err));
		close(fd);
		unlink(tmp);
		return -1;
	}
	return fd;
}

/* Whether a file that cannot be opened is for a new one to replace: one
 * that is not the server's to write, or a link. Anything else (no
 * descriptor left, say) is not the file's fault. */
static bool replaceable(int err)
{
	return err == EACCES || err == EPERM || err == ELOOP;
}

/* The file open when it is valid; -1 with why (size bytes) when it cannot
 * be used, and *replace when a new file should take its place (also when
 * there is none). */
static int openValid(int flags, char *why, size_t size, bool *replace)
{
	int fd = open(STATS_FILE, flags | O_CLOEXEC | O_NOFOLLOW);
	const char *fault;

	why[0] = '\0';
	*replace = true;
	if (fd < 0) {
		*replace = errno == ENOENT || replaceable(errno);
		if (errno != ENOENT)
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

static struct stats_file *mapFile(int fd, int prot)
{
	void *at = mmap(nullptr, sizeof(struct stats_file), prot, MAP_SHARED, fd, 0);

	return at == MAP_FAILED ? nullptr : static_cast<struct stats_file *>(at);
}

/* A process maps one file at a time: the one of its working directory. */
static void unmapOwn(void)
{
	if (stats)
		munmap(stats, sizeof(struct stats_file));
	stats = nullptr;
}

static void startRecorder(void);
static void stopRecorder(void);

int statsStart(void)
{
	char why[128];
	bool replace;
	int fd = openValid(O_RDWR, why, sizeof(why), &replace);

	unmapOwn();
	stopRecorder();

	if (fd >= 0) {
		protect(fd);
	} else if (replace) {
		if (why[0])
			fprintf(stderr, "%s: replacing %s: %s\n", program_invocation_short_name, STATS_FILE, why);
		fd = createFile(why, sizeof(why));
	}
	if (fd >= 0) {
		stats = mapFile(fd, PROT_READ | PROT_WRITE);
		if (!stats)
			snprintf(why, sizeof(why), "%s", strerror(errno));
		close(fd);
	}
	if (!stats) {
		fprintf(stderr, "%s: cannot %s %s: %s; running without statistics\n", program_invocation_short_name,
			replace ? "create" : "open", STATS_FILE, why);
		return -1;
	}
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
	bool replace;
	int fd = openValid(O_RDWR, why, sizeof(why), &replace);

	unmapOwn();
	stopRecorder(); /* what this process counts now goes to its own mapping */
	if (fd < 0)
		return -1;
	stats = mapFile(fd, PROT_READ | PROT_WRITE);
	close(fd);
	return stats ? 0 : -1;
}

/* ---- Counting ---- */

static void add(uint64_t *counter, uint64_t n)
{
	__atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

void statsCountConnection(void)
{
	if (stats)
		add(&stats->connections, 1);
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

/* A handler is a new process, which would fault in each page of the
 * mapping it wrote: two or three for a call. So it sends what it counts to
 * the recorder instead, in one write, which a pipe never splits (at most
 * PIPE_BUF bytes), and the recorder, whose pages are resident, adds it to
 * the file. */
enum message_kind : uint32_t { MESSAGE_CALL, MESSAGE_COMPILE };

struct message {
	uint32_t kind;
	uint32_t compile; /* an enum stats_compile */
	struct stats_call call;
};

static_assert(sizeof(struct message) <= PIPE_BUF, "a message is written whole");

static const int RECORDER_PIPE_BYTES = 1 << 20; /* about 13,000 calls */
static const size_t RECORDER_BATCH = 512;        /* messages a read takes at most */
static const long RECORDER_NAP_NS = 10000000;

/* Counts one message in this process's mapping. Only the server's own
 * processes write to the pipe, but an index out of range is still never
 * used. */
static void apply(struct message *m)
{
	if (m->kind == MESSAGE_COMPILE && m->compile < STATS_COMPILES)
		add(&stats->compiles[m->compile], 1);
	if (m->kind != MESSAGE_CALL || m->call.route >= STATS_ROUTES)
		return;
	m->call.record.extension[STATS_EXTENSION_SIZE - 1] = '\0';
	m->call.record.next_hop[STATS_HOP_SIZE - 1] = '\0';
	countCall(&m->call);
}

static void nap(void)
{
	struct timespec pause = {0, RECORDER_NAP_NS};

	nanosleep(&pause, nullptr);
}

/* Counts what comes through the pipe until every writer (the listener and
 * each handler) has closed it. After a read that did not fill its batch it
 * naps: a handler's write then finds no reader waiting and wakes nobody,
 * which costs the call a tenth of what waking the recorder would. The pipe
 * holds far more than the calls of a nap. */
[[noreturn]] static void recordUntilClosed(int from)
{
	struct message batch[RECORDER_BATCH];
	size_t have = 0; /* bytes of a message that a read split, kept for the next */

	for (;;) {
		ssize_t n = read(from, reinterpret_cast<char *>(batch) + have, sizeof(batch) - have);

		if (n == 0)
			_exit(0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			_exit(1);
		}
		have += static_cast<size_t>(n);
		size_t whole = have / sizeof(batch[0]);
		for (size_t i = 0; i < whole; i++)
			apply(&batch[i]);
		have -= whole * sizeof(batch[0]);
		memmove(batch, batch + whole, have);
		if (whole < RECORDER_BATCH)
			nap();
	}
}

/* The recorder is a grandchild of the listener's, nobody's child to wait
 * for, started before the listener opens its socket, so that it holds no
 * socket; it closes the console, so that whoever reads the server's output
 * sees its end once the listener and its calls are gone. Without it the
 * handlers inherit the mapping and count in it themselves. */
static void startRecorder(void)
{
	int ends[2];

	if (pipe2(ends, O_CLOEXEC) < 0)
		return;
	fcntl(ends[1], F_SETPIPE_SZ, RECORDER_PIPE_BYTES); /* else the default size */
	pid_t child = fork();

	if (child == 0) {
		close(ends[1]);
		if (fork() == 0) {
			for (int fd = 0; fd <= STDERR_FILENO; fd++)
				close(fd);
			recordUntilClosed(ends[0]);
		}
		_exit(0);
	}
	close(ends[0]);
	if (child < 0) {
		close(ends[1]);
		return;
	}
	while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
	}
	fcntl(ends[1], F_SETFL, O_NONBLOCK);
	recorder = ends[1];
	madvise(stats, sizeof(struct stats_file), MADV_DONTFORK);
}

/* The recorder ends once the handlers that still hold the pipe are gone. */
static void stopRecorder(void)
{
	if (recorder >= 0)
		close(recorder);
	recorder = -1;
}

/* Sent to the recorder where there is one; where that fails (the
 * recorder is gone, or far behind), the process maps the file itself.
 * Without a recorder, counted in this process's mapping. */
static void deliver(struct message *m)
{
	if (recorder >= 0) {
		if (write(recorder, m, sizeof(*m)) == static_cast<ssize_t>(sizeof(*m)))
			return;
		stats = nullptr; /* the listener's mapping, which a handler does not inherit */
		statsAttach();
	}
	if (stats)
		apply(m);
}

void statsCountCompile(enum stats_compile result)
{
	struct message m;

	memset(&m, 0, sizeof(m));
	m.kind = MESSAGE_COMPILE;
	m.compile = result;
	deliver(&m);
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
	bool replace;
	int fd = openValid(O_RDONLY, why, size, &replace);

	reader->file = nullptr;
	if (fd < 0) {
		if (!why[0])
			snprintf(why, size, "%s", strerror(ENOENT));
		return -1;
	}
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

/*
 * Counting: the counters, the next hops by name, the lookup times and the
 * ring of the last calls, added to with atomic operations and no lock by
 * every process that maps the file; and what the handlers and the other
 * processes that do not map it send to the recorder instead.
 */
#include "stats/layout.h"

#include <stdint.h>
#include <string.h>
#include <unistd.h>

const int64_t statsLookupBoundsNs[STATS_LOOKUP_BOUNDS] = {
	10000, 25000, 50000, 100000, 250000, 500000,
	1000000, 2500000, 5000000, 10000000, 25000000, 50000000, 100000000,
};

static void add(uint64_t *counter, uint64_t n)
{
	__atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
}

static uint64_t *counterAt(size_t offset)
{
	return reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(statsMap) + offset);
}

/* The listener counts in its own mapping, in the new file where this one
 * went bad, even under its hand. */
static void countOwn(size_t offset, uint64_t n)
{
	statsFollowFile(true);
	if (!statsMap)
		return;
	add(counterAt(offset), n);
	if (statsGoneBad) {
		statsRenew(true);
		if (statsMap)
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
	if (__atomic_fetch_add(&statsMap->hop_names, 1, __ATOMIC_RELAXED) < STATS_HOP_NAMES)
		return true;
	__atomic_fetch_sub(&statsMap->hop_names, 1, __ATOMIC_RELAXED);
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
				__atomic_fetch_sub(&statsMap->hop_names, 1, __ATOMIC_RELAXED);
			return slot;
		}
	}
	if (reserved)
		__atomic_fetch_sub(&statsMap->hop_names, 1, __ATOMIC_RELAXED);
	return nullptr;
}

/* The first names are counted on the page of the other counters, which a
 * call touches anyway: an exchange with few next hops costs no further
 * page. */
static struct hop_slot *hopSlot(const char *name)
{
	uint32_t h = nameHash(name);
	struct hop_slot *slot = probe(statsMap->near_hops, NEAR_HOP_SLOTS, h, name, false);

	return slot ? slot : probe(statsMap->hops, HOP_SLOTS, h, name, true);
}

static void countHop(const char *next_hop)
{
	char name[HOP_NAME_BYTES] = {0};
	struct hop_slot *slot;

	memcpy(name, next_hop, strnlen(next_hop, STATS_HOP_SIZE - 1));
	slot = hopSlot(name);
	add(slot ? &slot->count : &statsMap->hop_other, 1);
}

static size_t bucketOf(int64_t ns)
{
	size_t b = 0;

	while (b < STATS_LOOKUP_BOUNDS && ns > statsLookupBoundsNs[b])
		b++;
	return b;
}

/* Writes the n-th call into its slot, seqlock fashion: the odd sequence
 * first, then the words and their check, then the even one. A writer that
 * finds a newer call's sequence in the slot has been lapped and writes
 * nothing. The first guess is the call of the last lap, whole: the slot is
 * touched by a compare-and-swap, a write whether or not it succeeds, so its
 * page is faulted in once (see slotState). */
static void ringWrite(const struct stats_record *record)
{
	uint64_t n = __atomic_fetch_add(&statsMap->ring_next, 1, __ATOMIC_RELAXED);
	struct call_slot *slot = &statsMap->ring[n % STATS_RING_CALLS];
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

	add(&statsMap->replies[call->route][strcmp(r->next_hop, "local") == 0 ? STATS_DIAL_SIP : STATS_DIAL_H323], 1);
	add(&statsMap->lookups[r->path < STATS_PATHS ? r->path : static_cast<uint8_t>(STATS_PATH_NONE)], 1);
	add(&statsMap->lookup_buckets[bucketOf(call->lookup_ns)], 1);
	add(&statsMap->lookup_ns_sum, static_cast<uint64_t>(call->lookup_ns));
	if (call->table_ctime_ns)
		__atomic_store_n(&statsMap->table_ctime_ns, call->table_ctime_ns, __ATOMIC_RELAXED);
	countHop(r->next_hop);
	ringWrite(r);
}

/* ---- Messages ---- */

/* Only the server's own processes write to the pipe, but an index out of
 * range is still never used. */
void statsApply(struct message *m)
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
			add(&statsMap->compiles[m->compile], 1);
		break;
	case MESSAGE_TIMED_OUT:
		add(&statsMap->timed_out, 1);
		break;
	case MESSAGE_CONSOLE_DROPPED:
		add(&statsMap->console_dropped, m->lines);
		break;
	}
}

/* Sent to the recorder where there is one; where that fails (the
 * recorder is gone, or far behind), the process maps the file itself.
 * Without a recorder, counted in this process's mapping. */
static void deliver(struct message *m)
{
	if (statsRecorderPipe >= 0) {
		if (write(statsRecorderPipe, m, sizeof(*m)) == static_cast<ssize_t>(sizeof(*m)))
			return;
		statsMap = nullptr; /* the listener's mapping, which this process did not inherit */
		statsAttach();
	}
	if (statsMap)
		statsApply(m);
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
	if (statsMap && statsRecorderPipe >= 0 && getpid() == statsListenerPid)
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


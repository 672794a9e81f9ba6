/*
 * Reading the statistics for hoproutes: the counters, the next hops and
 * the ring of the last calls, through a read-only mapping.
 */
#include "stats/layout.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Gives a reader a read-only view of a file that other processes go on counting in. statsOpen has
// to succeed before statsRead, statsNextHop or statsRecent, which use reader->file unchecked;
// statsClose ends the view. Counters are loaded one at a time, so a set of them is no snapshot of
// one moment, while names and calls are copied once their slot's state or sequence shows them
// written.
int statsOpen(struct stats_reader *reader, char *why, size_t size)
{
	int fd = statsOpenValid(O_RDONLY, why, size);

	reader->file = nullptr;
	if (fd < 0)
		return -1;
	reader->file = statsMapFile(fd, PROT_READ);
	if (!reader->file)
		snprintf(why, size, "%s", strerror(errno));
	// The mapping holds the file without the descriptor; errno was put into why before close could
	// change it.
	close(fd);
	if (reader->file && __atomic_load_n(&reader->file->head.left, __ATOMIC_RELAXED) == STATS_LEFT) {
		snprintf(why, size, "the server no longer counts in it");
		// Clears reader->file, which makes the return below -1.
		statsClose(reader);
	}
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
	// The number the next call gets, so it goes on growing past the ring's size.
	counts->calls = load(&f->ring_next);
	counts->start_time_ns = __atomic_load_n(&f->head.start_time_ns, __ATOMIC_RELAXED);
	counts->table_ctime_ns = __atomic_load_n(&f->table_ctime_ns, __ATOMIC_RELAXED);
}

// The caller starts *pos at 0 and passes it back until 0 is returned; position 112 is hops[0].
// name needs STATS_HOP_SIZE bytes.
int statsNextHop(const struct stats_reader *reader, size_t *pos, char *name, uint64_t *count)
{
	for (; *pos < NEAR_HOP_SLOTS + HOP_SLOTS; (*pos)++) {
		const struct hop_slot *slot = *pos < NEAR_HOP_SLOTS ? &reader->file->near_hops[*pos]
								    : &reader->file->hops[*pos - NEAR_HOP_SLOTS];

		// Acquire pairs with the name being written before the state says named; a slot still
		// being named is passed over.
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
	// Call 5 needs sequence 12 (11 while it is written); call 0 needs 2, so a zeroed slot matches
	// no call.
	uint64_t whole = 2 * n + 2, words[RECORD_WORDS], check;

	if (__atomic_load_n(&slot->seq, __ATOMIC_ACQUIRE) != whole)
		return false;
	for (size_t i = 0; i < RECORD_WORDS; i++)
		words[i] = __atomic_load_n(&slot->words[i], __ATOMIC_RELAXED);
	check = __atomic_load_n(&slot->check, __ATOMIC_RELAXED);
	// Keeps the loads above ahead of the second look at the sequence, which shows a newer call
	// that began meanwhile.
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
	// With R slots and next at R + 3, oldest is 3.
	uint64_t oldest = next > STATS_RING_CALLS ? next - STATS_RING_CALLS : 0;
	size_t got = 0;

	// Newest first, so max cuts off the oldest; a slot that fails adds 0 and its place is reused.
	for (uint64_t n = next; n > oldest && got < max; n--)
		got += ringRead(reader->file, n - 1, &calls[got]);
	// Turned round to oldest first; of 5 calls the middle one stays.
	for (size_t i = 0; i < got / 2; i++) {
		struct stats_record newer = calls[i];

		calls[i] = calls[got - 1 - i];
		calls[got - 1 - i] = newer;
	}
	return got;
}


/*
 * The statistics file's layout and what the files of the statistics unit
 * share: file.cpp, this process's file (checked, created, taken over,
 * mapped, replaced); count.cpp, the counting; recorder.cpp, the recorder
 * process; read.cpp, the readers. Private to the unit.
 */
#ifndef STATS_LAYOUT_H
#define STATS_LAYOUT_H

#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "stats/stats.h"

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
	uint32_t left;  /* STATS_LEFT: the server went on in another file, or without one */
	uint64_t size;
	int64_t start_time_ns;
};

static const uint32_t STATS_LEFT = 1;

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

/* What the listener shares with the recorders it starts, one at a time,
 * in memory of a file descriptor's (the recorder maps it itself): the
 * batch that a recorder read from the pipe, each message cleared once it
 * is added, so that the next recorder adds what the last one could not;
 * the file's generation, raised by whichever of the two put a new file in
 * place of one gone bad, so that the other follows; and the messages that
 * recorders have taken in, by which the listener sees one make progress. */
struct recorder_share {
	uint64_t generation;
	uint64_t taken;
	struct message batch[RECORDER_BATCH];
};

/* A mix of the record's words and the sequence of the call they make up:
 * words of another call, or of this call in another lap's slot, fail it. */
static inline uint64_t recordCheck(uint64_t whole, const uint64_t words[RECORD_WORDS])
{
	uint64_t h = whole * 0x9e3779b97f4a7c15u;

	for (size_t i = 0; i < RECORD_WORDS; i++) {
		h = (h ^ words[i]) * 0xff51afd7ed558ccdu;
		h ^= h >> 32;
	}
	return h;
}

#ifdef __cplusplus
extern "C" {
#endif

/* ---- file.cpp: this process's file ---- */

/* This process's mapping to count in; none without one. A handler has
 * only the listener's pointer, to memory that it did not inherit
 * (MADV_DONTFORK), and counts through the recorder. */
extern struct stats_file *statsMap;

/* The listener's and the recorder's file under that mapping, kept open to
 * see it cut short; -1 elsewhere. */
extern int statsFd;

/* Set where a fault in the mapping left it to anonymous memory. */
extern volatile sig_atomic_t statsGoneBad;

struct stats_file *statsMapFile(int fd, int prot);

/* The file open when it is valid; -1 with why (size bytes) when it cannot
 * be used. */
int statsOpenValid(int flags, char *why, size_t size);

/* Maps the file open on fd to count in, and keeps fd where the process
 * watches the file (keep), else closes it. The listener keeps its mapping
 * from the handlers it forks. */
void statsAdopt(int fd, bool keep);

void statsDropFile(void);

/* What the listener and the recorder look at before they count: a fault
 * noted, or a new file that the other put in place. A new file is made
 * where the mapped one went bad; say: the listener, which says so. */
void statsFollowFile(bool say);
void statsRenew(bool say);

/* A file cut short may fault nowhere yet, so the listener and the
 * recorder look at its size now and then. */
void statsCheckSize(bool say);

/* The listener and the recorder follow the name: where another file has
 * been put in its place (or none is there), the listener takes over a
 * valid one, or makes a new one, and says so (say); the recorder takes
 * over a valid one only, which the listener will have put there. */
void statsFollowName(bool say);

/* ---- count.cpp ---- */

/* Counts one message in this process's mapping. */
void statsApply(struct message *m);

/* ---- recorder.cpp ---- */

/* The recorder's pipe (its writing end, never blocking), inherited by the
 * handlers; -1 without a recorder. A handler that reaches the recorder
 * writes no variable of the listener's: the page would then be copied for
 * it. */
extern int statsRecorderPipe;

/* The share with the recorders, in the listener and the recorder; none
 * elsewhere. */
extern struct recorder_share *statsShare;
extern uint64_t statsSeenGeneration; /* the share's generation of this process's file */

/* The listener's pid: its mapping is its own where there is a recorder. */
extern pid_t statsListenerPid;

/* Sets up the pipe and the share for the listener's recorders. */
void statsRecorderSetUp(void);

/* The listener: no recorder from now on; the handlers it forks count in
 * its mapping. */
void statsRecorderStop(void);

#ifdef __cplusplus
}
#endif

#endif

/*
 * The server's counters and its ring of the last calls, in the file
 * "./hopserver.stats" of the working directory, which every process of the
 * server shares.
 *
 * The listener, once it listens, creates the file or takes over a valid one
 * (this layout, this size), and maps it shared, as does the recorder, a
 * helper process that the listener starts and watches (recorder.cpp). A
 * handler, a
 * new process that would fault in every page of the mapping it touched,
 * sends what it counts to the recorder through a pipe instead; the recorder
 * adds it to the file with atomic operations, without a lock, as do other
 * processes that map the file (a compile; a handler whose recorder cannot
 * take it). What waits in the pipe, or was read from it and not yet added,
 * outlives a recorder that ends. After a restart the counting goes on in
 * the same file, the calls of the old listener's handlers included: its
 * recorder lasts as long as they do. A file that other processes may have
 * mapped is never truncated or rewritten: an invalid one is replaced by a
 * new file renamed into place. One cut short or made sparse under the
 * server kills no process: a fault in the mapping leaves it to anonymous
 * memory, and the listener and the recorder go on in a new file. Where no
 * file can be had, the counting functions do nothing and calls go on
 * uncounted.
 *
 * The file's layout is this unit's own; readers see it through the plain
 * records below. It holds mode 0640 and the group of the server's user:
 * the ring holds dialled numbers.
 */
#ifndef STATS_H
#define STATS_H

#include <stddef.h>
#include <stdint.h>

#include "util/names.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATS_RING_CALLS 65536   /* the ring holds the last this many calls */
#define STATS_HOP_NAMES 4096     /* next hops counted by name; the rest count as "other" */
#define STATS_LOOKUP_BOUNDS 13   /* histogram buckets, 10 us to 100 ms, then one above */
#define STATS_EXTENSION_SIZE 14  /* 13 characters and the terminator */
#define STATS_HOP_SIZE 15        /* 14 characters and the terminator */

enum stats_route { STATS_ROUTE_PREFIX, STATS_ROUTE_DEFAULT, STATS_ROUTE_NONE, STATS_ROUTE_ERROR, STATS_ROUTES };
enum stats_dial { STATS_DIAL_SIP, STATS_DIAL_H323, STATS_DIALS };
/* What answered a lookup; NONE when it failed before reading a table. */
enum stats_path { STATS_PATH_NONE, STATS_PATH_INDEX, STATS_PATH_TEXT, STATS_PATHS };
enum stats_compile { STATS_COMPILE_WRITTEN, STATS_COMPILE_FAILED, STATS_COMPILES };

/* The upper bounds of the lookup-time buckets, in nanoseconds. */
extern const int64_t statsLookupBoundsNs[STATS_LOOKUP_BOUNDS];

/* One call as the ring keeps it. */
struct stats_record {
	int64_t time_ns;   /* wall-clock time of the reply, since the epoch */
	uint64_t line;     /* the COtable.txt line that decided; 0: none */
	char extension[STATS_EXTENSION_SIZE];
	char next_hop[STATS_HOP_SIZE]; /* as dialled: "local" for SIP */
	uint8_t prefixlen; /* 0: the default route, or none */
	uint8_t path;      /* an enum stats_path */
};

/* One reply, as the handler hands it over. */
struct stats_call {
	struct stats_record record;
	enum stats_route route;
	int64_t lookup_ns;      /* how long the lookup took */
	int64_t table_ctime_ns; /* COtable.txt's change time as the lookup saw it; 0: unknown */
};

/* The listener, once its socket listens (so that a server that cannot
 * listen changes nothing): creates or takes over the file, maps it, and
 * sets up the pipe to its recorder. 0, or -1 after saying once on standard
 * error that the server runs without statistics. A file replaced because
 * it was invalid is named with the reason. */
int statsStart(void);

/* The listener listens: its start time is now. */
void statsListening(void);

/* Another program of the server (hoproutes compile), or a process that
 * can no longer reach the recorder: maps the file when it exists and is
 * valid, never creating it, and counts in it from then on. 0, or -1. */
int statsAttach(void);

/* The listener, on its tick: replaces a file cut short under it, follows
 * a new file that the recorder put in place, and follows the name: a file
 * put in its place is taken over when valid and replaced when not, and
 * one removed is made anew, said once each time. The file left is marked
 * so, and readers refuse it. */
void statsTick(void);

/* ---- The recorder, a helper of the listener's ---- */

#define STATS_RECORDER_KEEPS 3

/* The descriptors that the recorder keeps, into fds: their count, or 0
 * where there is no recorder (the server runs without statistics, or its
 * handlers count in the listener's mapping). */
int statsRecorderKeeps(int fds[STATS_RECORDER_KEEPS]);

/* The recorder's life, in a process of its own that keeps those
 * descriptors alone; it ends once every writer of the pipe has ended. */
int statsRecorderRun(void *unused);

/* What the recorder takes in (the pipe's reading end, -1 without one),
 * and how many messages recorders have taken from it: one that has
 * messages waiting and takes none makes no progress. */
int statsRecorderQueue(void);
uint64_t statsRecorderTaken(void);

/* A child of the listener's other than a handler keeps the pipe's writing
 * end (-1 without one) and nothing else of the statistics: it forgets the
 * rest, and what it counts goes through the pipe. */
int statsRecorderWriter(void);
void statsKeepWriterOnly(void);

/* The listener: a connection that a handler took; one that it closed
 * because no handler could be created. */
void statsCountConnection(void);
void statsCountUnserved(void);
/* A handler: a connection it closed because no extension came in time. */
void statsCountTimedOut(void);
/* The listener or a handler: console lines dropped, as they could not be
 * written at once. */
void statsCountConsoleDropped(uint64_t lines);
void statsCountCompile(enum stats_compile result);
void statsCountCall(const struct stats_call *call);

/* ---- Reading ---- */

struct stats_file; /* the layout, private to the unit */

struct stats_reader {
	const struct stats_file *file; /* mapped read-only */
};

/* Everything but the ring and the next hops, as read at one moment (each
 * counter by itself: calls may be counted meanwhile). */
struct stats_counts {
	uint64_t connections;
	uint64_t unserved;
	uint64_t timed_out;
	uint64_t console_dropped;
	uint64_t replies[STATS_ROUTES][STATS_DIALS];
	uint64_t lookups[STATS_PATHS];
	uint64_t compiles[STATS_COMPILES];
	uint64_t lookup_buckets[STATS_LOOKUP_BOUNDS + 1]; /* lookups per bucket, not cumulative */
	uint64_t lookup_ns_sum;
	uint64_t hop_other;  /* replies to next hops beyond the named ones */
	uint64_t calls;      /* calls written to the ring since the file was created */
	int64_t start_time_ns;
	int64_t table_ctime_ns;
};

/* Maps the file for reading. 0, or -1 with why it cannot be read in why
 * (size bytes). */
int statsOpen(struct stats_reader *reader, char *why, size_t size);
void statsClose(struct stats_reader *reader);

void statsRead(const struct stats_reader *reader, struct stats_counts *counts);

/* The next named next hop from *pos on (start at 0): 1 with its name
 * (STATS_HOP_SIZE bytes) and count, 0 when there is none. A name may come
 * twice when two handlers named it at once; its counts then add up. */
int statsNextHop(const struct stats_reader *reader, size_t *pos, char *name, uint64_t *count);

/* The last calls, up to max of them, oldest first, into calls; how many.
 * A record being written at that moment is skipped, and so is one that a
 * lapped writer finished over a newer call. */
size_t statsRecent(const struct stats_reader *reader, struct stats_record *calls, size_t max);

#ifdef __cplusplus
}
#endif

#endif

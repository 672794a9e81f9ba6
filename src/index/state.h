/*
 * What the server's index processes tell each other, private to the
 * index: the state that the indexer publishes for the calls, the requests
 * that calls send the indexer, and the notes that a compile sends it.
 *
 * One writer for each: the state is the indexer's alone (the listener
 * resets it once an indexer is gone, before it starts the next); a call
 * only reads it and writes requests into the indexer's pipe; a compile
 * only writes notes into its own pipe to the indexer, and counts itself in
 * the statistics.
 */
#ifndef INDEX_STATE_H
#define INDEX_STATE_H

#include <limits.h>
#include <stdint.h>
#include <sys/types.h>

#include "index/format.h"
#include "index/read.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Published by the indexer; read by the calls. */
struct index_state {
	struct file_identity compiling[2]; /* the route files that the running compile reads */
	int64_t compileStarted;            /* on the monotonic clock; 0: no compile runs */
	int64_t compilePace;               /* ns per MiB of the table: the last compile's */
	int64_t textPace;                  /* and the last lookup's of the text files */
	struct file_identity declined[2];  /* route files that the indexer does not compile, */
	int64_t declinedUntil;             /* before then (monotonic): it cannot write here, or backs off */
	uint32_t lockHeld;                 /* another process has held the directory's lock too long */
	uint32_t requestsTaken;            /* how many times the indexer has taken requests in: a futex word */
};

/* The state in the page the server's processes share; none outside the
 * server. */
extern struct index_state *indexState;

/* The indexer's request pipe, its writing end, which the call processes
 * inherit (-1 without an indexer). */
extern int indexRequests;

/* A call's request. */
enum request_kind { REQUEST_COMPILE, REQUEST_TEXT_PACE };

struct index_request {
	uint32_t kind;                  /* an enum request_kind */
	uint32_t found;                 /* REQUEST_COMPILE: the enum route_index_state that the lookup found */
	struct file_identity index;     /* and the index file that it found damaged, or the directory there */
	int64_t ns, size;               /* REQUEST_TEXT_PACE: a lookup of the text files of size bytes took ns */
};

static_assert(sizeof(struct index_request) <= PIPE_BUF, "a request is written whole");

/* What the indexer hands a compile, its child, which reads it in the
 * memory it inherited. */
struct compile_order {
	enum route_index_state found;
	struct file_identity damaged;     /* the index file found damaged */
	uint32_t toldFailure;             /* a check of the failure told last, told once */
	struct file_identity toldLines;   /* the table whose bad lines were told */
	int notes;                        /* the pipe's writing end for the compile's notes */
};

/* A compile's note to the indexer. */
enum note_kind { NOTE_READING, NOTE_LINES_TOLD, NOTE_FAILED, NOTE_DONE };

/* How a compile ended, as its last note tells. */
enum compile_result { COMPILE_WRITTEN, COMPILE_CHANGED, COMPILE_FAILED, COMPILE_TOO_LARGE, COMPILE_NONE };

struct compile_note {
	uint32_t kind;                   /* an enum note_kind */
	uint32_t value;                  /* NOTE_FAILED: the check of what was told; NOTE_DONE: the result */
	struct file_identity files[2];   /* NOTE_READING, NOTE_LINES_TOLD: the route files read */
	int64_t ns;                      /* NOTE_DONE: how long the compile took */
};

static_assert(sizeof(struct compile_note) <= PIPE_BUF, "a note is written whole");

/* A pace: how long a table of size bytes takes at ns per MiB, and back. */
static inline int64_t paceOf(int64_t ns, int64_t size)
{
	return size > 0 ? ns * (1 << 20) / size : 0;
}

static inline int64_t timeAtPace(int64_t pace, int64_t size)
{
	return pace * size / (1 << 20);
}

/* The route files as their names find them now; zeros for a missing one. */
void indexRouteFilesNow(struct file_identity files[2]);

/* The lock on the working directory, which one compile at a time holds:
 * its descriptor, or -1 with errno (EWOULDBLOCK with LOCK_NB: another
 * holds it). */
int indexLockDirectory(int how);

/* The server's compile: the indexer's child, with the lock and the order. */
int indexCompileRun(void *order);

#ifdef __cplusplus
}
#endif

#endif

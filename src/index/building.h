/*
 * What the files of the index's writer share (build.cpp, the build and
 * its head; parts.cpp, step 1; tables.cpp, steps 2 and 3; workers.cpp,
 * the threads and where they meet). Private to the index.
 *
 * A compile builds the index in three steps, which a large table splits
 * among worker threads; a worker takes the next part or table as it comes
 * free:
 *
 *  1. parts: a worker reads a part of the table (from one line's start to
 *     another's) and hands its routes on, in a chain for each of the 256
 *     hash tables; a key that comes again soon takes the place of its
 *     route handed on before, so that a table that a route writer appends
 *     to hands on about as much as it has routes;
 *  2. tables: a worker takes a hash table's routes from every part, in
 *     line order, and places them; a later line of a key takes the earlier
 *     one's slot, so that there is one record per key, the last line's,
 *     and no room for the others;
 *  3. writing: the records of every table, table by table, then their
 *     slots. Tables are taken in order, so a worker writes a table's
 *     records as soon as the tables before it are placed, while others
 *     still place theirs; the slots of its tables once all are placed.
 *
 * A worker keeps only the slots of its tables from placing to writing, and
 * places one table at a time: what memory a compile takes, it fills. The
 * slots of every table are one block, which each table's worker writes its
 * own region of; a part's room is sized by the lines that samples of the
 * table suggest, and grows if the part holds more. A compile with less
 * memory or address space than its workers need starts fewer (room.cpp);
 * one that cannot fit even one declines.
 *
 * Every worker has read its parts before any places a table; one that
 * fails stops the others where they wait for it. A part is
 * read through a buffer of its worker's own, so that a table read whole
 * costs no memory of its size; a writer that cuts the table short
 * meanwhile leaves a part short, and the compile finds the table changed.
 * A small table is built in the compile's own thread the same way, by
 * one worker. The layout does not depend on how many workers built it.
 */
#ifndef INDEX_BUILDING_H
#define INDEX_BUILDING_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "index/format.h"
#include "index/layout.h"
#include "route/routefile.h"

#ifdef __cplusplus
extern "C" {
#endif

static const int WORKERS_MAX = 16;
static const int PARTS_MAX = 64;          /* more parts than workers, so that none waits long for the last */
static const size_t PART_MIN = 2 << 20;   /* a part of the table worth a worker's while */
static const size_t READ_SIZE = 1 << 20;  /* a worker reads its part through a buffer of this size */
static const size_t WRITE_SIZE = 1 << 20; /* and writes its records and its slots through buffers of this size */
static const size_t WORKER_STACK = 1 << 20; /* a worker's tables are mapped memory: it needs little stack */

/* cdb_pack, inline: the compile packs millions of numbers. */
static inline void pack(uint32_t n, unsigned char *at)
{
	at[0] = static_cast<unsigned char>(n);
	at[1] = static_cast<unsigned char>(n >> 8);
	at[2] = static_cast<unsigned char>(n >> 16);
	at[3] = static_cast<unsigned char>(n >> 24);
}

/* A route as a part hands it on: its hash, its line within the part, its
 * key and its next hop. The next hop has room for the longest, so that a
 * later line of the key can take the route's place. Routes follow each
 * other in a chunk, each at a 4-byte boundary, each only as long as its
 * key. */
struct handed_route {
	uint32_t hash, line;
	uint8_t keylen, hoplen;
	char hop[NEXTHOP_SIZE - 1];
	char key[NUMBER_MAX];
};

static constexpr size_t handedSize(size_t keylen)
{
	return (offsetof(struct handed_route, key) + keylen + 3) & ~static_cast<size_t>(3);
}

static const size_t HANDED_MAX = handedSize(NUMBER_MAX);

/* Routes are handed on in chunks, a chain of them for each table. */
static const size_t CHUNK = 16 << 10;

struct chunk {
	uint32_t next; /* the chain's next chunk: its number in the part's room + 1; 0: none */
	uint32_t used; /* bytes of routes after this head */
};

/* The chunks for the routes of so many lines: each chunk of a chain but
 * its last is filled to within a route of its end, and each of the 256
 * chains has a last. */
static inline size_t chunksFor(uint64_t lines)
{
	return static_cast<size_t>(lines * HANDED_MAX / (CHUNK - sizeof(struct chunk) - HANDED_MAX)) + 1 + 256;
}

/* A data slot while a table is built: the hash, and which route. */
struct build_slot {
	uint32_t hash;
	uint32_t value; /* the route's number + 1 in its table, its record's place once that is written; 0: empty */
};

/* The slots of a table of count routes: a quarter more data slots than
 * routes, in blocks of fifteen and their check. */
static inline uint64_t slotsFor(uint64_t count)
{
	uint64_t data = count + (count + 3) / 4;

	return (data + BLOCK_DATA - 1) / BLOCK_DATA * BLOCK;
}

/* What a table's worker keeps of each of its routes while it places it. */
static const size_t TABLE_ROUTE_BYTES = sizeof(struct handed_route *) + 3 * sizeof(uint32_t);

/* A line that names a next hop that cannot be dialled. */
struct bad_line {
	uint64_t line;
	const char *fault;
};

/* A part of the text, from one line's start to another's, and what it
 * hands on. */
struct build_part {
	size_t from, to;
	char *room; /* the chunks its routes are handed on in */
	size_t chunks, chunksUsed;
	uint32_t chain[256];    /* each table's first chunk, as chunk.next */
	uint32_t perTable[256]; /* the routes it hands on to each table */
	struct bad_line *bad;   /* mapped at the part's first bad line */
	size_t badCap, badCount;
	unsigned long lines; /* within the part */
	uint32_t keyLengths;
};

struct index_build_failure;

/* All of a compile's work that its workers share. */
struct index_build {
	int table; /* the table being read */
	size_t size;
	int out;   /* the index being written */
	int report;
	int workers, parts;
	uint64_t linesGuessed; /* the table's lines, as samples of it suggest */
	struct build_part part[PARTS_MAX];
	struct build_slot *slots; /* every table's, table t's from slotsAt[t] on */
	uint64_t slotsCap, slotsAt[256];
	uint32_t largestTable;    /* the most routes handed on to one table */
	uint32_t nextPart, nextTable; /* what the workers take next */
	uint32_t partsRead;
	uint8_t placedBy[256]; /* the worker that placed each table, and writes it */
	uint32_t tlen[256];    /* its slots */
	uint64_t recordBytes[256];
	int error[WORKERS_MAX]; /* why a worker failed; 0 for one that stopped because another failed */
	const char *failedTo;   /* what the first that failed could not do: "read", "write", "allocate" */
	struct index_build_failure *failure; /* the caller's: why no worker fits the memory left, when none does */
	bool finished[WORKERS_MAX];
	/* the workers' meeting points (workers.cpp): every one has read its
	 * parts before any places a table; a table's records are written once
	 * the tables before it are placed; one that fails stops the others */
	pthread_mutex_t lock;
	pthread_cond_t changed;
	pthread_barrier_t readDone;
	bool go;               /* every worker that could be started runs */
	bool failed;           /* a worker failed: the others stop where they wait */
	bool placed[256];
	uint32_t placedTables; /* the tables placed from the first on */
	uint32_t keyLengths;
	uint64_t tpos[256]; /* where each table's slots went */
	uint64_t indexSize;
};

/* The part's lines, as the samples of the table suggest, and the chunks
 * reserved for their routes: room for a quarter more. */
static inline uint64_t partLinesGuessed(const struct index_build *b, const struct build_part *p)
{
	return b->linesGuessed * (p->to - p->from) / (b->size ? b->size : 1) + 2;
}

static inline size_t partChunksReserved(const struct index_build *b, const struct build_part *p)
{
	uint64_t lines = partLinesGuessed(b, p);

	return chunksFor(lines + lines / 4);
}

static inline struct chunk *chunkAt(const struct build_part *p, uint32_t number)
{
	return reinterpret_cast<struct chunk *>(p->room + (number - 1) * CHUNK);
}

static inline bool hasKey(const struct handed_route *route, const char *key, size_t keylen)
{
	return route->keylen == keylen && memcmp(route->key, key, keylen) == 0;
}

/* ---- build.cpp ---- */

/* Memory that a compile fills at once (see build.cpp); none, errno set. */
void *buildBigBlock(size_t size);
void buildReleaseBig(void *block, size_t size);

/* The block grown to size bytes, its contents kept, in another place;
 * none, with the block as it was, when there is no memory for it. */
void *buildGrowBig(void *block, size_t was, size_t size);

/* Memory of a worker's own, which it fills and fills again (buffers), in
 * small pages; none, errno set. */
void *buildSmallBlock(size_t size);
void buildReleaseSmall(void *block, size_t size);

/* How much of the address space a big block of size bytes takes. */
size_t buildBigSize(size_t size);

/* Worker w's share of every step. */
void buildShare(struct index_build *b, int w);

/* A worker failed to do what (errno err): the first to fail is told. */
void buildFail(struct index_build *b, int w, const char *what, int err);

/* ---- parts.cpp ---- */

/* Splits the table into parts, each from a line's start, and chooses
 * the workers; 0, or -1 with errno set (and b->declined, when no worker
 * fits the memory left). */
int buildSplitTable(struct index_build *b);

/* ---- room.cpp ---- */

/* Fewer workers where the address space or the memory cgroup leaves too
 * little room for as many as the processors allow: 0, or -1 with
 * b->declined and errno ENOMEM when not even one fits. */
int buildFitWorkers(struct index_build *b);

/* The least of what the memory cgroups that the process is in leave it,
 * as the cgroup file (/proc/self/cgroup) names them, the mount table
 * (/proc/self/mountinfo) places them, and their files tell: 1 with *left
 * and the limit that leaves it in *limit, 0 where no limit applies. */
int buildMemoryLeft(const char *cgroupFile, const char *mountInfo, uint64_t *left, uint64_t *limit);

/* The parts, as the worker takes them: 0, or -1 with b told. */
int buildReadParts(struct index_build *b, int w);

/* ---- tables.cpp ---- */

/* The tables, as the worker takes them: each placed, and its records
 * written; then the slots of all of them. 0, or -1 with b told. */
int buildTables(struct index_build *b, int w);

/* The table of hash tables, the first record and the record that check
 * slots point at. 0, or -1 with errno set. */
int buildWriteHead(int fd, const unsigned char *header, const struct route_index_meta *meta);

/* Where each table's slots go, once every table is placed; the index's
 * size. */
uint64_t buildLayOutSlots(const struct index_build *b, uint64_t tpos[256]);

/* ---- workers.cpp ---- */

/* Runs every worker's share: in threads of their own where the table has
 * parts for several and the system gives them, each started with a small
 * stack; as many as start (one at the least, in this thread). 0, or -1
 * with errno set when one failed. */
int buildRunWorkers(struct index_build *b);

/* The next of n things (parts, tables) for the worker that asks; n when
 * all are taken. */
uint32_t buildTakeNext(uint32_t *next, uint32_t n);

bool buildFailed(struct index_build *b);

/* Waits until every worker has read its parts; -1 when one failed. */
int buildAwaitPartsRead(struct index_build *b);

/* Table t is placed; and waiting until the first n tables are: -1 when a
 * worker failed. */
void buildNotePlaced(struct index_build *b, uint32_t t);
int buildAwaitPlaced(struct index_build *b, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif

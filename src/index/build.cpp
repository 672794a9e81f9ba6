/*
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
 * places one table at a time: what memory a compile takes, it fills.
 *
 * Every worker has read its parts before any places a table; one that
 * fails stops the others where they wait for it. A part is
 * read through a buffer of its worker's own, so that a table read whole
 * costs no memory of its size; a writer that cuts the table short
 * meanwhile leaves a part short, and the compile finds the table changed.
 * A small table is built in the compile's own thread the same way, by
 * one worker. The layout does not depend on how many workers built it.
 */
#include "index/build.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "index/layout.h"
#include "route/routefile.h"
#include "util/io.h"

/* cdb_pack, inline: the compile packs millions of numbers. */
static void pack(uint32_t n, unsigned char *at)
{
	at[0] = static_cast<unsigned char>(n);
	at[1] = static_cast<unsigned char>(n >> 8);
	at[2] = static_cast<unsigned char>(n >> 16);
	at[3] = static_cast<unsigned char>(n >> 24);
}

/* tinycdb's hash (cdb_hash), inline: the compile hashes every line's key. */
static uint32_t keyHash(const char *key, size_t len)
{
	uint32_t h = 5381;

	for (size_t i = 0; i < len; i++)
		h = (h + (h << 5)) ^ static_cast<unsigned char>(key[i]);
	return h;
}

static const int WORKERS_MAX = 16;
static const int PARTS_MAX = 64;          /* more parts than workers, so that none waits long for the last */
static const size_t PART_MIN = 2 << 20;   /* a part of the table worth a worker's while */
static const size_t LINE_MIN = 3;         /* the shortest line with a next hop: "-a" and its line feed */
static const size_t HUGE_PAGE = 2 << 20;
static const size_t READ_SIZE = 1 << 20;  /* a worker reads its part through a buffer of this size */
static const size_t WRITE_SIZE = 1 << 20; /* and writes its records and its slots through buffers of this size */

/* Memory that a compile fills at once, in huge pages where the system
 * gives them: a page fault costs far more than filling the page. The
 * block is the aligned middle of a larger mapping, whose ends go back at
 * once. */
static size_t bigSize(size_t size)
{
	return (size ? size + HUGE_PAGE - 1 : HUGE_PAGE) / HUGE_PAGE * HUGE_PAGE;
}

static void *bigBlock(size_t size)
{
	size_t whole = bigSize(size);
	void *mapped = mmap(nullptr, whole + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
			    -1, 0);

	if (mapped == MAP_FAILED)
		return nullptr;

	char *raw = static_cast<char *>(mapped);
	char *at = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));

	if (at > raw)
		munmap(raw, static_cast<size_t>(at - raw));
	munmap(at + whole, HUGE_PAGE - static_cast<size_t>(at - raw));
	madvise(at, whole, MADV_HUGEPAGE);
	return at;
}

static void releaseBig(void *block, size_t size)
{
	if (block)
		munmap(block, bigSize(size));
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
	struct bad_line *bad;
	size_t badCap, badCount;
	unsigned long lines; /* within the part */
	uint32_t keyLengths;
};

/* All of a compile's work that its workers share. */
struct index_build {
	int table; /* the table being read */
	size_t size;
	int out;   /* the index being written */
	int report;
	int workers, parts;
	struct build_part part[PARTS_MAX];
	uint32_t nextPart, nextTable; /* what the workers take next */
	uint32_t partsRead;
	uint8_t placedBy[256]; /* the worker that placed each table, and writes it */
	uint32_t tlen[256];    /* its slots */
	uint64_t recordBytes[256];
	bool placed[256];
	uint32_t placedTables; /* the tables placed from the first on */
	int error[WORKERS_MAX]; /* why a worker failed; 0 for one that stopped because another failed */
	bool finished[WORKERS_MAX];
	bool failed; /* a worker failed: the others stop where they wait */
	uint32_t arrived, step; /* the workers between reading and placing */
	uint32_t keyLengths;
	uint64_t tpos[256]; /* where each table's slots went */
	uint64_t indexSize;
};

static struct chunk *chunkAt(const struct build_part *p, uint32_t number)
{
	return reinterpret_cast<struct chunk *>(p->room + (number - 1) * CHUNK);
}

/* The next of n things (parts, tables) for the worker that asks; n when
 * all are taken. */
static uint32_t takeNext(uint32_t *next, uint32_t n)
{
	uint32_t taken = __atomic_fetch_add(next, 1, __ATOMIC_RELAXED);

	return taken < n ? taken : n;
}

/* ---- The workers ---- */

/* A failure changes no word that a worker waits on, so its wake-up may
 * come between a waiter's look and its wait: every wait is bounded, and
 * looks again. */
static const struct timespec WAIT_SLICE = {0, 20000000};

/* Waits while *word holds value, a slice at most. */
static void waitWhile(uint32_t *word, uint32_t value)
{
	syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, &WAIT_SLICE, nullptr, 0);
}

/* A worker that fails stops the others, which may be waiting for it. */
static void failBuild(struct index_build *b)
{
	__atomic_store_n(&b->failed, true, __ATOMIC_SEQ_CST);
	syscall(SYS_futex, &b->step, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
	syscall(SYS_futex, &b->placedTables, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

static bool buildFailed(struct index_build *b)
{
	return __atomic_load_n(&b->failed, __ATOMIC_SEQ_CST);
}

/* Waits until every worker has finished the step it is in; -1 when one
 * failed. */
static int awaitStep(struct index_build *b)
{
	if (b->workers == 1)
		return 0;

	uint32_t step = __atomic_load_n(&b->step, __ATOMIC_ACQUIRE);

	if (__atomic_add_fetch(&b->arrived, 1, __ATOMIC_ACQ_REL) == static_cast<uint32_t>(b->workers)) {
		__atomic_store_n(&b->arrived, 0, __ATOMIC_RELAXED);
		__atomic_store_n(&b->step, step + 1, __ATOMIC_RELEASE);
		syscall(SYS_futex, &b->step, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
		return 0;
	}
	while (__atomic_load_n(&b->step, __ATOMIC_ACQUIRE) == step && !buildFailed(b))
		waitWhile(&b->step, step);
	return buildFailed(b) ? -1 : 0;
}

static void buildShare(struct index_build *b, int w);

struct worker_start {
	struct index_build *b;
	int w;
};

static void *runShare(void *arg)
{
	const struct worker_start *start = static_cast<const struct worker_start *>(arg);

	buildShare(start->b, start->w);
	return nullptr;
}

/* Why the first worker that failed failed. */
static int workersError(const struct index_build *b)
{
	for (int i = 0; i < b->workers; i++)
		if (b->error[i])
			return b->error[i];
	return ECHILD;
}

/* Runs every worker's share of the build: one worker's in this thread,
 * several each in a thread of its own (sharing the memory the routes are
 * handed on in, which then comes in huge pages: a page fault costs far
 * more than filling the page), and waits for them all. The workers take
 * no signals, which go to this thread. -1, with errno set, when a worker
 * could not start or did not finish. */
static int runWorkers(struct index_build *b)
{
	pthread_t threads[WORKERS_MAX];
	struct worker_start starts[WORKERS_MAX];
	sigset_t all, was;
	int started = 0, error = 0;

	if (b->workers == 1) {
		buildShare(b, 0);
	} else {
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, &all, &was);
		for (; started < b->workers; started++) {
			starts[started] = {b, started};
			error = pthread_create(&threads[started], nullptr, runShare, &starts[started]);
			if (error)
				break;
		}
		pthread_sigmask(SIG_SETMASK, &was, nullptr);
		if (error)
			failBuild(b);
		for (int i = 0; i < started; i++)
			pthread_join(threads[i], nullptr);
	}
	for (int i = 0; i < b->workers; i++)
		if (!b->finished[i]) {
			errno = error ? error : workersError(b);
			return -1;
		}
	return 0;
}

/* ---- The text and its parts ---- */

/* The start of the first line at or after at, read from the file. */
static size_t lineStartFrom(int fd, size_t at, size_t size)
{
	char buf[4096];

	while (at < size) {
		ssize_t n = pread(fd, buf, sizeof(buf), static_cast<off_t>(at));

		if (n <= 0)
			return size;

		const char *lf = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(n)));

		if (lf)
			return at + static_cast<size_t>(lf - buf) + 1;
		at += static_cast<size_t>(n);
	}
	return size;
}

/* Room for a route of every line of the part, in chunks: each chunk of a
 * chain but its last is filled to within a route of its end. And a chunk
 * more, never handed out, so that a route's whole fields can be read. */
static int makeRoom(struct build_part *p)
{
	size_t lines = (p->to - p->from) / LINE_MIN + 2;

	p->chunks = lines * HANDED_MAX / (CHUNK - sizeof(struct chunk) - HANDED_MAX) + 1 + 256;
	p->room = static_cast<char *>(bigBlock((p->chunks + 1) * CHUNK));
	p->badCap = lines;
	p->bad = static_cast<struct bad_line *>(bigBlock(p->badCap * sizeof(struct bad_line)));
	return p->room && p->bad ? 0 : -1;
}

/* Splits the table into parts of at least PART_MIN bytes, each from a
 * line's start, and chooses its workers: as many as there are processors
 * for, and parts for. */
static int splitTable(struct index_build *b)
{
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	struct stat st;

	if (fstat(b->table, &st) < 0)
		return -1;
	b->size = static_cast<size_t>(st.st_size);

	size_t parts = b->size / PART_MIN;

	parts = parts > PARTS_MAX ? PARTS_MAX : parts < 1 ? 1 : parts;
	b->parts = static_cast<int>(parts);
	b->workers = static_cast<int>(parts < static_cast<size_t>(cpus) ? parts : cpus);
	b->workers = b->workers > WORKERS_MAX ? WORKERS_MAX : b->workers < 1 ? 1 : b->workers;

	size_t from = 0;

	for (int k = 0; k < b->parts; k++) {
		struct build_part *p = &b->part[k];

		p->from = from;
		p->to = k + 1 == b->parts ? b->size : lineStartFrom(b->table, b->size / parts * (k + 1), b->size);
		p->to = p->to < p->from ? p->from : p->to;
		from = p->to;
		if (makeRoom(p) < 0)
			return -1;
	}
	return 0;
}

/* ---- Step 1: a part hands its routes on ---- */

/* The route that a part handed on last at each place of a hash. */
struct recent_route {
	uint32_t hash;
	struct handed_route *route;
};

static const size_t RECENT = 1 << 10; /* small enough to stay in the processor's nearest cache */

/* The chunk that a table's routes go to now, and how much of it they
 * fill (told to the chunk once it is closed). */
struct open_chunk {
	struct chunk *c;
	uint32_t used;
};

/* A part's own state while it reads. */
struct part_reader {
	struct build_part *p;
	struct open_chunk open[256];
	struct recent_route *recent;
};

/* Room for size bytes at the end of table t's chain. */
static void *handOnRoom(struct part_reader *r, uint32_t t, size_t size)
{
	struct build_part *p = r->p;
	struct open_chunk *o = &r->open[t];

	if (!o->c || sizeof(struct chunk) + o->used + size > CHUNK) {
		if (p->chunksUsed == p->chunks)
			return nullptr; /* never: there is room for a route of every line */

		uint32_t added = static_cast<uint32_t>(++p->chunksUsed);

		if (o->c) {
			o->c->used = o->used;
			o->c->next = added;
		} else {
			p->chain[t] = added;
		}
		*o = {chunkAt(p, added), 0};
	}

	void *at = reinterpret_cast<char *>(o->c + 1) + o->used;

	o->used += static_cast<uint32_t>(size);
	return at;
}

static void closeChunks(struct part_reader *r)
{
	for (struct open_chunk &o : r->open)
		if (o.c)
			o.c->used = o.used;
}

static bool hasKey(const struct handed_route *route, const char *key, size_t keylen)
{
	return route->keylen == keylen && memcmp(route->key, key, keylen) == 0;
}

/* Hands the line's route on, or gives it the place of its key's route
 * handed on last, which it replaces. */
static int handOn(struct part_reader *r, const struct route_line *line)
{
	uint32_t hash = keyHash(line->key, line->keylen);
	struct recent_route *recent = &r->recent[hash & (RECENT - 1)];
	struct handed_route *route = recent->route;

	if (!route || recent->hash != hash || !hasKey(route, line->key, line->keylen)) {
		route = static_cast<struct handed_route *>(handOnRoom(r, hash & 255, handedSize(line->keylen)));
		if (!route) {
			errno = ENOMEM;
			return -1;
		}
		route->hash = hash;
		route->keylen = static_cast<uint8_t>(line->keylen);
		memcpy(route->key, line->key, line->keylen);
		*recent = {hash, route};
		r->p->perTable[hash & 255]++;
		/* "default" is the default route, and a prefix that a number
		 * beginning with it matches, as in the text files */
		r->p->keyLengths |= 1u << line->keylen;
		if (line->keylen == DEFAULT_KEYLEN && memcmp(line->key, DEFAULT_KEY, DEFAULT_KEYLEN) == 0)
			r->p->keyLengths |= 1u;
	}
	route->line = static_cast<uint32_t>(line->lineno);
	route->hoplen = static_cast<uint8_t>(line->hoplen);
	memcpy(route->hop, line->nexthop, line->hoplen);
	return 0;
}

/* Part k: every line that routes, and every line whose next hop cannot be
 * dialled; those are told in order once all parts are read. */
static int readPart(struct index_build *b, int k)
{
	struct build_part *p = &b->part[k];
	struct part_reader r;
	struct route_reader reader;
	struct route_line line;
	char *buf = static_cast<char *>(malloc(READ_SIZE));
	int result = 0;

	memset(&r, 0, sizeof(r));
	r.p = p;
	r.recent = static_cast<struct recent_route *>(calloc(RECENT, sizeof(*r.recent)));
	if (!r.recent || !buf) {
		free(r.recent);
		free(buf);
		return -1;
	}
	routeReaderInitPart(&reader, b->table, buf, READ_SIZE, static_cast<off_t>(p->from), static_cast<off_t>(p->to));
	while (result == 0 && routeReaderNext(&reader, &line)) {
		const char *fault = line.hoplen ? routeLineFault(&line) : nullptr;

		if (fault)
			p->bad[p->badCount++] = {line.lineno, fault};
		else if (routeLineRoutes(&line, 0))
			result = handOn(&r, &line);
	}
	p->lines = reader.lineno;
	closeChunks(&r);
	free(r.recent);
	free(buf);
	if (reader.error) {
		errno = reader.error;
		result = -1;
	}
	if (result == 0)
		__atomic_add_fetch(&b->partsRead, 1, __ATOMIC_RELEASE);
	return result;
}

/* The parts, as the worker takes them. */
static int readParts(struct index_build *b)
{
	for (uint32_t k; (k = takeNext(&b->nextPart, static_cast<uint32_t>(b->parts))) < static_cast<uint32_t>(b->parts);)
		if (buildFailed(b) || readPart(b, static_cast<int>(k)) < 0)
			return -1;
	return 0;
}

/* ---- Step 2: a worker places the routes of the tables it takes ---- */

/* A data slot while a table is built: the hash, and which route. */
struct build_slot {
	uint32_t hash;
	uint32_t value; /* the route's number + 1 in its table, its record's place once that is written; 0: empty */
};

/* A table as its worker builds it: its slots, kept from placing to
 * writing. */
struct build_table {
	uint32_t count; /* routes handed on to it */
	uint32_t keys;  /* and the keys they have */
	uint32_t tlen;
	struct build_slot *slots;
	uint64_t recordBytes;
};

/* The routes of the table at hand, by their number: where each was handed
 * on, its line in the whole table, and its record. */
struct table_routes {
	const struct handed_route **route;
	uint32_t *hash; /* the route's, at hand where it is placed */
	uint32_t *line;
	uint32_t *recordAt; /* DISPLACED: a later line replaced it */
};

static const uint32_t DISPLACED = UINT32_MAX;

/* A worker's tables, in its own memory: room for the slots of as many
 * tables as it may take, and for the routes of the largest. */
struct worker_tables {
	struct build_table table[256]; /* only those it takes are used */
	struct build_slot *slots;
	size_t slotsCap, slotsUsed;
	struct table_routes routes; /* of one table at a time */
	void *routeMemory;
	size_t routeBytes;
};

static const size_t TABLE_ROUTE_BYTES = sizeof(struct handed_route *) + 3 * sizeof(uint32_t);

/* The slots of a table of count routes: a quarter more data slots than
 * routes, in blocks of fifteen and their check. */
static uint64_t slotsFor(uint64_t count)
{
	uint64_t data = count + (count + 3) / 4;

	return (data + BLOCK_DATA - 1) / BLOCK_DATA * BLOCK;
}

/* How many routes each table has, and the worker's memory for them. */
static int setUpTables(const struct index_build *b, struct worker_tables *wt)
{
	uint64_t slots = 0, largest = 0;

	for (uint32_t t = 0; t < 256; t++) {
		uint64_t count = 0;

		for (int k = 0; k < b->parts; k++)
			count += b->part[k].perTable[t];
		if (slotsFor(count) > UINT32_MAX) {
			errno = EOVERFLOW;
			return -1;
		}
		wt->table[t].count = static_cast<uint32_t>(count);
		slots += slotsFor(count);
		largest = count > largest ? count : largest;
	}
	wt->slotsCap = slots;
	wt->slots = static_cast<struct build_slot *>(bigBlock(slots * sizeof(struct build_slot)));
	wt->routeBytes = largest * TABLE_ROUTE_BYTES;
	wt->routeMemory = bigBlock(wt->routeBytes);
	if (!wt->slots || !wt->routeMemory)
		return -1;
	wt->routes.route = static_cast<const struct handed_route **>(wt->routeMemory);
	wt->routes.hash = reinterpret_cast<uint32_t *>(wt->routes.route + largest);
	wt->routes.line = wt->routes.hash + largest;
	wt->routes.recordAt = wt->routes.line + largest;
	return 0;
}

static void releaseTables(struct worker_tables *wt)
{
	releaseBig(wt->slots, wt->slotsCap * sizeof(struct build_slot));
	releaseBig(wt->routeMemory, wt->routeBytes);
}

static size_t recordSize(const struct handed_route *r)
{
	return RECORD_HEAD + r->keylen + HOP_AT + r->hoplen;
}

/* Takes table t's routes from every part, in order, their lines counted
 * from the table's start. The size of all their records. */
static uint64_t takeRoutes(const struct index_build *b, uint32_t t, struct table_routes *routes)
{
	uint64_t base = 0, bytes = 0;
	uint32_t n = 0;

	for (int k = 0; k < b->parts; k++) {
		const struct build_part *p = &b->part[k];

		for (uint32_t c = p->chain[t]; c; c = chunkAt(p, c)->next) {
			const struct chunk *ch = chunkAt(p, c);
			const char *at = reinterpret_cast<const char *>(ch + 1), *end = at + ch->used;

			for (; at < end; n++) {
				const struct handed_route *route = reinterpret_cast<const struct handed_route *>(at);

				routes->route[n] = route;
				routes->hash[n] = route->hash;
				routes->line[n] = static_cast<uint32_t>(route->line + base);
				routes->recordAt[n] = 0;
				bytes += recordSize(route);
				at += handedSize(route->keylen);
			}
		}
		base += p->lines;
	}
	return bytes;
}

static uint64_t linesOf(const struct index_build *b)
{
	uint64_t lines = 0;

	for (int k = 0; k < b->parts; k++)
		lines += b->part[k].lines;
	return lines;
}

/* n % d for 32-bit numbers by multiplication, with m = 2^64 / d rounded
 * up: slotHome's remainder, which a compile takes for every slot it
 * looks at. */
static uint32_t remainder32(uint32_t n, uint64_t m, uint32_t d)
{
	return static_cast<uint32_t>((static_cast<unsigned __int128>(m * n) * d) >> 64);
}

static bool sameKey(const struct handed_route *x, const struct handed_route *y)
{
	return hasKey(x, y->key, y->keylen);
}

/* Places route n in Robin Hood order: from its home on, it takes the first
 * free data slot, or the first whose route lies less far from its own
 * home, which then goes on in its place. A later route of the same key
 * takes the earlier one's slot, before any such exchange: one record per
 * key, the last line's. */
static void placeRoute(struct build_table *tb, struct table_routes *routes, uint32_t n, uint64_t m)
{
	const uint32_t tlen = tb->tlen;
	struct build_slot moving = {routes->hash[n], n + 1};
	uint32_t home = remainder32(moving.hash >> 8, m, tlen);
	bool moved = false; /* moving is a route moved on from its slot, whose key has no other */

	for (uint32_t s = home;; s = s + 1 < tlen ? s + 1 : 0) {
		struct build_slot *slot = &tb->slots[s];

		if (s % BLOCK == BLOCK_DATA)
			continue;
		if (slot->value == 0) {
			*slot = moving;
			return;
		}
		if (!moved && slot->hash == moving.hash && sameKey(routes->route[slot->value - 1], routes->route[n])) {
			routes->recordAt[slot->value - 1] = DISPLACED;
			tb->keys--;
			tb->recordBytes -= recordSize(routes->route[slot->value - 1]);
			slot->value = moving.value;
			return;
		}

		uint32_t theirs = remainder32(slot->hash >> 8, m, tlen);

		if (slotDistance(s, theirs, tlen) < slotDistance(s, home, tlen)) {
			struct build_slot passed = *slot;

			*slot = moving;
			moving = passed;
			home = theirs;
			moved = true;
		}
	}
}

static const uint32_t PLACE_AHEAD = 16; /* routes whose home slot is fetched before they are placed */

/* Places the table's routes that no later line replaced in tlen slots. */
static void placeTable(struct build_table *tb, struct table_routes *routes, uint32_t tlen)
{
	tb->tlen = tlen;
	memset(tb->slots, 0, tlen * sizeof(*tb->slots));
	if (tlen == 0)
		return;

	uint64_t m = UINT64_MAX / tlen + 1;

	/* the slots are far apart: each route's home is fetched while the
	 * routes before it are placed */
	for (uint32_t n = 0; n < tb->count; n++) {
		if (n + PLACE_AHEAD < tb->count)
			__builtin_prefetch(&tb->slots[remainder32(routes->hash[n + PLACE_AHEAD] >> 8, m, tlen)], 1);
		if (routes->recordAt[n] != DISPLACED)
			placeRoute(tb, routes, n, m);
	}
}

/* Places table t's routes. Its slots follow its keys, not its lines:
 * where later lines replaced many routes, they are placed again in
 * fewer. */
static void buildTable(const struct index_build *b, uint32_t t, struct worker_tables *wt)
{
	struct build_table *tb = &wt->table[t];

	tb->slots = wt->slots + wt->slotsUsed;
	tb->recordBytes = takeRoutes(b, t, &wt->routes);
	tb->keys = tb->count;
	placeTable(tb, &wt->routes, static_cast<uint32_t>(slotsFor(tb->count)));
	if (slotsFor(tb->keys) < tb->tlen)
		placeTable(tb, &wt->routes, static_cast<uint32_t>(slotsFor(tb->keys)));
	wt->slotsUsed += tb->tlen;
}

/* ---- Step 3: a worker writes the tables it placed ---- */

/* The layout: every table's records, table by table, then their slots
 * (tinycdb takes the first table's place for the end of the records).
 * Tables are taken in order, so that a table's records can be written
 * once the tables before it are placed, and its slots once all are. */

/* Table t is placed: the tables placed from the first on without a gap
 * are counted on, for the workers that wait for them. Of two workers that
 * place neighbours at once, one must see the other's table placed, so the
 * mark and the looks after it are in one order for all (sequentially
 * consistent): else each might look before the other's mark shows, and
 * neither count past it. */
static void notePlaced(struct index_build *b, uint32_t t)
{
	__atomic_store_n(&b->placed[t], true, __ATOMIC_SEQ_CST);

	uint32_t n = __atomic_load_n(&b->placedTables, __ATOMIC_SEQ_CST);

	while (n < 256 && __atomic_load_n(&b->placed[n], __ATOMIC_SEQ_CST))
		if (__atomic_compare_exchange_n(&b->placedTables, &n, n + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			n++;
	syscall(SYS_futex, &b->placedTables, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

/* Waits until the first n tables are placed; -1 when a worker failed. */
static int awaitPlaced(struct index_build *b, uint32_t n)
{
	for (uint32_t placed; (placed = __atomic_load_n(&b->placedTables, __ATOMIC_ACQUIRE)) < n;) {
		if (buildFailed(b))
			return -1;
		waitWhile(&b->placedTables, placed);
	}
	return 0;
}

/* Where table t's records go, once the tables before it are placed. */
static uint64_t recordsAt(const struct index_build *b, uint32_t t)
{
	uint64_t at = RECORDS_AT;

	for (uint32_t i = 0; i < t; i++)
		at += b->recordBytes[i];
	return at;
}

/* Where each table's slots go, once every table is placed; the index's
 * size. */
static uint64_t layOutSlots(const struct index_build *b, uint64_t tpos[256])
{
	uint64_t at = recordsAt(b, 256);

	for (uint32_t t = 0; t < 256; t++) {
		tpos[t] = at;
		at += static_cast<uint64_t>(b->tlen[t]) * 8;
	}
	return at;
}

/* Bytes for one place of the file, gathered in a buffer. */
struct index_out {
	int fd;
	char *buf;
	size_t len;
	uint64_t at; /* where buf goes */
	int error;
};

static void flushOut(struct index_out *out)
{
	if (!out->error && ioPwriteFull(out->fd, out->buf, out->len, static_cast<off_t>(out->at)) < 0)
		out->error = errno;
	out->at += out->len;
	out->len = 0;
}

/* Room for len more bytes at the end of the buffer. */
static unsigned char *room(struct index_out *out, size_t len)
{
	if (out->len + len > WRITE_SIZE)
		flushOut(out);

	unsigned char *at = reinterpret_cast<unsigned char *>(out->buf + out->len);

	out->len += len;
	return at;
}

static uint64_t outAt(const struct index_out *out)
{
	return out->at + out->len;
}

/* Goes on at another place of the file. */
static void moveOut(struct index_out *out, uint64_t at)
{
	if (outAt(out) != at) {
		flushOut(out);
		out->at = at;
	}
}

/* The table's records, in line order, of the routes that its slots hold;
 * each slot then holds its record's place. */
static void putRecords(struct index_out *out, const struct build_table *tb, struct table_routes *routes)
{
	for (uint32_t n = 0; n < tb->count; n++)
		routes->recordAt[n] = DISPLACED;
	for (uint32_t s = 0; s < tb->tlen; s++)
		if (tb->slots[s].value)
			routes->recordAt[tb->slots[s].value - 1] = 0;
	for (uint32_t n = 0; n < tb->count; n++) {
		const struct handed_route *r = routes->route[n];

		if (routes->recordAt[n] == DISPLACED)
			continue;
		routes->recordAt[n] = static_cast<uint32_t>(outAt(out));

		unsigned char *rec = room(out, recordSize(r));

		/* key and next hop are copied as whole fields, a copy of fixed
		 * size being far quicker: what lands past them is written over
		 * next, and what is read past a route lies in the part's room */
		pack(r->keylen, rec);
		pack(static_cast<uint32_t>(HOP_AT + r->hoplen), rec + 4);
		memcpy(rec + RECORD_HEAD, r->key, sizeof(r->key));
		memcpy(rec + RECORD_HEAD + r->keylen, &routes->line[n], LINE_BYTES);
		memcpy(rec + RECORD_HEAD + r->keylen + HOP_AT, r->hop, sizeof(r->hop));

		uint32_t check = recordCheck(rec + RECORD_HEAD, r->keylen, r->hop, r->hoplen);

		memcpy(rec + RECORD_HEAD + r->keylen + LINE_BYTES, &check, CHECK_BYTES);
	}
	for (uint32_t s = 0; s < tb->tlen; s++)
		if (tb->slots[s].value)
			tb->slots[s].value = routes->recordAt[tb->slots[s].value - 1];
}

static void putSlots(struct index_out *out, uint32_t t, const struct build_table *tb)
{
	for (uint32_t blk = 0; blk < tb->tlen / BLOCK; blk++) {
		const struct build_slot *block = tb->slots + blk * BLOCK;
		unsigned char *slots = room(out, BLOCK * 8);

		for (uint32_t i = 0; i < BLOCK_DATA; i++) {
			pack(block[i].value ? block[i].hash : 0, slots + 8 * i);
			pack(block[i].value, slots + 8 * i + 4);
		}
		pack(static_cast<uint32_t>(SLOT_CHECK_AT), slots + BLOCK_DATA * 8 + 4);
		pack(blockCheck(t, blk, slots), slots + BLOCK_DATA * 8);
	}
}

/* The tables, as the worker takes them: each placed, and its records
 * written; then the slots of all of them. */
static int buildTables(struct index_build *b, int w, struct worker_tables *wt)
{
	struct index_out records = {b->out, static_cast<char *>(malloc(WRITE_SIZE + sizeof(struct handed_route))), 0, 0, 0};
	struct index_out slots = {b->out, static_cast<char *>(malloc(WRITE_SIZE)), 0, 0, 0};
	uint64_t tpos[256];
	int error = 0;

	if (linesOf(b) > UINT32_MAX)
		error = EOVERFLOW; /* lines are numbered in 32 bits */
	else if (!records.buf || !slots.buf || setUpTables(b, wt) < 0)
		error = errno;
	for (uint32_t t; !error && (t = takeNext(&b->nextTable, 256)) < 256;) {
		struct build_table *tb = &wt->table[t];

		buildTable(b, t, wt);
		b->placedBy[t] = static_cast<uint8_t>(w);
		b->tlen[t] = tb->tlen;
		b->recordBytes[t] = tb->recordBytes;
		notePlaced(b, t);
		if (awaitPlaced(b, t) < 0) {
			error = ECANCELED;
			break;
		}
		if (recordsAt(b, t) + tb->recordBytes > INDEX_SIZE_MAX) {
			error = EOVERFLOW;
			break;
		}
		moveOut(&records, recordsAt(b, t));
		putRecords(&records, tb, &wt->routes);
		error = records.error;
	}
	if (!error && awaitPlaced(b, 256) < 0)
		error = ECANCELED;
	if (!error && layOutSlots(b, tpos) > INDEX_SIZE_MAX)
		error = EOVERFLOW;
	for (uint32_t t = 0; t < 256 && !error; t++)
		if (b->placedBy[t] == w) {
			moveOut(&slots, tpos[t]);
			putSlots(&slots, t, &wt->table[t]);
			error = slots.error;
		}
	if (!error) {
		flushOut(&records);
		flushOut(&slots);
		error = records.error ? records.error : slots.error;
	}
	free(records.buf);
	free(slots.buf);
	errno = error;
	return error ? -1 : 0;
}

/* ---- A compile's build ---- */

/* Worker w's share of every step. One that fails stops the others; one
 * that another stopped (ECANCELED) has no error of its own. */
static void buildShare(struct index_build *b, int w)
{
	struct worker_tables wt;
	int result = readParts(b);

	memset(&wt, 0, sizeof(wt));
	if (result == 0 && awaitStep(b) < 0) {
		errno = ECANCELED;
		result = -1;
	} else if (result == 0) {
		result = buildTables(b, w, &wt);
	}
	b->error[w] = result < 0 && errno != ECANCELED ? errno : 0;
	if (b->error[w])
		failBuild(b);
	releaseTables(&wt);
	b->finished[w] = result == 0;
}

/* Tells the bad lines in order, numbered in the whole table. */
static void tellBadLines(const struct index_build *b)
{
	unsigned long base = 0;

	for (int k = 0; k < b->parts; k++) {
		const struct build_part *p = &b->part[k];

		for (size_t i = 0; i < p->badCount; i++)
			routeLineReport(base + p->bad[i].line, p->bad[i].fault);
		base += p->lines;
	}
}

/* The table of hash tables, the first record and the record that check
 * slots point at. */
static int writeHead(int fd, const unsigned char *header, const struct route_index_meta *meta)
{
	struct index_out out = {fd, static_cast<char *>(malloc(RECORDS_AT)), 0, 0, 0};

	if (!out.buf)
		return -1;
	memcpy(room(&out, ROUTE_INDEX_HEADER), header, ROUTE_INDEX_HEADER);
	pack(static_cast<uint32_t>(META_KLEN), room(&out, 4));
	pack(static_cast<uint32_t>(sizeof(*meta)), room(&out, 4));
	memcpy(room(&out, META_KLEN), META_KEY, META_KLEN);
	memcpy(room(&out, sizeof(*meta)), meta, sizeof(*meta));
	pack(static_cast<uint32_t>(SLOT_CHECK_KLEN), room(&out, 4));
	pack(0, room(&out, 4));
	memcpy(room(&out, SLOT_CHECK_KLEN), SLOT_CHECK_KEY, SLOT_CHECK_KLEN);
	flushOut(&out);
	free(out.buf);
	errno = out.error;
	return out.error ? -1 : 0;
}

void indexRelease(struct index_build *b)
{
	if (!b)
		return;
	for (int k = 0; k < b->parts; k++) {
		releaseBig(b->part[k].room, (b->part[k].chunks + 1) * CHUNK);
		releaseBig(b->part[k].bad, b->part[k].badCap * sizeof(struct bad_line));
	}
	releaseBig(b, sizeof(*b));
}

/* Reads the table open on tablefd and writes the index of it to out, all
 * but its head. The bad lines are told once every part is read, whatever
 * comes of the rest. */
struct index_build *indexBuild(int tablefd, int out, int report)
{
	struct index_build *b = static_cast<struct index_build *>(bigBlock(sizeof(struct index_build)));

	if (!b)
		return nullptr;
	b->table = tablefd;
	b->out = out;
	b->report = report;

	int built = splitTable(b) == 0 ? runWorkers(b) : -1;
	int error = errno;

	if (b->report && b->parts > 0 && b->partsRead == static_cast<uint32_t>(b->parts))
		tellBadLines(b);
	if (built < 0) {
		indexRelease(b);
		errno = error;
		return nullptr;
	}
	for (int k = 0; k < b->parts; k++)
		b->keyLengths |= b->part[k].keyLengths;

	b->indexSize = layOutSlots(b, b->tpos);
	return b;
}

/* Writes the head of the built index, with the count file's count, as
 * read now: a writer that replaces the table and then the count has done
 * both by then. */
int indexPutHead(const struct index_build *b, int countfd, const struct file_identity *count,
		 const struct file_identity *table, uint64_t trustedUntil, uint64_t compileNs)
{
	struct route_index_meta meta;
	unsigned char header[ROUTE_INDEX_HEADER];
	char countbuf[512];

	memset(&meta, 0, sizeof(meta));
	meta.version = INDEX_VERSION;
	meta.nrof_routes = readRouteCount(countfd, countbuf, sizeof(countbuf));
	meta.count_file = *count;
	meta.table_file = *table;
	meta.trusted_until = trustedUntil;
	meta.compile_ns = compileNs;
	meta.index_size = b->indexSize;
	for (int t = 0; t < 256; t++) {
		pack(static_cast<uint32_t>(b->tpos[t]), header + 8 * t);
		pack(b->tlen[t], header + 8 * t + 4);
	}
	meta.key_lengths = b->keyLengths;
	meta.header_check = headerCheck(header);
	meta.meta_check = metaCheck(&meta);
	/* a file written over may have been longer */
	if (ftruncate(b->out, static_cast<off_t>(b->indexSize)) < 0)
		return -1;
	return writeHead(b->out, header, &meta);
}

int indexWrite(int out, int countfd, int tablefd, const struct file_identity *count,
	       const struct file_identity *table, uint64_t trustedUntil, int report)
{
	struct index_build *b = indexBuild(tablefd, out, report);
	int result = b ? indexPutHead(b, countfd, count, table, trustedUntil, 0) : -1;

	indexRelease(b);
	return result;
}

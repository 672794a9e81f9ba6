/*
 * Step 1 of the index's build: the table split into parts, each read by
 * a worker, which hands its routes on to the 256 hash tables.
 */
#include "index/building.h"

#include <cdb.h>

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/io.h"

/* The hash of the constant database, which its readers probe by. */
static uint32_t keyHash(const char *key, size_t len)
{
	return cdb_hash(key, static_cast<unsigned>(len));
}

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

static const int SAMPLES = 16;         /* places of the table whose lines tell how long its lines are */
static const size_t SAMPLE = 4096;      /* bytes read at each */

/* How many lines the table has, as samples of it suggest. Only the
 * memory that the build reserves and expects to fill follows it: a part
 * that holds more lines than that gets more room. */
static uint64_t guessLines(int fd, size_t size)
{
	char buf[SAMPLE];
	uint64_t sampled = 0, feeds = 0;

	for (int i = 0; i < SAMPLES; i++) {
		ssize_t n = pread(fd, buf, sizeof(buf), static_cast<off_t>(size / SAMPLES * i));

		if (n <= 0)
			break;
		sampled += static_cast<uint64_t>(n);
		for (ssize_t j = 0; j < n; j++)
			feeds += buf[j] == '\n';
	}
	return sampled ? size * feeds / sampled + 1 : 1;
}

/* Room for the routes of the part's lines, as many as guessed and a
 * quarter more, in chunks; and a chunk more, never handed out, so that a
 * route's whole fields can be read. */
static int makeRoom(const struct index_build *b, struct build_part *p)
{
	p->chunks = partChunksReserved(b, p);
	p->room = static_cast<char *>(buildBigBlock((p->chunks + 1) * CHUNK));
	return p->room ? 0 : -1;
}

/* Parts of at least PART_MIN bytes; as many workers as there are
 * processors for this process, and parts for, and memory. */
int buildSplitTable(struct index_build *b)
{
	cpu_set_t mine;
	long cpus = sched_getaffinity(0, sizeof(mine), &mine) == 0 ? CPU_COUNT(&mine) : sysconf(_SC_NPROCESSORS_ONLN);
	struct stat st;

	if (fstat(b->table, &st) < 0)
		return -1;
	b->size = static_cast<size_t>(st.st_size);
	b->linesGuessed = guessLines(b->table, b->size);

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
	}
	if (buildFitWorkers(b) < 0)
		return -1;
	for (int k = 0; k < b->parts; k++)
		if (makeRoom(b, &b->part[k]) < 0)
			return -1;
	return 0;
}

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

/* The part's room twice as large, where its lines outnumber the guess:
 * what points into it moves with it. */
static int growRoom(struct part_reader *r)
{
	struct build_part *p = r->p;
	size_t chunks = 2 * p->chunks;
	char *was = p->room;

	if (chunks > UINT32_MAX - 1) {
		errno = ENOMEM;
		return -1;
	}

	char *grown = static_cast<char *>(buildGrowBig(was, (p->chunks + 1) * CHUNK, (chunks + 1) * CHUNK));

	if (!grown)
		return -1;
	p->room = grown;
	p->chunks = chunks;
	for (struct open_chunk &o : r->open)
		if (o.c)
			o.c = reinterpret_cast<struct chunk *>(grown + (reinterpret_cast<char *>(o.c) - was));
	for (size_t i = 0; i < RECENT; i++)
		if (r->recent[i].route)
			r->recent[i].route = reinterpret_cast<struct handed_route *>(
				grown + (reinterpret_cast<char *>(r->recent[i].route) - was));
	return 0;
}

/* Room for size bytes at the end of table t's chain. */
static void *handOnRoom(struct part_reader *r, uint32_t t, size_t size)
{
	struct build_part *p = r->p;
	struct open_chunk *o = &r->open[t];

	if (!o->c || sizeof(struct chunk) + o->used + size > CHUNK) {
		if (p->chunksUsed == p->chunks && growRoom(r) < 0)
			return nullptr;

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


/* Hands the line's route on, or gives it the place of its key's route
 * handed on last, which it replaces. */
static int handOn(struct part_reader *r, const struct route_line *line)
{
	uint32_t hash = keyHash(line->key, line->keylen);
	struct recent_route *recent = &r->recent[hash & (RECENT - 1)];
	struct handed_route *route = recent->route;

	if (!route || recent->hash != hash || !hasKey(route, line->key, line->keylen)) {
		route = static_cast<struct handed_route *>(handOnRoom(r, hash & 255, handedSize(line->keylen)));
		if (!route)
			return -1;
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

/* A worker's buffer for the parts it reads, and its recent routes:
 * mapped, not allocated (a worker thread that called malloc would get an
 * arena of its own, 64 MiB of address space), in small pages, of which a
 * part touches the buffer's and the recent routes' alone. */
struct part_memory {
	char *buf;
	struct recent_route *recent;
	size_t size;
};

static int takePartMemory(struct part_memory *m)
{
	m->size = READ_SIZE + RECENT * sizeof(struct recent_route);
	m->buf = static_cast<char *>(buildSmallBlock(m->size));
	if (!m->buf)
		return -1;
	m->recent = reinterpret_cast<struct recent_route *>(m->buf + READ_SIZE);
	return 0;
}

/* Notes a line whose next hop cannot be dialled; the part's list of them
 * is mapped at its first and doubles as it fills. */
static int noteBadLine(struct build_part *p, uint64_t line, const char *fault)
{
	static const size_t FIRST = 1024;

	if (p->badCount == p->badCap) {
		size_t cap = p->badCap ? 2 * p->badCap : FIRST;
		void *grown = p->bad ? mremap(p->bad, p->badCap * sizeof(*p->bad), cap * sizeof(*p->bad), MREMAP_MAYMOVE)
				     : buildSmallBlock(cap * sizeof(*p->bad));

		if (!grown || grown == MAP_FAILED)
			return -1;
		p->bad = static_cast<struct bad_line *>(grown);
		p->badCap = cap;
	}
	p->bad[p->badCount++] = {line, fault};
	return 0;
}

/* Part k: every line that routes, and every line whose next hop cannot be
 * dialled; those are told in order once all parts are read. */
static int readPart(struct index_build *b, int k, const struct part_memory *m)
{
	struct build_part *p = &b->part[k];
	struct part_reader r;
	struct route_reader reader;
	struct route_line line;
	int result = 0;

	memset(&r, 0, sizeof(r));
	r.p = p;
	r.recent = m->recent;
	memset(r.recent, 0, RECENT * sizeof(*r.recent));
	routeReaderInitPart(&reader, b->table, m->buf, READ_SIZE, static_cast<off_t>(p->from), static_cast<off_t>(p->to));
	while (result == 0 && routeReaderNext(&reader, &line)) {
		const char *fault = line.hoplen ? routeLineFault(&line) : nullptr;

		if (fault)
			result = noteBadLine(p, line.lineno, fault);
		else if (routeLineRoutes(&line, 0))
			result = handOn(&r, &line);
	}
	p->lines = reader.lineno;
	closeChunks(&r);
	if (reader.error) {
		errno = reader.error;
		result = -1;
	}
	if (result == 0)
		__atomic_add_fetch(&b->partsRead, 1, __ATOMIC_RELEASE);
	return result;
}

int buildReadParts(struct index_build *b, int w)
{
	struct part_memory m;
	int result = 0;

	if (takePartMemory(&m) < 0) {
		buildFail(b, w, "allocate", errno);
		return -1;
	}
	for (uint32_t k; result == 0 && (k = buildTakeNext(&b->nextPart, static_cast<uint32_t>(b->parts))) <
					       static_cast<uint32_t>(b->parts);) {
		if (buildFailed(b))
			result = -1;
		else if (readPart(b, static_cast<int>(k), &m) < 0) {
			buildFail(b, w, errno == ENOMEM ? "allocate" : "read", errno);
			result = -1;
		}
	}
	buildReleaseSmall(m.buf, m.size);
	return result;
}

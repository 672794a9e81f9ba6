/*
 * A compile reads the table into memory whole, splits its lines in parts,
 * then builds and writes the 256 hash tables in groups: a group gathers
 * the routes that fall to its tables from every part, in line order,
 * places them, and writes their records and slots. Where each table's
 * records and slots go is known once the parts are read: a table's records
 * get the room of all the routes that fall to it, and the room of those a
 * later line of the same key replaced is left to a record of no key. A
 * large table is split among worker processes, a part or a group each, so
 * that a change of a table of millions of routes is soon in the index:
 * the workers read the text that the compile read before it started them,
 * and the parts hand their routes on in memory the compile shares with
 * them. A small table is built in the compile's own process the same way,
 * in one part and one group.
 */
#include "indexwrite.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "indexlayout.h"
#include "routefile.h"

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

static const size_t COMPILE_WRITE_SIZE = 1 << 20; /* a group writes its tables through this */
static const int WORKERS_MAX = 12;
static const size_t PART_MIN = 2 << 20; /* a part of the table worth a worker of its own */
static const size_t LINE_MIN = 3;       /* the shortest line with a next hop: "-a" and its line feed */
static const size_t HUGE_PAGE = 2 << 20;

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

/* Memory that the workers share with the compile. */
static void *sharedBlock(size_t size)
{
	void *block = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
			   -1, 0);

	return block == MAP_FAILED ? nullptr : block;
}

static void releaseShared(void *block, size_t size)
{
	if (block)
		munmap(block, size ? size : 1);
}

/* A route as the parts hand it on: where its key and next hop stand in
 * the text (a key at NOWHERE is "default" from a default line), and its
 * line, counted within its part. */
struct build_route {
	uint32_t hash, line;
	uint32_t keyAt, hopAt;
	uint8_t keylen, hoplen;
};

static const uint32_t NOWHERE = UINT32_MAX;

/* A line that names a next hop that cannot be dialled. */
struct bad_line {
	uint64_t line;
	const char *fault;
};

/* A part of the text, from one line's start to another's. */
struct build_part {
	size_t from, to;
	size_t cap;                 /* the routes and bad lines it can hold */
	struct build_route *routes; /* in line order */
	struct bad_line *bad;
	size_t count, badCount;
	unsigned long lines, base;  /* its lines, and the lines before it */
	uint32_t perTable[256];     /* its routes that fall to each table */
	uint64_t bytesPerTable[256]; /* and the size of their records */
	uint32_t keyLengths;
};

/* Where each of the 256 tables goes. */
struct table_place {
	uint32_t count, tlen; /* routes and slots */
	uint64_t recordBytes; /* the room of its records */
	uint64_t recordsAt, tpos;
};

/* All of a compile's work that its workers share. */
struct index_build {
	const char *text; /* the table, whole, as the workers read it */
	size_t size;
	bool mapped;
	int out;          /* the index being written */
	int report;
	int parts, groups;
	struct build_part part[WORKERS_MAX];
	struct table_place place[256];
	int groupError[WORKERS_MAX];
	uint32_t keyLengths;
	uint64_t indexSize;
};

/* Runs work(b, i) for every i below n: in this process when n is 1, else
 * each in a worker of its own, and waits for them all. -1 when a worker
 * did not end well. */
static int inWorkers(struct index_build *b, int n, void (*work)(struct index_build *, int))
{
	pid_t pids[WORKERS_MAX];
	int result = 0;

	if (n == 1) {
		work(b, 0);
		return 0;
	}
	for (int i = 0; i < n; i++)
		if ((pids[i] = fork()) == 0) {
			work(b, i);
			_exit(0);
		}
	for (int i = 0; i < n; i++) {
		int status = 0;

		if (pids[i] < 0) {
			result = -1;
			continue;
		}
		while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
		}
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			result = -1;
	}
	if (result < 0)
		errno = ECHILD;
	return result;
}

/* ---- The text and its parts ---- */

/* The table's text, whole. A large table is mapped, and only the workers
 * touch the mapping: a writer that truncates the file in place while it
 * is read ends a worker, not the compile, which then finds the table
 * changed. A small one is read. */
static int readText(struct index_build *b, int tablefd)
{
	struct stat st;

	if (fstat(tablefd, &st) < 0)
		return -1;
	if (static_cast<uint64_t>(st.st_size) >= UINT32_MAX) {
		errno = EFBIG; /* places in the text are 32 bits, as in the index */
		return -1;
	}
	b->size = static_cast<size_t>(st.st_size);
	b->mapped = b->size >= 2 * PART_MIN;
	if (b->mapped) {
		void *text = mmap(nullptr, b->size, PROT_READ, MAP_PRIVATE, tablefd, 0);

		b->text = text == MAP_FAILED ? nullptr : static_cast<const char *>(text);
		return b->text ? 0 : -1;
	}

	char *text = static_cast<char *>(bigBlock(b->size));
	size_t got = 0;
	ssize_t n = 0;

	if (!text)
		return -1;
	b->text = text;
	while (got < b->size && ((n = pread(tablefd, text + got, b->size - got, static_cast<off_t>(got))) > 0 ||
				 (n < 0 && errno == EINTR)))
		got += n > 0 ? static_cast<size_t>(n) : 0;
	if (got < b->size && n < 0)
		return -1;
	b->size = got;
	return 0;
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

/* Splits the text into parts of at least PART_MIN bytes, as many as there
 * are processors for, each from a line's start. */
static int splitText(struct index_build *b, int tablefd)
{
	long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	size_t parts = b->mapped ? b->size / PART_MIN : 1;

	parts = parts > static_cast<size_t>(cpus) ? static_cast<size_t>(cpus) : parts;
	parts = parts > WORKERS_MAX ? WORKERS_MAX : parts < 1 ? 1 : parts;
	b->parts = b->groups = static_cast<int>(parts);

	size_t from = 0;

	for (int k = 0; k < b->parts; k++) {
		struct build_part *p = &b->part[k];

		p->from = from;
		p->to = k + 1 == b->parts ? b->size : lineStartFrom(tablefd, b->size / parts * (k + 1), b->size);
		p->to = p->to < p->from ? p->from : p->to;
		from = p->to;
		p->cap = (p->to - p->from) / LINE_MIN + 2;
		p->routes = static_cast<struct build_route *>(sharedBlock(p->cap * sizeof(struct build_route)));
		p->bad = static_cast<struct bad_line *>(sharedBlock(p->cap * sizeof(struct bad_line)));
		if (!p->routes || !p->bad)
			return -1;
	}
	return 0;
}

/* A worker maps in the text it reads at once, not a page at a time. */
static void mapInText(const struct index_build *b, size_t from, size_t to)
{
	const size_t page = 4096;
	size_t at = from & ~(page - 1);

	if (b->mapped && to > at)
		madvise(const_cast<char *>(b->text) + at, to - at, MADV_POPULATE_READ);
}

static void addRoute(const struct index_build *b, struct build_part *p, const struct route_line *line)
{
	struct build_route *r = &p->routes[p->count++];
	bool fromDefaultLine = line->key < b->text || line->key >= b->text + b->size;

	r->hash = keyHash(line->key, line->keylen);
	r->line = static_cast<uint32_t>(line->lineno);
	r->keyAt = fromDefaultLine ? NOWHERE : static_cast<uint32_t>(line->key - b->text);
	r->hopAt = static_cast<uint32_t>(line->nexthop - b->text);
	r->keylen = static_cast<uint8_t>(line->keylen);
	r->hoplen = static_cast<uint8_t>(line->hoplen);
	p->perTable[r->hash & 255]++;
	p->bytesPerTable[r->hash & 255] += RECORD_HEAD + r->keylen + HOP_AT + r->hoplen;
	/* "default" is the default route, and a prefix that a number
	 * beginning with it matches, as in the text files */
	p->keyLengths |= 1u << line->keylen;
	if (line->keylen == DEFAULT_KEYLEN && memcmp(line->key, DEFAULT_KEY, DEFAULT_KEYLEN) == 0)
		p->keyLengths |= 1u;
}

/* Part k: every line that routes, and every line whose next hop cannot be
 * dialled; those are told in order once all parts are read. */
static void readPart(struct index_build *b, int k)
{
	struct build_part *p = &b->part[k];
	struct route_reader reader;
	struct route_line line;

	mapInText(b, p->from, p->to);
	routeReaderInit(&reader, -1, const_cast<char *>(b->text) + p->from, 0, p->to - p->from);
	while (routeReaderNext(&reader, &line)) {
		const char *fault = line.hoplen ? routeLineFault(&line) : nullptr;

		if (fault)
			p->bad[p->badCount++] = {line.lineno, fault};
		else if (routeLineRoutes(&line, 0))
			addRoute(b, p, &line);
	}
	p->lines = reader.lineno;
}

/* The records table by table, then the slots table by table, each
 * table's room as its routes need, twice as many data slots as routes in
 * blocks of seven and their check. -1 when the index would not fit the
 * 32-bit positions of the format. */
static int layOut(struct index_build *b)
{
	uint64_t at = RECORDS_AT;

	for (uint32_t t = 0; t < 256; t++) {
		struct table_place *p = &b->place[t];

		for (int k = 0; k < b->parts; k++) {
			p->count += b->part[k].perTable[t];
			p->recordBytes += b->part[k].bytesPerTable[t];
		}
		p->tlen = (2 * p->count + BLOCK_DATA - 1) / BLOCK_DATA * BLOCK;
		p->recordsAt = at;
		at += p->recordBytes;
	}
	for (struct table_place &p : b->place) {
		p.tpos = at;
		at += static_cast<uint64_t>(p.tlen) * 8;
	}
	b->indexSize = at;
	if (at > UINT32_MAX) {
		errno = EFBIG;
		return -1;
	}
	return 0;
}

/* Numbers the parts' lines, tells the bad ones, and lays the index out. */
static int joinParts(struct index_build *b)
{
	unsigned long lines = 0;

	for (int k = 0; k < b->parts; k++) {
		struct build_part *p = &b->part[k];

		p->base = lines;
		lines += p->lines;
		b->keyLengths |= p->keyLengths;
		if (b->report)
			for (size_t i = 0; i < p->badCount; i++)
				routeLineReport(p->base + p->bad[i].line, p->bad[i].fault);
	}
	if (lines > UINT32_MAX) {
		errno = EFBIG;
		return -1;
	}
	return layOut(b);
}

/* ---- A group of tables ---- */

/* A data slot while a table is built: the hash, and which route. */
struct build_slot {
	uint32_t hash;
	uint32_t route; /* its number + 1 in its table; 0: the slot is empty */
};

static const uint32_t DISPLACED = UINT32_MAX; /* the record of a route that a later line replaced */

/* One of a group's tables: its routes from every part, parts in order,
 * their lines counted in the whole table. */
struct build_table {
	uint32_t count;
	struct build_route *routes;
	struct build_slot *slots;
	uint32_t *recordAt; /* each route's record, or DISPLACED */
};

/* The tables of a group, in the group's own memory. */
struct build_group {
	int g;
	void *memory;
	size_t memorySize;
	struct build_table table[256]; /* only the group's tables are used */
};

static bool inGroup(const struct index_build *b, int g, uint32_t t)
{
	return static_cast<int>(t % static_cast<uint32_t>(b->groups)) == g;
}

/* The group's tables: how many routes and slots each has, and their
 * memory. */
static int sizeGroup(const struct index_build *b, struct build_group *grp)
{
	size_t bytes = 0;

	for (uint32_t t = 0; t < 256; t++)
		if (inGroup(b, grp->g, t))
			bytes += b->place[t].count * (sizeof(struct build_route) + sizeof(uint32_t)) +
				 b->place[t].tlen * sizeof(struct build_slot);
	grp->memorySize = bytes;
	grp->memory = bigBlock(bytes);
	if (!grp->memory)
		return -1;

	char *at = static_cast<char *>(grp->memory);

	for (uint32_t t = 0; t < 256; t++)
		if (inGroup(b, grp->g, t)) {
			struct build_table *tb = &grp->table[t];

			tb->routes = reinterpret_cast<struct build_route *>(at);
			at += b->place[t].count * sizeof(struct build_route);
			tb->slots = reinterpret_cast<struct build_slot *>(at);
			at += b->place[t].tlen * sizeof(struct build_slot);
			tb->recordAt = reinterpret_cast<uint32_t *>(at);
			at += b->place[t].count * sizeof(uint32_t);
		}
	return 0;
}

/* Gathers the routes of the group's tables from every part, in order. */
static void gatherRoutes(const struct index_build *b, struct build_group *grp)
{
	if (b->groups > 1)
		for (int k = 0; k < b->parts; k++)
			madvise(b->part[k].routes, b->part[k].count * sizeof(struct build_route), MADV_POPULATE_READ);
	for (int k = 0; k < b->parts; k++) {
		const struct build_part *p = &b->part[k];

		for (size_t n = 0; n < p->count; n++) {
			uint32_t t = p->routes[n].hash & 255;

			if (inGroup(b, grp->g, t)) {
				struct build_table *tb = &grp->table[t];
				struct build_route *r = &tb->routes[tb->count++];

				*r = p->routes[n];
				r->line += static_cast<uint32_t>(p->base);
			}
		}
	}
}

static const char *keyOf(const struct index_build *b, const struct build_route *r)
{
	return r->keyAt == NOWHERE ? DEFAULT_KEY : b->text + r->keyAt;
}

static bool sameKey(const struct index_build *b, const struct build_route *x, const struct build_route *y)
{
	return x->keylen == y->keylen && memcmp(keyOf(b, x), keyOf(b, y), x->keylen) == 0;
}

/* n % d for 32-bit numbers by multiplication, with m = 2^64 / d rounded
 * up: a compile takes a remainder for every route. */
static uint32_t remainder32(uint32_t n, uint64_t m, uint32_t d)
{
	return static_cast<uint32_t>((static_cast<unsigned __int128>(m * n) * d) >> 64);
}

static size_t recordSize(const struct build_route *r)
{
	return RECORD_HEAD + r->keylen + HOP_AT + r->hoplen;
}

/* Places route n in the first free data slot from its hash's place on, as
 * a reader walks them; a later route of the same key takes the earlier
 * one's slot: one record per key, the last line's. */
static void placeRoute(const struct index_build *b, struct build_table *tb, uint32_t tlen, uint32_t n, uint64_t m)
{
	const struct build_route *r = &tb->routes[n];

	for (uint32_t s = remainder32(r->hash >> 8, m, tlen);; s = s + 1 < tlen ? s + 1 : 0) {
		struct build_slot *slot = &tb->slots[s];

		if (s % BLOCK == BLOCK_DATA)
			continue;
		if (slot->route == 0) {
			*slot = {r->hash, n + 1};
			return;
		}
		if (slot->hash == r->hash && sameKey(b, &tb->routes[slot->route - 1], r)) {
			tb->recordAt[slot->route - 1] = DISPLACED;
			slot->route = n + 1;
			return;
		}
	}
}

static void placeTable(const struct index_build *b, struct build_table *tb, const struct table_place *place)
{
	if (place->tlen == 0)
		return;

	uint64_t m = UINT64_MAX / place->tlen + 1;

	for (uint32_t n = 0; n < tb->count; n++)
		placeRoute(b, tb, place->tlen, n, m);
}

/* ---- Writing a group's tables ---- */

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
	size_t done = 0;

	while (!out->error && done < out->len) {
		ssize_t n = pwrite(out->fd, out->buf + done, out->len - done, static_cast<off_t>(out->at + done));

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			out->error = n == 0 ? ENOSPC : errno; /* a write that took nothing cannot say why */
		else
			done += static_cast<size_t>(n);
	}
	out->at += out->len;
	out->len = 0;
}

/* Room for len more bytes at the end of the buffer. */
static unsigned char *room(struct index_out *out, size_t len)
{
	if (out->len + len > COMPILE_WRITE_SIZE)
		flushOut(out);

	unsigned char *at = reinterpret_cast<unsigned char *>(out->buf + out->len);

	out->len += len;
	return at;
}

static void moveOut(struct index_out *out, uint64_t at)
{
	flushOut(out);
	out->at = at;
}

/* A table's records, each route's place noted for its slot. */
static void putRecords(const struct index_build *b, struct index_out *out, struct build_table *tb,
		       const struct table_place *place)
{
	uint64_t at = place->recordsAt;

	moveOut(out, at);
	for (uint32_t n = 0; n < tb->count; n++) {
		const struct build_route *r = &tb->routes[n];

		if (tb->recordAt[n] == DISPLACED)
			continue;
		tb->recordAt[n] = static_cast<uint32_t>(at);
		at += recordSize(r);

		unsigned char *rec = room(out, recordSize(r));

		pack(r->keylen, rec);
		pack(static_cast<uint32_t>(HOP_AT + r->hoplen), rec + 4);
		memcpy(rec + RECORD_HEAD, keyOf(b, r), r->keylen);
		memcpy(rec + RECORD_HEAD + r->keylen, &r->line, LINE_BYTES);
		memcpy(rec + RECORD_HEAD + r->keylen + HOP_AT, b->text + r->hopAt, r->hoplen);

		uint32_t check = recordCheck(rec + RECORD_HEAD, r->keylen, b->text + r->hopAt, r->hoplen);

		memcpy(rec + RECORD_HEAD + r->keylen + LINE_BYTES, &check, CHECK_BYTES);
	}
	if (at < place->recordsAt + place->recordBytes) {
		/* the room of the routes that later lines replaced: a record of
		 * no key, which no slot points at (its value is a hole) */
		unsigned char *pad = room(out, RECORD_HEAD);

		pack(0, pad);
		pack(static_cast<uint32_t>(place->recordsAt + place->recordBytes - at - RECORD_HEAD), pad + 4);
	}
}

static void putSlots(struct index_out *out, uint32_t t, const struct build_table *tb, const struct table_place *place)
{
	moveOut(out, place->tpos);
	for (uint32_t blk = 0; blk < place->tlen / BLOCK; blk++) {
		const struct build_slot *block = tb->slots + blk * BLOCK;
		unsigned char *slots = room(out, BLOCK * 8);

		for (uint32_t i = 0; i < BLOCK_DATA; i++) {
			pack(block[i].hash, slots + 8 * i);
			pack(block[i].route ? tb->recordAt[block[i].route - 1] : 0, slots + 8 * i + 4);
		}
		pack(static_cast<uint32_t>(SLOT_CHECK_AT), slots + BLOCK_DATA * 8 + 4);
		pack(blockCheck(t, blk, slots), slots + BLOCK_DATA * 8);
	}
}

static int writeGroup(const struct index_build *b, struct build_group *grp)
{
	struct index_out out = {b->out, static_cast<char *>(malloc(COMPILE_WRITE_SIZE)), 0, 0, 0};

	if (!out.buf)
		return errno;
	for (uint32_t t = 0; t < 256 && !out.error; t++)
		if (inGroup(b, grp->g, t)) {
			putRecords(b, &out, &grp->table[t], &b->place[t]);
			putSlots(&out, t, &grp->table[t], &b->place[t]);
		}
	flushOut(&out);
	free(out.buf);
	return out.error;
}

/* ---- The groups, together ---- */

/* Group g: gathers, places and writes its tables. */
static void buildGroup(struct index_build *b, int g)
{
	struct build_group grp;

	memset(&grp, 0, sizeof(grp));
	grp.g = g;
	if (sizeGroup(b, &grp) < 0) {
		b->groupError[g] = errno;
		return;
	}
	mapInText(b, 0, b->size); /* its keys and next hops are anywhere in it */
	gatherRoutes(b, &grp);
	for (uint32_t t = 0; t < 256; t++)
		if (inGroup(b, g, t))
			placeTable(b, &grp.table[t], &b->place[t]);
	b->groupError[g] = writeGroup(b, &grp);
	releaseBig(grp.memory, grp.memorySize);
}

/* Builds and writes every table, each group in a worker of its own when
 * there are several. */
static int buildTables(struct index_build *b)
{
	if (inWorkers(b, b->groups, buildGroup) < 0)
		return -1;
	for (int g = 0; g < b->groups; g++)
		if (b->groupError[g]) {
			errno = b->groupError[g];
			return -1;
		}
	return 0;
}

/* ---- A compile's build ---- */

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
		releaseShared(b->part[k].routes, b->part[k].cap * sizeof(struct build_route));
		releaseShared(b->part[k].bad, b->part[k].cap * sizeof(struct bad_line));
	}
	if (b->mapped)
		munmap(const_cast<char *>(b->text), b->size);
	else
		releaseBig(const_cast<char *>(b->text), b->size);
	releaseShared(b, sizeof(*b));
}

/* Reads the table open on tablefd and writes the index of it to out, all
 * but its head. */
struct index_build *indexBuild(int tablefd, int out, int report)
{
	struct index_build *b = static_cast<struct index_build *>(sharedBlock(sizeof(struct index_build)));

	if (!b)
		return nullptr;
	b->out = out;
	b->report = report;
	if (readText(b, tablefd) < 0 || splitText(b, tablefd) < 0 || inWorkers(b, b->parts, readPart) < 0 || joinParts(b) < 0 ||
	    buildTables(b) < 0) {
		int error = errno;

		indexRelease(b);
		errno = error;
		return nullptr;
	}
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
		pack(static_cast<uint32_t>(b->place[t].tpos), header + 8 * t);
		pack(b->place[t].tlen, header + 8 * t + 4);
	}
	meta.key_lengths = b->keyLengths;
	meta.header_check = checkFold(checkMix(CHECK_START, header, sizeof(header)));
	meta.meta_check = metaCheck(&meta);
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


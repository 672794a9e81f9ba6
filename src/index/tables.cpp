/*
 * Steps 2 and 3 of the index's build: a worker places the routes of the
 * tables it takes, in Robin Hood order, and writes their records and
 * their slots.
 */
#include "index/building.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "util/io.h"

/* ---- Step 2: a worker places the routes of the tables it takes ---- */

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

/* A worker's tables: those it takes, whose slots lie in the block of all
 * tables' slots, and room of its own for the routes of the largest. */
struct worker_tables {
	struct build_table table[256]; /* only those it takes are used */
	struct table_routes routes;    /* of one table at a time */
	void *routeMemory;
	size_t routeBytes;
};

/* The routes handed on to table t by every part. */
static uint32_t routesOf(const struct index_build *b, uint32_t t)
{
	uint64_t count = 0;

	for (int k = 0; k < b->parts; k++)
		count += b->part[k].perTable[t];
	return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

/* The block of every table's slots, table by table, each as many as its
 * routes may need. */
static int layOutSlots(struct index_build *b)
{
	uint64_t at = 0;
	uint32_t largest = 0;

	for (uint32_t t = 0; t < 256; t++) {
		uint32_t count = routesOf(b, t);

		if (slotsFor(count) > UINT32_MAX) {
			errno = EOVERFLOW;
			return -1;
		}
		b->slotsAt[t] = at;
		at += slotsFor(count);
		largest = count > largest ? count : largest;
	}
	b->largestTable = largest;
	b->slotsCap = at;
	b->slots = static_cast<struct build_slot *>(buildBigBlock(at * sizeof(struct build_slot)));
	return b->slots ? 0 : -1;
}

/* The block is laid out and mapped by the first worker to come to its
 * tables, under the lock; the others find it there. -1 with errno set
 * when it cannot be, or when another worker failed (ECANCELED). */
static int takeSlots(struct index_build *b)
{
	int result = 0;

	pthread_mutex_lock(&b->lock);
	if (b->failed) {
		errno = ECANCELED;
		result = -1;
	} else if (!b->slots) {
		result = layOutSlots(b);
	}
	pthread_mutex_unlock(&b->lock);
	return result;
}

/* How many routes each of the tables has, and the worker's memory for
 * the routes of one. */
static int setUpTables(struct index_build *b, struct worker_tables *wt)
{
	if (takeSlots(b) < 0)
		return -1;

	uint64_t largest = b->largestTable;

	for (uint32_t t = 0; t < 256; t++)
		wt->table[t].count = routesOf(b, t);
	wt->routeBytes = largest * TABLE_ROUTE_BYTES;
	wt->routeMemory = largest ? buildSmallBlock(wt->routeBytes) : nullptr;
	if (largest && !wt->routeMemory)
		return -1;
	wt->routes.route = static_cast<const struct handed_route **>(wt->routeMemory);
	wt->routes.hash = reinterpret_cast<uint32_t *>(wt->routes.route + largest);
	wt->routes.line = wt->routes.hash + largest;
	wt->routes.recordAt = wt->routes.line + largest;
	return 0;
}

static void releaseTables(struct worker_tables *wt)
{
	buildReleaseSmall(wt->routeMemory, wt->routeBytes);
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

	tb->slots = b->slots + b->slotsAt[t];
	tb->recordBytes = takeRoutes(b, t, &wt->routes);
	tb->keys = tb->count;
	placeTable(tb, &wt->routes, static_cast<uint32_t>(slotsFor(tb->count)));
	if (slotsFor(tb->keys) < tb->tlen)
		placeTable(tb, &wt->routes, static_cast<uint32_t>(slotsFor(tb->keys)));
}

/* ---- Step 3: a worker writes the tables it placed ---- */

/* The layout: every table's records, table by table, then their slots
 * (tinycdb takes the first table's place for the end of the records).
 * Tables are taken in order, so that a table's records can be written
 * once the tables before it are placed, and its slots once all are. */

/* Where table t's records go, once the tables before it are placed. */
static uint64_t recordsAt(const struct index_build *b, uint32_t t)
{
	uint64_t at = RECORDS_AT;

	for (uint32_t i = 0; i < t; i++)
		at += b->recordBytes[i];
	return at;
}

uint64_t buildLayOutSlots(const struct index_build *b, uint64_t tpos[256])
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

/* A buffer of the worker's own, mapped: see readPart. */
static char *outBuffer(size_t size)
{
	return static_cast<char *>(buildSmallBlock(size));
}

static int writeTables(struct index_build *b, int w, struct worker_tables *wt, struct index_out *records,
		       struct index_out *slots)
{
	uint64_t tpos[256];

	for (uint32_t t; (t = buildTakeNext(&b->nextTable, 256)) < 256;) {
		struct build_table *tb = &wt->table[t];

		buildTable(b, t, wt);
		b->placedBy[t] = static_cast<uint8_t>(w);
		b->tlen[t] = tb->tlen;
		b->recordBytes[t] = tb->recordBytes;
		buildNotePlaced(b, t);
		if (buildAwaitPlaced(b, t) < 0)
			return ECANCELED;
		if (recordsAt(b, t) + tb->recordBytes > INDEX_SIZE_MAX)
			return EOVERFLOW;
		moveOut(records, recordsAt(b, t));
		putRecords(records, tb, &wt->routes);
		if (records->error)
			return records->error;
	}
	if (buildAwaitPlaced(b, 256) < 0)
		return ECANCELED;
	if (buildLayOutSlots(b, tpos) > INDEX_SIZE_MAX)
		return EOVERFLOW;
	for (uint32_t t = 0; t < 256; t++)
		if (b->placedBy[t] == w) {
			moveOut(slots, tpos[t]);
			putSlots(slots, t, &wt->table[t]);
			if (slots->error)
				return slots->error;
		}
	flushOut(records);
	flushOut(slots);
	return records->error ? records->error : slots->error;
}

int buildTables(struct index_build *b, int w)
{
	struct worker_tables wt;
	const size_t recordsRoom = WRITE_SIZE + sizeof(struct handed_route);
	struct index_out records = {b->out, outBuffer(recordsRoom), 0, 0, 0};
	struct index_out slots = {b->out, outBuffer(WRITE_SIZE), 0, 0, 0};
	int error = 0;
	const char *what = "write";

	memset(&wt, 0, sizeof(wt));
	if (linesOf(b) > UINT32_MAX) {
		error = EOVERFLOW; /* lines are numbered in 32 bits */
	} else if (!records.buf || !slots.buf || setUpTables(b, &wt) < 0) {
		error = errno;
		what = "allocate";
	}
	if (!error)
		error = writeTables(b, w, &wt, &records, &slots);
	buildReleaseSmall(records.buf, recordsRoom);
	buildReleaseSmall(slots.buf, WRITE_SIZE);
	releaseTables(&wt);
	if (error && error != ECANCELED)
		buildFail(b, w, what, error);
	errno = error;
	return error ? -1 : 0;
}

int buildWriteHead(int fd, const unsigned char *header, const struct route_index_meta *meta)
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


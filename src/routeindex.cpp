#include "routeindex.h"

#include <cdb.h>
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char DEFAULT_KEY[] = ROUTE_DEFAULT_KEY;
static const size_t DEFAULT_KEYLEN = sizeof(DEFAULT_KEY) - 1;
static const char META_KEY[] = "\0hopserver route index";
static const size_t META_KLEN = sizeof(META_KEY) - 1;
static const char SLOT_CHECK_KEY[] = "\0hopserver check slots";
static const size_t SLOT_CHECK_KLEN = sizeof(SLOT_CHECK_KEY) - 1;
static const uint64_t INDEX_VERSION = 2;

/* A route record: lengths, key, then the line number, a check of the
 * record, and the next hop. */
static const size_t RECORD_HEAD = 8;
static const size_t LINE_BYTES = sizeof(uint32_t);
static const size_t CHECK_BYTES = sizeof(uint32_t);
static const size_t HOP_AT = LINE_BYTES + CHECK_BYTES;
static const size_t VALUE_MAX = HOP_AT + NEXTHOP_SIZE - 1;
static const size_t META_AT = ROUTE_INDEX_META_AT;
static_assert(META_AT == ROUTE_INDEX_HEADER + RECORD_HEAD + META_KLEN, "the first record's key");
static const size_t SLOT_CHECK_AT = META_AT + sizeof(struct route_index_meta); /* the record check slots point at */
static const size_t RECORDS_AT = SLOT_CHECK_AT + RECORD_HEAD + SLOT_CHECK_KLEN;
static const size_t RECORD_MAX = RECORD_HEAD + NUMBER_MAX + VALUE_MAX;

static const uint32_t BLOCK = ROUTE_INDEX_BLOCK;
static const uint32_t BLOCK_DATA = BLOCK - 1; /* the last slot of a block is its check */

/* ---- Checks ---- */

/* FNV-1a over 8-byte words, then the rest byte by byte: damage shows as a
 * mismatch, at a few cycles per word. Mixed in parts, then folded. */
static const uint64_t CHECK_START = 2166136261u;

static uint64_t checkMix(uint64_t h, const void *data, size_t len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	size_t i = 0;

	for (; i + 8 <= len; i += 8) {
		uint64_t word;

		memcpy(&word, p + i, 8);
		h = (h ^ word) * 1099511628211u;
	}
	for (; i < len; i++)
		h = (h ^ p[i]) * 1099511628211u;
	return h;
}

static uint32_t checkFold(uint64_t h)
{
	return static_cast<uint32_t>(h ^ (h >> 32));
}

static uint32_t recordCheck(const char *key, size_t klen, uint32_t line, const char *hop, size_t hoplen)
{
	return checkFold(checkMix(checkMix(checkMix(CHECK_START, key, klen), &line, sizeof(line)), hop, hoplen));
}

static uint32_t metaCheck(const struct route_index_meta *meta)
{
	return checkFold(checkMix(CHECK_START, meta, offsetof(struct route_index_meta, meta_check)));
}

/* A block of slots: its seven data slots and the record its check slot
 * points at, checked with its place (table and block number), so that a
 * block read from the wrong place does not pass either. */
static uint32_t blockCheck(uint32_t table, uint32_t block, const unsigned char *slots)
{
	uint64_t place = static_cast<uint64_t>(table) << 32 | block;
	uint64_t h = checkMix(CHECK_START, &place, sizeof(place));

	return checkFold(checkMix(checkMix(h, slots, BLOCK_DATA * 8), slots + BLOCK_DATA * 8 + 4, 4));
}

/* ---- Reading ---- */

static int preadAll(int fd, void *buf, size_t len, uint64_t at)
{
	ssize_t n;

	do
		n = pread(fd, buf, len, static_cast<off_t>(at));
	while (n < 0 && errno == EINTR);
	return n == static_cast<ssize_t>(len) ? 0 : -1;
}

static void identityOf(const struct stat *st, struct file_identity *id)
{
	id->dev = st->st_dev;
	id->ino = st->st_ino;
	id->size = static_cast<uint64_t>(st->st_size);
	id->mtime_sec = static_cast<uint64_t>(st->st_mtim.tv_sec);
	id->mtime_nsec = static_cast<uint64_t>(st->st_mtim.tv_nsec);
	id->ctime_sec = static_cast<uint64_t>(st->st_ctim.tv_sec);
	id->ctime_nsec = static_cast<uint64_t>(st->st_ctim.tv_nsec);
}

static bool matches(const struct file_identity *recorded, const struct stat *st)
{
	struct file_identity now;

	identityOf(st, &now);
	return memcmp(recorded, &now, sizeof(now)) == 0;
}

int routeIndexOpen(struct route_index *index, int fd)
{
	unsigned char record[RECORD_HEAD + META_KLEN + sizeof(struct route_index_meta)];
	struct stat st;

	index->fd = fd;
	if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || preadAll(fd, record, sizeof(record), ROUTE_INDEX_HEADER) < 0)
		return -1;
	if (cdb_unpack(record) != META_KLEN || cdb_unpack(record + 4) != sizeof(index->meta) ||
	    memcmp(record + RECORD_HEAD, META_KEY, META_KLEN) != 0)
		return -1;
	memcpy(&index->meta, record + RECORD_HEAD + META_KLEN, sizeof(index->meta));
	index->size = static_cast<uint64_t>(st.st_size);
	return index->meta.version == INDEX_VERSION && index->meta.index_size == index->size &&
			       index->meta.meta_check == metaCheck(&index->meta)
		       ? 0
		       : -1;
}

/* A key that a search probes, with its hash table's place and size. */
struct probe_key {
	const char *key;
	size_t klen;
	uint32_t hash, tpos, tlen;
};

/* Reads the table of hash tables a half at a time (a handler's stack then
 * stays within two pages), checks it whole, and keeps the keys' entries. */
static int readTables(const struct route_index *index, struct probe_key *keys, size_t nkeys)
{
	unsigned char part[ROUTE_INDEX_HEADER / 2];
	uint64_t h = CHECK_START;

	for (size_t at = 0; at < ROUTE_INDEX_HEADER; at += sizeof(part)) {
		if (preadAll(index->fd, part, sizeof(part), at) < 0)
			return -1;
		h = checkMix(h, part, sizeof(part));
		for (size_t i = 0; i < nkeys; i++) {
			size_t entry = (keys[i].hash & 255) * 8;

			if (entry >= at && entry < at + sizeof(part)) {
				keys[i].tpos = cdb_unpack(part + (entry - at));
				keys[i].tlen = cdb_unpack(part + (entry - at) + 4);
			}
		}
	}
	return checkFold(h) == index->meta.header_check ? 0 : -1;
}

/* Reads the record at pos, which a slot of key's hash points at: 1 with its
 * route in *hit when it holds key, 0 when it holds another key of that
 * hash, -1 when it cannot be such a record. The next hop goes into a dial
 * command, so it must pass the same check as a route file's. */
static int readRecord(const struct route_index *index, uint32_t pos, uint32_t hash, const char *key, size_t klen,
		      struct route_hit *hit)
{
	unsigned char rec[RECORD_MAX];

	if (pos < RECORDS_AT || pos >= index->size)
		return -1;

	size_t want = index->size - pos < sizeof(rec) ? index->size - pos : sizeof(rec);
	ssize_t got;

	do
		got = pread(index->fd, rec, want, pos);
	while (got < 0 && errno == EINTR);
	if (got < static_cast<ssize_t>(RECORD_HEAD))
		return -1;

	size_t rklen = cdb_unpack(rec), rdlen = cdb_unpack(rec + 4);
	size_t have = static_cast<size_t>(got) - RECORD_HEAD;

	if (rklen > NUMBER_MAX || have < rklen || cdb_hash(rec + RECORD_HEAD, static_cast<unsigned>(rklen)) != hash)
		return -1;
	if (rklen != klen || memcmp(rec + RECORD_HEAD, key, klen) != 0)
		return 0;
	if (rdlen <= HOP_AT || rdlen > VALUE_MAX || have < klen + rdlen)
		return -1;

	const unsigned char *value = rec + RECORD_HEAD + klen;
	const char *hop = reinterpret_cast<const char *>(value + HOP_AT);
	size_t hoplen = rdlen - HOP_AT;
	uint32_t line, stored;

	memcpy(&line, value, LINE_BYTES);
	memcpy(&stored, value + LINE_BYTES, CHECK_BYTES);
	if (line == 0 || stored != recordCheck(key, klen, line, hop, hoplen) || routeHopFault(hop, hoplen))
		return -1;
	hit->line = line;
	memcpy(hit->hop, hop, hoplen);
	hit->hop[hoplen] = '\0';
	return 1;
}

/* Reads block b of a key's hash table and checks it. */
static int readBlock(const struct route_index *index, const struct probe_key *k, uint32_t b, unsigned char *slots)
{
	if (preadAll(index->fd, slots, BLOCK * 8, k->tpos + static_cast<uint64_t>(b) * BLOCK * 8) < 0)
		return -1;
	return cdb_unpack(slots + BLOCK_DATA * 8) == blockCheck(k->hash & 255, b, slots) ? 0 : -1;
}

/* Walks key's slots from its hash's place to the first empty one, block by
 * block, each block checked. A key has one record at most. 1 with *hit, 0
 * when the index has no route for key, -1 when it is damaged. */
static int probe(const struct route_index *index, const struct probe_key *k, struct route_hit *hit)
{
	uint32_t tlen = k->tlen;

	if (tlen == 0)
		return 0;
	if (tlen % BLOCK != 0 || k->tpos < RECORDS_AT || k->tpos > index->size || tlen > (index->size - k->tpos) / 8)
		return -1;

	uint32_t blocks = tlen / BLOCK, slot = (k->hash >> 8) % tlen;
	uint32_t b = slot / BLOCK, i = slot % BLOCK;

	/* a walk that wraps around ends in the block it began in */
	for (uint32_t seen = 0; seen <= blocks; seen++, b = (b + 1) % blocks, i = 0) {
		unsigned char slots[BLOCK * 8];

		if (readBlock(index, k, b, slots) < 0)
			return -1;
		for (; i < BLOCK_DATA; i++) {
			uint32_t shash = cdb_unpack(slots + 8 * i), spos = cdb_unpack(slots + 8 * i + 4);

			if (spos == 0)
				return 0;
			if (shash != k->hash)
				continue;

			int found = readRecord(index, spos, k->hash, k->key, k->klen, hit);

			if (found != 0)
				return found;
		}
	}
	return -1; /* no empty slot: no table of this index is ever full */
}

int routeIndexSearch(const struct route_index *index, const char *num, size_t numlen, struct route_hit *hit)
{
	struct probe_key keys[NUMBER_MAX + 1];
	size_t nkeys = 0;
	uint32_t lengths = index->meta.key_lengths;

	for (size_t len = numlen; len > 0; len--)
		if (lengths & (1u << len))
			keys[nkeys++] = {num, len, cdb_hash(num, static_cast<unsigned>(len)), 0, 0};
	if (lengths & 1u)
		keys[nkeys++] = {DEFAULT_KEY, DEFAULT_KEYLEN, cdb_hash(DEFAULT_KEY, DEFAULT_KEYLEN), 0, 0};
	if (readTables(index, keys, nkeys) < 0)
		return -1;

	hit->line = 0;
	for (size_t i = 0; i < nkeys; i++) {
		int found = probe(index, &keys[i], hit);

		if (found != 0) {
			hit->prefixlen = keys[i].key == num ? keys[i].klen : 0;
			return found < 0 ? -1 : 0;
		}
	}
	return 0;
}

/* ---- Writing ---- */

static const size_t COMPILE_READ_SIZE = 1 << 20;  /* the compile reads the table through this */
static const size_t COMPILE_WRITE_SIZE = 1 << 20; /* and writes the index through this */

/* A route of the table as the compile holds it: the line that sets its key
 * last wins. */
struct build_route {
	uint32_t line, hash;
	uint8_t keylen, hoplen;
	char key[NUMBER_MAX];
	char hop[NEXTHOP_SIZE - 1];
};

struct index_build {
	struct build_route *routes;
	size_t count, cap;
	uint32_t keyLengths;
	uint32_t perTable[256];  /* routes whose hash falls to each table */
	uint32_t tlen[256];      /* slots of each table */
	size_t tfirst[256];      /* its first slot in slots */
	uint32_t *slots;         /* a route's number + 1 in each data slot; 0: empty */
	uint32_t *recordAt;      /* each route's record, or 0 where a later line displaced it */
};

static void releaseBuild(struct index_build *b)
{
	free(b->routes);
	free(b->slots);
	free(b->recordAt);
}

static int addRoute(struct index_build *b, const struct route_line *line)
{
	if (line->lineno > UINT32_MAX) {
		errno = EFBIG;
		return -1;
	}
	if (b->count == b->cap) {
		size_t cap = b->cap ? 2 * b->cap : 4096;
		struct build_route *more = static_cast<struct build_route *>(realloc(b->routes, cap * sizeof(*more)));

		if (!more)
			return -1;
		b->routes = more;
		b->cap = cap;
	}

	struct build_route *r = &b->routes[b->count++];

	r->line = static_cast<uint32_t>(line->lineno);
	r->hash = cdb_hash(line->key, static_cast<unsigned>(line->keylen));
	r->keylen = static_cast<uint8_t>(line->keylen);
	r->hoplen = static_cast<uint8_t>(line->hoplen);
	memcpy(r->key, line->key, line->keylen);
	memcpy(r->hop, line->nexthop, line->hoplen);
	b->perTable[r->hash & 255]++;
	/* "default" is the default route, and a prefix that a number
	 * beginning with it matches, as in the text files */
	b->keyLengths |= 1u << line->keylen;
	if (line->keylen == DEFAULT_KEYLEN && memcmp(line->key, DEFAULT_KEY, DEFAULT_KEYLEN) == 0)
		b->keyLengths |= 1u;
	return 0;
}

/* Every line that routes, one pass through the file. */
static int readRoutes(struct index_build *b, int tablefd, int report)
{
	char *buf = static_cast<char *>(malloc(COMPILE_READ_SIZE));
	struct route_reader reader;
	struct route_line line;
	int result = 0;

	if (!buf)
		return -1;
	routeReaderInit(&reader, tablefd, buf, COMPILE_READ_SIZE, 0);
	while (result == 0 && routeReaderNext(&reader, &line))
		if (routeLineRoutes(&line, report))
			result = addRoute(b, &line);
	free(buf);
	if (result == 0 && reader.error) {
		errno = reader.error;
		result = -1;
	}
	return result;
}

static bool sameKey(const struct build_route *a, const struct build_route *b)
{
	return a->hash == b->hash && a->keylen == b->keylen && memcmp(a->key, b->key, a->keylen) == 0;
}

/* Places each route in its table, a data slot from its hash's place on, as
 * a reader walks them. Routes come in line order, so a later route of the
 * same key takes the earlier one's slot: one record per key. */
static int placeRoutes(struct index_build *b)
{
	size_t total = 0;

	for (int t = 0; t < 256; t++) {
		uint32_t blocks = (2 * b->perTable[t] + BLOCK_DATA - 1) / BLOCK_DATA;

		b->tlen[t] = blocks * BLOCK;
		b->tfirst[t] = total;
		total += b->tlen[t];
	}
	b->slots = static_cast<uint32_t *>(calloc(total ? total : 1, sizeof(uint32_t)));
	b->recordAt = static_cast<uint32_t *>(calloc(b->count ? b->count : 1, sizeof(uint32_t)));
	if (!b->slots || !b->recordAt)
		return -1;
	for (size_t n = 0; n < b->count; n++) {
		const struct build_route *r = &b->routes[n];
		uint32_t t = r->hash & 255, tlen = b->tlen[t];
		uint32_t *table = b->slots + b->tfirst[t];

		for (uint32_t s = (r->hash >> 8) % tlen;; s = (s + 1) % tlen) {
			if (s % BLOCK == BLOCK_DATA)
				continue;
			if (table[s] == 0 || sameKey(&b->routes[table[s] - 1], r)) {
				table[s] = static_cast<uint32_t>(n + 1);
				break;
			}
		}
	}
	return 0;
}

static size_t recordSize(const struct build_route *r)
{
	return RECORD_HEAD + r->keylen + HOP_AT + r->hoplen;
}

/* Gives each placed route its record, table by table, then each table its
 * place after the records; the index's size, or 0 when it would not fit
 * the 32-bit positions of the format. */
static uint64_t layOut(struct index_build *b, uint32_t *tpos)
{
	uint64_t at = RECORDS_AT;

	for (int t = 0; t < 256; t++)
		for (uint32_t s = 0; s < b->tlen[t]; s++) {
			uint32_t n = b->slots[b->tfirst[t] + s];

			if (n) {
				b->recordAt[n - 1] = static_cast<uint32_t>(at);
				at += recordSize(&b->routes[n - 1]);
			}
			if (at > UINT32_MAX)
				return 0;
		}
	for (int t = 0; t < 256; t++) {
		tpos[t] = static_cast<uint32_t>(at);
		at += static_cast<uint64_t>(b->tlen[t]) * 8;
	}
	return at <= UINT32_MAX ? at : 0;
}

/* The index goes out through one large buffer. */
struct index_out {
	int fd;
	char *buf;
	size_t len;
	int failed;
};

static void flushOut(struct index_out *out)
{
	size_t done = 0;

	while (!out->failed && done < out->len) {
		ssize_t n = write(out->fd, out->buf + done, out->len - done);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			/* a write that took nothing cannot say why */
			if (n == 0)
				errno = ENOSPC;
			out->failed = 1;
		} else {
			done += static_cast<size_t>(n);
		}
	}
	out->len = 0;
}

static void put(struct index_out *out, const void *data, size_t len)
{
	if (out->len + len > COMPILE_WRITE_SIZE)
		flushOut(out);
	memcpy(out->buf + out->len, data, len);
	out->len += len;
}

static void putNumber(struct index_out *out, uint32_t n)
{
	unsigned char packed[4];

	cdb_pack(n, packed);
	put(out, packed, sizeof(packed));
}

static void putRecords(struct index_out *out, const struct index_build *b)
{
	for (int t = 0; t < 256; t++)
		for (uint32_t s = 0; s < b->tlen[t]; s++) {
			uint32_t n = b->slots[b->tfirst[t] + s];

			if (n == 0)
				continue;

			const struct build_route *r = &b->routes[n - 1];
			uint32_t check = recordCheck(r->key, r->keylen, r->line, r->hop, r->hoplen);

			putNumber(out, r->keylen);
			putNumber(out, static_cast<uint32_t>(HOP_AT + r->hoplen));
			put(out, r->key, r->keylen);
			put(out, &r->line, LINE_BYTES);
			put(out, &check, CHECK_BYTES);
			put(out, r->hop, r->hoplen);
		}
}

static void putTables(struct index_out *out, const struct index_build *b)
{
	for (uint32_t t = 0; t < 256; t++)
		for (uint32_t blk = 0; blk < b->tlen[t] / BLOCK; blk++) {
			unsigned char slots[BLOCK * 8];

			for (uint32_t i = 0; i < BLOCK_DATA; i++) {
				uint32_t n = b->slots[b->tfirst[t] + blk * BLOCK + i];

				cdb_pack(n ? b->routes[n - 1].hash : 0, slots + 8 * i);
				cdb_pack(n ? b->recordAt[n - 1] : 0, slots + 8 * i + 4);
			}
			cdb_pack(static_cast<uint32_t>(SLOT_CHECK_AT), slots + BLOCK_DATA * 8 + 4);
			cdb_pack(blockCheck(t, blk, slots), slots + BLOCK_DATA * 8);
			put(out, slots, sizeof(slots));
		}
}

static void putHead(struct index_out *out, const unsigned char *header, const struct route_index_meta *meta)
{
	put(out, header, ROUTE_INDEX_HEADER);
	putNumber(out, static_cast<uint32_t>(META_KLEN));
	putNumber(out, static_cast<uint32_t>(sizeof(*meta)));
	put(out, META_KEY, META_KLEN);
	put(out, meta, sizeof(*meta));
	putNumber(out, static_cast<uint32_t>(SLOT_CHECK_KLEN));
	putNumber(out, 0);
	put(out, SLOT_CHECK_KEY, SLOT_CHECK_KLEN);
}

static int putIndex(int fd, const struct index_build *b, const unsigned char *header,
		    const struct route_index_meta *meta)
{
	struct index_out out = {fd, static_cast<char *>(malloc(COMPILE_WRITE_SIZE)), 0, 0};

	if (!out.buf)
		return -1;
	putHead(&out, header, meta);
	putRecords(&out, b);
	putTables(&out, b);
	flushOut(&out);
	free(out.buf);
	return out.failed ? -1 : 0;
}

int routeIndexWrite(int out, int countfd, int tablefd, const struct file_identity *count,
		    const struct file_identity *table, uint64_t trustedUntil, int report)
{
	struct index_build b;
	struct route_index_meta meta;
	unsigned char header[ROUTE_INDEX_HEADER];
	uint32_t tpos[256];
	char countbuf[512];
	int result = -1;

	memset(&b, 0, sizeof(b));
	memset(&meta, 0, sizeof(meta));
	meta.version = INDEX_VERSION;
	meta.nrof_routes = readRouteCount(countfd, countbuf, sizeof(countbuf));
	meta.count_file = *count;
	meta.table_file = *table;
	meta.trusted_until = trustedUntil;
	if (readRoutes(&b, tablefd, report) == 0 && placeRoutes(&b) == 0) {
		meta.index_size = layOut(&b, tpos);
		if (meta.index_size == 0)
			errno = EFBIG;
	}
	if (meta.index_size) {
		for (int t = 0; t < 256; t++) {
			cdb_pack(tpos[t], header + 8 * t);
			cdb_pack(b.tlen[t], header + 8 * t + 4);
		}
		meta.key_lengths = b.keyLengths;
		meta.header_check = checkFold(checkMix(CHECK_START, header, sizeof(header)));
		meta.meta_check = metaCheck(&meta);
		result = putIndex(out, &b, header, &meta);
	}
	releaseBuild(&b);
	return result;
}

/* ---- Whether the index may answer ---- */

enum index_state { INDEX_FRESH, INDEX_NO_ROUTE_FILES, INDEX_MISSING, INDEX_STALE, INDEX_CORRUPT };

/* What a lookup of this process found, for routeIndexRefresh. */
static enum index_state wanted = INDEX_FRESH;
static struct file_identity corruptIndex; /* the file found damaged */

static const int64_t NS = 1000000000;
static const int64_t TRUST_MARGIN = 2 * NS; /* an index of files changed in the future: how long before then it goes */

static int64_t nanos(const struct timespec *t)
{
	return static_cast<int64_t>(t->tv_sec) * NS + t->tv_nsec;
}

static int64_t clockNanos(clockid_t clock)
{
	struct timespec t;

	clock_gettime(clock, &t);
	return nanos(&t);
}

/* An index of files that were changed in the future holds only while the
 * clock is before that change: until then no change can give a file the
 * time recorded for it. */
static bool trusted(const struct route_index_meta *meta)
{
	return meta->trusted_until == 0 ||
	       clockNanos(CLOCK_REALTIME) + TRUST_MARGIN < static_cast<int64_t>(meta->trusted_until);
}

/* Opens the index and tells whether it matches the route files as they are
 * now. index->fd is open when the result is INDEX_FRESH, INDEX_STALE or
 * INDEX_CORRUPT; the caller closes it. */
static enum index_state openIndex(struct route_index *index, struct stat *table)
{
	struct stat count;

	index->fd = -1;
	if (stat(ROUTE_COUNT_FILE, &count) < 0 || stat(ROUTE_TABLE_FILE, table) < 0 || !S_ISREG(count.st_mode) ||
	    !S_ISREG(table->st_mode))
		return INDEX_NO_ROUTE_FILES; /* the text files' messages tell */

	int fd = open(ROUTE_INDEX_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);

	if (fd < 0)
		return INDEX_MISSING;
	if (routeIndexOpen(index, fd) < 0)
		return INDEX_CORRUPT;
	if (!matches(&index->meta.count_file, &count) || !matches(&index->meta.table_file, table) ||
	    !trusted(&index->meta))
		return INDEX_STALE;
	return INDEX_FRESH;
}

static void closeIndex(struct route_index *index)
{
	if (index->fd >= 0)
		close(index->fd);
	index->fd = -1;
}

static void remember(enum index_state state, const struct route_index *index)
{
	struct stat st;

	if (state == INDEX_CORRUPT && fstat(index->fd, &st) == 0)
		identityOf(&st, &corruptIndex);
	if (state > wanted)
		wanted = state;
}

int routeIndexLookup(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes)
{
	struct route_index index;
	struct stat table;
	enum index_state state = openIndex(&index, &table);

	if (state == INDEX_FRESH && routeIndexSearch(&index, num, numlen, hit) < 0)
		state = INDEX_CORRUPT;
	if (state == INDEX_FRESH) {
		*nrof_routes = static_cast<int>(index.meta.nrof_routes);
		hit->path = ROUTE_PATH_INDEX;
		hit->table_ctime = table.st_ctim;
	} else if (state != INDEX_NO_ROUTE_FILES) {
		remember(state, &index);
	}
	closeIndex(&index);
	return state == INDEX_FRESH ? 0 : -1;
}

static bool canWriteHere(void)
{
	return faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0;
}

int routeIndexReportsBadLines(void)
{
	return canWriteHere();
}

/* ---- What the server's call processes share ---- */

static const int64_t BACKOFF_FIRST = NS;      /* after a failed compile, before the same files are tried again */
static const int64_t BACKOFF_MAX = 60 * NS;   /* doubling up to this */

struct index_share {
	struct file_identity failed[2]; /* the route files whose compile failed last */
	int64_t retryAt;                /* on the monotonic clock: not before then */
	int64_t backoff;
	uint32_t failure;               /* a check of that failure's message, told once */
	struct file_identity told[2];   /* the route files whose bad lines were reported */
};

static struct index_share *share; /* none outside the server */

void routeIndexShare(void)
{
	void *page = mmap(nullptr, sizeof(struct index_share), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

	if (page != MAP_FAILED)
		share = static_cast<struct index_share *>(page);
}

/* The route files as their names find them now; zeros for a missing one. */
static void routeFilesNow(struct file_identity files[2])
{
	const char *names[2] = {ROUTE_COUNT_FILE, ROUTE_TABLE_FILE};

	for (int i = 0; i < 2; i++) {
		struct stat st;

		if (stat(names[i], &st) == 0)
			identityOf(&st, &files[i]);
		else
			memset(&files[i], 0, sizeof(files[i]));
	}
}

static bool sameFiles(const struct file_identity a[2], const struct file_identity b[2])
{
	return memcmp(a, b, 2 * sizeof(*a)) == 0;
}

/* Whether a compile of the route files as they are failed a moment ago. */
static bool backingOff(void)
{
	struct file_identity files[2];

	if (!share || share->retryAt == 0)
		return false;
	routeFilesNow(files);
	return sameFiles(files, share->failed) && clockNanos(CLOCK_MONOTONIC) < share->retryAt;
}

static void noteFailure(const struct file_identity files[2])
{
	if (!share)
		return;
	share->backoff = sameFiles(files, share->failed) && share->backoff
				 ? (2 * share->backoff < BACKOFF_MAX ? 2 * share->backoff : BACKOFF_MAX)
				 : BACKOFF_FIRST;
	memcpy(share->failed, files, sizeof(share->failed));
	share->retryAt = clockNanos(CLOCK_MONOTONIC) + share->backoff;
}

static void noteSuccess(void)
{
	if (share) {
		share->retryAt = 0;
		share->backoff = 0;
		share->failure = 0;
	}
}

/* ---- Compiling ---- */

static const int COMPILE_TRIES = 5;          /* while the route files keep changing under the compile */
static const int64_t SETTLE_MAX = 2 * NS;    /* the coarsest file time this waits out */
static const int64_t FOREIGN_MARGIN = 2 * NS; /* for a route file on another file system */
static const struct timespec SETTLE_PAUSE = {0, 5000000};

enum compile_result { COMPILE_WRITTEN, COMPILE_CHANGED, COMPILE_FAILED };

/* One compile's state: the route files as their names found them at the
 * start, which a failure is remembered by. */
struct compile_run {
	struct file_identity files[2];
	bool quiet; /* a failure told for these files already is not told again */
};

struct source {
	const char *name;
	int fd;
	struct stat st;
};

/* Tells why the compile failed, once for the same files and reason where
 * call processes share their state. */
[[gnu::format(printf, 2, 3)]] static void fail(struct compile_run *run, const char *fmt, ...)
{
	char text[512];
	va_list args;

	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);

	uint32_t told = checkFold(checkMix(checkMix(CHECK_START, run->files, sizeof(run->files)), text, strlen(text)));

	if (!(run->quiet && share && share->failure == told))
		fprintf(stderr, "%s: cannot compile the route index: %s\n", program_invocation_short_name, text);
	if (share)
		share->failure = told;
	noteFailure(run->files);
}

static int openSource(struct compile_run *run, struct source *src)
{
	const char *why;

	src->fd = routeFileOpen(src->name, &why);
	if (src->fd < 0 || fstat(src->fd, &src->st) < 0) {
		fail(run, "cannot read %s: %s", src->name, src->fd < 0 ? why : strerror(errno));
		return -1;
	}
	return 0;
}

static void closeSource(struct source *src)
{
	if (src->fd >= 0)
		close(src->fd);
}

/* Whether the file is still as it was opened, and still under its name. */
static bool unchanged(const struct source *src)
{
	struct stat now, named;
	struct file_identity was;

	identityOf(&src->st, &was);
	return fstat(src->fd, &now) == 0 && matches(&was, &now) && stat(src->name, &named) == 0 &&
	       named.st_dev == now.st_dev && named.st_ino == now.st_ino;
}

/* What the file system's clock says now, as it stamps a change of the
 * temporary file: any later change of a file there gets this time or a
 * later one, however coarse its times are. */
static int64_t fileSystemNow(int tmpfd, dev_t *dev)
{
	struct stat st;

	if (futimens(tmpfd, nullptr) < 0 || fstat(tmpfd, &st) < 0)
		return clockNanos(CLOCK_REALTIME) - FOREIGN_MARGIN;
	*dev = st.st_dev;
	return nanos(&st.st_mtim);
}

static void tellFuture(const struct source *src)
{
	char when[32], now[32];
	time_t changed = src->st.st_ctim.tv_sec, clock = time(nullptr);
	struct tm tm;

	strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&changed, &tm));
	strftime(now, sizeof(now), "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&clock, &tm));
	fprintf(stderr, "%s: %s was changed at %s, after the clock's %s; its index serves calls only until then\n",
		program_invocation_short_name, src->name, when, now);
}

/* The racy rule: a file changed no earlier than the file system's clock
 * says now may change again with its times left as they are, so what is
 * read of it would prove nothing. Such a change within the file system's
 * tick is waited out. A file changed further in the future (a clock set
 * back) is indexed at once, and the index is trusted only until then.
 * Returns the time until which the index may be trusted (0: no limit). */
static uint64_t settle(int tmpfd, const struct source *src, int nsrc)
{
	int64_t deadline = clockNanos(CLOCK_MONOTONIC) + SETTLE_MAX + NS / 2;
	bool future[2] = {false, false};

	for (bool waiting = true; waiting;) {
		dev_t dev = 0;
		int64_t fsNow = fileSystemNow(tmpfd, &dev);
		bool late = clockNanos(CLOCK_MONOTONIC) > deadline;

		waiting = false;
		for (int i = 0; i < nsrc; i++) {
			int64_t changed = nanos(&src[i].st.st_ctim);
			int64_t now = src[i].st.st_dev == dev ? fsNow : clockNanos(CLOCK_REALTIME) - FOREIGN_MARGIN;

			future[i] = changed >= now && (changed - now > SETTLE_MAX || late);
			waiting = waiting || (changed >= now && !future[i]);
		}
		if (waiting)
			nanosleep(&SETTLE_PAUSE, nullptr);
	}

	uint64_t until = 0;

	for (int i = 0; i < nsrc; i++)
		if (future[i]) {
			tellFuture(&src[i]);
			until = until == 0 || static_cast<uint64_t>(nanos(&src[i].st.st_ctim)) < until
					? static_cast<uint64_t>(nanos(&src[i].st.st_ctim))
					: until;
		}
	return until;
}

/* A compile killed midway leaves its temporary file; the compile that
 * holds the lock is the only one, so any other is stray. */
static void removeStrayTemporaries(void)
{
	static const char prefix[] = "COtable.cdb.";
	DIR *dir = opendir(".");

	if (!dir)
		return;
	while (struct dirent *e = readdir(dir))
		if (strncmp(e->d_name, prefix, sizeof(prefix) - 1) == 0 && strlen(e->d_name) == sizeof(prefix) - 1 + 6)
			unlinkat(dirfd(dir), e->d_name, 0);
	closedir(dir);
}

/* The index tells what the table tells: readable by whoever reads the
 * table. It keeps the owner and group of the index it replaces where it
 * may; a server without the right to makes the index its own. */
static void givePermissions(int tmpfd, const struct source *table)
{
	struct stat old;

	fchmod(tmpfd, table->st.st_mode & 0644);
	if (lstat(ROUTE_INDEX_FILE, &old) == 0 && S_ISREG(old.st_mode) && fchown(tmpfd, old.st_uid, old.st_gid) < 0) {
	}
}

static void syncDirectory(void)
{
	int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (dir >= 0) {
		fsync(dir);
		close(dir);
	}
}

/* Whether this process reports the table's bad lines: once for each
 * version of the route files where call processes share their state. */
static bool reportsBadLines(const struct source *src)
{
	struct file_identity files[2];

	if (!share)
		return true;
	identityOf(&src[0].st, &files[0]);
	identityOf(&src[1].st, &files[1]);
	if (sameFiles(files, share->told))
		return false;
	memcpy(share->told, files, sizeof(files));
	return true;
}

/* Writes the index of the open route files to tmp, and renames it into
 * place once both files proved unchanged: a lookup opens the old index or
 * the new one. It is flushed to disk after the rename, so that the calls
 * waiting for it need not wait for the disk. */
static enum compile_result writeIndex(struct compile_run *run, int tmpfd, const char *tmp, struct source *src)
{
	struct file_identity ids[2];
	uint64_t trustedUntil = settle(tmpfd, src, 2);

	identityOf(&src[0].st, &ids[0]);
	identityOf(&src[1].st, &ids[1]);
	if (routeIndexWrite(tmpfd, src[0].fd, src[1].fd, &ids[0], &ids[1], trustedUntil, reportsBadLines(src)) < 0) {
		fail(run, "cannot write %s: %s", tmp, strerror(errno));
		return COMPILE_FAILED;
	}
	givePermissions(tmpfd, &src[1]);
	if (!unchanged(&src[0]) || !unchanged(&src[1]))
		return COMPILE_CHANGED; /* what was read may be half of a change */
	if (rename(tmp, ROUTE_INDEX_FILE) < 0) {
		fail(run, "cannot rename %s to %s: %s", tmp, ROUTE_INDEX_FILE, strerror(errno));
		return COMPILE_FAILED;
	}
	fsync(tmpfd);
	syncDirectory();
	return COMPILE_WRITTEN;
}

static enum compile_result compileIndex(struct compile_run *run)
{
	char tmp[] = ROUTE_INDEX_FILE ".XXXXXX";
	struct source src[2] = {{ROUTE_COUNT_FILE, -1, {}}, {ROUTE_TABLE_FILE, -1, {}}};
	enum compile_result result = COMPILE_FAILED;

	routeFilesNow(run->files);
	removeStrayTemporaries();

	int tmpfd = mkstemp(tmp);

	if (tmpfd < 0) {
		fail(run, "cannot create %s: %s", tmp, strerror(errno));
		return COMPILE_FAILED;
	}
	if (openSource(run, &src[0]) == 0 && openSource(run, &src[1]) == 0)
		result = writeIndex(run, tmpfd, tmp, src);
	if (result != COMPILE_WRITTEN)
		unlink(tmp);
	else
		noteSuccess();
	close(tmpfd);
	closeSource(&src[0]);
	closeSource(&src[1]);
	return result;
}

/* One compile at a time: the lock is on the working directory itself, so
 * it needs no file of its own. */
static int lockDirectory(int how)
{
	int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (fd >= 0 && flock(fd, how) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/* Compiles while the route files change under the compile, a few times at
 * the most. */
static enum compile_result compileUntilSettled(struct compile_run *run)
{
	enum compile_result result = COMPILE_CHANGED;

	for (int i = 0; i < COMPILE_TRIES && result == COMPILE_CHANGED; i++)
		result = compileIndex(run);
	return result;
}

int routeIndexCompile(void)
{
	struct compile_run run = {{}, false};
	int lock = lockDirectory(LOCK_EX);

	if (lock < 0) {
		fprintf(stderr, "%s: cannot compile the route index: cannot lock .: %s\n", program_invocation_short_name,
			strerror(errno));
		return -1;
	}

	enum compile_result result = compileUntilSettled(&run);

	if (result == COMPILE_CHANGED)
		fprintf(stderr, "%s: the route files changed while the index was compiled; it was not written\n",
			program_invocation_short_name);
	close(lock);
	return result == COMPILE_WRITTEN ? 0 : -1;
}

/* Whether the index matches the route files, as far as its first record
 * tells, and what file it is (all zero when there is none). */
static enum index_state indexState(struct stat *indexStat)
{
	struct route_index index;
	struct stat table;
	enum index_state state = openIndex(&index, &table);

	memset(indexStat, 0, sizeof(*indexStat));
	if (index.fd >= 0 && fstat(index.fd, indexStat) < 0)
		state = INDEX_CORRUPT;
	closeIndex(&index);
	return state;
}

/* Under the lock: another compile may have replaced the index since the
 * lookup looked; damage that a search found may lie past what the first
 * record tells, so the file found damaged is replaced whatever it claims,
 * and reported once, by the compile that replaces it. */
static int compileUntilFresh(enum index_state found)
{
	struct compile_run run = {{}, true};
	struct stat st;
	enum index_state state = indexState(&st);

	if (found == INDEX_CORRUPT && matches(&corruptIndex, &st)) {
		fprintf(stderr, "%s: %s is corrupt; compiling a new one\n", program_invocation_short_name,
			ROUTE_INDEX_FILE);
		state = INDEX_MISSING;
	}
	if (state == INDEX_FRESH || state == INDEX_NO_ROUTE_FILES)
		return 0;
	return compileUntilSettled(&run) == COMPILE_WRITTEN ? 0 : 1;
}

/* The compile must not hold the call's connection or anything else of the
 * handler's open, only the lock and the standard streams. */
static void detach(int lock)
{
	setsid();
	if (lock > 3)
		close_range(3, static_cast<unsigned>(lock) - 1, 0);
	close_range(static_cast<unsigned>(lock) + 1, ~0U, 0);
}

/* The compile runs in a grandchild of the call's process, whose child
 * ends at once: the compile is then no child of the call's, and no zombie
 * of it waits for the call to end. */
static void startCompile(int lock, enum index_state found)
{
	pid_t child = fork();

	if (child == 0) {
		if (fork() == 0) {
			detach(lock);
			_exit(compileUntilFresh(found));
		}
		_exit(0);
	}
	if (child > 0)
		while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
		}
}

void routeIndexRefresh(void)
{
	enum index_state found = wanted;

	if (found == INDEX_FRESH)
		return; /* and writes nothing: a page written is a page copied */
	wanted = INDEX_FRESH;
	/* where the index cannot be written, the text files simply answer */
	if (!canWriteHere() || backingOff())
		return;

	int lock = lockDirectory(LOCK_EX | LOCK_NB);

	if (lock < 0)
		return; /* a compile is running */
	startCompile(lock, found);
	close(lock); /* the compile holds the lock now, or, if it could not start, nobody */
}

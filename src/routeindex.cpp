#include "routeindex.h"

#include <cdb.h>
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "stats.h"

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
	uint64_t word;

	for (; i + 8 <= len; i += 8) {
		memcpy(&word, p + i, 8);
		h = (h ^ word) * 1099511628211u;
	}
	if (i < len) { /* the rest as one word, with its length */
		word = static_cast<uint64_t>(len - i) << 56;
		for (size_t j = 0; i + j < len; j++)
			word |= static_cast<uint64_t>(p[i + j]) << (8 * j);
		h = (h ^ word) * 1099511628211u;
	}
	return h;
}

static uint32_t checkFold(uint64_t h)
{
	return static_cast<uint32_t>(h ^ (h >> 32));
}

/* A route record's check: of its key and line number, which stand side
 * by side in the record, and of its next hop. */
static uint32_t recordCheck(const unsigned char *keyAndLine, size_t klen, const char *hop, size_t hoplen)
{
	return checkFold(checkMix(checkMix(CHECK_START, keyAndLine, klen + LINE_BYTES), hop, hoplen));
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
	if (line == 0 || stored != recordCheck(rec + RECORD_HEAD, klen, hop, hoplen) || routeHopFault(hop, hoplen))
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

/* ---- Writing ----
 *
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

static void releaseBuild(struct index_build *b)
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
static struct index_build *buildIndex(int tablefd, int out, int report)
{
	struct index_build *b = static_cast<struct index_build *>(sharedBlock(sizeof(struct index_build)));

	if (!b)
		return nullptr;
	b->out = out;
	b->report = report;
	if (readText(b, tablefd) < 0 || splitText(b, tablefd) < 0 || inWorkers(b, b->parts, readPart) < 0 || joinParts(b) < 0 ||
	    buildTables(b) < 0) {
		int error = errno;

		releaseBuild(b);
		errno = error;
		return nullptr;
	}
	return b;
}

/* Writes the head of the built index, with the count file's count, as
 * read now: a writer that replaces the table and then the count has done
 * both by then. */
static int putHead(const struct index_build *b, int countfd, const struct file_identity *count,
		   const struct file_identity *table, uint64_t trustedUntil)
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

int routeIndexWrite(int out, int countfd, int tablefd, const struct file_identity *count,
		    const struct file_identity *table, uint64_t trustedUntil, int report)
{
	struct index_build *b = buildIndex(tablefd, out, report);
	int result = b ? putHead(b, countfd, count, table, trustedUntil) : -1;

	releaseBuild(b);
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
	struct file_identity failed[2];    /* the route files whose compile failed last */
	int64_t retryAt;                   /* on the monotonic clock: not before then */
	int64_t backoff;
	uint32_t failure;                  /* a check of that failure's message, told once */
	struct file_identity told[2];      /* the route files whose bad lines were reported */
	struct file_identity compiling[2]; /* the route files that a running compile reads */
	int64_t compileStarted;            /* on the monotonic clock; 0: no compile runs */
	int64_t compilePace;               /* ns per MiB of the table: the last compile's */
	int64_t textPace;                  /* and the last lookup's of the text files */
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

/* A pace: how long a table of size bytes takes at ns per MiB, and back. */
static int64_t paceOf(int64_t ns, off_t size)
{
	return size > 0 ? ns * (1 << 20) / size : 0;
}

static int64_t timeAtPace(int64_t pace, off_t size)
{
	return pace * size / (1 << 20);
}

void routeIndexNoteTextLookup(int64_t ns, off_t size)
{
	if (share)
		share->textPace = paceOf(ns, size);
}

static int inotifyWatch(void)
{
	int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);

	if (watch >= 0 && inotify_add_watch(watch, ".", IN_MOVED_TO) < 0) {
		close(watch);
		return -1;
	}
	return watch;
}

/* Waits until a file is renamed into the working directory, or until
 * deadline; false then. */
static bool renamedBefore(int watch, int64_t deadline)
{
	char events[4096];

	for (int64_t now = clockNanos(CLOCK_MONOTONIC); now < deadline; now = clockNanos(CLOCK_MONOTONIC)) {
		struct pollfd p = {watch, POLLIN, 0};

		if (poll(&p, 1, static_cast<int>((deadline - now + 999999) / 1000000)) > 0 &&
		    read(watch, events, sizeof(events)) > 0)
			return true;
	}
	return false;
}

static const int64_t AWAIT_SLACK = 2;      /* a compile this many times slower than the last is late */
static const int64_t AWAIT_MAX = NS;       /* and no call waits longer than this */

int routeIndexAwait(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes)
{
	struct file_identity files[2];

	if (!share || share->compileStarted == 0 || share->compilePace == 0 || share->textPace == 0)
		return -1;
	routeFilesNow(files);
	if (!sameFiles(files, share->compiling))
		return -1;

	off_t size = static_cast<off_t>(files[1].size);
	int64_t now = clockNanos(CLOCK_MONOTONIC), text = timeAtPace(share->textPace, size);
	int64_t expected = timeAtPace(share->compilePace, size);
	int64_t deadline = share->compileStarted + AWAIT_SLACK * expected;

	/* A lookup of a large table's text under load costs about as much as
	 * the rest of the compile, and every one slows the compile; waiting
	 * costs nothing. So a call waits for the compile as long as it keeps
	 * to its pace, and only one that runs late is left to the text. */
	deadline = deadline > now + text ? deadline : now + text;
	if (deadline - now > AWAIT_MAX)
		deadline = now + AWAIT_MAX;

	int watch = inotifyWatch();
	int result = -1;

	if (watch < 0)
		return -1;
	/* the index may have come between the caller's look and the watch */
	for (bool looking = true; looking; looking = renamedBefore(watch, deadline))
		if ((result = routeIndexLookup(num, numlen, hit, nrof_routes)) == 0)
			break;
	close(watch);
	return result;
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

/* Tells why the compile failed ("cannot write ./COtable.cdb.Ab12Cd: No
 * space left on device"), once for the same files and reason where call
 * processes share their state. */
static void fail(struct compile_run *run, const char *what, const char *name, const char *why)
{
	/* a failure is the same whatever temporary file it met */
	uint64_t h = checkMix(CHECK_START, run->files, sizeof(run->files));
	uint32_t told = checkFold(checkMix(checkMix(h, what, strlen(what)), why, strlen(why)));

	if (!(run->quiet && share && share->failure == told))
		fprintf(stderr, "%s: cannot compile the route index: cannot %s %s: %s\n", program_invocation_short_name,
			what, name, why);
	if (share)
		share->failure = told;
	noteFailure(run->files);
}

static int openSource(struct compile_run *run, struct source *src)
{
	const char *why;

	src->fd = routeFileOpen(src->name, &why);
	if (src->fd < 0 || fstat(src->fd, &src->st) < 0) {
		fail(run, "read", src->name, src->fd < 0 ? why : strerror(errno));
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
 * table. It is the server's: it belongs to the owner and group of the
 * server's statistics file where there is one, else to those of the index
 * it replaces, so that a compile run as root (hoproutes write with sudo)
 * leaves an index that the server can still replace, in a directory where
 * it may replace only its own files. A compile without the right to give
 * it away keeps it. */
static void givePermissions(int tmpfd, const struct source *table)
{
	struct stat owner;

	fchmod(tmpfd, table->st.st_mode & 0644);
	if (((lstat(STATS_FILE, &owner) == 0 && S_ISREG(owner.st_mode)) ||
	     (lstat(ROUTE_INDEX_FILE, &owner) == 0 && S_ISREG(owner.st_mode))) &&
	    fchown(tmpfd, owner.st_uid, owner.st_gid) < 0) {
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

/* Whether this compile reports the table's bad lines: once for each
 * version of the table where call processes share their state. */
static bool reportsBadLines(const struct compile_run *run)
{
	if (!share)
		return true;
	if (memcmp(&share->told[1], &run->files[1], sizeof(run->files[1])) == 0)
		return false;
	memcpy(share->told, run->files, sizeof(share->told));
	return true;
}

static void noteCompileStart(const struct compile_run *run)
{
	if (!share)
		return;
	memcpy(share->compiling, run->files, sizeof(share->compiling));
	share->compileStarted = clockNanos(CLOCK_MONOTONIC);
}

static void noteCompileEnd(bool written, const struct source *table)
{
	if (!share)
		return;
	if (written)
		share->compilePace = paceOf(clockNanos(CLOCK_MONOTONIC) - share->compileStarted, table->st.st_size);
	share->compileStarted = 0;
}

/* Writes the index of the open route files to tmp, and renames it into
 * place once both files proved unchanged: a lookup opens the old index or
 * the new one. It is flushed to disk after the rename, so that the calls
 * waiting for it need not wait for the disk. */
static enum compile_result renameIndex(struct compile_run *run, int tmpfd, const char *tmp, struct source *src)
{
	givePermissions(tmpfd, &src[1]);
	if (!unchanged(&src[0]) || !unchanged(&src[1]))
		return COMPILE_CHANGED; /* what was read may be half of a change */

	/* The old index goes first, and is released only after the rename:
	 * calls wait for the rename, and freeing a large file takes a while,
	 * as does the flush that a rename over a file starts on some file
	 * systems. The index replaced no longer matches the route files (or
	 * this compile was forced), so a call that finds none meanwhile loses
	 * nothing: it waits or reads the text files, as it would have. */
	int old = open(ROUTE_INDEX_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);

	unlink(ROUTE_INDEX_FILE);

	bool renamed = rename(tmp, ROUTE_INDEX_FILE) == 0;

	if (!renamed)
		fail(run, "rename", tmp, strerror(errno));
	else
		fsync(tmpfd);
	if (old >= 0)
		close(old);
	if (!renamed)
		return COMPILE_FAILED;
	syncDirectory();
	return COMPILE_WRITTEN;
}

/* Writes the index of the route files to tmp: the table first, the count
 * once the table is written; then renames it into place once both files
 * proved unchanged, so that a lookup opens the old index or the new one.
 * It is flushed to disk after the rename, so that the calls waiting for it
 * need not wait for the disk. */
static enum compile_result writeIndex(struct compile_run *run, int tmpfd, const char *tmp, struct source *src)
{
	struct file_identity ids[2];
	uint64_t trustedUntil = settle(tmpfd, &src[1], 1);
	struct index_build *b = buildIndex(src[1].fd, tmpfd, reportsBadLines(run));
	enum compile_result result = COMPILE_FAILED;

	if (!b && !unchanged(&src[1]))
		return COMPILE_CHANGED; /* a worker may have met the table cut short */
	if (!b) {
		fail(run, "write", tmp, strerror(errno));
		return COMPILE_FAILED;
	}
	if (openSource(run, &src[0]) == 0) {
		uint64_t countUntil = settle(tmpfd, &src[0], 1);

		if (countUntil && (!trustedUntil || countUntil < trustedUntil))
			trustedUntil = countUntil;
		identityOf(&src[0].st, &ids[0]);
		identityOf(&src[1].st, &ids[1]);
		if (putHead(b, src[0].fd, &ids[0], &ids[1], trustedUntil) == 0)
			result = renameIndex(run, tmpfd, tmp, src);
		else
			fail(run, "write", tmp, strerror(errno));
	}
	releaseBuild(b);
	return result;
}

/* A compile: the table first, the count file once the table is built. */
static enum compile_result compileIndex(struct compile_run *run)
{
	char tmp[] = ROUTE_INDEX_FILE ".XXXXXX";
	struct source src[2] = {{ROUTE_COUNT_FILE, -1, {}}, {ROUTE_TABLE_FILE, -1, {}}};
	enum compile_result result = COMPILE_FAILED;

	routeFilesNow(run->files);
	removeStrayTemporaries();

	int tmpfd = mkstemp(tmp);

	if (tmpfd < 0) {
		fail(run, "create", tmp, strerror(errno));
		return COMPILE_FAILED;
	}
	if (openSource(run, &src[1]) == 0) {
		noteCompileStart(run);
		result = writeIndex(run, tmpfd, tmp, src);
		noteCompileEnd(result == COMPILE_WRITTEN, &src[1]);
	}
	if (result != COMPILE_WRITTEN)
		unlink(tmp);
	else
		noteSuccess();
	close(tmpfd);
	closeSource(&src[0]);
	closeSource(&src[1]);
	if (result != COMPILE_CHANGED) /* that one is tried again */
		statsCountCompile(result == COMPILE_WRITTEN ? STATS_COMPILE_WRITTEN : STATS_COMPILE_FAILED);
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

int routeIndexRefresh(void)
{
	enum index_state found = wanted;

	if (found == INDEX_FRESH)
		return 0; /* and writes nothing: a page written is a page copied */
	wanted = INDEX_FRESH;
	/* where the index cannot be written, the text files simply answer */
	if (!canWriteHere() || backingOff())
		return 0;

	int lock = lockDirectory(LOCK_EX | LOCK_NB);

	if (lock < 0)
		return 0; /* a compile is running */
	if (share) { /* calls to come wait for it from now on */
		routeFilesNow(share->compiling);
		share->compileStarted = clockNanos(CLOCK_MONOTONIC);
	}
	startCompile(lock, found);
	close(lock); /* the compile holds the lock now, or, if it could not start, nobody */
	return 1;
}

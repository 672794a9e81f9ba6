#include "routeindex.h"

#include <cdb.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "stats.h"

static const char DEFAULT_KEY[] = ROUTE_DEFAULT_KEY;
static const char META_KEY[] = "\0hopserver route index";
static const size_t META_KLEN = sizeof(META_KEY) - 1;
static const uint64_t INDEX_VERSION = 1;

/* A route record: lengths, key, then the line number, a check of the
 * record, and the next hop. */
static const size_t RECORD_HEAD = 8;
static const size_t LINE_BYTES = sizeof(uint64_t);
static const size_t CHECK_BYTES = sizeof(uint32_t);
static const size_t HOP_AT = LINE_BYTES + CHECK_BYTES;
static const size_t VALUE_MAX = HOP_AT + NEXTHOP_SIZE - 1;
static const size_t META_AT = ROUTE_INDEX_META_AT;
static_assert(META_AT == ROUTE_INDEX_HEADER + RECORD_HEAD + META_KLEN, "the first record's key");
static const size_t RECORD_MAX = RECORD_HEAD + META_KLEN + VALUE_MAX; /* the longest key is the first's */

static const uint32_t SLOTS_PER_READ = 8; /* a miss rarely walks further */
static const int SETTLE_TRIES = 2000;     /* of a millisecond each */
static const int COMPILE_TRIES = 5;       /* while the route files keep changing */

/* ---- Reading ---- */

/* FNV-1a over 8-byte words, then the rest byte by byte: damage to a record
 * or to the header shows as a mismatch, at a few cycles per word. Mixed in
 * parts, then folded. */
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

static uint32_t recordCheck(const char *key, size_t klen, uint64_t line, const char *hop, size_t hoplen)
{
	return checkFold(checkMix(checkMix(checkMix(CHECK_START, key, klen), &line, sizeof(line)), hop, hoplen));
}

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
	return index->meta.version == INDEX_VERSION && index->meta.index_size == index->size ? 0 : -1;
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

	if (pos < ROUTE_INDEX_HEADER || pos >= index->size)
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

	if (rklen > META_KLEN || have < rklen || cdb_hash(rec + RECORD_HEAD, static_cast<unsigned>(rklen)) != hash)
		return -1;
	if (rklen != klen || memcmp(rec + RECORD_HEAD, key, klen) != 0)
		return 0;
	if (rdlen <= HOP_AT || rdlen > VALUE_MAX || have < klen + rdlen)
		return -1;

	const unsigned char *value = rec + RECORD_HEAD + klen;
	const char *hop = reinterpret_cast<const char *>(value + HOP_AT);
	size_t hoplen = rdlen - HOP_AT;
	uint64_t line;
	uint32_t stored;

	memcpy(&line, value, LINE_BYTES);
	memcpy(&stored, value + LINE_BYTES, CHECK_BYTES);
	if (line == 0 || stored != recordCheck(key, klen, line, hop, hoplen) || routeHopFault(hop, hoplen))
		return -1;
	hit->line = line;
	memcpy(hit->hop, hop, hoplen);
	hit->hop[hoplen] = '\0';
	return 1;
}

/* Walks key's slots from its hash's place to the first empty one. Of the
 * records that hold key the one placed last (the highest position) wins, so
 * records placed before the best so far need no read. 1 with *hit, 0 when
 * the index has no route for key, -1 when it is corrupt. */
static int probe(const struct route_index *index, const struct probe_key *k, struct route_hit *hit)
{
	const char *key = k->key;
	size_t klen = k->klen;
	uint32_t hash = k->hash, tpos = k->tpos, tlen = k->tlen;
	uint32_t best = 0;

	if (tlen == 0)
		return 0;
	if (tpos < ROUTE_INDEX_HEADER || tpos > index->size || tlen > (index->size - tpos) / 8)
		return -1;

	uint32_t slot = (hash >> 8) % tlen;

	for (uint32_t seen = 0; seen < tlen;) {
		unsigned char slots[SLOTS_PER_READ * 8];
		uint32_t n = tlen - slot < SLOTS_PER_READ ? tlen - slot : SLOTS_PER_READ;

		n = tlen - seen < n ? tlen - seen : n;
		if (preadAll(index->fd, slots, n * 8, tpos + static_cast<uint64_t>(slot) * 8) < 0)
			return -1;
		for (uint32_t i = 0; i < n; i++) {
			uint32_t shash = cdb_unpack(slots + 8 * i), spos = cdb_unpack(slots + 8 * i + 4);

			if (spos == 0)
				return best != 0;
			if (shash != hash || spos <= best)
				continue;

			int found = readRecord(index, spos, hash, key, klen, hit);

			if (found < 0)
				return -1;
			if (found)
				best = spos;
		}
		seen += n;
		slot = (slot + n) % tlen;
	}
	return best != 0;
}

int routeIndexSearch(const struct route_index *index, const char *num, size_t numlen, struct route_hit *hit)
{
	struct probe_key keys[NUMBER_MAX + 1];
	size_t nkeys = 0;

	for (size_t len = numlen; len > 0; len--)
		keys[nkeys++] = {num, len, cdb_hash(num, static_cast<unsigned>(len)), 0, 0};
	keys[nkeys++] = {DEFAULT_KEY, sizeof(DEFAULT_KEY) - 1, cdb_hash(DEFAULT_KEY, sizeof(DEFAULT_KEY) - 1), 0, 0};
	if (readTables(index, keys, nkeys) < 0)
		return -1;

	hit->line = 0;
	for (size_t i = 0; i < nkeys; i++) {
		int found = probe(index, &keys[i], hit);

		if (found != 0) {
			hit->prefixlen = i + 1 < nkeys ? keys[i].klen : 0;
			return found < 0 ? -1 : 0;
		}
	}
	return 0;
}

/* ---- Whether the index may answer ---- */

enum index_state { INDEX_FRESH, INDEX_NO_ROUTE_FILES, INDEX_MISSING, INDEX_STALE, INDEX_CORRUPT };

/* What a lookup of this process found, for routeIndexRefresh. */
static enum index_state wanted = INDEX_FRESH;
static struct file_identity corruptIndex; /* the file found corrupt */

/* Opens the index and tells whether it matches the route files as they are
 * now. index->fd is open when the result is INDEX_FRESH, INDEX_STALE or
 * INDEX_CORRUPT; the caller closes it. */
static enum index_state openIndex(struct route_index *index)
{
	struct stat count, table;

	index->fd = -1;
	if (stat(ROUTE_COUNT_FILE, &count) < 0 || stat(ROUTE_TABLE_FILE, &table) < 0)
		return INDEX_NO_ROUTE_FILES; /* the text files' messages tell */

	int fd = open(ROUTE_INDEX_FILE, O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		return INDEX_MISSING;
	if (routeIndexOpen(index, fd) < 0)
		return INDEX_CORRUPT;
	if (!matches(&index->meta.count_file, &count) || !matches(&index->meta.table_file, &table))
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
	enum index_state state = openIndex(&index);

	if (state == INDEX_FRESH && routeIndexSearch(&index, num, numlen, hit) < 0)
		state = INDEX_CORRUPT;
	if (state == INDEX_FRESH) {
		*nrof_routes = static_cast<int>(index.meta.nrof_routes);
		hit->path = ROUTE_PATH_INDEX;
		hit->table_ctime.tv_sec = static_cast<time_t>(index.meta.table_file.ctime_sec);
		hit->table_ctime.tv_nsec = static_cast<long>(index.meta.table_file.ctime_nsec);
	} else if (state != INDEX_NO_ROUTE_FILES)
		remember(state, &index);
	closeIndex(&index);
	return state == INDEX_FRESH ? 0 : -1;
}

/* ---- Compiling ---- */

struct source {
	const char *name;
	int fd;
	struct stat st;
};

static void complain(const char *what, const char *name)
{
	fprintf(stderr, "%s: cannot compile the route index: %s %s: %s\n", program_invocation_short_name, what,
		name, strerror(errno));
}

static int openSource(struct source *src)
{
	src->fd = open(src->name, O_RDONLY | O_CLOEXEC);
	if (src->fd < 0 || fstat(src->fd, &src->st) < 0) {
		complain("cannot read", src->name);
		return -1;
	}
	if (!S_ISREG(src->st.st_mode)) {
		errno = EISDIR;
		complain("cannot read", src->name);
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

static long long nanos(const struct timespec *t)
{
	return static_cast<long long>(t->tv_sec) * 1000000000LL + t->tv_nsec;
}

/* Waits until the coarse clock, which file times come from, is more than a
 * tick past both files' last change. From then on any change gives a file a
 * later change time, so what is read now is what the times stand for. -1
 * when that does not come soon (a clock set back). */
static int waitPastChanges(const struct source *a, const struct source *b)
{
	struct timespec tick, now, pause = {0, 1000000};

	clock_getres(CLOCK_REALTIME_COARSE, &tick);
	for (int i = 0; i < SETTLE_TRIES; i++) {
		clock_gettime(CLOCK_REALTIME_COARSE, &now);

		long long last = nanos(&a->st.st_ctim) > nanos(&b->st.st_ctim) ? nanos(&a->st.st_ctim)
										: nanos(&b->st.st_ctim);

		if (nanos(&now) > last + nanos(&tick))
			return 0;
		nanosleep(&pause, nullptr);
	}
	fprintf(stderr, "%s: cannot compile the route index: the route files change in the future\n",
		program_invocation_short_name);
	return -1;
}

/* Every usable line with a prefix that a number can match, in file order. */
static int addRoutes(struct cdb_make *cdbm, const struct source *table, char *buf)
{
	struct route_reader reader;
	char *text;
	unsigned long lineno = 0;
	int result = 0;

	routeReaderInit(&reader, table->fd, buf, ROUTE_READ_SIZE, 0);
	while (result == 0 && routeReaderNext(&reader, &text) >= 0) {
		struct route_line route;
		unsigned char value[VALUE_MAX];
		uint64_t line = ++lineno;

		parseRouteLine(text, &route);
		if (route.hoplen == 0 || !routeUsable(&route, lineno) || route.keylen > NUMBER_MAX)
			continue;
		uint32_t sum = recordCheck(route.key, route.keylen, line, route.nexthop, route.hoplen);

		memcpy(value, &line, LINE_BYTES);
		memcpy(value + LINE_BYTES, &sum, CHECK_BYTES);
		memcpy(value + HOP_AT, route.nexthop, route.hoplen);
		result = cdb_make_add(cdbm, route.key, static_cast<unsigned>(route.keylen), value,
				      static_cast<unsigned>(HOP_AT + route.hoplen));
	}
	if (reader.error) {
		errno = reader.error;
		complain("cannot read", table->name);
		result = -1;
	}
	routeReaderRelease(&reader);
	return result;
}

/* Once the database is complete: its size and a check of its header go
 * into the first record, whose place is fixed. */
static int seal(int fd, struct route_index_meta *meta)
{
	unsigned char header[ROUTE_INDEX_HEADER];
	struct stat st;

	if (fstat(fd, &st) < 0 || preadAll(fd, header, sizeof(header), 0) < 0)
		return -1;
	meta->index_size = static_cast<uint64_t>(st.st_size);
	meta->header_check = checkFold(checkMix(CHECK_START, header, sizeof(header)));
	return pwrite(fd, meta, sizeof(*meta), META_AT) == static_cast<ssize_t>(sizeof(*meta)) ? 0 : -1;
}

static int fillIndex(int fd, const struct source *count, const struct source *table)
{
	char buf[ROUTE_READ_SIZE];
	struct cdb_make cdbm;
	struct route_index_meta meta;

	memset(&meta, 0, sizeof(meta));
	meta.version = INDEX_VERSION;
	meta.nrof_routes = readRouteCount(count->fd, buf, sizeof(buf));
	identityOf(&count->st, &meta.count_file);
	identityOf(&table->st, &meta.table_file);
	/* the index tells what the table tells: readable by whoever reads it */
	if (fchmod(fd, table->st.st_mode & 0644) < 0 || cdb_make_start(&cdbm, fd) < 0)
		return -1;

	int result = cdb_make_add(&cdbm, META_KEY, META_KLEN, &meta, sizeof(meta));

	if (result == 0)
		result = addRoutes(&cdbm, table, buf);
	if (cdb_make_finish(&cdbm) < 0 || result < 0)
		return -1;
	return seal(fd, &meta);
}

static void syncDirectory(void)
{
	int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);

	if (dir >= 0) {
		fsync(dir);
		close(dir);
	}
}

/* Writes the index to a temporary file beside it, flushed to disk, and
 * renames it into place: a lookup opens the old index or the new one. */
static int writeIndex(const struct source *count, const struct source *table, bool reportChange)
{
	char tmp[] = ROUTE_INDEX_FILE ".XXXXXX";
	int fd = mkstemp(tmp);

	if (fd < 0) {
		complain("cannot create", tmp);
		return -1;
	}

	bool ok = fillIndex(fd, count, table) == 0 && fsync(fd) == 0;

	if (!ok)
		complain("cannot write", tmp);
	ok = close(fd) == 0 && ok;
	if (ok && !(unchanged(count) && unchanged(table))) {
		/* what was read may be half of a change: the next call compiles again */
		if (reportChange)
			fprintf(stderr, "%s: the route files changed while the index was compiled; "
					"it was not written\n", program_invocation_short_name);
		ok = false;
	}
	if (ok && rename(tmp, ROUTE_INDEX_FILE) < 0) {
		complain("cannot rename", tmp);
		ok = false;
	}
	if (!ok) {
		unlink(tmp);
		return -1;
	}
	syncDirectory();
	return 0;
}

static int compileIndex(bool reportChange)
{
	struct source count = {ROUTE_COUNT_FILE, -1, {}}, table = {ROUTE_TABLE_FILE, -1, {}};
	int result = -1;

	if (openSource(&count) == 0 && openSource(&table) == 0 && waitPastChanges(&count, &table) == 0)
		result = writeIndex(&count, &table, reportChange);
	closeSource(&count);
	closeSource(&table);
	statsCountCompile(result == 0 ? STATS_COMPILE_WRITTEN : STATS_COMPILE_FAILED);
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

int routeIndexCompile(void)
{
	int lock = lockDirectory(LOCK_EX);

	if (lock < 0) {
		complain("cannot lock", ".");
		return -1;
	}

	int result = compileIndex(true);

	close(lock);
	return result;
}

/* Whether the index matches the route files, as far as its first record
 * tells, and what file it is (all zero when there is none). */
static enum index_state indexState(struct stat *indexStat)
{
	struct route_index index;
	enum index_state state = openIndex(&index);

	memset(indexStat, 0, sizeof(*indexStat));
	if (index.fd >= 0 && fstat(index.fd, indexStat) < 0)
		state = INDEX_CORRUPT;
	closeIndex(&index);
	return state;
}

/* Under the lock: another compile may have replaced the index since the
 * lookup looked, and the files may change again while this one compiles;
 * damage that a search found may lie past what the first record tells, so
 * the file found corrupt is replaced whatever it claims;
 * it compiles until the index matches them, a few times at the most (a
 * later call starts another). A corrupt index is reported once, by the
 * compile that replaces it. */
static int compileUntilFresh(enum index_state found)
{
	struct stat st;
	enum index_state state = indexState(&st);

	if (found == INDEX_CORRUPT && matches(&corruptIndex, &st)) {
		fprintf(stderr, "%s: %s is corrupt; compiling a new one\n", program_invocation_short_name,
			ROUTE_INDEX_FILE);
		state = INDEX_MISSING;
	}
	for (int i = 0; i < COMPILE_TRIES && state != INDEX_FRESH && state != INDEX_NO_ROUTE_FILES; i++) {
		compileIndex(false);
		state = indexState(&st);
	}
	return state == INDEX_FRESH ? 0 : -1;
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

void routeIndexRefresh(void)
{
	enum index_state found = wanted;

	if (found == INDEX_FRESH)
		return; /* and writes nothing: a page written is a page copied */
	wanted = INDEX_FRESH;
	/* where the index cannot be written, the text files simply answer */
	if (faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) < 0)
		return;

	int lock = lockDirectory(LOCK_EX | LOCK_NB);

	if (lock < 0)
		return; /* a compile is running */
	if (fork() == 0) {
		detach(lock);
		_exit(compileUntilFresh(found) == 0 ? 0 : 1);
	}
	close(lock); /* the compile holds the lock now, or, if it could not start, nobody */
}

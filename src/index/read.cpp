#include "index/read.h"

#include <cdb.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "index/layout.h"
#include "index/watch.h"
#include "util/io.h"

/* ---- Reading ---- */

static int preadAll(int fd, void *buf, size_t len, uint64_t at)
{
	return ioPreadFull(fd, buf, len, static_cast<off_t>(at));
}

int routeIndexOpen(struct route_index *index, int fd)
{
	unsigned char record[RECORD_HEAD + META_KLEN + sizeof(struct route_index_meta)];
	/* The size by lseek, not fstat: the C library's fstat hands the kernel
	 * an empty path to read, on a page of constants that a call process
	 * has not touched otherwise, and the fault costs a call more than the
	 * system call. What is no regular file fails here, in the read or in
	 * the checks of the head that follow. */
	off_t size = lseek(fd, 0, SEEK_END);

	index->fd = fd;
	if (size < 0 || preadAll(fd, record, sizeof(record), ROUTE_INDEX_HEADER) < 0)
		return -1;
	if (cdb_unpack(record) != META_KLEN || cdb_unpack(record + 4) != sizeof(index->meta) ||
	    memcmp(record + RECORD_HEAD, META_KEY, META_KLEN) != 0)
		return -1;
	memcpy(&index->meta, record + RECORD_HEAD + META_KLEN, sizeof(index->meta));
	index->size = static_cast<uint64_t>(size);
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
	ssize_t got = ioPreadSome(index->fd, rec, want, pos);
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

/* Walks key's slots from its home to the first empty one, or to the first
 * whose key lies less far from its own home (Robin Hood order: key would
 * stand before it), block by block, each block checked. A key has one
 * record at most. 1 with *hit, 0 when the index has no route for key, -1
 * when it is damaged. */
static int probe(const struct route_index *index, const struct probe_key *k, struct route_hit *hit)
{
	uint32_t tlen = k->tlen;

	if (tlen == 0)
		return 0;
	if (tlen % BLOCK != 0 || k->tpos < RECORDS_AT || k->tpos > index->size || tlen > (index->size - k->tpos) / 8)
		return -1;

	uint32_t blocks = tlen / BLOCK, home = slotHome(k->hash, tlen);
	uint32_t b = home / BLOCK, i = home % BLOCK;

	/* a walk that wraps around ends in the block it began in */
	for (uint32_t seen = 0; seen <= blocks; seen++, b = (b + 1) % blocks, i = 0) {
		unsigned char slots[BLOCK * 8];

		if (readBlock(index, k, b, slots) < 0)
			return -1;
		for (; i < BLOCK_DATA; i++) {
			uint32_t shash = cdb_unpack(slots + 8 * i), spos = cdb_unpack(slots + 8 * i + 4);
			uint32_t slot = b * BLOCK + i;

			if (spos == 0 || slotDistance(slot, slotHome(shash, tlen), tlen) < slotDistance(slot, home, tlen))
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

/* ---- Whether the index may answer ---- */

/* What lookups of this process found, for routeIndexFound. */
static enum route_index_state wanted = ROUTE_INDEX_FRESH;
static struct file_identity foundIndex; /* the file found damaged, or the directory in its place */

static const int64_t TRUST_MARGIN = 2 * NS_PER_S; /* an index of files changed in the future: how long before then it goes */

/* An index of files that were changed in the future holds only while the
 * clock is before that change: until then no change can give a file the
 * time recorded for it. A racy index (format.h) holds where it settled or
 * the server's watcher has watched its files since before it could miss a
 * write, else until any write that was landing as it was read has landed.
 * The clock comes last: a call that needs none reads none. */
static bool trusted(const struct route_index_meta *meta)
{
	const struct index_trust *t = &meta->trust;

	if (t->trusted_until != 0 &&
	    clockNanosBySyscall(CLOCK_REALTIME) + TRUST_MARGIN >= static_cast<int64_t>(t->trusted_until))
		return false;
	return t->racy_until == 0 || indexWatchCovers(t->watched_by) || meta->settled == settledKey(meta) ||
	       clockNanosBySyscall(CLOCK_REALTIME) < static_cast<int64_t>(t->racy_until);
}

/* An index that an earlier (or later) version of the server wrote: not
 * damaged, only of no use here. */
static bool ofAnotherVersion(int fd)
{
	unsigned char record[RECORD_HEAD + META_KLEN + sizeof(uint64_t)];
	uint64_t version;

	if (preadAll(fd, record, sizeof(record), ROUTE_INDEX_HEADER) < 0 || cdb_unpack(record) != META_KLEN ||
	    memcmp(record + RECORD_HEAD, META_KEY, META_KLEN) != 0)
		return false;
	memcpy(&version, record + RECORD_HEAD + META_KLEN, sizeof(version));
	return version != INDEX_VERSION;
}

static bool isDirectory(int fd)
{
	struct stat st;

	return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Opens the index and tells whether it matches the route files as they are
 * now. index->fd is open when the result is ROUTE_INDEX_FRESH, ROUTE_INDEX_STALE,
 * ROUTE_INDEX_DAMAGED or ROUTE_INDEX_DIRECTORY; the caller closes it. */
static enum route_index_state openIndex(struct route_index *index, struct stat *table)
{
	struct stat count;

	index->fd = -1;
	if (statNow(AT_FDCWD, ROUTE_COUNT_FILE, &count) < 0 || statNow(AT_FDCWD, ROUTE_TABLE_FILE, table) < 0 ||
	    !S_ISREG(count.st_mode) || !S_ISREG(table->st_mode))
		return ROUTE_INDEX_NO_ROUTE_FILES; /* the text files' messages tell */

	int fd = open(ROUTE_INDEX_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);

	if (fd < 0)
		return ROUTE_INDEX_MISSING;
	if (routeIndexOpen(index, fd) < 0)
		return isDirectory(fd) ? ROUTE_INDEX_DIRECTORY : ofAnotherVersion(fd) ? ROUTE_INDEX_STALE : ROUTE_INDEX_DAMAGED;
	if (!matches(&index->meta.count_file, &count) || !matches(&index->meta.table_file, table) ||
	    !trusted(&index->meta))
		return ROUTE_INDEX_STALE;
	return ROUTE_INDEX_FRESH;
}

static void closeIndex(struct route_index *index)
{
	if (index->fd >= 0)
		close(index->fd);
	index->fd = -1;
}

static void remember(enum route_index_state state, const struct route_index *index)
{
	struct stat st;

	if ((state == ROUTE_INDEX_DAMAGED || state == ROUTE_INDEX_DIRECTORY) && fstat(index->fd, &st) == 0)
		identityOf(&st, &foundIndex);
	if (state > wanted)
		wanted = state;
}

/* Whether the index's first record is still as it was opened. A compile
 * writes its index over the file that was the index before the last
 * change, and changes that record before anything else: a search that
 * read such a file meanwhile may have read some of both, and does not
 * count. */
static bool sameAsOpened(const struct route_index *index)
{
	struct route_index_meta now;

	return preadAll(index->fd, &now, sizeof(now), META_AT) == 0 && memcmp(&now, &index->meta, sizeof(now)) == 0;
}

/* One look at the index: the index's answer, or the state that keeps it
 * from answering; *again when the file was written over under the search,
 * which the index now in its place may answer. */
static enum route_index_state lookUp(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes,
				     bool *again)
{
	struct route_index index;
	struct stat table;
	enum route_index_state state = openIndex(&index, &table);

	*again = false;
	if (state == ROUTE_INDEX_FRESH) {
		int searched = routeIndexSearch(&index, num, numlen, hit);

		*again = !sameAsOpened(&index);
		if (*again) {
			closeIndex(&index);
			return ROUTE_INDEX_STALE;
		}
		if (searched < 0)
			state = ROUTE_INDEX_DAMAGED;
	}
	if (state == ROUTE_INDEX_FRESH) {
		*nrof_routes = static_cast<int>(index.meta.nrof_routes);
		hit->path = ROUTE_PATH_INDEX;
		hit->table_ctime = table.st_ctim;
	} else if (state != ROUTE_INDEX_NO_ROUTE_FILES) {
		remember(state, &index);
	}
	closeIndex(&index);
	return state;
}

/* while the route files' watcher takes events in under the lookup, or a compile
 * writes over the file read */
static const int LOOKUP_TRIES = 3;

/* An index answers only once the watcher of the route files (where the
 * server has one) has taken in every write that ended before, and what it
 * takes in meanwhile sends the lookup round again: a write that the files'
 * times do not show is then no longer answered from. */
int routeIndexLookup(const char *num, size_t numlen, struct route_hit *hit, int *nrof_routes)
{
	for (int i = 0; i < LOOKUP_TRIES; i++) {
		uint64_t mark;
		bool again;

		if (indexWatchSettled(&mark) < 0)
			return -1;
		if (lookUp(num, numlen, hit, nrof_routes, &again) != ROUTE_INDEX_FRESH) {
			if (again)
				continue;
			return -1;
		}
		if (indexWatchSince(mark))
			return 0;
	}
	return -1;
}

enum route_index_state routeIndexFound(struct file_identity *damaged)
{
	enum route_index_state found = wanted;

	*damaged = foundIndex;
	if (found != ROUTE_INDEX_FRESH)
		wanted = ROUTE_INDEX_FRESH; /* and nothing is written else: a page written is a page copied */
	return found;
}

enum route_index_state routeIndexState(struct stat *indexStat)
{
	struct route_index index;
	struct stat table;
	enum route_index_state state = openIndex(&index, &table);

	memset(indexStat, 0, sizeof(*indexStat));
	if (index.fd >= 0 && fstat(index.fd, indexStat) < 0)
		state = ROUTE_INDEX_DAMAGED;
	closeIndex(&index);
	return state;
}

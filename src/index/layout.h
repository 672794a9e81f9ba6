/*
 * The route index file's layout and checks, for the units that read, write
 * and compile it (format.h has what its users see).
 */
#ifndef INDEXLAYOUT_H
#define INDEXLAYOUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "index/format.h"
#include "util/clock.h"

static const char DEFAULT_KEY[] = ROUTE_DEFAULT_KEY;
static const size_t DEFAULT_KEYLEN = sizeof(DEFAULT_KEY) - 1;
static const char META_KEY[] = "\0hopserver route index";
static const size_t META_KLEN = sizeof(META_KEY) - 1;
static const char SLOT_CHECK_KEY[] = "\0hopserver check slots";
static const size_t SLOT_CHECK_KLEN = sizeof(SLOT_CHECK_KEY) - 1;
static const uint64_t INDEX_VERSION = 5;

/* Positions in the file are 32 bits. (One test's build lowers the limit,
 * so that a small table passes it.) */
#ifndef INDEX_SIZE_MAX
#define INDEX_SIZE_MAX UINT32_MAX
#endif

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

/* ---- Slots ---- */

/* Where the walk for a hash begins in a table of tlen slots, as
 * tinycdb's reader begins it. */
static inline uint32_t slotHome(uint32_t hash, uint32_t tlen)
{
	return (hash >> 8) % tlen;
}

/* How far slot lies past home, wrapping at the table's end. In Robin
 * Hood order the keys of a run of slots stand in the order of their
 * homes: a walk that meets a key lying less far from its home than the
 * walk has come from its own has passed where its key would stand. */
static inline uint32_t slotDistance(uint32_t slot, uint32_t home, uint32_t tlen)
{
	return slot >= home ? slot - home : slot + tlen - home;
}

/* ---- Checks ---- */

/* FNV-1a over 8-byte words, the rest as one word with its length: damage
 * shows as a mismatch, at a few cycles per word. Mixed in parts, then
 * folded. */
static const uint64_t CHECK_START = 2166136261u;

static inline uint64_t checkMix(uint64_t h, const void *data, size_t len)
{
	const unsigned char *p = static_cast<const unsigned char *>(data);
	size_t i = 0;
	uint64_t word;

	for (; i + 8 <= len; i += 8) {
		memcpy(&word, p + i, 8);
		h = (h ^ word) * 1099511628211u;
	}
	if (i < len) {
		word = static_cast<uint64_t>(len - i) << 56;
		for (size_t j = 0; i + j < len; j++)
			word |= static_cast<uint64_t>(p[i + j]) << (8 * j);
		h = (h ^ word) * 1099511628211u;
	}
	return h;
}

static inline uint32_t checkFold(uint64_t h)
{
	return static_cast<uint32_t>(h ^ (h >> 32));
}

static inline uint32_t headerCheck(const unsigned char *header)
{
	return checkFold(checkMix(CHECK_START, header, ROUTE_INDEX_HEADER));
}

/* A route record's check: of its key and line number, which stand side
 * by side in the record, and of its next hop. */
static inline uint32_t recordCheck(const unsigned char *keyAndLine, size_t klen, const char *hop, size_t hoplen)
{
	return checkFold(checkMix(checkMix(CHECK_START, keyAndLine, klen + LINE_BYTES), hop, hoplen));
}

static inline uint32_t metaCheck(const struct route_index_meta *meta)
{
	return checkFold(checkMix(CHECK_START, meta, offsetof(struct route_index_meta, meta_check)));
}

/* ---- Racy indexes (format.h: index_trust) ---- */

/* How long a write may take to land after it stamped a file's times. A
 * single write(2) of a 274 MB table (10,000,000 routes) from memory took
 * 0.03 to 0.6 s on a test machine, one from a file mapped on a disk not
 * yet read 0.35 s, one of 1 GiB under the kernel's throttling of dirty
 * pages up to 2.0 s; a write whose source page arrives late (read in from
 * a slow device, or from swap) lasts as long as that page does. */
static const int64_t RACY_WINDOW = 2 * NS_PER_S;

/* The word that marks an index settled: a check of its first record, so
 * that no other index, nor a spare written over, passes for it. */
static inline uint64_t settledKey(const struct route_index_meta *meta)
{
	return checkMix(~CHECK_START, meta, offsetof(struct route_index_meta, settled)) | 1;
}

/* Reads the first record of the index open on fd: 0 when it is one of
 * this version whose record passes its check, else -1. */
static inline int readIndexMeta(int fd, struct route_index_meta *meta)
{
	off_t at = static_cast<off_t>(META_AT);

	return pread(fd, meta, sizeof(*meta), at) == static_cast<ssize_t>(sizeof(*meta)) &&
			       meta->version == INDEX_VERSION && meta->meta_check == metaCheck(meta)
		       ? 0
		       : -1;
}

/* Marks the index open on fd, whose first record is meta, settled: one
 * word written in place (a lookup that reads the record meanwhile finds it
 * changed and looks again, see read.cpp). 0, or -1. */
static inline int markSettled(int fd, const struct route_index_meta *meta)
{
	uint64_t key = settledKey(meta);
	off_t at = static_cast<off_t>(META_AT + offsetof(struct route_index_meta, settled));

	return pwrite(fd, &key, sizeof(key), at) == static_cast<ssize_t>(sizeof(key)) ? 0 : -1;
}

/* A block of slots: its seven data slots and the record its check slot
 * points at, checked with its place (table and block number), so that a
 * block read from the wrong place does not pass either. */
static inline uint32_t blockCheck(uint32_t table, uint32_t block, const unsigned char *slots)
{
	uint64_t place = static_cast<uint64_t>(table) << 32 | block;
	uint64_t h = checkMix(CHECK_START, &place, sizeof(place));

	return checkFold(checkMix(checkMix(h, slots, BLOCK_DATA * 8), slots + BLOCK_DATA * 8 + 4, 4));
}

/* ---- Files and times ---- */

static inline void identityOf(const struct stat *st, struct file_identity *id)
{
	id->dev = st->st_dev;
	id->ino = st->st_ino;
	id->size = static_cast<uint64_t>(st->st_size);
	id->mtime_sec = static_cast<uint64_t>(st->st_mtim.tv_sec);
	id->mtime_nsec = static_cast<uint64_t>(st->st_mtim.tv_nsec);
	id->ctime_sec = static_cast<uint64_t>(st->st_ctim.tv_sec);
	id->ctime_nsec = static_cast<uint64_t>(st->st_ctim.tv_nsec);
}

/* The status of the file at path (relative to the directory open on dirfd),
 * or of the file open on dirfd when path is "", as the file system has it
 * now: a network or FUSE file system is asked, not its cache, so that a
 * change made beneath it shows at once. */
static inline int statNow(int dirfd, const char *path, struct stat *st)
{
	struct statx x;
	int flags = AT_STATX_FORCE_SYNC | (path[0] ? 0 : AT_EMPTY_PATH);

	if (statx(dirfd, path, flags, STATX_BASIC_STATS, &x) < 0)
		return -1;
	memset(st, 0, sizeof(*st));
	st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
	st->st_ino = x.stx_ino;
	st->st_mode = x.stx_mode;
	st->st_nlink = x.stx_nlink;
	st->st_uid = x.stx_uid;
	st->st_gid = x.stx_gid;
	st->st_size = static_cast<off_t>(x.stx_size);
	st->st_mtim = {static_cast<time_t>(x.stx_mtime.tv_sec), x.stx_mtime.tv_nsec};
	st->st_ctim = {static_cast<time_t>(x.stx_ctime.tv_sec), x.stx_ctime.tv_nsec};
	return 0;
}

static inline bool matches(const struct file_identity *recorded, const struct stat *st)
{
	struct file_identity now;

	identityOf(st, &now);
	return memcmp(recorded, &now, sizeof(now)) == 0;
}

#endif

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
 *
 * This file holds the build as a whole, its head and its memory;
 * parts.cpp step 1, tables.cpp steps 2 and 3, workers.cpp the threads,
 * room.cpp how many workers the memory left fits.
 */
#include "index/build.h"
#include "index/building.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static const size_t HUGE_PAGE = 2 << 20;

/* Memory that a compile fills at once, in huge pages where the system
 * gives them: a page fault costs far more than filling the page. The
 * block is the aligned middle of a larger mapping, whose ends go back at
 * once. Mapped, not allocated, in the workers too: a worker thread that
 * called malloc would get an arena of its own, 64 MiB of address space.
 * Reserved, not committed (MAP_NORESERVE): only what is filled counts. */
size_t buildBigSize(size_t size)
{
	return (size ? size + HUGE_PAGE - 1 : HUGE_PAGE) / HUGE_PAGE * HUGE_PAGE;
}

void *buildBigBlock(size_t size)
{
	size_t whole = buildBigSize(size);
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

void buildReleaseBig(void *block, size_t size)
{
	if (block)
		munmap(block, buildBigSize(size));
}

/* The pages filled so far move to the start of a new block, which keeps
 * them in huge pages; nothing is copied. */
void *buildGrowBig(void *block, size_t was, size_t size)
{
	void *grown = buildBigBlock(size);

	if (!grown)
		return nullptr;
	if (mremap(block, buildBigSize(was), buildBigSize(was), MREMAP_MAYMOVE | MREMAP_FIXED, grown) == MAP_FAILED) {
		buildReleaseBig(grown, size);
		return nullptr;
	}
	return grown;
}

void *buildSmallBlock(size_t size)
{
	void *at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

	return at == MAP_FAILED ? nullptr : at;
}

void buildReleaseSmall(void *block, size_t size)
{
	if (block)
		munmap(block, size);
}

/* Worker w's share of every step: its parts, then, once every worker
 * has read its own, its tables. One that fails stops the others. */
void buildShare(struct index_build *b, int w)
{
	int read = buildReadParts(b, w);

	b->finished[w] = buildAwaitPartsRead(b) == 0 && read == 0 && buildTables(b, w) == 0;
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

void indexRelease(struct index_build *b)
{
	if (!b)
		return;
	pthread_cond_destroy(&b->changed);
	pthread_mutex_destroy(&b->lock);
	for (int k = 0; k < b->parts; k++) {
		buildReleaseBig(b->part[k].room, (b->part[k].chunks + 1) * CHUNK);
		buildReleaseSmall(b->part[k].bad, b->part[k].badCap * sizeof(struct bad_line));
	}
	buildReleaseBig(b->slots, b->slotsCap * sizeof(struct build_slot));
	buildReleaseBig(b, sizeof(*b));
}

/* What failed, and why: the memory that no worker fits in, or the
 * error. */
static void tellFailure(const struct index_build *b, int error, struct index_build_failure *failed)
{
	failed->what = b->failedTo ? b->failedTo : "allocate";
	if (!failed->why[0])
		snprintf(failed->why, sizeof(failed->why), "%s", strerror(error));
}

/* Reads the table open on tablefd and writes the index of it to out, all
 * but its head. The bad lines are told once every part is read, whatever
 * comes of the rest. */
struct index_build *indexBuild(int tablefd, int out, int report, struct index_build_failure *failed)
{
	struct index_build *b = static_cast<struct index_build *>(buildBigBlock(sizeof(struct index_build)));

	if (!b) {
		failed->what = "allocate";
		snprintf(failed->why, sizeof(failed->why), "%s", strerror(errno));
		return nullptr;
	}
	failed->why[0] = '\0';
	b->failure = failed;
	b->table = tablefd;
	b->out = out;
	b->report = report;
	pthread_mutex_init(&b->lock, nullptr);
	pthread_cond_init(&b->changed, nullptr);

	int built = buildSplitTable(b) == 0 ? buildRunWorkers(b) : -1;
	int error = errno;

	if (b->report && b->parts > 0 && b->partsRead == static_cast<uint32_t>(b->parts))
		tellBadLines(b);
	if (built < 0) {
		tellFailure(b, error, failed);
		indexRelease(b);
		errno = error;
		return nullptr;
	}
	for (int k = 0; k < b->parts; k++)
		b->keyLengths |= b->part[k].keyLengths;

	b->indexSize = buildLayOutSlots(b, b->tpos);
	return b;
}

/* Writes the head of the built index, with the count file's count, as
 * read now: a writer that replaces the table and then the count has done
 * both by then. */
int indexPutHead(const struct index_build *b, int countfd, const struct file_identity *count,
		 const struct file_identity *table, const struct index_trust *trust, uint64_t compileNs)
{
	struct route_index_meta meta;
	unsigned char header[ROUTE_INDEX_HEADER];
	char countbuf[512];

	memset(&meta, 0, sizeof(meta));
	meta.version = INDEX_VERSION;
	meta.nrof_routes = readRouteCount(countfd, countbuf, sizeof(countbuf));
	meta.count_file = *count;
	meta.table_file = *table;
	if (trust)
		meta.trust = *trust;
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
	return buildWriteHead(b->out, header, &meta);
}

int indexWrite(int out, int countfd, int tablefd, const struct file_identity *count,
	       const struct file_identity *table, const struct index_trust *trust, int report)
{
	struct index_build_failure failed;
	struct index_build *b = indexBuild(tablefd, out, report, &failed);
	int result = b ? indexPutHead(b, countfd, count, table, trust, 0) : -1;

	indexRelease(b);
	return result;
}

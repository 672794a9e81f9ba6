/*
 * How many workers the compile's memory fits. The build needs the parts'
 * room for the routes of the lines that samples of the table suggest,
 * the slots of every table, and each worker's own stack and buffers;
 * against it stand the address space that the process's limit leaves
 * (RLIMIT_AS: ulimit -v, systemd's LimitAS=) and the memory that its
 * memory cgroups leave (memory.max and memory.high of cgroup v2,
 * memory.limit_in_bytes of v1, each level up to the root), less the file
 * pages that the kernel reclaims first. A compile that would pass them is
 * killed by the kernel, or fails at a mapping midway; this one starts as
 * many workers as fit, or declines when not even one does, and says how
 * much it needs.
 */
#include "index/building.h"
#include "index/build.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static const uint64_t MIB = 1 << 20;
static const uint64_t MARGIN = 4 << 20; /* a block's alignment while it is mapped, and the stack in use */

/* What the build needs, for itself and for each worker. */
struct build_need {
	uint64_t fixed, perWorker;
};

/* The routes of the largest table that a worker takes, as guessed. */
static uint64_t largestTableGuess(const struct index_build *b)
{
	uint64_t even = b->linesGuessed / 256;

	return even + even / 4 + 64;
}

static uint64_t slotsGuess(const struct index_build *b)
{
	return (slotsFor(b->linesGuessed) + 256 * BLOCK) * sizeof(struct build_slot);
}

/* A worker's own memory: its read buffer and recent routes, its two write
 * buffers, and the routes of the table at hand; and its stack. */
static uint64_t workerMemory(const struct index_build *b, uint64_t stack)
{
	return READ_SIZE + (16 << 10) /* its recent routes */ + 2 * WRITE_SIZE + HANDED_MAX +
	       largestTableGuess(b) * TABLE_ROUTE_BYTES + stack;
}

/* The address space it maps: each part's room reserved for a quarter more
 * lines than guessed. */
static struct build_need addressSpaceNeed(const struct index_build *b)
{
	struct build_need need = {buildBigSize(sizeof(*b)) + buildBigSize(slotsGuess(b)) + MARGIN,
				  workerMemory(b, WORKER_STACK + 4096)};

	for (int k = 0; k < b->parts; k++)
		need.fixed += buildBigSize((partChunksReserved(b, &b->part[k]) + 1) * CHUNK);
	return need;
}

/* The memory it fills: each part's room as far as its routes may fill it
 * (each of the 256 tables' chains of chunks has a last one, partly filled,
 * and the hash shares the routes among the tables unevenly), in huge
 * pages; a worker's stack, of which it touches little. */
static struct build_need residentNeed(const struct index_build *b)
{
	struct build_need need = {buildBigSize(sizeof(*b)) + buildBigSize(slotsGuess(b)) + MARGIN,
				  workerMemory(b, 64 << 10)};

	for (int k = 0; k < b->parts; k++)
		need.fixed += buildBigSize(chunksFor(partLinesGuessed(b, &b->part[k])) * CHUNK);
	return need;
}

/* What the address-space limit leaves: 1, or 0 where there is none. */
static int addressSpaceLeft(uint64_t *left, uint64_t *limit)
{
	struct rlimit rl;
	unsigned long long pages = 0;
	FILE *statm;

	if (getrlimit(RLIMIT_AS, &rl) < 0 || rl.rlim_cur == RLIM_INFINITY)
		return 0;
	statm = fopen("/proc/self/statm", "re");
	if (statm) {
		if (fscanf(statm, "%llu", &pages) != 1)
			pages = 0;
		fclose(statm);
	}

	uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

	*limit = rl.rlim_cur;
	*left = *limit > used ? *limit - used : 0;
	return 1;
}

/* Workers down to as many as fit what is left; 0 when not even one does,
 * and then why, with the least that the build needs. */
static int fitIn(struct index_build *b, const struct build_need *need, uint64_t left, uint64_t limit,
		 const char *of, const char *whose)
{
	uint64_t least = need->fixed + need->perWorker;

	if (left < least) {
		snprintf(b->failure->why, sizeof(b->failure->why),
			 "it needs about %llu MiB of %s, more than %s of %llu MiB leaves",
			 static_cast<unsigned long long>((least + MIB - 1) / MIB), of, whose,
			 static_cast<unsigned long long>(limit / MIB));
		return 0;
	}

	uint64_t fit = (left - need->fixed) / need->perWorker;

	if (fit < static_cast<uint64_t>(b->workers))
		b->workers = static_cast<int>(fit);
	return b->workers;
}

int buildFitWorkers(struct index_build *b)
{
	struct build_need space = addressSpaceNeed(b), resident = residentNeed(b);
	uint64_t left, limit;

	if ((addressSpaceLeft(&left, &limit) &&
	     !fitIn(b, &space, left, limit, "address space", "the address-space limit (ulimit -v)")) ||
	    (buildMemoryLeft("/proc/self/cgroup", "/proc/self/mountinfo", &left, &limit) &&
	     !fitIn(b, &resident, left, limit, "memory", "its memory cgroup's limit"))) {
		b->failedTo = "allocate";
		errno = ENOMEM;
		return -1;
	}
	return 0;
}

/* ---- The memory cgroups ---- */

static const size_t LINE_SIZE = 4096; /* a longer line of the cgroup file or the mount table is passed over */

/* Where the process's memory cgroup is: its directory under the mount of
 * its hierarchy, and whether that is cgroup v2. */
struct memory_cgroup {
	char dir[LINE_SIZE];
	size_t top; /* the length of the mount point's name: the root cgroup */
	bool v2;
};

static bool listed(const char *list, const char *name)
{
	size_t len = strlen(name);

	for (const char *at = list; at; at = strchr(at, ',')) {
		at += *at == ',';
		if (strncmp(at, name, len) == 0 && (at[len] == ',' || at[len] == '\0'))
			return true;
	}
	return false;
}

/* Reads a file's lines into line, one at a time; a longer line than the
 * buffer holds is passed over whole. */
static bool nextLine(FILE *f, char *line, size_t cap)
{
	while (fgets(line, static_cast<int>(cap), f)) {
		size_t len = strlen(line);

		if (len > 0 && line[len - 1] == '\n') {
			line[len - 1] = '\0';
			return true;
		}
		for (int c = 0; c != '\n' && c != EOF;)
			c = fgetc(f);
	}
	return false;
}

/* The mount point and root of the hierarchy, from the mount table:
 * "ID PARENT DEV ROOT POINT OPTIONS [TAGS] - TYPE SOURCE SUPEROPTIONS". */
static bool mountOf(const char *mountInfo, bool v2, char *root, char *point)
{
	char line[LINE_SIZE], type[64], super[LINE_SIZE];
	bool found = false;
	FILE *f = fopen(mountInfo, "re");

	while (f && !found && nextLine(f, line, sizeof(line))) {
		const char *tail = strstr(line, " - ");

		if (!tail || sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) != 2 ||
		    sscanf(tail, " - %63s %*s %4095s", type, super) != 2)
			continue;
		found = v2 ? strcmp(type, "cgroup2") == 0 : strcmp(type, "cgroup") == 0 && listed(super, "memory");
	}
	if (f)
		fclose(f);
	return found;
}

/* The cgroup of the given kind from the cgroup file ("ID:CONTROLLERS:PATH":
 * v2's has ID 0 and no controllers), under its mount. */
static bool cgroupOf(const char *cgroupFile, const char *mountInfo, bool v2, struct memory_cgroup *cg)
{
	char line[LINE_SIZE], root[LINE_SIZE], point[LINE_SIZE];
	const char *path = nullptr;
	FILE *f = fopen(cgroupFile, "re");

	while (f && !path && nextLine(f, line, sizeof(line))) {
		char *controllers = strchr(line, ':');
		char *at = controllers ? strchr(controllers + 1, ':') : nullptr;

		if (!at)
			continue;
		*at = '\0';
		if (v2 ? strcmp(line, "0:") == 0 : listed(controllers + 1, "memory"))
			path = at + 1;
	}
	if (f)
		fclose(f);
	if (!path || strstr(path, "/..") || !mountOf(mountInfo, v2, root, point))
		return false;

	/* a mount of part of the hierarchy (a container's) shows it from its root */
	size_t rootLen = strcmp(root, "/") == 0 ? 0 : strlen(root);

	if (rootLen && strncmp(path, root, rootLen) == 0)
		path += rootLen;
	cg->v2 = v2;
	cg->top = strlen(point);
	return snprintf(cg->dir, sizeof(cg->dir), "%s%s", point, strcmp(path, "/") == 0 ? "" : path) <
	       static_cast<int>(sizeof(cg->dir));
}

/* A number that a cgroup file holds; false where it is missing or says
 * "max". */
static bool readNumber(const char *dir, const char *name, uint64_t *value)
{
	char path[LINE_SIZE + 64], text[32];
	FILE *f;

	snprintf(path, sizeof(path), "%s/%s", dir, name);
	f = fopen(path, "re");

	bool read = f && fgets(text, sizeof(text), f) && text[0] >= '0' && text[0] <= '9';

	if (f)
		fclose(f);
	if (read)
		*value = strtoull(text, nullptr, 10);
	return read;
}

/* The file pages that memory.stat counts under the two names given (the
 * active and the inactive list): the kernel reclaims them before it runs
 * out. */
static uint64_t filePages(const char *dir, const char *active, const char *inactive)
{
	char path[LINE_SIZE + 64], line[256];
	uint64_t pages = 0;
	FILE *f;

	snprintf(path, sizeof(path), "%s/memory.stat", dir);
	f = fopen(path, "re");
	while (f && nextLine(f, line, sizeof(line))) {
		char name[64];
		unsigned long long value;

		if (sscanf(line, "%63s %llu", name, &value) == 2 && (strcmp(name, active) == 0 || strcmp(name, inactive) == 0))
			pages += value;
	}
	if (f)
		fclose(f);
	return pages;
}

/* What one cgroup's limit leaves: false where it has none. */
static bool levelLeft(const char *dir, bool v2, uint64_t *left, uint64_t *limit)
{
	uint64_t max = 0, high, usage, reclaimable;
	bool limited = readNumber(dir, v2 ? "memory.max" : "memory.limit_in_bytes", &max);

	/* past memory.high the kernel holds the process back until it gives
	 * memory up: a compile there would crawl */
	if (v2 && readNumber(dir, "memory.high", &high) && (!limited || high < max)) {
		max = high;
		limited = true;
	}
	if (!limited || !readNumber(dir, v2 ? "memory.current" : "memory.usage_in_bytes", &usage))
		return false;
	reclaimable = v2 ? filePages(dir, "active_file", "inactive_file")
			 : filePages(dir, "total_active_file", "total_inactive_file");

	uint64_t used = usage > reclaimable ? usage - reclaimable : 0;

	*limit = max;
	*left = max > used ? max - used : 0;
	return true;
}

/* The least that any cgroup from the process's up to the root leaves. */
static bool hierarchyLeft(struct memory_cgroup *cg, uint64_t *left, uint64_t *limit)
{
	bool limited = false;

	for (;;) {
		uint64_t l = 0, m = 0;

		if (levelLeft(cg->dir, cg->v2, &l, &m) && (!limited || l < *left)) {
			*left = l;
			*limit = m;
			limited = true;
		}

		char *up = strrchr(cg->dir, '/');

		if (!up || static_cast<size_t>(up - cg->dir) < cg->top)
			return limited;
		*up = '\0';
	}
}

int buildMemoryLeft(const char *cgroupFile, const char *mountInfo, uint64_t *left, uint64_t *limit)
{
	static const bool kinds[] = {true, false}; /* v2, v1: a hybrid system may have both, and the tighter counts */
	struct memory_cgroup cg;
	bool limited = false;

	for (bool v2 : kinds) {
		uint64_t l = 0, m = 0;

		if (cgroupOf(cgroupFile, mountInfo, v2, &cg) && hierarchyLeft(&cg, &l, &m) && (!limited || l < *left)) {
			*left = l;
			*limit = m;
			limited = true;
		}
	}
	return limited ? 1 : 0;
}

// The route index reader over arbitrary files: it must never read out of
// bounds, never hang, and never give a next hop that a route file could not
// hold. The size and header check are set right, so that damage anywhere
// else is what the reader meets.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "routeindex.h"
#include "velomar.h"

static const size_t kMetaAt = ROUTE_INDEX_META_AT;

static uint64_t headerCheck(const uint8_t *header)
{
	uint64_t h = 2166136261u;
	for (size_t i = 0; i < ROUTE_INDEX_HEADER; i += 8) {
		uint64_t word;
		memcpy(&word, header + i, 8);
		h = (h ^ word) * 1099511628211u;
	}
	return static_cast<uint32_t>(h ^ (h >> 32));
}

static int indexFile;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char name[] = "/tmp/hopfuzz-index.XXXXXX";
	indexFile = mkstemp(name);
	if (indexFile < 0)
		abort();
	unlink(name);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	size_t numlen = data[0] % 16;
	if (size < 1 + numlen)
		return 0;
	std::string num(reinterpret_cast<const char *>(data + 1), numlen);
	std::string file(reinterpret_cast<const char *>(data + 1 + numlen), size - 1 - numlen);
	if (file.size() >= kMetaAt + sizeof(route_index_meta)) {
		struct route_index_meta meta;
		memcpy(&meta, file.data() + kMetaAt, sizeof(meta));
		meta.version = 1;
		meta.index_size = file.size();
		meta.header_check = headerCheck(reinterpret_cast<const uint8_t *>(file.data()));
		memcpy(file.data() + kMetaAt, &meta, sizeof(meta));
	}
	if (ftruncate(indexFile, 0) < 0 || pwrite(indexFile, file.data(), file.size(), 0) != (ssize_t)file.size())
		abort();

	struct route_index index;
	struct route_hit hit;
	if (routeIndexOpen(&index, indexFile) < 0)
		return 0;
	if (routeIndexSearch(&index, num.c_str(), strnlen(num.c_str(), NUMBER_MAX), &hit) == 0 && hit.line) {
		size_t len = strnlen(hit.hop, NEXTHOP_SIZE);
		if (len == 0 || len >= NEXTHOP_SIZE || routeHopFault(hit.hop, len) != nullptr)
			__builtin_trap();
	}
	return 0;
}

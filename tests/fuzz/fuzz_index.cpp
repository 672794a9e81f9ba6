// The route index over damage: a table compiled into an index, a few bits
// of it flipped, then searched. The search must never read out of bounds
// or hang, and whatever it answers must be the route that the text files
// give: damage may cost the index its answer, never make it a wrong one.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "index/build.h"
#include "index/read.h"
#include "velomar.h"

static int indexFile, countFile, tableFile;

static int tempFile()
{
	char name[] = "/tmp/hopfuzz-index.XXXXXX";
	int fd = mkstemp(name);
	if (fd < 0)
		abort();
	unlink(name);
	return fd;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char dir[] = "/tmp/hopfuzz-dir.XXXXXX";
	if (!mkdtemp(dir) || chdir(dir) < 0)
		abort();
	stderr = fopen("/dev/null", "w"); // the text lookup's messages
	indexFile = tempFile();
	countFile = tempFile();
	tableFile = tempFile();
	return 0;
}

static void replace(int fd, const std::string &contents)
{
	if (ftruncate(fd, 0) < 0 || pwrite(fd, contents.data(), contents.size(), 0) != (ssize_t)contents.size() ||
	    lseek(fd, 0, SEEK_SET) < 0)
		abort();
}

static void writeFile(const char *name, const std::string &contents)
{
	FILE *f = fopen(name, "wb");
	if (!f)
		abort();
	fwrite(contents.data(), 1, contents.size(), f);
	fclose(f);
}

// Flips bits of the index: anywhere, or within its hash tables, where a
// search walks.
static void damage(FuzzedDataProvider &in, uint64_t size)
{
	unsigned char header[8];
	if (pread(indexFile, header, sizeof(header), 0) != sizeof(header))
		return;
	uint64_t tables = header[0] | header[1] << 8 | header[2] << 16 | (uint64_t)header[3] << 24;
	for (int flips = in.ConsumeIntegralInRange(0, 4); flips > 0; flips--) {
		bool inTables = in.ConsumeBool() && tables < size;
		uint64_t at = inTables ? tables + in.ConsumeIntegralInRange<uint64_t>(0, size - tables - 1)
				       : in.ConsumeIntegralInRange<uint64_t>(0, size - 1);
		unsigned char byte;
		if (pread(indexFile, &byte, 1, at) != 1)
			abort();
		byte ^= static_cast<unsigned char>(1u << in.ConsumeIntegralInRange(0, 7));
		if (pwrite(indexFile, &byte, 1, at) != 1)
			abort();
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	std::string num = in.ConsumeRandomLengthString(16);
	size_t numlen = strnlen(num.c_str(), NUMBER_MAX);
	std::string flips = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 40));
	std::string table = in.ConsumeRemainingBytesAsString();

	writeFile("nrof_routes.txt", "8\n");
	writeFile("COtable.txt", table);
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
	struct route_hit text;
	if (lookupNextHop(num.c_str(), nextIP, &text, 0) != 0 || text.path != ROUTE_PATH_TEXT)
		__builtin_trap();

	struct file_identity none = {};
	replace(countFile, "8\n");
	replace(tableFile, table);
	replace(indexFile, "");
	if (indexWrite(indexFile, countFile, tableFile, &none, &none, 0, 0) < 0)
		abort();
	off_t indexSize = lseek(indexFile, 0, SEEK_END);
	FuzzedDataProvider damages(reinterpret_cast<const uint8_t *>(flips.data()), flips.size());
	damage(damages, static_cast<uint64_t>(indexSize));

	struct route_index index;
	struct route_hit hit;
	if (routeIndexOpen(&index, indexFile) < 0 || routeIndexSearch(&index, num.c_str(), numlen, &hit) < 0)
		return 0;
	if (hit.line != text.line || (hit.line && (strcmp(hit.hop, text.hop) != 0 || hit.prefixlen != text.prefixlen)))
		__builtin_trap();
	return 0;
}

// The lookup over arbitrary route files and an arbitrary number: nextIP
// must stay a terminated text of at most 14 characters, written only with a
// next hop that the table file really holds, and nothing may leak.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "velomar.h"

static void writeFile(const char *name, const std::string &contents)
{
	FILE *f = fopen(name, "wb");
	if (!f)
		abort();
	fwrite(contents.data(), 1, contents.size(), f);
	fclose(f);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char dir[] = "/tmp/hopfuzz.XXXXXX";
	if (!mkdtemp(dir) || chdir(dir) < 0)
		abort();
	// The lookup's messages would flood the output. The sanitizers write to
	// the descriptor, not through this stream, so their reports still show.
	stderr = fopen("/dev/null", "w");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	// The count becomes the bucket count: keep it small enough that the
	// bucket array stays within the fuzzer's memory limit.
	std::string count = in.ConsumeBool() ? std::to_string(in.ConsumeIntegralInRange<int>(-3, 100000))
					     : in.ConsumeRandomLengthString(3);
	std::string num = in.ConsumeRandomLengthString(20);
	std::string table = in.ConsumeRemainingBytesAsString();
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";

	writeFile("nrof_routes.txt", count);
	writeFile("COtable.txt", table);
	int result = getNextHop(num.c_str(), nextIP);
	size_t len = strnlen(nextIP, NEXTHOP_SIZE);
	if ((result != 0 && result != -1) || len == 0 || len >= NEXTHOP_SIZE)
		__builtin_trap();
	if (strcmp(nextIP, "127.0.0.1") != 0 && table.find(nextIP) == std::string::npos)
		__builtin_trap();
	return 0;
}

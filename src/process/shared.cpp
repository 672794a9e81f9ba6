/*
 * Carves pieces in order from one shared page, mapped at the first request; no piece is ever given
 * back.
 */
#include "process/shared.h"

#include <stdint.h>
#include <sys/mman.h>

static const size_t SHARED_BYTES = 4096;
static const size_t CACHE_LINE = 64; /* states that different processes write keep to lines of their own */

static unsigned char *page;
// Each process has its own copy, so parent and child taking pieces after a fork could get the same
// bytes.
static size_t used;

void *sharedTake(size_t size)
{
	// Rounds up to whole cache lines: 1 to 64 bytes take 64, 65 take 128.
	size_t need = (size + CACHE_LINE - 1) & ~(CACHE_LINE - 1);

	if (!page) {
		void *at = mmap(nullptr, SHARED_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);

		if (at == MAP_FAILED)
			return nullptr;
		page = static_cast<unsigned char *>(at);
	}
	if (need > SHARED_BYTES - used)
		return nullptr;
	used += need;
	return page + used - need;
}

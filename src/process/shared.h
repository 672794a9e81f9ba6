/*
 * Memory that the server's processes share: the small states of its units
 * (the console's count of dropped lines, the compile's and the route
 * watcher's) on one page, shared with every process forked after it was
 * taken. One mapping for all of them, so that a fork copies, and an exit
 * drops, one mapping where it would copy one for each, and a call process
 * faults in one page for all.
 */
#ifndef SHARED_H
#define SHARED_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Zeroed memory of size bytes, aligned to a cache line, that lives as long
 * as the process; none when the page has no room left or cannot be had. */
void *sharedTake(size_t size);

#ifdef __cplusplus
}
#endif

#endif

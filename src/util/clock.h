/*
 * The clocks, in nanoseconds.
 */
#ifndef UTIL_CLOCK_H
#define UTIL_CLOCK_H

#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NS_PER_S 1000000000LL

static inline int64_t nanosOf(const struct timespec *t)
{
	return (int64_t)t->tv_sec * NS_PER_S + t->tv_nsec;
}

static inline int64_t clockNanos(clockid_t clock)
{
	struct timespec t;

	clock_gettime(clock, &t);
	return nanosOf(&t);
}

/* The same by a system call: a new process's first reading through the
 * vDSO faults its pages in, which costs a handler three times as much. */
static inline int64_t clockNanosBySyscall(clockid_t clock)
{
	struct timespec t;

	syscall(SYS_clock_gettime, clock, &t);
	return nanosOf(&t);
}

#ifdef __cplusplus
}
#endif

#endif

#include "process/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/rseq.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/title.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

/* clone3's arguments, as far as the first version of the call has them. */
struct clone_arguments {
	uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

static const uint64_t CLONE_CLEAR_HANDLERS = 0x100000000ULL; /* every handled signal to its default */
static const uint64_t CLONE_WITH_PIDFD = CLONE_PIDFD;

/* The signals that processSetSignal gave a handler of the server's. */
static sigset_t handledSignals;

/* clone3 refused (systemd's seccomp filter answers it with ENOSYS in a
 * unit that restricts namespaces, since it cannot read its flags), clone
 * makes the child, which cannot reset the handlers as it makes it: every
 * signal stays blocked across it until the child has reset them, so that
 * none meets a handler of its parent's. The pidfd comes back in clone's
 * third argument. */
static pid_t cloneWithHandlersReset(int exitSignal, int *pidfd)
{
	sigset_t all, was;
	unsigned long flags = static_cast<unsigned long>(exitSignal) | (pidfd ? CLONE_PIDFD : 0);

	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, &was);
	pid_t pid = static_cast<pid_t>(syscall(SYS_clone, flags, nullptr, pidfd, nullptr, 0UL));
	int saved = errno;

	if (pid == 0)
		for (int sig = 1; sig < NSIG; sig++)
			if (sigismember(&handledSignals, sig))
				signal(sig, SIG_DFL);
	sigprocmask(SIG_SETMASK, &was, nullptr);
	errno = saved;
	return pid;
}

pid_t processClone(int exitSignal, int *pidfd)
{
	static bool noClone3;
	struct clone_arguments args;

	if (noClone3)
		return cloneWithHandlersReset(exitSignal, pidfd);
	memset(&args, 0, sizeof(args));
	args.flags = CLONE_CLEAR_HANDLERS | (pidfd ? CLONE_WITH_PIDFD : 0);
	args.pidfd = reinterpret_cast<uintptr_t>(pidfd);
	args.exit_signal = static_cast<uint64_t>(exitSignal);
	pid_t pid = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof(args)));

	if (pid < 0 && errno == ENOSYS) {
		noClone3 = true;
		return cloneWithHandlersReset(exitSignal, pidfd);
	}
	return pid;
}

void *processKeptMemory(size_t size)
{
	void *at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (at == MAP_FAILED)
		return nullptr;
	madvise(at, size, MADV_DONTFORK);
	return at;
}

void processDropCpuArea(void)
{
	if (__rseq_size == 0)
		return;

	struct rseq *area = reinterpret_cast<struct rseq *>(static_cast<char *>(__builtin_thread_pointer()) + __rseq_offset);

	if (syscall(SYS_rseq, area, __rseq_size, RSEQ_FLAG_UNREGISTER, RSEQ_SIG) == 0 ||
	    syscall(SYS_rseq, area, sizeof(struct rseq), RSEQ_FLAG_UNREGISTER, RSEQ_SIG) == 0)
		area->cpu_id = RSEQ_CPU_ID_UNINITIALIZED; /* the library asks the kernel then */
}

void processSetSignal(int sig, void (*action)(int))
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = action;
	sigemptyset(&sa.sa_mask);
	/* A handler's set is the listener's copy: it is written only where it
	 * changes, so that setting a signal costs the handler no page's copy. */
	if (sigaction(sig, &sa, nullptr) == 0 && action != SIG_IGN && action != SIG_DFL &&
	    !sigismember(&handledSignals, sig))
		sigaddset(&handledSignals, sig);
}

void processIgnoreWriteSignals(void)
{
	processSetSignal(SIGPIPE, SIG_IGN);
	processSetSignal(SIGXFSZ, SIG_IGN);
}

/* A child starts from the defaults, whatever its parent set: the handled
 * signals were reset as the kernel made it, and of the ignored ones only
 * SIGPIPE and SIGXFSZ stay so. */
static void resetSignals(void)
{
	sigset_t none;

	for (int sig = 1; sig < NSIG; sig++) {
		struct sigaction sa;

		if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGXFSZ)
			signal(sig, SIG_DFL);
	}
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

static int compareFds(const void *a, const void *b)
{
	return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

/* Closes every descriptor from 3 on but the kept ones; without the
 * console, 0 to 2 lead to /dev/null, so that no file of the child's takes
 * their numbers and the lines meant for them. */
static void keepOnly(const struct spawn_plan *plan)
{
	int keep[SPAWN_KEEP_MAX];
	int n = 0, from = 3;

	for (int i = 0; i < plan->nkeep; i++)
		if (plan->keep[i] >= 3)
			keep[n++] = plan->keep[i];
	qsort(keep, static_cast<size_t>(n), sizeof(int), compareFds);
	for (int i = 0; i < n; i++) {
		if (keep[i] > from)
			close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep[i]) - 1, 0);
		from = keep[i] + 1;
	}
	close_range(static_cast<unsigned>(from), ~0U, 0);
	if (!plan->console) {
		int null = open("/dev/null", O_RDWR);

		for (int fd = 0; null >= 0 && fd <= 2; fd++)
			if (fd != null)
				dup2(null, fd);
		if (null > 2)
			close(null);
	}
}

[[noreturn]] static void becomeChild(const struct spawn_plan *plan, pid_t parent)
{
	resetSignals();
	if (plan->deathSignal) {
		prctl(PR_SET_PDEATHSIG, plan->deathSignal);
		if (getppid() != parent) /* the parent ended before the request */
			_exit(1);
	}
	keepOnly(plan);
	titleSet(plan->kind);
	_exit(plan->run(plan->arg));
}

int processSpawn(const struct spawn_plan *plan, struct child *c)
{
	int pidfd = -1;
	pid_t parent = getpid();
	pid_t pid = processClone(0, &pidfd);

	if (pid == 0)
		becomeChild(plan, parent);
	if (pid < 0)
		return -1;
	c->pid = pid;
	c->pidfd = pidfd;
	return 0;
}

enum child_state processLook(struct child *c, siginfo_t *info)
{
	memset(info, 0, sizeof(*info));
	if (c->pid == 0)
		return CHILD_ENDED;
	if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c->pidfd), info,
		   WEXITED | WSTOPPED | WNOHANG | __WALL) < 0 ||
	    info->si_pid == 0)
		return CHILD_RUNNING;
	if (info->si_code == CLD_STOPPED || info->si_code == CLD_TRAPPED)
		return CHILD_STOPPED;
	close(c->pidfd);
	c->pid = 0;
	c->pidfd = -1;
	return CHILD_ENDED;
}

void processKill(const struct child *c)
{
	if (c->pid)
		syscall(SYS_pidfd_send_signal, c->pidfd, SIGKILL, nullptr, 0);
}

void processDescribe(const siginfo_t *info, char *buf, size_t size)
{
	switch (info->si_code) {
	case CLD_EXITED:
		snprintf(buf, size, "ended with status %d", info->si_status);
		break;
	case CLD_KILLED:
	case CLD_DUMPED:
		snprintf(buf, size, "ended: killed by signal %d (%s)", info->si_status, strsignal(info->si_status));
		break;
	case CLD_STOPPED:
	case CLD_TRAPPED:
		snprintf(buf, size, "was stopped by signal %d (%s)", info->si_status, strsignal(info->si_status));
		break;
	default:
		snprintf(buf, size, "ended");
	}
}

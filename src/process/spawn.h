/*
 * Starting and watching the server's lasting processes: one spawn for
 * every kind, which lists in its plan the descriptors the new process
 * keeps and gives a pidfd for it, and the looks and ends that its parent
 * takes through that pidfd. And what every process kind does to start:
 * its signals, set once as it starts.
 *
 * A child is made by the kernel's clone with no exit signal: the listener
 * ignores SIGCHLD so that the kernel reaps its handlers, and a child that
 * sends no SIGCHLD is not reaped with them, so that its parent learns how
 * it ended (waitid through its pidfd). The kernel resets the child's
 * signal handlers as it makes it, so that no signal that comes at once
 * meets the parent's. The C library's view of the thread id stays the
 * parent's in the child: nothing of the library that the server uses
 * depends on it (raise and the threads' own ids ask the kernel).
 */
#ifndef PROCESS_SPAWN_H
#define PROCESS_SPAWN_H

#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPAWN_KEEP_MAX 6

/* What a child is and keeps. */
struct spawn_plan {
	const char *kind;          /* as ps shows it: "hopserver: KIND" */
	int keep[SPAWN_KEEP_MAX];  /* the descriptors it keeps, besides 0 to 2 */
	int nkeep;
	int console;               /* it keeps the console (0 to 2); else they lead to /dev/null */
	int deathSignal;           /* sent to it when its parent ends; 0: none */
	int (*run)(void *arg);     /* its life; the result is its exit status */
	void *arg;
};

/* A running child, as its parent knows it. */
struct child {
	pid_t pid;  /* 0: none */
	int pidfd;
};

/* Starts a child as plan says. In the child, every signal has its default
 * action but SIGPIPE and SIGXFSZ, which are ignored (a write that a reader
 * gone or a file size limit refuses fails instead), none is blocked, and
 * every descriptor but those it keeps is closed. 0 with *c, or -1 with
 * errno set. */
int processSpawn(const struct spawn_plan *plan, struct child *c);

enum child_state { CHILD_RUNNING, CHILD_STOPPED, CHILD_ENDED };

/* Looks at the child without waiting. A stop is told once; a child that
 * ended is reaped, and *c is then none. info tells how, for
 * processDescribe. */
enum child_state processLook(struct child *c, siginfo_t *info);

/* Sends SIGKILL to the child; processLook reaps it once it has ended. */
void processKill(const struct child *c);

/* How the child ended or stopped, as a message says it: "ended with
 * status 1", "ended: killed by signal 9 (Killed)", "was stopped by signal
 * 19 (Stopped (signal))". */
void processDescribe(const siginfo_t *info, char *buf, size_t size);

/* A new process, made by the kernel's clone alone, a copy of this one but
 * for its signals: every one that processSetSignal gave a handler has its
 * default action (ignored ones stay ignored; where the kernel's clone3 may
 * be used, every handled one is reset). It sends exitSignal to its parent as it ends (0: none);
 * with pidfd, a pidfd of it is put there. As fork: 0 in the child, its pid
 * in the parent, -1 with errno set. */
pid_t processClone(int exitSignal, int *pidfd);

/* Zeroed memory of this process's own, which no child inherits: what a
 * process writes often after it has made children (the listener on its
 * tick) would else cost each child that still runs a copy of the page.
 * None when it cannot be had. */
void *processKeptMemory(size_t size);

/* Sets the action for sig, without SA_RESTART: a wait that the signal
 * ends sees EINTR. */
void processSetSignal(int sig, void (*action)(int));

/* The dispositions every process of the server starts with: SIGPIPE and
 * SIGXFSZ ignored. The program sets them first thing, before any write. */
void processIgnoreWriteSignals(void);

/* The C library registers with the kernel a restartable-sequence area for
 * each thread, which the kernel writes as the thread returns to the
 * program on another processor: in a fresh handler, its first return,
 * which costs the handler a copy of the page that holds the area. The
 * server uses nothing of it (where the library would read it, it asks the
 * kernel instead), so the listener gives it back before its first fork. */
void processDropCpuArea(void);

#ifdef __cplusplus
}
#endif

#endif

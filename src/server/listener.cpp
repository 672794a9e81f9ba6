#include "server/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include "agi/handler.h"
#include "index/indexer.h"
#include "index/watch.h"
#include "process/console.h"
#include "process/spawn.h"
#include "process/title.h"
#include "server/helpers.h"
#include "server/socket.h"
#include "stats/stats.h"

static const useconds_t ACCEPT_PAUSE_US = 100000; /* when descriptors or memory run out */
/* When no handler process can be created (a process limit), the listener
 * holds the connection and tries again, the pause doubling, for about two
 * seconds before it gives up on it. */
static const useconds_t FORK_PAUSE_FIRST_US = 10000;
static const useconds_t FORK_PAUSE_MAX_US = 500000;
static const useconds_t FORK_TRIES_US = 2000000;

static void printConnection(void)
{
	static const char line[] = "Another connection...\n";
	struct iovec part = {const_cast<char *>(line), sizeof(line) - 1};

	consoleListenerLine(&part, 1);
}

/* ---- Stopping ---- */

/* SIGTERM asks the listener to stop: it finishes the connection in its
 * hand, then ends; the handlers serve their calls to the end. The signal
 * ends the listener's wait in accept (no SA_RESTART). Any other process
 * that inherited the disposition (a handler) ends on it, as it always
 * did: this costs a handler nothing until the signal comes. */
static volatile sig_atomic_t stopping;

static void onStop(int)
{
	stopping = 1;
}

/* SIGALRM, from a timer of the listener's own (a handler does not inherit
 * it): the tick, four times a second, on which the listener looks after
 * its helpers and its statistics file. It ends the listener's wait in
 * accept, so that an idle listener looks too, and sees a stop that came
 * just before its wait; a busy one, whose accept never waits, looks
 * between two connections. The flag is in memory that the handlers do not
 * inherit: a handler never reads it, and its page written on every tick
 * would cost each handler that still runs a copy. */
static volatile sig_atomic_t *ticked;

static void onTick(int)
{
	*ticked = 1;
}


static bool tickCame(void)
{
	return ticked && *ticked;
}

/* The look runs on a stack of its own, which the handlers do not inherit
 * either: its frames, deeper than those of the accept loop and written
 * on every tick, would else cost each handler that still runs a copy of a
 * page or two of the listener's stack. A helper is started back on the
 * listener's own stack, which the new process inherits; that is seldom. */
static const size_t LOOK_STACK = 64 << 10;

struct look_context {
	ucontext_t listener, look;
	char stack[LOOK_STACK];
};

static struct look_context *looking;

/* AddressSanitizer cannot follow a switch of stacks and says so on the
 * console; under it the look runs on the listener's stack. */
#if !defined(__SANITIZE_ADDRESS__)
[[noreturn]] static void lookEachTick(void)
{
	for (;;) {
		*ticked = 0;
		statsTick();
		helpersLook();
		swapcontext(&looking->look, &looking->listener);
	}
}

static void setUpLooking(void)
{
	looking = static_cast<struct look_context *>(processKeptMemory(sizeof(*looking)));
	if (!looking || getcontext(&looking->look) < 0) {
		looking = nullptr;
		return;
	}
	looking->look.uc_stack.ss_sp = looking->stack;
	looking->look.uc_stack.ss_size = sizeof(looking->stack);
	looking->look.uc_link = nullptr;
	makecontext(&looking->look, lookEachTick, 0);
}
#else
static void setUpLooking(void)
{
}
#endif

static void lookAround(void)
{
	if (looking) {
		swapcontext(&looking->listener, &looking->look);
	} else {
		*ticked = 0;
		statsTick();
		helpersLook();
	}
	helpersStartDue();
}

static void startTicking(void)
{
	struct itimerval every = {{0, 250000}, {0, 250000}};

	ticked = static_cast<volatile sig_atomic_t *>(processKeptMemory(sizeof(*ticked)));
	if (!ticked)
		return;
	setUpLooking();
	processSetSignal(SIGALRM, onTick);
	setitimer(ITIMER_REAL, &every, nullptr);
}

/* ---- Handing connections over ---- */

/* A time when handler processes could not be created, told when it begins
 * and when it ends. */
struct fork_trouble {
	bool on;
	unsigned long failed;   /* creations that failed */
	unsigned long unserved; /* connections closed without a handler */
};

static void forkFailed(struct fork_trouble *trouble, int err)
{
	if (!trouble->on)
		fprintf(stderr,
			"hopserver: cannot create a handler process: %s; each connection is held up to %u s "
			"while the listener tries again\n",
			strerror(err), FORK_TRIES_US / 1000000);
	trouble->on = true;
	trouble->failed++;
}

static void forkWorks(struct fork_trouble *trouble)
{
	if (!trouble->on)
		return;
	fprintf(stderr,
		"hopserver: handler processes can be created again (%lu tries failed); "
		"connections closed unserved meanwhile: %lu\n",
		trouble->failed, trouble->unserved);
	*trouble = {false, 0, 0};
}

/* The handler's process: the listening socket is the listener's alone. */
[[noreturn]] static void becomeHandler(int listenfd, int connfd)
{
	close(listenfd);
	handlerRun(connfd);
}

/* A handler process, made by the kernel's clone alone (processClone),
 * with the listener's signal handlers reset. The C library's fork also
 * resets in the new process the locks and lists that other threads could
 * have held at the moment of the fork, and each of those writes costs the
 * handler a copy of a page of the listener's data (three page faults a
 * call, of 4 to 5 us each here). The listener has one thread and calls
 * this outside the C library, so the handler needs none of it; a listener
 * with threads of its own would need the library's fork. */
static pid_t forkHandler(void)
{
	return processClone(SIGCHLD, nullptr);
}

/* Hands the connection to a handler process of its own. When none can be
 * created, the connection is held and the creation tried again with a
 * growing pause, for about two seconds, before the connection is closed
 * unserved; meanwhile the next connections wait in the accept queue. */
static void handOver(int listenfd, int connfd, struct fork_trouble *trouble)
{
	useconds_t pause = FORK_PAUSE_FIRST_US, waited = 0;

	printConnection();
	for (;;) {
		pid_t childpid = forkHandler();

		if (childpid == 0)
			becomeHandler(listenfd, connfd);
		if (childpid > 0) {
			forkWorks(trouble);
			statsCountConnection();
			break;
		}
		forkFailed(trouble, errno);
		if (waited >= FORK_TRIES_US) {
			trouble->unserved++;
			statsCountUnserved();
			break;
		}
		usleep(pause);
		waited += pause;
		pause = 2 * pause < FORK_PAUSE_MAX_US ? 2 * pause : FORK_PAUSE_MAX_US;
	}
	close(connfd);
}

/* A failed accept creates no handler. Running out of descriptors or memory
 * lasts until some calls end, so wait a little instead of spinning. An
 * accept that a signal ended is the idle listener's moment to look after
 * its recorder. */
static void acceptFailed(int err)
{
	if (err != EINTR && err != ECONNABORTED)
		usleep(ACCEPT_PAUSE_US);
}

static int acceptConnection(int listenfd)
{
	struct sockaddr_in cliaddr;
	socklen_t clilen = sizeof(cliaddr);

	return accept(listenfd, reinterpret_cast<struct sockaddr *>(&cliaddr), &clilen);
}

/* Closing a socket of its own would reset every connection in its queue,
 * so the stopping listener hands them over first. */
static void drainQueue(int listenfd, struct fork_trouble *trouble)
{
	int connfd;

	fcntl(listenfd, F_SETFL, fcntl(listenfd, F_GETFL) | O_NONBLOCK);
	while ((connfd = acceptConnection(listenfd)) >= 0 || errno == EINTR || errno == ECONNABORTED)
		if (connfd >= 0)
			handOver(listenfd, connfd, trouble);
}

/* Accepts and hands over connections, one wait in accept each, until a
 * stop is asked for. A socket of the service manager's keeps its queue for
 * the next server; one of its own is drained first. */
static void serveConnections(int listenfd, bool ownSocket)
{
	struct fork_trouble trouble = {false, 0, 0};

	while (!stopping) {
		int connfd = acceptConnection(listenfd);

		if (connfd >= 0)
			handOver(listenfd, connfd, &trouble);
		else
			acceptFailed(errno);
		if (tickCame())
			lookAround();
	}
	if (ownSocket)
		drainQueue(listenfd, &trouble);
}

int listenerRun(void)
{
	int ownSocket;
	int listenfd = socketListen(&ownSocket);

	titleSet("listener");
	/* Only a server that listens touches the statistics file or starts a
	 * recorder; without them calls go on uncounted. */
	statsStart();
	statsListening();

	/* The kernel reaps ended handlers, so no zombie ever accumulates; a
	 * helper, which sends no SIGCHLD, waits for the listener to reap it. */
	processSetSignal(SIGCHLD, SIG_IGN);
	processSetSignal(SIGTERM, onStop);
	indexWatchSetUp();
	indexerSetUp();
	helpersStart();
	startTicking();
	serveConnections(listenfd, ownSocket);
	close(listenfd);
	return 0;
}

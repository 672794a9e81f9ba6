#include "main.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "console.h"
#include "indexcompile.h"
#include "indexwatch.h"
#include "stats.h"
#include "token.h"
#include "velomar.h"

/* ---- The scan: lines from the PBX, and the extension line among them ---- */

static constexpr char seps[] = "_: \n";
static constexpr sep_set SCAN_SEPS = makeSepSet(seps);
static const char EXTENSION_NAME[] = "extension";
static const char HANGUP_LINE[] = "HANGUP";
static const size_t SHOWN_MAX = 32; /* characters of a refused extension shown */

void agi_scan_init(struct agi_scan *scan)
{
	scan->len = 0;
	scan->skipping = 0;
}

static bool isDialable(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
	       (c != '\0' && strchr("*#+.-", c) != nullptr);
}

/* Writes text into shown with backslash escapes for anything that is not
 * printable ASCII, cut after SHOWN_MAX characters. */
static void showSafely(std::string_view text, char *shown)
{
	size_t out = 0;

	for (size_t i = 0; i < text.size() && i < SHOWN_MAX; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);

		if (c == '\\' || c == '"')
			out += snprintf(shown + out, SHOWN_SIZE - out, "\\%c", c);
		else if (c < 0x20 || c > 0x7e)
			out += snprintf(shown + out, SHOWN_SIZE - out, "\\x%02x", c);
		else
			shown[out++] = static_cast<char>(c);
	}
	snprintf(shown + out, SHOWN_SIZE - out, "%s", text.size() > SHOWN_MAX ? "..." : "");
}

static const char *extensionFault(std::string_view value, bool whole)
{
	if (value.size() > NUMBER_SIZE - 1)
		return "longer than 13 characters";
	for (char c : value)
		if (!isDialable(c))
			return "contains a character that cannot be dialled";
	/* what a cut line held after the value may have gone on */
	return whole ? nullptr : "on a line of more than 999 bytes, not read whole";
}

/* The reply is a command line for the PBX: only characters that cannot
 * change what it dials may reach it, and a longer number must not be cut
 * into another one. */
static void takeExtension(std::string_view value, bool whole, struct scan_result *result)
{
	result->reason = extensionFault(value, whole);
	if (result->reason) {
		result->outcome = SCAN_REFUSED;
		showSafely(value, result->shown);
		return;
	}
	result->outcome = SCAN_EXTENSION;
	memcpy(result->number, value.data(), value.size());
	result->number[value.size()] = '\0';
}

/* The value runs from the token after the name to the end of the line, less
 * the spaces that end it: a value that goes on past a separator ("2015_9",
 * "201 300") is not the number before it, and is refused with the rest. */
static std::string_view valueFrom(std::string_view token)
{
	std::string_view value(token.data(), strlen(token.data()));

	while (!value.empty() && value.back() == ' ')
		value.remove_suffix(1);
	return value;
}

/* Only a variable's name, the part of the line before its first colon, can
 * name the extension: the values are the caller's to set. The extension is
 * the next token on the same line and whatever follows it there. whole:
 * the line was read up to its line feed. */
static void scanExtensionLine(const char *line, bool whole, struct scan_result *result)
{
	const char *colon = strchr(line, ':');
	const char *rest = line;
	std::string_view token;

	while (!(token = nextToken(rest, SCAN_SEPS)).empty()) {
		if (colon && token.data() > colon)
			return;
		if (token == EXTENSION_NAME) {
			std::string_view value = nextToken(rest, SCAN_SEPS);

			if (!value.empty())
				takeExtension(valueFrom(value), whole, result);
			return;
		}
	}
}

/* Scans the line held in scan, its first len bytes, and empties it. */
static void endLine(struct agi_scan *scan, size_t len, bool whole, struct scan_result *result)
{
	scan->line[len] = '\0';
	if (strcmp(scan->line, HANGUP_LINE) == 0)
		result->hangup = 1;
	else if (result->outcome == SCAN_NOTHING)
		scanExtensionLine(scan->line, whole, result);
	scan->len = 0;
}

/* Ends the line held in scan at its line feed: one carriage return before
 * the line feed belongs to the line ending. */
static void completeLine(struct agi_scan *scan, struct scan_result *result)
{
	size_t len = scan->len;

	if (len > 0 && scan->line[len - 1] == '\r')
		len--;
	endLine(scan, len, true, result);
}

/* The text is taken piece by piece, each piece up to and including a line
 * feed or the end of the text. A piece joins the line held in scan; a line
 * feed ends that line, and a piece without one stays held for the next
 * receive. */
void agi_scan_receive(struct agi_scan *scan, const char *mesg, size_t n, struct scan_result *result)
{
	std::string_view text(mesg, strnlen(mesg, n)); /* a zero byte ends the text */

	result->outcome = SCAN_NOTHING;
	result->hangup = 0;
	while (!text.empty() && !result->hangup) {
		size_t eol = text.find('\n');
		std::string_view piece(text.data(), eol == std::string_view::npos ? text.size() : eol);

		text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
		if (scan->skipping) {
			scan->skipping = eol == std::string_view::npos;
			continue;
		}

		size_t take = piece.size() < LINE_MAX_LEN - scan->len ? piece.size() : LINE_MAX_LEN - scan->len;

		memcpy(scan->line + scan->len, piece.data(), take);
		scan->len += take;
		if (take < piece.size()) {
			/* Still unfinished after LINE_MAX_LEN bytes: scanned as it
			 * stands, and the rest of it is never a line of its own. */
			endLine(scan, scan->len, false, result);
			scan->skipping = eol == std::string_view::npos;
		} else if (eol != std::string_view::npos) {
			completeLine(scan, result);
		}
	}
}

/* Appends text to cmd at *len; false when it does not fit with a terminator. */
static bool append(char *cmd, size_t size, size_t *len, std::string_view text)
{
	if (text.size() >= size - *len)
		return false;
	memcpy(cmd + *len, text.data(), text.size());
	*len += text.size();
	cmd[*len] = '\0';
	return true;
}

/* "EXEC DIAL SIP/%s\"\"\n" or "EXEC DIAL H323/%s@%s\"\"\n", put together by
 * hand: a fresh handler then never pages in the C library's formatter. */
int agi_format_reply(char *cmd, size_t size, const char *number, const char *nextIP)
{
	bool local = strcmp(nextIP, "local") == 0;
	size_t len = 0;
	bool fits = append(cmd, size, &len, local ? "EXEC DIAL SIP/" : "EXEC DIAL H323/") &&
		    append(cmd, size, &len, number);

	if (fits && !local)
		fits = append(cmd, size, &len, "@") && append(cmd, size, &len, nextIP);
	fits = fits && append(cmd, size, &len, "\"\"\n");
	return fits ? static_cast<int>(len) : -1;
}

/* ---- Console lines ---- */

/* One write per line keeps the lines of different processes whole; a
 * line that cannot be written at once is dropped (see console.h). */
static void printSent(const char *cmd, size_t len)
{
	struct iovec parts[] = {
		{const_cast<char *>("Sent:\n"), 6},
		{const_cast<char *>(cmd), len},
		{const_cast<char *>("\n"), 1},
	};

	consoleLine(parts, 3);
}

static void printConnection(void)
{
	static const char line[] = "Another connection...\n";
	struct iovec part = {const_cast<char *>(line), sizeof(line) - 1};

	consoleListenerLine(&part, 1);
}

/* ---- The handler: one process per call ---- */

static int sendAll(int connfd, const char *buf, size_t len)
{
	while (len > 0) {
		ssize_t sent = send(connfd, buf, len, MSG_NOSIGNAL);

		if (sent < 0 && errno == EINTR)
			continue;
		if (sent <= 0)
			return -1;
		buf += sent;
		len -= static_cast<size_t>(sent);
	}
	return 0;
}

/* ---- What a reply did, for the statistics ---- */

static int64_t nanosOf(const struct timespec *t)
{
	return static_cast<int64_t>(t->tv_sec) * 1000000000 + t->tv_nsec;
}

static enum stats_route routeOf(int found, const struct route_hit *hit)
{
	if (found < 0)
		return STATS_ROUTE_ERROR;
	if (hit->line == 0)
		return STATS_ROUTE_NONE;
	return hit->prefixlen == 0 ? STATS_ROUTE_DEFAULT : STATS_ROUTE_PREFIX;
}

static enum stats_path pathOf(enum route_path path)
{
	return path == ROUTE_PATH_INDEX ? STATS_PATH_INDEX : path == ROUTE_PATH_TEXT ? STATS_PATH_TEXT : STATS_PATH_NONE;
}

/* The lookup's record translated into the statistics' own, so that the
 * statistics unit stands below the lookup. The lookup took from start to
 * end, by the wall clock (a step of the clock counts as no time). */
static void countReply(const char *number, const char *nextIP, int found, const struct route_hit *hit,
		       const struct timespec *start, const struct timespec *end)
{
	struct stats_call call;
	int64_t took = nanosOf(end) - nanosOf(start);

	memset(&call, 0, sizeof(call));
	call.record.time_ns = nanosOf(end);
	call.record.line = found < 0 ? 0 : hit->line;
	call.record.prefixlen = static_cast<uint8_t>(call.record.line ? hit->prefixlen : 0);
	call.record.path = static_cast<uint8_t>(pathOf(hit->path));
	memcpy(call.record.extension, number, strnlen(number, STATS_EXTENSION_SIZE - 1));
	memcpy(call.record.next_hop, nextIP, strnlen(nextIP, STATS_HOP_SIZE - 1));
	call.route = routeOf(found, hit);
	call.lookup_ns = took > 0 ? took : 0;
	call.table_ctime_ns = nanosOf(&hit->table_ctime);
	statsCountCall(&call);
}

/* The wall clock by a system call: a new process's first reading through
 * the vDSO faults its pages in, which costs three times as much. */
static void wallClock(struct timespec *now)
{
	syscall(SYS_clock_gettime, CLOCK_REALTIME, now);
}

/* Looks up and dials number. A failed lookup has written why and left
 * nextIP as it was, and the call still goes to the last next hop. */
static int answer(int connfd, const char *number, char *nextIP)
{
	char cmd[CMD_SIZE];
	struct route_hit hit = {};
	struct timespec start, end;

	wallClock(&start);

	int found = lookupNextHop(number, nextIP, &hit, LOOKUP_AS_SERVER);

	wallClock(&end);

	int len = agi_format_reply(cmd, sizeof(cmd), number, nextIP);

	if (len < 0 || sendAll(connfd, cmd, static_cast<size_t>(len)) < 0)
		return -1;
	printSent(cmd, static_cast<size_t>(len));
	/* Counted only now, while the PBX takes the reply in, so that the
	 * counting delays no call. */
	countReply(number, nextIP, found, &hit, &start, &end);
	return 0;
}

static void setDisposition(int sig, void (*disposition)(int))
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = disposition;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr); /* no SA_RESTART: a wait that a signal ends sees EINTR */
}

/* A connection that has sent no extension within this time is closed, so
 * that a silent or dripping peer cannot hold a process for ever. Once the
 * call is answered there is no limit: the call it dials may last hours. */
static const unsigned EXTENSION_WAIT_S = 10;

/* SIGALRM: in a handler, which inherits the disposition, the extension's
 * time running out; in the listener, only the end of a wait in accept
 * (below). The listener never sets the flag, so that a handler need not
 * clear it: a write would cost it a copy of the page. */
static volatile sig_atomic_t alarmed;
static pid_t listenerPid;

static void onAlarm(int)
{
	if (getpid() != listenerPid)
		alarmed = 1;
}

/* Serves one call until the PBX reports the hangup, closes the connection,
 * the connection fails, or no extension comes in time. Does not return. */
[[noreturn]] static void serveCall(int connfd)
{
	char mesg[MESG_SIZE];
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
	struct agi_scan scan;
	struct scan_result result;

	alarm(EXTENSION_WAIT_S);
	agi_scan_init(&scan);
	for (;;) {
		ssize_t n = recv(connfd, mesg, MESG_SIZE - 1, 0);

		if (n < 0 && errno == EINTR && !alarmed)
			continue;
		if (n < 0 && alarmed)
			statsCountTimedOut();
		if (n <= 0)
			break;
		mesg[n] = '\0';
		agi_scan_receive(&scan, mesg, static_cast<size_t>(n), &result);
		if (result.outcome == SCAN_EXTENSION) {
			alarm(0);
			if (answer(connfd, result.number, nextIP) < 0)
				break;
		}
		if (result.outcome == SCAN_REFUSED)
			fprintf(stderr, "hopserver: extension \"%s\" refused: %s\n", result.shown, result.reason);
		if (result.hangup)
			break;
	}
	close(connfd);
	_exit(0); /* nothing is buffered: console lines are written at once */
}

/* ---- The listener ---- */

static const int listen_port = 4573;
static const char LISTEN_ADDR[] = "127.0.0.1";
/* A burst of calls waits in the accept queue: ask for the largest, and the
 * kernel caps it at net.core.somaxconn. */
static const int BACKLOG = INT_MAX;
static const useconds_t ACCEPT_PAUSE_US = 100000; /* when descriptors or memory run out */
/* A handler that the last server forked just before it ended holds that
 * server's socket until it closes its copy: a bind finding the address in
 * use tries again for this long. */
static const int BIND_TRIES = 50;
static const useconds_t BIND_PAUSE_US = 20000;
/* When no handler process can be created (a process limit), the listener
 * holds the connection and tries again, the pause doubling, for about two
 * seconds before it gives up on it. */
static const useconds_t FORK_PAUSE_FIRST_US = 10000;
static const useconds_t FORK_PAUSE_MAX_US = 500000;
static const useconds_t FORK_TRIES_US = 2000000;
static const unsigned RECORDER_CHECK_EVERY = 256; /* connections; the pipe holds many more calls */

[[noreturn]] static void startupFailed(const char *step)
{
	fprintf(stderr, "hopserver: cannot %s %s:%d: %s\n", step, LISTEN_ADDR, listen_port, strerror(errno));
	exit(1);
}

static int bindListener(void)
{
	struct sockaddr_in servaddr;
	int on = 1;

	memset(&servaddr, 0, sizeof(servaddr));
	servaddr.sin_family = AF_INET;
	servaddr.sin_addr.s_addr = inet_addr(LISTEN_ADDR);
	servaddr.sin_port = htons(listen_port);

	int listenfd = socket(AF_INET, SOCK_STREAM, 0);

	if (listenfd < 0)
		startupFailed("create a socket for");
	/* lets a restarted server bind while the last run's connections linger */
	if (setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
		startupFailed("set SO_REUSEADDR on");

	int bound, tries = 0;

	while ((bound = bind(listenfd, reinterpret_cast<struct sockaddr *>(&servaddr), sizeof(servaddr))) < 0 &&
	       errno == EADDRINUSE && ++tries < BIND_TRIES)
		usleep(BIND_PAUSE_US);
	if (bound < 0)
		startupFailed("bind");
	if (listen(listenfd, BACKLOG) < 0)
		startupFailed("listen on");
	return listenfd;
}

/* ---- A socket from the service manager ---- */

static const int LISTEN_FDS_START = 3; /* the first descriptor a service manager passes */

/* A decimal number that is the whole of text, or -1. */
static long wholeNumber(const char *text)
{
	char *end;

	if (!text || *text < '0' || *text > '9')
		return -1;
	errno = 0;

	long n = strtol(text, &end, 10);

	return *end == '\0' && errno == 0 ? n : -1;
}

/* Why the descriptor is not a listening TCP socket, or none. */
static const char *notListeningTcp(int fd)
{
	int type = 0, protocol = 0, accepting = 0;
	socklen_t len = sizeof(int);

	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0)
		return errno == ENOTSOCK ? "not a socket" : strerror(errno);
	len = sizeof(int);
	if (type != SOCK_STREAM || getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) < 0 ||
	    protocol != IPPROTO_TCP)
		return "not a TCP socket";
	len = sizeof(int);
	if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) < 0 || !accepting)
		return "a TCP socket that does not listen";
	return nullptr;
}

/* The listening socket that a service manager passed (systemd's socket
 * activation: LISTEN_PID names this process and LISTEN_FDS counts the
 * descriptors from 3 on), or -1 when none was. Both variables are removed
 * either way, so that no process this one starts takes them for its own.
 * A descriptor that is not a listening TCP socket ends the server. */
static int passedListener(void)
{
	bool passed = wholeNumber(getenv("LISTEN_PID")) == getpid() && wholeNumber(getenv("LISTEN_FDS")) >= 1;

	unsetenv("LISTEN_PID");
	unsetenv("LISTEN_FDS");
	unsetenv("LISTEN_FDNAMES");
	if (!passed)
		return -1;

	const char *why = notListeningTcp(LISTEN_FDS_START);

	if (why) {
		fprintf(stderr, "hopserver: descriptor %d from the service manager is %s; check the socket unit\n",
			LISTEN_FDS_START, why);
		exit(1);
	}
	/* the listener waits in accept, whatever the last server left set */
	fcntl(LISTEN_FDS_START, F_SETFL, fcntl(LISTEN_FDS_START, F_GETFL) & ~O_NONBLOCK);
	return LISTEN_FDS_START;
}

/* Descriptors 0 to 2 are the console's. One closed at start gets /dev/null
 * (open takes the lowest free number), so that no socket, pipe or file of
 * the server's takes its number and the console lines meant for it. */
static void holdConsoleDescriptors(void)
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0)
			return;
}

/* ---- Stopping ---- */

/* SIGTERM asks the listener to stop: it finishes the connection in its
 * hand, then ends; the handlers serve their calls to the end. The signal
 * ends the listener's wait in accept (no SA_RESTART). Any other process
 * that inherited the disposition (a handler) ends on it, as it always
 * did: this costs a handler nothing until the signal comes. */
static volatile sig_atomic_t stopping;

static void onStop(int sig)
{
	if (getpid() != listenerPid) {
		signal(sig, SIG_DFL);
		raise(sig); /* taken once this handler returns */
		return;
	}
	stopping = 1;
}

/* A timer of the listener's own (a handler does not inherit it) ends its
 * wait in accept once a second, so that an idle listener still looks
 * after its recorder, and sees a stop that came just before its wait. */
static void lookEverySecond(void)
{
	struct itimerval every = {{1, 0}, {1, 0}};

	setDisposition(SIGALRM, onAlarm);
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

/* The handler's process: the listening socket is the listener's alone,
 * and SIGCHLD is its own. */
[[noreturn]] static void becomeHandler(int listenfd, int connfd)
{
	close(listenfd);
	setDisposition(SIGCHLD, SIG_DFL);
	serveCall(connfd);
}

/* A handler process, made by the kernel's fork alone. The C library's
 * fork also resets in the new process the locks and lists that other
 * threads could have held at the moment of the fork, and each of those
 * writes costs the handler a copy of a page of the listener's data (three
 * page faults a call, of 4 to 5 us each here). The listener has one thread
 * and calls this outside the C library, so the handler needs none of it;
 * a listener with threads of its own would need the library's fork. (The
 * thread id that the library keeps for the new process stays the
 * listener's: nothing the handler uses of the library depends on it, and
 * raise asks the kernel.) */
static pid_t forkHandler(void)
{
	return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0));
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
	if (err == EINTR)
		statsRecorderCheck();
	else if (err != ECONNABORTED)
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

	for (unsigned handed = 0; !stopping;) {
		int connfd = acceptConnection(listenfd);

		if (connfd < 0) {
			acceptFailed(errno);
			continue;
		}
		handOver(listenfd, connfd, &trouble);
		if (++handed % RECORDER_CHECK_EVERY == 0)
			statsRecorderCheck(); /* under load the listener's accept never waits in vain */
	}
	if (ownSocket)
		drainQueue(listenfd, &trouble);
}

static const char USAGE[] =
	"usage: hopserver [--version | --help]\n"
	"\n"
	"Answers the PBX's FastAGI connections on 127.0.0.1 port 4573, or on the\n"
	"listening socket that systemd passes it, with the command that dials each\n"
	"call's extension, routed by nrof_routes.txt and COtable.txt in the working\n"
	"directory. It has no other option and no configuration; see hopserver(8).\n";

/* The only words the server answers on its command line; any other
 * argument is ignored, as it always was. */
static void answerCommandLine(int argc, char *argv[])
{
	if (argc < 2)
		return;
	if (strcmp(argv[1], "--version") == 0) {
		printf("hopserver %s\n", HOPSERVER_VERSION);
		exit(0);
	}
	if (strcmp(argv[1], "--help") == 0) {
		fputs(USAGE, stdout);
		exit(0);
	}
}

int main(int argc, char *argv[])
{
	answerCommandLine(argc, argv);
	holdConsoleDescriptors();
	consoleOpen();

	int listenfd = passedListener();
	bool ownSocket = listenfd < 0;

	if (ownSocket)
		listenfd = bindListener();
	/* Only a server that listens touches the statistics file or starts a
	 * recorder; without them calls go on uncounted. */
	statsStart();
	statsListening();

	/* The kernel reaps ended handlers, so no zombie ever accumulates; a
	 * handler restores the default. A console whose reader has gone must
	 * not end the server: its writes fail instead. */
	setDisposition(SIGCHLD, SIG_IGN);
	setDisposition(SIGPIPE, SIG_IGN);
	listenerPid = getpid();
	setDisposition(SIGTERM, onStop);
	indexShare();
	indexWatchStart();
	lookEverySecond();
	serveConnections(listenfd, ownSocket);
	close(listenfd);
	return 0;
}

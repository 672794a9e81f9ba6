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
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "indexcompile.h"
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

/* The reply is a command line for the PBX: only characters that cannot
 * change what it dials may reach it, and a longer number must not be cut
 * into another one. */
static void takeExtension(std::string_view value, struct scan_result *result)
{
	result->reason = nullptr;
	if (value.size() > NUMBER_SIZE - 1)
		result->reason = "longer than 13 characters";
	else
		for (char c : value)
			if (!isDialable(c))
				result->reason = "contains a character that cannot be dialled";
	if (result->reason) {
		result->outcome = SCAN_REFUSED;
		showSafely(value, result->shown);
		return;
	}
	result->outcome = SCAN_EXTENSION;
	memcpy(result->number, value.data(), value.size());
	result->number[value.size()] = '\0';
}

/* Only a variable's name, the part of the line before its first colon, can
 * name the extension: the values are the caller's to set. The extension is
 * the next token on the same line. */
static void scanExtensionLine(const char *line, struct scan_result *result)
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
				takeExtension(value, result);
			return;
		}
	}
}

/* Scans the line held in scan, its first len bytes, and empties it. */
static void endLine(struct agi_scan *scan, size_t len, struct scan_result *result)
{
	scan->line[len] = '\0';
	if (strcmp(scan->line, HANGUP_LINE) == 0)
		result->hangup = 1;
	else if (result->outcome == SCAN_NOTHING)
		scanExtensionLine(scan->line, result);
	scan->len = 0;
}

/* Ends the line held in scan at its line feed: one carriage return before
 * the line feed belongs to the line ending. */
static void completeLine(struct agi_scan *scan, struct scan_result *result)
{
	size_t len = scan->len;

	if (len > 0 && scan->line[len - 1] == '\r')
		len--;
	endLine(scan, len, result);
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
			endLine(scan, scan->len, result);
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

/* Progress goes straight to standard output in one write per line, which
 * keeps lines of different processes whole. Routing never depends on the
 * log: a write that fails (a log reader gone) is dropped, and the call goes
 * on as usual. */
static void consoleLine(const struct iovec *parts, int count)
{
	ssize_t n;

	do
		n = writev(STDOUT_FILENO, parts, count);
	while (n < 0 && errno == EINTR);
}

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

	consoleLine(&part, 1);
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

/* Serves one call until the PBX reports the hangup, closes the connection,
 * or the connection fails. Does not return. */
[[noreturn]] static void serveCall(int connfd)
{
	char mesg[MESG_SIZE];
	char nextIP[NEXTHOP_SIZE] = "127.0.0.1";
	struct agi_scan scan;
	struct scan_result result;

	agi_scan_init(&scan);
	for (;;) {
		ssize_t n = recv(connfd, mesg, MESG_SIZE - 1, 0);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		mesg[n] = '\0';
		agi_scan_receive(&scan, mesg, static_cast<size_t>(n), &result);
		if (result.outcome == SCAN_EXTENSION && answer(connfd, result.number, nextIP) < 0)
			break;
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
static const unsigned RECORDER_CHECK_EVERY = 256;  /* connections; the pipe holds many more calls */

[[noreturn]] static void startupFailed(const char *step)
{
	fprintf(stderr, "hopserver: cannot %s %s:%d: %s\n", step, LISTEN_ADDR, listen_port, strerror(errno));
	exit(1);
}

static int openListener(void)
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
	if (bind(listenfd, reinterpret_cast<struct sockaddr *>(&servaddr), sizeof(servaddr)) < 0)
		startupFailed("bind");
	if (listen(listenfd, BACKLOG) < 0)
		startupFailed("listen on");
	return listenfd;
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

static void setDisposition(int sig, void (*disposition)(int))
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = disposition;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
}

/* A failed accept creates no handler. Running out of descriptors or memory
 * lasts until some calls end, so wait a little instead of spinning. */
static void acceptFailed(int err)
{
	if (err != EINTR && err != ECONNABORTED)
		usleep(ACCEPT_PAUSE_US);
}

int main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;

	holdConsoleDescriptors();

	int listenfd = openListener();

	/* Only a server that listens touches the statistics file or starts a
	 * recorder; without them calls go on uncounted. */
	statsStart();
	statsListening();

	/* The kernel reaps ended handlers, so no zombie ever accumulates; a
	 * handler restores the default. A console whose reader has gone must
	 * not end the server: its writes fail instead. */
	setDisposition(SIGCHLD, SIG_IGN);
	setDisposition(SIGPIPE, SIG_IGN);
	indexShare();
	for (unsigned accepted = 0;;) {
		struct sockaddr_in cliaddr;
		socklen_t clilen = sizeof(cliaddr);
		int connfd = accept(listenfd, reinterpret_cast<struct sockaddr *>(&cliaddr), &clilen);

		if (connfd < 0) {
			acceptFailed(errno);
			continue;
		}
		statsCountConnection();
		if (++accepted % RECORDER_CHECK_EVERY == 0)
			statsRecorderCheck();
		printConnection();

		pid_t childpid = fork();

		if (childpid == 0) {
			close(listenfd);
			setDisposition(SIGCHLD, SIG_DFL);
			serveCall(connfd);
		}
		if (childpid < 0)
			fprintf(stderr, "hopserver: cannot create a handler process: %s\n", strerror(errno));
		close(connfd);
	}
}

// hoproutes call, over a non-blocking socket so that every wait ends at
// the call's deadline.
#include "call.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "lookup.h"
#include "route/routefile.h"
#include "shown.h"
#include "util/clock.h"

namespace hoproutes {

namespace {

const size_t kReplyMax = 4096; // a line longer than this is no command of the server's
enum Status { REPLIED = 0, NO_REPLY = 1, NOTHING_LISTENS = 2 };

struct Call {
	int fd = -1;
	int64_t deadline; // on the monotonic clock, in ns
	double timeout;
	const char *peer; // as messages name it
};

int64_t monotonicNs()
{
	return clockNanos(CLOCK_MONOTONIC);
}

// Waits until the socket is ready for events (or has failed, which the
// next call on it tells); false once the deadline has passed.
bool waitFor(const Call &c, short events)
{
	for (;;) {
		int64_t left = c.deadline - monotonicNs();
		struct pollfd p = {c.fd, events, 0};
		int n = poll(&p, 1, left > 0 ? static_cast<int>((left + 999999) / 1000000) : 0);
		if (n > 0)
			return true;
		if (n == 0 || errno != EINTR)
			return false;
	}
}

// The variables that the PBX sends when a call reaches AGI(agi://127.0.0.1),
// in its order, and the blank line that ends them; the values that name
// the call name this probe.
std::string variables(const char *number)
{
	std::string pid = std::to_string(getpid());
	std::string now = std::to_string(time(nullptr));
	return "agi_network: yes\n"
	       "agi_request: agi://127.0.0.1\n"
	       "agi_channel: hoproutes/call-" + pid + "\n"
	       "agi_language: en\n"
	       "agi_type: hoproutes\n"
	       "agi_uniqueid: " + now + "." + pid + "\n"
	       "agi_version: hoproutes " HOPSERVER_VERSION "\n"
	       "agi_callerid: unknown\n"
	       "agi_calleridname: hoproutes call\n"
	       "agi_callingpres: 0\n"
	       "agi_callingani2: 0\n"
	       "agi_callington: 0\n"
	       "agi_callingtns: 0\n"
	       "agi_dnid: unknown\n"
	       "agi_rdnis: unknown\n"
	       "agi_context: hopserver\n"
	       "agi_extension: " + std::string(number) + "\n"
	       "agi_priority: 1\n"
	       "agi_enhanced: 0.0\n"
	       "agi_accountcode: \n"
	       "agi_threadid: " + pid + "\n"
	       "\n";
}

int fail(int status, const std::string &why)
{
	fprintf(stderr, "hoproutes: %s\n", why.c_str());
	return status;
}

int cannotConnect(const Call &c, int error)
{
	if (error == ECONNREFUSED)
		return fail(NOTHING_LISTENS, std::string("nothing listens on ") + c.peer);
	return fail(NOTHING_LISTENS, std::string("cannot connect to ") + c.peer + ": " + strerror(error));
}

std::string within(const Call &c)
{
	char text[48];
	snprintf(text, sizeof(text), " within %g s", c.timeout);
	return text;
}

// 0 once connected; else the exit status, said.
int connectToServer(Call &c, const struct sockaddr_in &addr)
{
	int on = 1, error = 0;
	socklen_t len = sizeof(error);

	c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (c.fd < 0)
		return cannotConnect(c, errno);
	// each line in a segment of its own, as the PBX writes them
	setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	if (connect(c.fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) == 0)
		return 0;
	if (errno != EINPROGRESS)
		return cannotConnect(c, errno);
	if (!waitFor(c, POLLOUT))
		return fail(NO_REPLY, std::string(c.peer) + " accepted no connection" + within(c));
	if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
		error = errno;
	return error ? cannotConnect(c, error) : 0;
}

// Sends text whole; false when the server has closed the connection or
// the deadline has passed.
bool sendAll(const Call &c, std::string_view text)
{
	while (!text.empty()) {
		ssize_t n = send(c.fd, text.data(), text.size(), MSG_NOSIGNAL);
		if (n > 0)
			text.remove_prefix(static_cast<size_t>(n));
		else if (!(n < 0 && (errno == EINTR || (errno == EAGAIN && waitFor(c, POLLOUT)))))
			return false;
	}
	return true;
}

// Sends each line of text with a write of its own.
bool sendLines(const Call &c, std::string_view text)
{
	for (size_t end; !text.empty(); text.remove_prefix(end + 1)) {
		end = text.find('\n');
		if (!sendAll(c, text.substr(0, end + 1)))
			return false;
	}
	return true;
}

enum Received { LINE, CLOSED, TIMED_OUT, TOO_LONG };

// Reads what the server sends up to its first line feed, into line
// (without it).
Received readLine(const Call &c, std::string &line)
{
	char buf[512];
	size_t end;
	while ((end = line.find('\n')) == std::string::npos) {
		if (line.size() > kReplyMax)
			return TOO_LONG;
		ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
		if (n > 0)
			line.append(buf, static_cast<size_t>(n));
		else if (n == 0 || (errno != EAGAIN && errno != EINTR))
			return CLOSED; // a reset, too
		else if (errno == EAGAIN && !waitFor(c, POLLIN))
			return TIMED_OUT;
	}
	line.resize(end);
	return LINE;
}

// Waits for the server's close, passing over what it sends meanwhile;
// false when the deadline passes first.
bool awaitClose(const Call &c)
{
	char buf[512];
	for (;;) {
		ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
			return true; // closed, or reset
		if (n < 0 && errno == EAGAIN && !waitFor(c, POLLIN))
			return false;
	}
}

// Whether line (without its line feed) is what hopserver replies to a call
// whose extension line holds number: the command that its handler formats
// for the extension its scan takes, to "local" or to a next hop that can
// be dialled, and nothing else.
bool isServersReply(const std::string &line, const char *number)
{
	struct scan_result taken = asHandlerTakesIt(number);
	if (taken.outcome != SCAN_EXTENSION)
		return false;
	std::string h323 = std::string("EXEC DIAL H323/") + taken.number + "@", hop = ROUTE_LOCAL_HOP;
	if (line.rfind(h323, 0) == 0 && line.size() > h323.size() + 2)
		hop = line.substr(h323.size(), line.size() - h323.size() - 2);
	if (routeHopFault(hop.data(), hop.size()))
		return false;
	char cmd[CMD_SIZE];
	int len = agi_format_reply(cmd, sizeof(cmd), taken.number, hop.c_str());
	return len > 0 && line + "\n" == std::string_view(cmd, static_cast<size_t>(len));
}

// The call on a connected socket: variables, reply, answer and hangup,
// close.
int converse(const Call &c, const char *number)
{
	std::string reply;
	// Should the server close while the variables go out, what it sent
	// first still tells whether it replied.
	sendLines(c, variables(number));
	switch (readLine(c, reply)) {
	case LINE:
		break;
	case CLOSED:
		return fail(NO_REPLY, std::string(c.peer) + " closed the call without a reply");
	case TIMED_OUT:
		return fail(NO_REPLY, std::string("no reply from ") + c.peer + within(c));
	case TOO_LONG:
		return fail(NO_REPLY, std::string("no reply from ") + c.peer + ": no line in its first " +
					      std::to_string(kReplyMax) + " bytes");
	}
	if (!isServersReply(reply, number))
		return fail(NO_REPLY, std::string(c.peer) + " answered " + shown(reply) + ", no reply of hopserver's");
	printf("%s\n", reply.c_str());
	fflush(stdout);
	sendLines(c, "200 result=0\nHANGUP\n"); // a server that has closed already has done what is awaited
	if (!awaitClose(c))
		return fail(NO_REPLY, std::string(c.peer) + " did not close the call after its HANGUP" + within(c));
	return REPLIED;
}

} // namespace

bool callPeerOf(const char *text, CallPeer &peer)
{
	const char *colon = strrchr(text, ':');
	char address[INET_ADDRSTRLEN], *end;
	size_t len = colon ? static_cast<size_t>(colon - text) : 0;
	if (!colon || len >= sizeof(address) || !isdigit(static_cast<unsigned char>(colon[1])))
		return false;
	memcpy(address, text, len);
	address[len] = '\0';
	unsigned long port = strtoul(colon + 1, &end, 10);
	memset(&peer.addr, 0, sizeof(peer.addr));
	peer.addr.sin_family = AF_INET;
	peer.addr.sin_port = htons(static_cast<uint16_t>(port));
	if (*end || port == 0 || port > 65535 || inet_pton(AF_INET, address, &peer.addr.sin_addr) != 1)
		return false;
	snprintf(peer.text, sizeof(peer.text), "%s:%lu", address, port);
	return true;
}

int placeCall(const char *number, const CallPeer &peer, double timeout)
{
	Call c;
	c.timeout = timeout;
	c.deadline = monotonicNs() + static_cast<int64_t>(timeout * 1e9);
	c.peer = peer.text;
	int status = connectToServer(c, peer.addr);
	if (status == 0)
		status = converse(c, number);
	if (c.fd >= 0)
		close(c.fd);
	return status;
}

} // namespace hoproutes

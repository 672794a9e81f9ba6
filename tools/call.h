// hoproutes call: one call placed on the running server as the PBX places
// it, for a newcomer without a PBX and for a monitor's probe.
#pragma once

#include <netinet/in.h>

namespace hoproutes {

const double kCallTimeoutDefault = 5; // seconds, for the whole call
const double kCallTimeoutMax = 3600;
inline constexpr char kCallDefaultPeer[] = "127.0.0.1:4573"; // the server's own address

// Where a call goes: an IPv4 address and a port, and the text that names
// them in messages.
struct CallPeer {
	struct sockaddr_in addr;
	char text[24];
};

// Reads "ADDRESS:PORT" (an IPv4 address in dotted decimal and a port from
// 1 to 65535) into peer; false when text is not one.
bool callPeerOf(const char *text, CallPeer &peer);

// Connects to peer, sends the call's variables with number as its
// extension, one line per write, reads the line that comes back, and when
// it is hopserver's reply to that extension prints it, answers it ("200
// result=0"), hangs up ("HANGUP") and waits for the server to close the
// connection, all within timeout seconds. number holds no line feed. The
// exit status: 0 when the call got the server's reply and was closed; 1
// when it got none in time, or another answer, or no close; 2 when nothing
// listens there. 1 and 2 are said in one line on standard error.
int placeCall(const char *number, const CallPeer &peer, double timeout);

} // namespace hoproutes

// hoproutes call: one call placed on the running server as the PBX places
// it, for a newcomer without a PBX and for a monitor's probe.
#pragma once

namespace hoproutes {

const double kCallTimeoutDefault = 5; // seconds, for the whole call
const double kCallTimeoutMax = 3600;

// Connects to 127.0.0.1:4573, sends the call's variables with number as
// its extension, one line per write, prints the command that comes back,
// answers it ("200 result=0"), hangs up ("HANGUP") and waits for the
// server to close the connection, all within timeout seconds. number
// holds no line feed. The exit status: 0 when the call got its reply and
// was closed, 1 when it got none in time (or no close), 2 when nothing
// listens there; 1 and 2 are said in one line on standard error.
int placeCall(const char *number, double timeout);

} // namespace hoproutes

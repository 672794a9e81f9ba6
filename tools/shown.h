// Text from outside (arguments, route files, a peer) as hoproutes shows it
// on a terminal, so that no byte of it can act on the terminal or split a
// line.
#pragma once

#include <string>
#include <string_view>

#include "util/display.h"

namespace hoproutes {

// The text with backslashes, quotes and bytes that are not printable ASCII
// escaped (flags: DISPLAY_SPACE escapes the space too), unquoted.
std::string escaped(std::string_view text, int flags);

// The text quoted, with quotes, backslashes and bytes that are not
// printable ASCII escaped: "20\x09".
std::string shown(std::string_view text);

// Whether every byte of text is printable ASCII (the space included).
bool isPrintable(std::string_view text);

// A word as a message names it: as it stands when it is one printable
// word, else shown.
std::string shownWord(std::string_view word);

} // namespace hoproutes

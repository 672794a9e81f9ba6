/*
 * Escapes text byte by byte into quoted printable ASCII, leaving a plain single word bare.
 */
#include "shown.h"

#include <stdio.h>

namespace hoproutes {

std::string shown(std::string_view text)
{
	std::string out;
	char hex[8];
	for (unsigned char c : text) {
		if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
			out += static_cast<char>(c);
		} else {
			// As c is unsigned, byte 0xc3 gives \xc3, not a sign-extended \xffffffc3 cut to fit
			// hex.
			snprintf(hex, sizeof(hex), c == '"' || c == '\\' ? "\\%c" : "\\x%02x", c);
			out += hex;
		}
	}
	return '"' + out + '"';
}

bool isPrintable(std::string_view text)
{
	for (unsigned char c : text)
		if (c < 0x20 || c >= 0x7f)
			return false;
	return true;
}

std::string shownWord(std::string_view word)
{
	// An empty word is shown as "", or it would vanish from the message.
	bool plain = !word.empty() && isPrintable(word) && word.find_first_of(" \"\\") == std::string_view::npos;
	return plain ? std::string(word) : shown(word);
}

} // namespace hoproutes

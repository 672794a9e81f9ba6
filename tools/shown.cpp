/*
 * Escapes text through displayEscape into a buffer cut to the length it returns, and adds quotes
 * where a word would be unclear bare.
 */
#include "shown.h"

#include "util/display.h"

namespace hoproutes {

std::string escaped(std::string_view text, int flags)
{
	std::string out(DISPLAY_ROOM(text.size()), '\0');
	out.resize(displayEscape(text.data(), text.size(), text.size(), flags, out.data(), out.size()));
	return out;
}

std::string shown(std::string_view text)
{
	return '"' + escaped(text, 0) + '"';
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
	// An empty word must fail here, or a message would show nothing; 20 stays bare, while 2 0
	// becomes "2 0".
	bool plain = !word.empty() && isPrintable(word) && word.find_first_of(" \"\\") == std::string_view::npos;
	return plain ? std::string(word) : shown(word);
}

} // namespace hoproutes

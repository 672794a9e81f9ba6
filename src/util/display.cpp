/*
 * Each byte is turned into its printable form in a small buffer first and copied out only when it
 * fits whole, so an escape is never cut in half.
 */
#include "util/display.h"

#include <string.h>

static const char HEX[] = "0123456789abcdef";

/* The escape of one byte into at (4 bytes of room): its length. */
static size_t escapeByte(unsigned char c, int flags, char *at)
{
	if (c == '\\' || c == '"') {
		at[0] = '\\';
		at[1] = static_cast<char>(c);
		return 2;
	}
	if (c < 0x20 || c >= 0x7f || (c == ' ' && (flags & DISPLAY_SPACE))) {
		at[0] = '\\';
		at[1] = 'x';
		at[2] = HEX[c >> 4];
		at[3] = HEX[c & 15];
		return 4;
	}
	at[0] = static_cast<char>(c);
	return 1;
}

size_t displayEscape(const char *text, size_t len, size_t max, int flags, char *out, size_t size)
{
	size_t n = 0, i = 0;
	char one[4];

	if (size == 0)
		return 0;
	for (; i < len && i < max; i++) {
		size_t k = escapeByte(static_cast<unsigned char>(text[i]), flags, one);

		// Leaves room for the terminator: with size 5, one four-byte escape fits and the next byte
		// ends the loop.
		if (n + k >= size)
			break;
		memcpy(out + n, one, k);
		n += k;
	}
	if (i < len && n + 3 < size) {
		memcpy(out + n, "...", 3);
		n += 3;
	}
	out[n] = '\0';
	return n;
}

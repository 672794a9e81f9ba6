/*
 * Outside text (a peer's bytes, a route file's, an argument) made safe to
 * show on a terminal or in a log: no byte of it can act on the terminal,
 * end a line, or be taken for the quotes around it.
 */
#ifndef UTIL_DISPLAY_H
#define UTIL_DISPLAY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DISPLAY_SPACE 1 /* the space escaped too, for a word among words */

/* Room that displayEscape needs for len bytes of text, with its terminator. */
#define DISPLAY_ROOM(len) (4 * (len) + 4)

/* Writes the first max bytes of text[0, len) into out, the backslash and
 * the double quote escaped with a backslash and every byte that is not
 * printable ASCII as \xNN (with DISPLAY_SPACE, the space as \x20 too),
 * then "..." when text went on past max. out holds size bytes, at least
 * DISPLAY_ROOM(max) (or of len, when it is less): never written past. The
 * length written, without the terminator. */
size_t displayEscape(const char *text, size_t len, size_t max, int flags, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif

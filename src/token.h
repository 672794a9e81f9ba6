/*
 * The token rule shared by the handler's scan and the route file reader: a
 * token is a longest run of characters outside a separator set, separators
 * around tokens are skipped, so no token is ever empty, and the text ends
 * at its first zero byte.
 */
#ifndef TOKEN_H
#define TOKEN_H

#include <string.h>

#include <string_view>

/* The first token at text, which is advanced past it; empty when the text
 * holds no further token. strspn and strcspn scan many bytes at a time,
 * which counts: the route file is split for every call, a million lines at
 * a time. */
static inline std::string_view nextToken(const char *&text, const char *seps)
{
	text += strspn(text, seps);

	size_t len = strcspn(text, seps);
	std::string_view token(text, len);

	text += len;
	return token;
}

#endif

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

/* A separator set, as text for strcspn and as a table for skipping. */
struct sep_set {
	const char *chars;
	bool is[256];
};

static constexpr sep_set makeSepSet(const char *chars)
{
	sep_set set{chars, {}};

	for (const char *c = chars; *c; c++)
		set.is[static_cast<unsigned char>(*c)] = true;
	return set;
}

/* The first token at text, which is advanced past it; empty when the text
 * holds no further token. Separators come one or two at a time and are
 * skipped by table; strcspn scans the token many bytes at a time. This
 * counts: the route file is split for every call, a million lines at a
 * time. */
static inline std::string_view nextToken(const char *&text, const sep_set &seps)
{
	while (seps.is[static_cast<unsigned char>(*text)])
		text++;

	size_t len = strcspn(text, seps.chars);
	std::string_view token(text, len);

	text += len;
	return token;
}

#endif

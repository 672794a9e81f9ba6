/*
 * The token rule shared by the handler's scan and the route file reader: a
 * token is a longest run of characters outside a separator set, and the
 * separators around tokens are skipped, so no token is ever empty.
 */
#ifndef TOKEN_H
#define TOKEN_H

#include <string_view>

/* The first token of rest, which is advanced past it; empty when rest holds
 * no further token. */
static inline std::string_view nextToken(std::string_view &rest, std::string_view seps)
{
	size_t start = rest.find_first_not_of(seps);

	if (start == std::string_view::npos) {
		rest = {};
		return {};
	}
	rest.remove_prefix(start);

	size_t end = rest.find_first_of(seps);
	std::string_view token(rest.data(), end == std::string_view::npos ? rest.size() : end);

	rest.remove_prefix(token.size());
	return token;
}

#endif

#include "agi/scan.h"

#include <string.h>

#include <string_view>

#include "util/display.h"
#include "util/names.h"
#include "util/token.h"

static constexpr char seps[] = "_: \n";
static constexpr sep_set SCAN_SEPS = makeSepSet(seps);
static const char EXTENSION_NAME[] = "extension";
static const char HANGUP_LINE[] = "HANGUP";
static const size_t SHOWN_MAX = 32; /* characters of a refused extension shown */
static_assert(DISPLAY_ROOM(SHOWN_MAX) <= SHOWN_SIZE, "a refused extension fits its message");

void agi_scan_init(struct agi_scan *scan)
{
	scan->len = 0;
	scan->skipping = 0;
}

int agi_dialable(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
	       (c != '\0' && strchr("*#+.-", c) != nullptr);
}

static const char *extensionFault(std::string_view value, bool whole)
{
	if (value.size() > NUMBER_SIZE - 1)
		return "longer than 13 characters";
	for (char c : value)
		if (!agi_dialable(c))
			return "contains a character that cannot be dialled";
	/* what a cut line held after the value may have gone on */
	return whole ? nullptr : "on a line of more than 999 bytes, not read whole";
}

/* The reply is a command line for the PBX: only characters that cannot
 * change what it dials may reach it, and a longer number must not be cut
 * into another one. */
static void takeExtension(std::string_view value, bool whole, struct scan_result *result)
{
	result->reason = extensionFault(value, whole);
	if (result->reason) {
		result->outcome = SCAN_REFUSED;
		displayEscape(value.data(), value.size(), SHOWN_MAX, 0, result->shown, sizeof(result->shown));
		return;
	}
	result->outcome = SCAN_EXTENSION;
	memcpy(result->number, value.data(), value.size());
	result->number[value.size()] = '\0';
}

/* The value runs from the token after the name to the end of the line, less
 * the spaces that end it: a value that goes on past a separator ("2015_9",
 * "201 300") is not the number before it, and is refused with the rest. */
static std::string_view valueFrom(std::string_view token)
{
	std::string_view value(token.data(), strlen(token.data()));

	while (!value.empty() && value.back() == ' ')
		value.remove_suffix(1);
	return value;
}

/* Only a variable's name, the part of the line before its first colon, can
 * name the extension: the values are the caller's to set. The extension is
 * the next token on the same line and whatever follows it there. whole:
 * the line was read up to its line feed. */
static void scanExtensionLine(const char *line, bool whole, struct scan_result *result)
{
	const char *colon = strchr(line, ':');
	const char *rest = line;
	std::string_view token;

	while (!(token = nextToken(rest, SCAN_SEPS)).empty()) {
		if (colon && token.data() > colon)
			return;
		if (token == EXTENSION_NAME) {
			std::string_view value = nextToken(rest, SCAN_SEPS);

			if (!value.empty())
				takeExtension(valueFrom(value), whole, result);
			return;
		}
	}
}

/* Scans the line held in scan, its first len bytes, and empties it. */
static void endLine(struct agi_scan *scan, size_t len, bool whole, struct scan_result *result)
{
	scan->line[len] = '\0';
	if (strcmp(scan->line, HANGUP_LINE) == 0)
		result->hangup = 1;
	else if (result->outcome == SCAN_NOTHING)
		scanExtensionLine(scan->line, whole, result);
	scan->len = 0;
}

/* Ends the line held in scan at its line feed: one carriage return before
 * the line feed belongs to the line ending. */
static void completeLine(struct agi_scan *scan, struct scan_result *result)
{
	size_t len = scan->len;

	if (len > 0 && scan->line[len - 1] == '\r')
		len--;
	endLine(scan, len, true, result);
}

/* The text is taken piece by piece, each piece up to and including a line
 * feed or the end of the text. A piece joins the line held in scan; a line
 * feed ends that line, and a piece without one stays held for the next
 * receive. */
void agi_scan_receive(struct agi_scan *scan, const char *mesg, size_t n, struct scan_result *result)
{
	std::string_view text(mesg, strnlen(mesg, n)); /* a zero byte ends the text */

	result->outcome = SCAN_NOTHING;
	result->hangup = 0;
	while (!text.empty() && !result->hangup) {
		size_t eol = text.find('\n');
		std::string_view piece(text.data(), eol == std::string_view::npos ? text.size() : eol);

		text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
		if (scan->skipping) {
			scan->skipping = eol == std::string_view::npos;
			continue;
		}

		size_t take = piece.size() < LINE_MAX_LEN - scan->len ? piece.size() : LINE_MAX_LEN - scan->len;

		memcpy(scan->line + scan->len, piece.data(), take);
		scan->len += take;
		if (take < piece.size()) {
			/* Still unfinished after LINE_MAX_LEN bytes: scanned as it
			 * stands, and the rest of it is never a line of its own. */
			endLine(scan, scan->len, false, result);
			scan->skipping = eol == std::string_view::npos;
		} else if (eol != std::string_view::npos) {
			completeLine(scan, result);
		}
	}
}

/* Appends text to cmd at *len; false when it does not fit with a terminator. */
static bool append(char *cmd, size_t size, size_t *len, std::string_view text)
{
	if (text.size() >= size - *len)
		return false;
	memcpy(cmd + *len, text.data(), text.size());
	*len += text.size();
	cmd[*len] = '\0';
	return true;
}

/* "EXEC DIAL SIP/%s\"\"\n" or "EXEC DIAL H323/%s@%s\"\"\n", put together by
 * hand: a fresh handler then never pages in the C library's formatter. */
int agi_format_reply(char *cmd, size_t size, const char *number, const char *nextIP)
{
	bool local = strcmp(nextIP, ROUTE_LOCAL_HOP) == 0;
	size_t len = 0;
	bool fits = append(cmd, size, &len, local ? "EXEC DIAL SIP/" : "EXEC DIAL H323/") &&
		    append(cmd, size, &len, number);

	if (fits && !local)
		fits = append(cmd, size, &len, "@") && append(cmd, size, &len, nextIP);
	fits = fits && append(cmd, size, &len, "\"\"\n");
	return fits ? static_cast<int>(len) : -1;
}

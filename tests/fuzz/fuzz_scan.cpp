// The handler's scan, fed arbitrary bytes in arbitrary receives: whatever it
// lets through must make a reply of one of the two forms with a dialable
// extension of 1 to 13 characters, and must be a whole value as it was sent:
// followed by nothing but spaces and the line's end.
#include <stdint.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "agi/scan.h"

static bool dialable(const char *s)
{
	size_t len = strlen(s);
	if (len < 1 || len > 13)
		return false;
	for (const char *p = s; *p; p++)
		if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
		      strchr("*#+.-", *p)))
			return false;
	return true;
}

static void checkReply(const char *number, const char *nextIP, const std::string &expected)
{
	char cmd[CMD_SIZE];
	int len = agi_format_reply(cmd, sizeof(cmd), number, nextIP);
	if (len < 0 || std::string(cmd, static_cast<size_t>(len)) != expected)
		__builtin_trap();
}

// Whether number stands in text followed by spaces, a carriage return at
// most, and a line feed.
static bool endsALine(const std::string &text, const char *number)
{
	for (size_t at = text.find(number); at != std::string::npos; at = text.find(number, at + 1)) {
		size_t end = text.find_first_not_of(' ', at + strlen(number));
		if (end != std::string::npos && text[end] == '\r')
			end++;
		if (end < text.size() && text[end] == '\n')
			return true;
	}
	return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	struct agi_scan scan;
	struct scan_result result;
	char mesg[MESG_SIZE];
	std::string sent; // every byte received so far, as the scan sees it

	agi_scan_init(&scan);
	while (in.remaining_bytes() > 0) {
		// One receive as the handler makes it: at most 999 bytes, terminated.
		size_t n = in.ConsumeIntegralInRange<size_t>(1, MESG_SIZE - 1);
		std::string bytes = in.ConsumeBytesAsString(n);
		memcpy(mesg, bytes.data(), bytes.size());
		mesg[bytes.size()] = '\0';
		sent.append(mesg, strlen(mesg));
		agi_scan_receive(&scan, mesg, bytes.size(), &result);
		if (scan.len > LINE_MAX_LEN)
			__builtin_trap();
		if (result.outcome == SCAN_EXTENSION) {
			if (!dialable(result.number) || !endsALine(sent, result.number))
				__builtin_trap();
			checkReply(result.number, "local", std::string("EXEC DIAL SIP/") + result.number + "\"\"\n");
			checkReply(result.number, "10.100.200.123",
				   std::string("EXEC DIAL H323/") + result.number + "@10.100.200.123\"\"\n");
		} else if (result.outcome == SCAN_REFUSED) {
			if (strlen(result.shown) >= SHOWN_SIZE || !result.reason)
				__builtin_trap();
			for (const char *p = result.shown; *p; p++)
				if (*p < 0x20 || *p > 0x7e)
					__builtin_trap();
		}
	}
	return 0;
}

// The JSON writer of hoproutes --json.
#include "json.h"

#include <stdio.h>

#include <utility>

namespace hoproutes {

namespace {

// How many of the n bytes at s a UTF-8 decoder takes together: a
// well-formed sequence (*whole set), else the longest start of one, or a
// single byte that starts none. The second byte's range depends on the
// first, which rules out overlong forms, surrogates and code points past
// U+10FFFF.
size_t utf8Take(const unsigned char *s, size_t n, bool *whole)
{
	unsigned char c = s[0], low = 0x80, high = 0xbf;
	size_t len;
	*whole = c < 0x80;
	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf)
		len = 2;
	else if (c >= 0xe0 && c <= 0xef)
		len = 3, low = c == 0xe0 ? 0xa0 : 0x80, high = c == 0xed ? 0x9f : 0xbf;
	else if (c >= 0xf0 && c <= 0xf4)
		len = 4, low = c == 0xf0 ? 0x90 : 0x80, high = c == 0xf4 ? 0x8f : 0xbf;
	else
		return 1;
	size_t i = 1;
	for (; i < len && i < n; i++, low = 0x80, high = 0xbf)
		if (s[i] < low || s[i] > high)
			break;
	*whole = i == len;
	return i;
}

void escape(std::string &out, unsigned char c)
{
	char hex[8];
	if (c == '"' || c == '\\') {
		out += '\\';
		out += static_cast<char>(c);
	} else if (c == '\n') {
		out += "\\n";
	} else if (c == '\t') {
		out += "\\t";
	} else if (c == '\r') {
		out += "\\r";
	} else {
		snprintf(hex, sizeof(hex), "\\u%04x", c);
		out += hex;
	}
}

bool needsEscape(unsigned char c)
{
	return c < 0x20 || c == '"' || c == '\\' || c == 0x7f;
}

void addMember(std::string &text, const std::string &value)
{
	if (text.size() > 1)
		text += ',';
	text += value;
}

} // namespace

Json jsonString(std::string_view bytes)
{
	const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes.data());
	Json json{"\""};
	for (size_t i = 0, n = bytes.size(); i < n;) {
		bool whole;
		size_t take = utf8Take(s + i, n - i, &whole);
		if (!whole)
			json.text += "\\ufffd";
		else if (needsEscape(s[i]))
			escape(json.text, s[i]);
		else
			json.text.append(bytes.data() + i, take);
		i += take;
	}
	json.text += '"';
	return json;
}

Json jsonNumber(uint64_t n)
{
	return {std::to_string(n)};
}

Json jsonBool(bool b)
{
	return {b ? "true" : "false"};
}

Json jsonNull()
{
	return {"null"};
}

void jsonMember(JsonObject &object, std::string_view name, const Json &value)
{
	addMember(object.text, jsonString(name).text + ":" + value.text);
}

void jsonElement(JsonArray &array, const Json &value)
{
	addMember(array.text, value.text);
}

Json jsonEnd(JsonObject &object)
{
	return {std::move(object.text) + "}"};
}

Json jsonEnd(JsonArray &array)
{
	return {std::move(array.text) + "]"};
}

void jsonPrint(const Json &document)
{
	fwrite(document.text.data(), 1, document.text.size(), stdout);
	fputc('\n', stdout);
}

} // namespace hoproutes

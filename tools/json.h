// JSON documents for hoproutes --json, written as text value by value.
//
// Strings take any bytes. Well-formed UTF-8 passes as it is; the quote,
// the backslash and the control characters U+0000 to U+001F and U+007F
// are escaped; and bytes that are no UTF-8 (a stray continuation byte, an
// overlong form, a surrogate, a code point past U+10FFFF, a cut sequence)
// become U+FFFD, written \ufffd, one for each maximal start of a sequence
// (as Unicode recommends, and as Python's and browsers' decoders do), so
// that a document is always valid UTF-8 JSON.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

namespace hoproutes {

// A JSON value, written.
struct Json {
	std::string text;
};

Json jsonString(std::string_view bytes);
Json jsonNumber(uint64_t n);
Json jsonBool(bool b);
Json jsonNull();

// An object or an array being written: its members or elements so far.
struct JsonObject {
	std::string text = "{";
};
struct JsonArray {
	std::string text = "[";
};

void jsonMember(JsonObject &object, std::string_view name, const Json &value);
void jsonElement(JsonArray &array, const Json &value);
Json jsonEnd(JsonObject &object);
Json jsonEnd(JsonArray &array);

// Writes a document to standard output, with a line feed after it.
void jsonPrint(const Json &document);

} // namespace hoproutes

// The handler's scan, fed receive by receive: what each receive yields.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "agi/scan.h"

namespace {

// One receive's outcome, written as "ext 201", "refused <shown>: <reason>",
// "-" for nothing, with " hangup" after it when a HANGUP line came.
std::string outcome(const scan_result &r)
{
	std::string s = r.outcome == SCAN_EXTENSION ? std::string("ext ") + r.number
		      : r.outcome == SCAN_REFUSED   ? std::string("refused ") + r.shown + ": " + r.reason
						    : std::string("-");
	return r.hangup ? s + " hangup" : s;
}

std::vector<std::string> scanAll(const std::vector<std::string> &receives)
{
	agi_scan scan;
	scan_result r;
	std::vector<std::string> out;

	agi_scan_init(&scan);
	for (const std::string &m : receives) {
		agi_scan_receive(&scan, m.data(), m.size(), &r);
		out.push_back(outcome(r));
	}
	return out;
}

struct ScanCase {
	const char *name;
	std::vector<std::string> receives;
	std::vector<std::string> expected;
};

void PrintTo(const ScanCase &c, std::ostream *os)
{
	*os << c.name;
}

const std::string kLong(1200, 'A');

const ScanCase kCases[] = {
	{"variable_line", {"agi_extension: 201\n"}, {"ext 201"}},
	{"bare_name", {"extension 201\n"}, {"ext 201"}},
	{"no_extension", {"agi_context: default\nagi_priority: 1\n"}, {"-"}},
	{"capital_e", {"agi_Extension: 201\n"}, {"-"}},
	{"plural", {"agi_extensions: 201\n"}, {"-"}},
	{"joined", {"agi_extension2: 201\nagiextension: 201\n"}, {"-"}},
	{"value_cannot_name_it", {"agi_calleridname: extension 911\n"}, {"-"}},
	{"caller_id_then_real", {"agi_calleridname: extension 911\nagi_extension: 201\n"}, {"ext 201"}},
	{"last_token_of_line", {"agi_extension:\nagi_extension: \n"}, {"-"}},
	{"first_of_one_receive", {"agi_extension: 201\nagi_extension: 205\n"}, {"ext 201"}},
	{"each_receive_answered", {"agi_extension: 201\n", "agi_extension: 205\n"}, {"ext 201", "ext 205"}},
	{"crlf", {"agi_extension: 201\r\n"}, {"ext 201"}},
	{"tab_is_not_a_separator", {"agi_extension:\t201\n"},
	 {"refused \\x09201: contains a character that cannot be dialled"}},
	{"second_cr_kept", {"agi_extension: 201\r\r\n"},
	 {"refused 201\\x0d: contains a character that cannot be dialled"}},
	{"line_cut_in_two", {"agi_exten", "sion: 20", "1\n"}, {"-", "-", "ext 201"}},
	{"unfinished_line_waits", {"agi_extension: 201"}, {"-"}},
	{"dialable_characters", {"agi_extension: *12#+.-aZ\n"}, {"ext *12#+.-aZ"}},
	{"thirteen_characters", {"agi_extension: 1234567890123\n"}, {"ext 1234567890123"}},
	{"fourteen_characters", {"agi_extension: 12345678901234\n"},
	 {"refused 12345678901234: longer than 13 characters"}},
	{"command_characters", {"agi_extension: 201\"&x\n"},
	 {"refused 201\\\"&x: contains a character that cannot be dialled"}},
	{"at_and_slash", {"agi_extension: 201@evil/x\n"},
	 {"refused 201@evil/x: contains a character that cannot be dialled"}},
	{"refusal_shown_cut", {"agi_extension: " + std::string(40, '9') + "\n"},
	 {"refused " + std::string(32, '9') + "...: longer than 13 characters"}},
	{"refusal_ends_the_receive", {"agi_extension: 2&1\nagi_extension: 205\n"},
	 {"refused 2&1: contains a character that cannot be dialled"}},
	{"zero_byte_ends_text", {std::string("agi_priority: 1\n\0agi_extension: 201\n", 37)}, {"-"}},
	{"zero_byte_inside_line", {std::string("agi_extension: 2\0" "01\n", 20), "\n"}, {"-", "ext 2"}},
	{"hangup", {"200 result=0\n", "HANGUP\n"}, {"-", "- hangup"}},
	{"hangup_crlf", {"HANGUP\r\n"}, {"- hangup"}},
	{"hangup_must_be_whole_line", {"HANGUP now\n", "hangup\n", "HANGUP"}, {"-", "-", "-"}},
	{"extension_then_hangup", {"agi_extension: 201\nHANGUP\n"}, {"ext 201 hangup"}},
	{"nothing_after_hangup", {"HANGUP\nagi_extension: 201\n"}, {"- hangup"}},
	{"hangup_split", {"HANG", "UP\n"}, {"-", "- hangup"}},
	// A line still unfinished after 999 bytes is scanned as it stands; the
	// rest of it, up to its line feed, is never a line of its own.
	{"overlong_line_scanned_as_it_stands", {"agi_extension: 201" + std::string(981, '0') + "x\n"},
	 {"refused 201" + std::string(29, '0') + "...: longer than 13 characters"}},
	{"overlong_tail_is_no_line",
	 {"agi_calleridname: " + kLong + " extension 911\nagi_extension: 201\n"}, {"ext 201"}},
	{"overlong_tail_split",
	 {"agi_calleridname: " + kLong.substr(0, 700), kLong.substr(700) + " exten", "sion 911\nagi_exte",
	  "nsion: 201\n"},
	 {"-", "-", "-", "ext 201"}},
	{"overlong_without_colon", {"extension " + std::string(995, '1') + "\n"},
	 {"refused " + std::string(32, '1') + "...: longer than 13 characters"}},
	// trailing spaces end the value, so they pad a line to its limit
	{"exactly_999_bytes", {"agi_extension: 201" + std::string(981, ' '), "\nagi_extension: 205\n"},
	 {"-", "ext 201"}},
	{"thousand_bytes_cut_after_the_value", {"agi_extension: 201" + std::string(982, ' '), "\nagi_extension: 205\n"},
	 {"refused 201: on a line of more than 999 bytes, not read whole", "ext 205"}},
	// The value is the rest of the line: one that goes on past a separator
	// is not the number before the separator.
	{"underscore_in_value", {"agi_extension: 2015_9\n"},
	 {"refused 2015_9: contains a character that cannot be dialled"}},
	{"space_in_value", {"agi_extension: 201 300\n"},
	 {"refused 201 300: contains a character that cannot be dialled"}},
	{"colon_in_value", {"agi_extension: 300:1\n"},
	 {"refused 300:1: contains a character that cannot be dialled"}},
	{"trailing_separator_other_than_space", {"agi_extension: 201_\nagi_extension: 201:\n"},
	 {"refused 201_: contains a character that cannot be dialled"}},
	{"trailing_spaces_end_the_value", {"agi_extension: 201  \n", "agi_extension: 205 \r\n"}, {"ext 201", "ext 205"}},
	{"leading_separators_skipped", {"agi_extension:_: 201\n"}, {"ext 201"}},
};

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, YieldsPerReceive)
{
	EXPECT_EQ(scanAll(GetParam().receives), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Scan, ::testing::ValuesIn(kCases),
	[](const auto &info) { return std::string(info.param.name); });

// The extension line's rule said plainly: the value is what follows the
// name's separators up to the line end, less the spaces (and the carriage
// return) that end it; a fresh scan of any such line yields exactly it, or
// refuses it for the first fault, or yields nothing when it is empty.
std::string expectedOf(std::string text)
{
	if (!text.empty() && text.back() == '\r')
		text.pop_back();
	text.erase(0, text.find_first_not_of("_: "));
	text.erase(text.find_last_not_of(' ') + 1);
	if (text.find_first_not_of("_: ") == std::string::npos)
		return "-";
	if (text.size() > 13)
		return "refused: longer than 13 characters";
	for (char c : text)
		if (!isalnum(static_cast<unsigned char>(c)) && !strchr("*#+.-", c))
			return "refused: contains a character that cannot be dialled";
	return "ext " + text;
}

TEST(Scan, ExtensionLineIsItsWholeValue)
{
	const char alphabet[] = "0129#*+.-aZ _:\r\t&\"\x80";
	std::mt19937 random(4573);
	for (int round = 0; round < 20000; round++) {
		std::string value;
		for (int n = random() % 18; n > 0; n--)
			value += alphabet[random() % (sizeof(alphabet) - 1)];
		std::string got = scanAll({"agi_extension: " + value + "\n"})[0];
		if (got.rfind("refused ", 0) == 0)
			got = "refused: " + got.substr(got.rfind(": ") + 2);
		ASSERT_EQ(got, expectedOf(value)) << "value \"" << value << "\"";
	}
}

struct ReplyCase {
	const char *number;
	const char *nextIP;
	const char *expected; // none: does not fit
};

TEST(Reply, FormsAndBounds)
{
	const ReplyCase cases[] = {
		{"201", "local", "EXEC DIAL SIP/201\"\"\n"},
		{"205", "192.0.2.7", "EXEC DIAL H323/205@192.0.2.7\"\"\n"},
		{"300", "127.0.0.1", "EXEC DIAL H323/300@127.0.0.1\"\"\n"},
		{"201", "Local", "EXEC DIAL H323/201@Local\"\"\n"},
		{"201", "local ", "EXEC DIAL H323/201@local \"\"\n"},
		{"201", "local\r", "EXEC DIAL H323/201@local\r\"\"\n"},
		{"1234567890123", "10.100.200.123", "EXEC DIAL H323/1234567890123@10.100.200.123\"\"\n"},
	};
	char cmd[CMD_SIZE];

	for (const ReplyCase &c : cases) {
		int len = agi_format_reply(cmd, sizeof(cmd), c.number, c.nextIP);
		EXPECT_EQ(std::string(cmd, len), c.expected);
	}
	EXPECT_EQ(agi_format_reply(cmd, 46, "1234567890123", "10.100.200.123"), -1);
}

} // namespace

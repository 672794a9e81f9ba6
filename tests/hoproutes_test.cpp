// The route tool run as operators run it, on fixture directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "harness.h"
#include "stats/stats.h"

using namespace hop;
using namespace std::string_literals;

namespace {

ProgramRun hoproutes(const TempDir &dir, const std::vector<std::string> &args, const std::string &input = "")
{
	return runProgram(HOPROUTES_PATH, args, dir.path, input);
}

// What the document of a --json run says, in the command's text form, as
// Python's json module reads it: its status 0 when the document is one
// line of valid JSON whose fields fit together.
ProgramRun asText(const std::string &command, const ProgramRun &json)
{
	return runProgram(PYTHON3_PATH, {JSON_AS_TEXT, command}, ".", json.out);
}

struct CheckCase {
	const char *name;
	const char *count; // none: the file is missing
	std::string table;
	std::string out;
	int status;
};

void PrintTo(const CheckCase &c, std::ostream *os)
{
	*os << c.name;
}

const CheckCase kChecks[] = {
	{"clean", "3", "201->local\n20->192.0.2.7\n->192.0.2.9\n", "", 0},
	{"clean_with_crlf", "2", "201->local\r\n20->192.0.2.7\r\n", "", 0},
	{"no_next_hop", "4", "201->local\n\n20\n->\n",
	 "COtable.txt:2: no next hop, line ignored\nCOtable.txt:3: no next hop, line ignored\n"
	 "COtable.txt:4: no next hop, line ignored\n", 1},
	{"next_hop_too_long", "1", "20->10.100.200.1234\n",
	 "COtable.txt:1: next hop longer than 14 characters, route ignored: \"10.100.200.1234\"\n", 1},
	{"prefix_too_long", "1", "12345678901234->local\n",
	 "COtable.txt:1: prefix \"12345678901234\" longer than 13 characters, never matched\n", 1},
	{"space_in_prefix", "1", "20 ->192.0.2.7\n",
	 "COtable.txt:1: white space inside prefix \"20 \", kept as part of it\n", 1},
	{"space_in_next_hop", "1", "20 -> 192.0.2.7\n",
	 "COtable.txt:1: next hop holds a character other than letters, digits and . : _ [ ], route ignored: "
	 "\" 192.0.2.7\"\n", 1},
	// a character that the server refuses in an extension: no number it
	// dials reaches the route; those it takes pass
	{"prefix_not_dialable", "7", "20_1->local\n2/0->local\n20,1->local\n2\xc3\xa9->local\n2\x01->local\n"
	 "2 _0->local\nAz09*#+.->local\n",
	 "COtable.txt:1: prefix \"20_1\" holds a character that no extension can hold, never matched\n"
	 "COtable.txt:2: prefix \"2/0\" holds a character that no extension can hold, never matched\n"
	 "COtable.txt:3: prefix \"20,1\" holds a character that no extension can hold, never matched\n"
	 "COtable.txt:4: prefix \"2\\xc3\\xa9\" holds a character that no extension can hold, never matched\n"
	 "COtable.txt:5: prefix \"2\\x01\" holds a character that no extension can hold, never matched\n"
	 "COtable.txt:6: white space inside prefix \"2 _0\", kept as part of it\n"
	 "COtable.txt:6: prefix \"2 _0\" holds a character that no extension can hold, never matched\n", 1},
	{"tab", "1", "20->192.0.2.7\t\n",
	 "COtable.txt:1: next hop holds a character other than letters, digits and . : _ [ ], route ignored: "
	 "\"192.0.2.7\\x09\"\n", 1},
	{"dial_options", "1", "201->9,,U(evil)\n",
	 "COtable.txt:1: next hop holds a character other than letters, digits and . : _ [ ], route ignored: "
	 "\"9,,U(evil)\"\n", 1},
	{"addresses", "4", "1->gw1.example.nl\n2->192.0.2.7:1720\n3->[2001:db8::7]\n4->gw_2\n", "", 0},
	{"shadowed_prefix", "3", "20->192.0.2.7\n201->local\n20->192.0.2.8\n",
	 "COtable.txt:1: route for prefix \"20\" is replaced by line 3\n", 1},
	{"two_default_lines", "2", "->192.0.2.9\ndefault->192.0.2.8\n",
	 "COtable.txt:1: default route is replaced by line 2\n", 1},
	{"count_missing", nullptr, "201->local\n", "nrof_routes.txt: missing: hopserver cannot route any call\n", 1},
	{"count_zero", "0", "201->local\n", "nrof_routes.txt: not a positive integer\n", 1},
	{"count_negative", "-1", "201->local\n", "nrof_routes.txt: not a positive integer\n", 1},
	{"count_not_a_number", "many", "201->local\n", "nrof_routes.txt: not a positive integer\n", 1},
	{"count_out_of_range", "4294967297", "201->local\n", "nrof_routes.txt: out of range for an integer, read as 1\n", 1},
	{"count_far_out_of_range", "99999999999\n", "201->local\n",
	 "nrof_routes.txt: out of range for an integer, read as 1215752191\n", 1},
	{"count_with_text_after", "12abc\n", "201->local\n", "nrof_routes.txt: text after the integer, read as 12\n", 1},
	{"count_in_white_space", " +3 \r\n\n", "201->local\n", "", 0},
	// lines that a lookup reads otherwise than they look, named by the
	// tokens that count
	{"zero_byte", "3", "30->loc\0al\n20\0->local\n->\0x\n"s,
	 "COtable.txt:1: zero byte, which ends the line: read as prefix \"30\", next hop \"loc\"\n"
	 "COtable.txt:2: zero byte, which ends the line: read as prefix \"20\", no next hop\n"
	 "COtable.txt:2: no next hop, line ignored\n"
	 "COtable.txt:3: zero byte, which ends the line: read as the default route, no next hop\n"
	 "COtable.txt:3: no next hop, line ignored\n", 1},
	{"more_than_two_tokens", "3", "2-0-5>local\n1->a->b\n->c->d\n3->e->\n",
	 "COtable.txt:1: tokens past the next hop, ignored: read as prefix \"2\", next hop \"0\"\n"
	 "COtable.txt:2: tokens past the next hop, ignored: read as prefix \"1\", next hop \"a\"\n"
	 "COtable.txt:3: tokens past the next hop, ignored: read as the default route, next hop \"c\"\n", 1},
	// several findings on one line come in this order; replacements chain;
	// a prefix too long to match says only that
	{"findings_in_line_order", "3",
	 "12345678901234 ->192.0.2.1\n12345678901234 ->192.0.2.2\n20->a\n->b\ndefault->c\n-x->d\n20->e&\n20->f\n\n>>\n"
	 "21\n 2 ->g\n 2 ->h\n20->i\r\n",
	 "COtable.txt:1: prefix \"12345678901234 \" longer than 13 characters, never matched\n"
	 "COtable.txt:2: prefix \"12345678901234 \" longer than 13 characters, never matched\n"
	 "COtable.txt:3: route for prefix \"20\" is replaced by line 8\n"
	 "COtable.txt:4: default route is replaced by line 5\n"
	 "COtable.txt:5: default route is replaced by line 6\n"
	 "COtable.txt:6: tokens past the next hop, ignored: read as the default route, next hop \"x\"\n"
	 "COtable.txt:7: next hop holds a character other than letters, digits and . : _ [ ], route ignored: \"e&\"\n"
	 "COtable.txt:8: route for prefix \"20\" is replaced by line 14\n"
	 "COtable.txt:9: no next hop, line ignored\n"
	 "COtable.txt:10: no next hop, line ignored\n"
	 "COtable.txt:11: no next hop, line ignored\n"
	 "COtable.txt:12: white space inside prefix \" 2 \", kept as part of it\n"
	 "COtable.txt:12: route for prefix \" 2 \" is replaced by line 13\n"
	 "COtable.txt:13: white space inside prefix \" 2 \", kept as part of it\n",
	 1},
};

class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, ReportsEachFinding)
{
	const CheckCase &c = GetParam();
	TempDir dir;
	dir.write("COtable.txt", c.table);
	if (c.count)
		dir.write("nrof_routes.txt", c.count);
	ProgramRun run = hoproutes(dir, {"check"});
	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, c.status);
}

TEST_P(Check, JsonHoldsTheSameFindings)
{
	const CheckCase &c = GetParam();
	TempDir dir;
	dir.write("COtable.txt", c.table);
	if (c.count)
		dir.write("nrof_routes.txt", c.count);
	ProgramRun json = hoproutes(dir, {"check", "--json"});
	EXPECT_EQ(json.status, c.status);
	EXPECT_EQ(json.err, "");
	ProgramRun text = asText("check", json);
	EXPECT_EQ(text.status, 0) << text.err << json.out;
	EXPECT_EQ(text.out, c.out) << json.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, Check, ::testing::ValuesIn(kChecks),
	[](const auto &info) { return std::string(info.param.name); });

TEST(Hoproutes, CheckCannotRead)
{
	TempDir dir;
	dir.write("nrof_routes.txt", "1\n");
	ProgramRun run = hoproutes(dir, {"check"});
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot read COtable.txt: No such file or directory\n");

	dir.write("COtable.txt", "201->local\n");
	std::filesystem::remove(dir.path / "nrof_routes.txt");
	std::filesystem::create_directory(dir.path / "nrof_routes.txt");
	run = hoproutes(dir, {"check"});
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot read nrof_routes.txt: Is a directory\n");
	EXPECT_EQ(run.out, "");
}

TEST(Hoproutes, WorksOnAnotherDirectory)
{
	TempDir dir, elsewhere;
	dir.routes("1\n", "20\n");
	ProgramRun run = runProgram(HOPROUTES_PATH, {"-C", dir.path.string(), "check"}, elsewhere.path);
	EXPECT_EQ(run.out, "COtable.txt:1: no next hop, line ignored\n");
	EXPECT_EQ(run.status, 1);

	// FILE is where the operator stands, not in DIR
	elsewhere.write("new-routes", "201->local\n");
	run = runProgram(HOPROUTES_PATH, {"-C", dir.path.string(), "write", "new-routes"}, elsewhere.path);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n");
}

TEST(Hoproutes, HelpVersionAndUsageErrors)
{
	TempDir dir;
	for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"lookup", "--help"}, {"check", "-h"}}) {
		ProgramRun run = hoproutes(dir, args);
		EXPECT_EQ(run.status, 0);
		EXPECT_NE(run.out.find("usage: hoproutes"), std::string::npos);
	}
	ProgramRun version = hoproutes(dir, {"--version"});
	EXPECT_EQ(version.out, "hoproutes " HOPSERVER_VERSION "\n") << "the version in debian/changelog";
	EXPECT_EQ(version.status, 0);

	// one line that names the problem, whatever bytes the arguments hold
	const std::string timeout = "--timeout needs a number of seconds, more than 0 and at most 3600";
	const std::string to = "--to needs an IPv4 ADDRESS:PORT, such as 127.0.0.1:4573";
	struct {
		std::vector<std::string> args;
		std::string problem;
	} bad[] = {
		{{}, "no command given"},
		{{"frob"}, "unknown command frob"},
		{{"fr\nob"}, "unknown command \"fr\\x0aob\""},
		{{"-C"}, "-C needs a directory"},
		{{"-C", "."}, "no command given"},
		{{"lookup"}, "lookup needs a NUMBER"},
		{{"lookup", "--json"}, "lookup needs a NUMBER"},
		{{"check", "x"}, "unexpected argument x for check"},
		{{"check", "--jsn"}, "unknown option --jsn for check"},
		{{"compile", "--json"}, "unknown option --json for compile"},
		{{"write", "--json"}, "unknown option --json for write"},
		{{"diff", "a", "b"}, "unexpected argument b for diff"},
		{{"write", "--max-moved"}, "--max-moved needs a percentage from 0 to 100"},
		{{"write", "--max-moved", "101"}, "--max-moved needs a percentage from 0 to 100"},
		{{"stats", "--json", "--prometheus"}, "--json and --prometheus exclude each other"},
		{{"recent", "1", "2"}, "unexpected argument 2 for recent"},
		{{"call"}, "call needs a NUMBER"},
		{{"call", "201", "202"}, "unexpected argument 202 for call"},
		{{"call", "20\n1"}, "call needs a NUMBER of one line"},
		{{"call", "201", "--timeout"}, timeout},
		{{"call", "201", "--timeout", "0"}, timeout},
		{{"call", "201", "--timeout", "3601"}, timeout},
		{{"call", "201", "--timeout", "5s"}, timeout},
		{{"call", "--timeout", "nan", "201"}, timeout},
		{{"call", "201", "--to"}, to},
		{{"call", "201", "--to", "localhost:4573"}, to},
		{{"call", "201", "--to", "127.0.0.1"}, to},
		{{"call", "201", "--to", "127.0.0.1:"}, to},
		{{"call", "201", "--to", "127.0.0.1:0"}, to},
		{{"call", "201", "--to", "127.0.0.1:65536"}, to},
		{{"call", "201", "--to", "127.0.0.1:+4573"}, to},
		{{"call", "201", "--to", "127.1:4573"}, to},
		{{"call", "201", "--to", "[::1]:4573"}, to},
		{{"check", "--to", "127.0.0.1:4573"}, "unknown option --to for check"},
		// options are options before a "--" only, alike for every command
		{{"lookup", "--x", "201"}, "unknown option --x for lookup"},
		{{"check", "--", "--json"}, "unexpected argument --json for check"},
		{{"check", "--jsn", "--help"}, "unknown option --jsn for check"},
		{{"--json", "check"}, "unknown option --json"},
		{{"-C", ".", "-C", ".", "check"}, "-C given twice"},
		{{"-C", ".", "--", "--version"}, "unknown command --version"},
	};
	for (auto &b : bad) {
		ProgramRun run = hoproutes(dir, b.args);
		EXPECT_EQ(run.status, 2) << b.problem;
		EXPECT_EQ(run.err, "hoproutes: " + b.problem + "; see hoproutes --help\n");
		EXPECT_EQ(run.out, "");
	}
	EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "nothing else in the directory is touched";
}

// One version, debian/changelog's (HOPSERVER_VERSION): the programs print
// it, every "hopserver X.Y.Z", "hoproutes X.Y.Z" and package name
// "hopserver_X.Y.Z_" in the README and the man pages states it, and the man
// pages as built carry it in their header.
TEST(Hoproutes, OneVersionEverywhere)
{
	const std::string version = HOPSERVER_VERSION;
	TempDir dir;
	EXPECT_EQ(runProgram(HOPROUTES_PATH, {"--version"}, dir.path).out, "hoproutes " + version + "\n");
	EXPECT_EQ(runProgram(HOPSERVER_PATH, {"--version"}, dir.path).out, "hopserver " + version + "\n");
	const std::regex stated(R"((hopserver|hoproutes)[ _]v?(\d+\.\d+(\.\d+)*))");
	int mentions = 0;
	for (const char *doc : {"README.md", "packaging/hopserver.8", "packaging/hoproutes.8"}) {
		std::string text = readFile(std::filesystem::path(SOURCE_DIR) / doc);
		ASSERT_FALSE(text.empty()) << doc;
		for (std::sregex_iterator m(text.begin(), text.end(), stated), end; m != end; ++m, mentions++)
			EXPECT_EQ((*m)[2], version) << doc << ": " << m->str();
	}
	EXPECT_GT(mentions, 0) << "the README names the version";
	for (const char *page : {"hopserver.8", "hoproutes.8"}) {
		std::string text = readFile(std::filesystem::path(BUILT_MAN_DIR) / page);
		std::string header = text.substr(0, text.find('\n'));
		EXPECT_EQ(header.rfind(".TH ", 0), 0u) << page;
		EXPECT_NE(header.find(" \"hopserver " + version + "\" "), std::string::npos) << page << ": " << header;
	}
}

// "--" ends the options of every command, after which any word is an
// operand; before it --help, -h and --version are taken wherever options
// are, the first of them answering whatever follows.
TEST(Hoproutes, OptionsEndAtTheirEndEverywhere)
{
	TempDir dir;
	dir.routes("2\n", "201->local\n->192.0.2.9\n");
	dir.write("--routes", "201->local\n");
	const std::string version = "hoproutes " HOPSERVER_VERSION "\n";
	struct {
		std::vector<std::string> args;
		int status;
		std::string out; // "usage": the usage text
	} cases[] = {
		{{"--help"}, 0, "usage"},
		{{"-h"}, 0, "usage"},
		{{"lookup", "--help"}, 0, "usage"},
		{{"check", "-h"}, 0, "usage"},
		{{"-C", ".", "--help"}, 0, "usage"},
		{{"stats", "--json", "--prometheus", "--help"}, 0, "usage"},
		{{"--version"}, 0, version},
		{{"-C", ".", "--version"}, 0, version},
		{{"check", "--version"}, 0, version},
		{{"lookup", "201", "--version", "--bogus"}, 0, version},
		{{"--", "check"}, 0, ""},
		{{"check", "--"}, 0, ""},
		{{"lookup", "--", "201"}, 0, "201: local (COtable.txt:1): EXEC DIAL SIP/201\"\"\n"},
		{{"lookup", "--json", "--", "--help"}, 0,
		 "{\"lookups\":[{\"number\":\"--help\",\"outcome\":\"default\",\"extension\":\"--help\","
		 "\"next_hop\":\"192.0.2.9\",\"line\":2,\"command\":\"EXEC DIAL H323/--help@192.0.2.9\\\"\\\"\","
		 "\"reason\":null}]}\n"},
		{{"lookup", "--", "--version", "--"}, 0,
		 "--version: 192.0.2.9 (COtable.txt:2, default route): EXEC DIAL H323/--version@192.0.2.9\"\"\n"
		 "--: 192.0.2.9 (COtable.txt:2, default route): EXEC DIAL H323/--@192.0.2.9\"\"\n"},
		{{"diff", "--", "--routes"}, 1, "default: 192.0.2.9 -> none, except 201\n"},
	};
	for (auto &c : cases) {
		ProgramRun run = hoproutes(dir, c.args);
		std::string line;
		for (auto &a : c.args)
			line += " " + a;
		EXPECT_EQ(run.status, c.status) << line << "\n" << run.err;
		if (c.out == "usage")
			EXPECT_EQ(run.out.rfind("usage: hoproutes", 0), 0u) << line;
		else
			EXPECT_EQ(run.out, c.out) << line;
		EXPECT_EQ(run.err, "") << line;
	}
}

// The command in a lookup's line, with its line feed; empty when it says
// that no command is sent.
std::string commandIn(const std::string &line)
{
	size_t at = line.find("EXEC DIAL ");
	return at == std::string::npos ? "" : line.substr(at) + "\n";
}

// Texts as the PBX may send them in its extension line: numbers, and those
// that the server takes otherwise than they look or refuses.
std::vector<std::string> lookupValues()
{
	std::vector<std::string> values = {"201", "205", "5001", "300", "2015_9", "201 300", "300:1", "201 ", "201\r",
					   " 201", "_:201", "", " ", "20&1", "201\t", "1234567890123", "12345678901234"};
	const char alphabet[] = "0125#* _:\r\t&";
	std::mt19937 random(4573);
	for (int i = 0; i < 150; i++) {
		std::string value;
		for (int n = random() % 16; n > 0; n--)
			value += alphabet[random() % (sizeof(alphabet) - 1)];
		values.push_back(value);
	}
	return values;
}

// Any text as the extension of a recorded call: hoproutes lookup says what
// the real server, sent that call, answers, and refuses what it refuses,
// for the same reason.
TEST(Hoproutes, LookupAgreesWithTheServer)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	TempDir dir;
	dir.routes("3\n", "201->local\n20->192.0.2.7\n5->local\n");
	const std::string call = readFile(FIXTURES_DIR "/pbx-call-answered.bin"), line = "agi_extension: 201\n";
	const size_t at = call.find(line);
	ASSERT_NE(at, std::string::npos);

	std::vector<std::string> values = lookupValues();
	std::vector<std::string> args = {"lookup"};
	args.insert(args.end(), values.begin(), values.end());
	ProgramRun run = hoproutes(dir, args);
	std::vector<std::string> said;
	for (size_t from = 0, lf; (lf = run.out.find('\n', from)) != std::string::npos; from = lf + 1)
		said.push_back(run.out.substr(from, lf - from));
	ASSERT_EQ(said.size(), values.size()) << run.out;

	Server server(dir.path);
	ASSERT_TRUE(server.listening()) << server.err();
	std::string refusals;
	for (size_t i = 0; i < values.size(); i++) {
		Pbx pbx; // a fresh handler, as the tool's "no route" line assumes
		ASSERT_TRUE(pbx.write(call.substr(0, at) + "agi_extension: " + values[i] + "\n" +
				      call.substr(at + line.size())));
		EXPECT_EQ(pbx.read(1 << 16), commandIn(said[i])) << said[i];
		size_t reason = said[i].find("refused by hopserver (");
		if (reason != std::string::npos)
			refusals += said[i].substr(reason + 22, said[i].rfind("), no command sent") - reason - 22) + "\n";
	}
	ASSERT_TRUE(server.handlersGone());
	server.stop();
	std::string reasons;
	std::istringstream err(server.err());
	for (std::string l; std::getline(err, l);)
		reasons += l.substr(l.rfind(" refused: ") + 10) + "\n";
	EXPECT_EQ(reasons, refusals);
	EXPECT_EQ(run.status, 1) << "some of them are refused";

	EXPECT_EQ(hoproutes(dir, {"lookup", "201", "300"}).out,
		  "201: local (COtable.txt:1): EXEC DIAL SIP/201\"\"\n"
		  "300: no route: a fresh handler sends EXEC DIAL H323/300@127.0.0.1\"\"\n");
	EXPECT_EQ(hoproutes(dir, {"lookup", "2015_9", "201 ", ""}).out,
		  "\"2015_9\": refused by hopserver (contains a character that cannot be dialled), no command sent\n"
		  "\"201 \": local (COtable.txt:1): EXEC DIAL SIP/201\"\"\n"
		  "\"\": no extension for hopserver, no command sent\n");
	dir.write("COtable.txt", "201->local\n20->192.0.2.7\n->192.0.2.9\n");
	ProgramRun found = hoproutes(dir, {"lookup", "300", "2050"});
	EXPECT_EQ(found.out, "300: 192.0.2.9 (COtable.txt:3, default route): EXEC DIAL H323/300@192.0.2.9\"\"\n"
			     "2050: 192.0.2.7 (COtable.txt:2): EXEC DIAL H323/2050@192.0.2.7\"\"\n");
	EXPECT_EQ(found.status, 0);
}

TEST(Hoproutes, LookupJsonHoldsTheSameFacts)
{
	TempDir dir;
	dir.routes("3\n", "201->local\n20->192.0.2.7\n5->local\n->192.0.2.9\n");
	std::vector<std::string> args = {"lookup"}, values = lookupValues();
	args.insert(args.end(), values.begin(), values.end());
	ProgramRun run = hoproutes(dir, args);
	args.push_back("--json");
	ProgramRun json = hoproutes(dir, args);
	EXPECT_EQ(json.status, run.status);
	ProgramRun text = asText("lookup", json);
	EXPECT_EQ(text.status, 0) << text.err;
	EXPECT_EQ(text.out, run.out);
	EXPECT_NE(run.out.find("default route"), std::string::npos);

	dir.write("COtable.txt", "201->local\n");
	run = hoproutes(dir, {"lookup", "300"});
	json = hoproutes(dir, {"lookup", "--json", "300"});
	EXPECT_EQ(asText("lookup", json).out, run.out) << "no route";
	EXPECT_EQ(json.status, 0);
}

// The documents are valid UTF-8 JSON whatever bytes an argument or a route
// file holds: bytes that are no UTF-8 read as U+FFFD, as Python reads them.
TEST(Hoproutes, JsonStringsHoldAnyBytes)
{
	TempDir dir;
	const std::vector<std::string> texts = {
		"\x01\x1f\x7f\"\\/\t\r\n", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e \xef\xbf\xbd", // controls; 2, 3, 4 bytes
		"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", // the bounds
		"\x80 \xbf \xc0\xaf \xc1\xbf \xe0\x9f\xbf \xf0\x8f\xbf\xbf", // stray and overlong
		"\xed\xa0\x80 \xed\xbf\xbf \xf4\x90\x80\x80 \xf5\x80 \xff\xfe", // surrogates, past U+10FFFF, never
		"\xe2\x82 \xf0\x9f\x93 \xe2\x82", "\xc3", "\xf0\x9f\x93\x9e\x9e\xc3\xa9\xe2\x28\xa1", // cut short
	};
	auto hex = [](const std::string &bytes) {
		std::string out;
		char two[3];
		for (unsigned char b : bytes)
			snprintf(two, sizeof(two), "%02x", b), out += two;
		return out;
	};
	// and strings of the bytes at the bounds of UTF-8's ranges, at random
	const char bounds[] = "\x01\x1f\"\\a\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xec\xed\xee\xef\xf0"
			      "\xf1\xf3\xf4\xf5\xff";
	std::mt19937 random(8259);
	std::vector<std::string> all = texts;
	for (int i = 0; i < 400; i++) {
		std::string t;
		for (int n = 1 + random() % 8; n > 0; n--)
			t += bounds[random() % (sizeof(bounds) - 1)];
		all.push_back(t);
	}
	dir.routes("1\n", "2->local\n");
	std::vector<std::string> args = {"lookup", "--json"}, check = {JSON_AS_TEXT, "decoded", "lookup"};
	for (const std::string &t : all) {
		args.push_back(t);
		check.push_back(hex(t));
	}
	ProgramRun json = hoproutes(dir, args);
	ProgramRun read = runProgram(PYTHON3_PATH, check, ".", json.out);
	EXPECT_EQ(read.status, 0) << read.err << json.out;

	// prefixes of a route file, listed by diff in the order of their bytes
	const std::vector<std::string> prefixes = {"2\x01\x7f", "2\xc3\xa9", "2\xe2\x82", "2\xed\xa0\x80",
						   "2\xf0\x9f\x93\x9e", "2\xff"};
	std::string live, candidate;
	check = {JSON_AS_TEXT, "decoded", "diff"};
	for (const std::string &p : prefixes) {
		live += p + "->local\n";
		candidate += p + "->192.0.2.7\n";
		check.push_back(hex(p));
	}
	dir.write("COtable.txt", live);
	json = hoproutes(dir, {"diff", "--json"}, candidate);
	read = runProgram(PYTHON3_PATH, check, ".", json.out);
	EXPECT_EQ(read.status, 0) << read.err << json.out;
}

// The server's counters and its last calls, as the table and the lines
// show them, after calls placed with hoproutes call.
TEST(Hoproutes, StatsAndRecentJsonHoldTheSameFacts)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	TempDir dir;
	dir.routes("3\n", "201->local\n20->192.0.2.7\n->192.0.2.9\n");
	{
		Server server(dir.path);
		ASSERT_TRUE(server.listening()) << server.err();
		for (const char *number : {"201", "2055", "300", "300"})
			ASSERT_EQ(hoproutes(dir, {"call", number}).status, 0) << number;
		std::filesystem::remove(dir.path / "nrof_routes.txt"); // a lookup that fails before a table
		ASSERT_EQ(hoproutes(dir, {"call", "201"}).status, 0);
		server.stop();
	}
	ASSERT_TRUE(callsRecorded(HOPROUTES_PATH, dir.path, 5));
	for (auto args : std::vector<std::vector<std::string>>{{"stats"}, {"recent"}, {"recent", "2"}}) {
		ProgramRun run = hoproutes(dir, args);
		EXPECT_EQ(run.status, 0) << run.err;
		args.insert(args.begin() + 1, "--json");
		ProgramRun json = hoproutes(dir, args);
		EXPECT_EQ(json.status, 0) << json.err;
		ProgramRun text = asText(args[0], json);
		EXPECT_EQ(text.status, 0) << text.err << json.out;
		EXPECT_EQ(text.out, run.out) << json.out;
	}
	EXPECT_NE(hoproutes(dir, {"recent"}).out.find(" 2055 192.0.2.7 COtable.txt:2 2 "), std::string::npos);
}

// Times and sums are printed from their integer counters, so that the
// table, the JSON and the Prometheus text show the same digits where a
// double would round them (a change time of ...02.364999999) or lose them
// (a sum of 123456789123456789 ns). A next hop called "other" counts as
// itself, apart from the next hops past the named ones.
TEST(Hoproutes, StatsShowTheCountersOwnDigits)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	TempDir dir;
	dir.routes("1\n", "201->local\n");
	{
		Server server(dir.path); // its statistics file, with its start time
		ASSERT_TRUE(server.listening()) << server.err();
		server.stop();
	}
	const int64_t when = 1798107302364999999, sum = 123456789123456789;
	std::filesystem::path back = std::filesystem::current_path();
	std::filesystem::current_path(dir.path);
	ASSERT_EQ(statsAttach(), 0);
	// "other" first, then one next hop more than are named
	for (int i = 0; i <= STATS_HOP_NAMES; i++) {
		struct stats_call c = {};
		c.record = {when, 1, "201", "", 3, STATS_PATH_INDEX};
		snprintf(c.record.next_hop, sizeof(c.record.next_hop), i == 0 ? "other" : "gw%d", i);
		c.route = STATS_ROUTE_PREFIX;
		c.lookup_ns = i == 0 ? sum - STATS_HOP_NAMES : 1;
		c.table_ctime_ns = when;
		statsCountCall(&c);
	}
	std::filesystem::current_path(back);

	ProgramRun table = hoproutes(dir, {"stats"}), json = hoproutes(dir, {"stats", "--json"}),
		   prom = hoproutes(dir, {"stats", "--prometheus"});
	for (const ProgramRun *run : {&table, &json, &prom})
		ASSERT_EQ(run->status, 0) << run->err;
	for (const char *line : {"COtable.txt changed      2026-12-24T10:15:02.364Z\n",
				 "lookup time              4097 lookups, mean 30133460855.1 us\n",
				 "\n  other                           1\n",
				 "\n  (other)                         1\ncalls recorded "})
		EXPECT_NE(table.out.find(line), std::string::npos) << line << table.out;
	for (const char *member : {"\"table_changed\":\"2026-12-24T10:15:02.364Z\"", "\"sum_ns\":123456789123456789,",
				   "{\"next_hop\":\"other\",\"replies\":1}",
				   "{\"next_hop\":\"(other)\",\"replies\":1}],\"calls_recorded\""})
		EXPECT_NE(json.out.find(member), std::string::npos) << member << json.out;
	for (const char *line : {"\nhopserver_route_table_change_time_seconds 1798107302.364\n",
				 "\nhopserver_lookup_duration_seconds_sum 123456789.123456789\n",
				 "\nhopserver_next_hop_replies_total{next_hop=\"other\"} 1\n",
				 "\nhopserver_next_hop_replies_total{next_hop=\"(other)\"} 1\n"})
		EXPECT_NE(prom.out.find(line), std::string::npos) << line << prom.out;
	EXPECT_EQ(asText("stats", json).out, table.out);

	// the listener's start, a time of the clock's own
	std::smatch started, seconds;
	ASSERT_TRUE(std::regex_search(table.out, started, std::regex("listener started +(\\S+)\n")));
	ASSERT_TRUE(std::regex_search(prom.out, seconds, std::regex("\nhopserver_start_time_seconds (\\d+)\\.(\\d{3})\n")));
	time_t sec = std::stol(seconds[1]);
	struct tm tm;
	char iso[40];
	strftime(iso, sizeof(iso), "%Y-%m-%dT%H:%M:%S", gmtime_r(&sec, &tm));
	EXPECT_EQ(started[1], std::string(iso) + "." + std::string(seconds[2]) + "Z");
	EXPECT_EQ(hoproutes(dir, {"recent", "1"}).out, "2026-12-24T10:15:02.364Z 201 gw4096 COtable.txt:1 3 index\n");
}

// A file that cannot be read is said as without --json, and no document
// is written.
TEST(Hoproutes, JsonOfWhatCannotBeRead)
{
	TempDir dir;
	dir.write("COtable.txt", "201->local\n");
	std::filesystem::create_directory(dir.path / "nrof_routes.txt");
	for (auto args : std::vector<std::vector<std::string>>{
		     {"lookup", "201"}, {"check"}, {"diff", "missing"}, {"stats"}, {"recent", "5"}}) {
		ProgramRun text = hoproutes(dir, args);
		args.push_back("--json");
		ProgramRun json = hoproutes(dir, args);
		EXPECT_EQ(json.status, 2) << args[0];
		EXPECT_EQ(json.err, text.err) << args[0];
		EXPECT_EQ(json.out, "") << args[0];
	}
}

TEST(Hoproutes, WriteRefusesRoutesWithFindings)
{
	TempDir dir;
	dir.routes("1\n", "201->local\n");
	ProgramRun run = hoproutes(dir, {"write"}, "201->local\n20->10.100.200.1234\n");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.out, "COtable.txt:2: next hop longer than 14 characters, route ignored: \"10.100.200.1234\"\n");
	EXPECT_EQ(run.err, "hoproutes: routes refused, nothing written\n");
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n");
	EXPECT_EQ(readFile(dir.path / "nrof_routes.txt"), "1\n");
	EXPECT_EQ(hoproutes(dir, {"write"}, "").status, 1) << "an empty table is refused";
	run = hoproutes(dir, {"write"}, "201->loc\0al\n"s);
	EXPECT_EQ(run.status, 1) << "a line that reads otherwise than it looks is refused";
	run = hoproutes(dir, {"write"}, "201->local\n20_1->192.0.2.7\n");
	EXPECT_EQ(run.status, 1) << "a prefix that no extension can begin is refused";
	EXPECT_EQ(run.out, "COtable.txt:2: prefix \"20_1\" holds a character that no extension can hold, never matched\n");
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n");
	int files = 0;
	for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir.path))
		files++;
	EXPECT_EQ(files, 2) << "no temporary file is left";
}

// The names in a directory.
std::vector<std::string> namesIn(const std::filesystem::path &dir)
{
	std::vector<std::string> names;
	for (auto &e : std::filesystem::directory_iterator(dir))
		names.push_back(e.path().filename().string());
	std::sort(names.begin(), names.end());
	return names;
}

// A write that cannot replace both files replaces neither: whatever can
// fail is done before the first rename, and a second rename that fails all
// the same puts the old table back. Nothing of the attempt is left.
TEST(Hoproutes, WriteIsAllOrNothing)
{
	TempDir dir;
	dir.write("COtable.txt", "201->local\n");
	std::filesystem::create_directory(dir.path / "nrof_routes.txt");
	ProgramRun run = hoproutes(dir, {"write"}, "20->192.0.2.7\n");
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot replace nrof_routes.txt: Is a directory\n");
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n");
	EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"COtable.txt", "nrof_routes.txt"}));
	if (geteuid() != 0)
		GTEST_SKIP() << "an immutable count file needs root; the undo of the first rename was not tested";

	// the second rename fails: an immutable count file, which a rename
	// cannot replace even for root
	std::filesystem::remove(dir.path / "nrof_routes.txt");
	dir.write("nrof_routes.txt", "1\n");
	int fd = open((dir.path / "nrof_routes.txt").c_str(), O_RDONLY);
	int flags = FS_IMMUTABLE_FL;
	if (ioctl(fd, FS_IOC_SETFLAGS, &flags) < 0) {
		close(fd);
		GTEST_SKIP() << "this file system has no immutable files; the undo of the first rename was not tested";
	}
	run = hoproutes(dir, {"write"}, "20->192.0.2.7\n");
	flags = 0;
	ioctl(fd, FS_IOC_SETFLAGS, &flags);
	close(fd);
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot replace nrof_routes.txt: Operation not permitted\n");
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n");
	EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"COtable.txt", "nrof_routes.txt"}));
}

// An operator who owns the table but not the count file cannot keep the
// count file's owner: nothing is written.
TEST(Hoproutes, WriteThatCannotKeepAnOwnerWritesNothing)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give the files to two users";
	TempDir dir;
	dir.routes("1\n", "201->local\n");
	ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
	ASSERT_EQ(chown((dir.path / "COtable.txt").c_str(), 65534, 65534), 0);
	ProgramRun run = runProgram(HOPROUTES_PATH, {"write"}, dir.path, "20->192.0.2.7\n", asNobody);
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot give the new nrof_routes.txt the owner and group of the old one: "
			   "Operation not permitted\n");
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n");
	EXPECT_EQ(readFile(dir.path / "nrof_routes.txt"), "1\n");
	EXPECT_EQ(namesIn(dir.path), (std::vector<std::string>{"COtable.txt", "nrof_routes.txt"}));
}

TEST(Hoproutes, WriteReplacesBothFiles)
{
	TempDir dir, source;
	source.write("routes", "201->local\n20->192.0.2.7\n->192.0.2.9");
	ProgramRun run = hoproutes(dir, {"write", (source.path / "routes").string()});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "wrote 3 routes and compiled the index\n");
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n20->192.0.2.7\n->192.0.2.9\n");
	EXPECT_EQ(readFile(dir.path / "nrof_routes.txt"), "3\n");
	EXPECT_EQ(hoproutes(dir, {"check"}).status, 0);
}

// A reader that opens the files while they are replaced sees the whole of
// the old or the whole of the new, never a part.
TEST(Hoproutes, WriteIsAtomicForConcurrentReaders)
{
	TempDir dir;
	std::string tables[2] = {"", ""};
	for (int i = 0; i < 2000; i++) {
		tables[0] += std::to_string(1000 + i) + "->192.0.2." + std::to_string(i % 250) + "\n";
		tables[1] += std::to_string(5000 + i) + "->local\n";
	}
	dir.routes("2000\n", tables[0]);
	std::atomic<bool> done{false};
	std::atomic<int> reads{0}, torn{0};
	std::thread reader([&] {
		while (!done) {
			std::string seen = readFile(dir.path / "COtable.txt");
			if (seen != tables[0] && seen != tables[1])
				torn++;
			reads++;
		}
	});
	for (int i = 0; i < 30; i++)
		ASSERT_EQ(hoproutes(dir, {"write"}, tables[(i + 1) % 2]).status, 0);
	done = true;
	reader.join();
	EXPECT_EQ(torn, 0) << "of " << reads << " reads";
	EXPECT_GT(reads, 30);
}

struct DiffRun {
	const char *name;
	const char *live;      // COtable.txt in the directory
	std::string candidate; // on standard input
	std::string out, err;
	int status;
};

void PrintTo(const DiffRun &c, std::ostream *os)
{
	*os << c.name;
}

const DiffRun kDiffRuns[] = {
	{"identical", "201->local\n20->192.0.2.7\n->192.0.2.9\n", "201->local\n20->192.0.2.7\n->192.0.2.9\n", "", "", 0},
	{"nested_exceptions", "2->192.0.2.1\n20->192.0.2.3\n201->local\n2012->gw_3\n",
	 "2->192.0.2.2\n20->192.0.2.3\n201->192.0.2.4\n2012->gw_3\n21->192.0.2.1\n",
	 "2: 192.0.2.1 -> 192.0.2.2, except 20 21\n201: local -> 192.0.2.4, except 2012\n", "", 1},
	{"default_added", "20->192.0.2.7\n", "20->192.0.2.7\n->192.0.2.9\n", "default: none -> 192.0.2.9, except 20\n", "", 1},
	{"default_removed", "20->192.0.2.7\n->192.0.2.9\n", "20->192.0.2.7\n", "default: 192.0.2.9 -> none, except 20\n", "", 1},
	{"default_changed", "->192.0.2.1\n20->192.0.2.7\n", "->192.0.2.2\n20->192.0.2.7\n",
	 "default: 192.0.2.1 -> 192.0.2.2, except 20\n", "", 1},
	{"none_and_local_against_an_address", "20->192.0.2.7\n201->local\n", "21->192.0.2.7\n201->192.0.2.8\n",
	 "20: 192.0.2.7 -> none\n201: local -> 192.0.2.8\n21: none -> 192.0.2.7\n", "", 1},
	// the candidate's bad lines are said as check says them, and ignored
	{"candidate_with_bad_lines", "20->192.0.2.7\n21->local\n", "20->192.0.2.7&\n21->local\n22\n",
	 "20: 192.0.2.7 -> none\n",
	 "COtable.txt:1: next hop holds a character other than letters, digits and . : _ [ ], route ignored: "
	 "\"192.0.2.7&\"\nCOtable.txt:3: no next hop, line ignored\n", 1},
	// the live table's bad lines are not the change's
	{"live_bad_lines_quiet", "20->192.0.2.7&\n21->local\n", "21->local\n", "", "", 0},
};

class Diff : public ::testing::TestWithParam<DiffRun> {};

TEST_P(Diff, SaysWhatTheChangeDoes)
{
	const DiffRun &c = GetParam();
	TempDir dir;
	dir.routes("3\n", c.live);
	ProgramRun run = hoproutes(dir, {"diff"}, c.candidate);
	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.status, c.status);
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), c.live) << "diff changes nothing";
}

// The candidate's findings go into the document, not to standard error.
TEST_P(Diff, JsonHoldsTheSameChanges)
{
	const DiffRun &c = GetParam();
	TempDir dir;
	dir.routes("3\n", c.live);
	ProgramRun json = hoproutes(dir, {"diff", "--json"}, c.candidate);
	EXPECT_EQ(json.status, c.status);
	EXPECT_EQ(json.err, "");
	ProgramRun text = asText("diff", json);
	EXPECT_EQ(text.out, c.out) << json.out;
	EXPECT_EQ(text.err, c.err) << json.out;
	EXPECT_EQ(text.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Diff, ::testing::ValuesIn(kDiffRuns),
	[](const auto &info) { return std::string(info.param.name); });

TEST(Hoproutes, DiffReadsFileWhereTheOperatorStands)
{
	TempDir dir, elsewhere;
	dir.routes("1\n", "20->192.0.2.7\n");
	elsewhere.write("new-routes", "20->local\n");
	ProgramRun run = runProgram(HOPROUTES_PATH, {"-C", dir.path.string(), "diff", "new-routes"}, elsewhere.path);
	EXPECT_EQ(run.out, "20: 192.0.2.7 -> local\n");
	EXPECT_EQ(run.status, 1);
}

TEST(Hoproutes, DiffCannotRead)
{
	TempDir dir;
	dir.write("COtable.txt", "20->local\n");
	struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{{"diff"}, "hoproutes: cannot read nrof_routes.txt: No such file or directory\n"},
		{{"diff", "missing"}, "hoproutes: cannot read missing: No such file or directory\n"},
		{{"diff", "."}, "hoproutes: cannot read .: Is a directory\n"},
	};
	for (auto &c : cases) {
		if (c.args.size() > 1)
			dir.write("nrof_routes.txt", "1\n");
		ProgramRun run = hoproutes(dir, c.args, "20->local\n");
		EXPECT_EQ(run.status, 2) << c.args.back();
		EXPECT_EQ(run.err, c.err);
		EXPECT_EQ(run.out, "");
	}
	std::filesystem::remove(dir.path / "COtable.txt");
	ProgramRun run = hoproutes(dir, {"diff"}, "20->local\n");
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "hoproutes: cannot read COtable.txt: No such file or directory\n");
}

// Until the server records calls there is nothing to hold a change
// against, and write says so instead of writing.
TEST(Hoproutes, WriteMaxMovedWithoutRecordedCallsRefuses)
{
	TempDir dir;
	dir.routes("1\n", "20->192.0.2.7\n");
	ProgramRun run = hoproutes(dir, {"write", "--max-moved", "5"}, "20->local\n");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.out, "");
	EXPECT_EQ(run.err, "hoproutes: --max-moved: no recorded calls (cannot read hopserver.stats: No such file or "
			   "directory), routes refused, nothing written\n");
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "20->192.0.2.7\n");

	run = hoproutes(dir, {"write", "--max-moved", "5"}, "20->local&\n");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "hoproutes: routes refused, nothing written\n") << "check's refusal comes first";

	for (auto bad : std::vector<std::vector<std::string>>{{"write", "--max-moved"}, {"write", "--max-moved", "101"},
							       {"write", "--max-moved", "5%"}, {"write", "--max-moved", ""},
							       {"write", "--max-moved", "5", "a", "b"}, {"diff", "a", "b"}}) {
		run = hoproutes(dir, bad, "20->local\n");
		EXPECT_EQ(run.status, 2) << bad.back();
		EXPECT_EQ(run.err.substr(0, 10), "hoproutes:") << bad.back();
	}
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "20->192.0.2.7\n");
}

// The recent-calls figures come from the calls that the server recorded,
// replayed against both tables; write --max-moved holds a change to them.
TEST(Hoproutes, DiffReplaysTheCallsTheServerRecorded)
{
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	TempDir dir;
	dir.routes("3\n", "201->local\n20->192.0.2.7\n->192.0.2.9\n");
	{
		Server server(dir.path);
		ASSERT_TRUE(server.listening()) << server.err();
		for (std::string number : {"201", "201", "201", "205", "205", "205", "205", "2015", "300", "300"}) {
			Pbx pbx;
			ASSERT_TRUE(pbx.writeLines("agi_extension: " + number + "\n"));
			ASSERT_NE(pbx.readLine(), "") << number;
			ASSERT_TRUE(pbx.write("HANGUP\n") && pbx.closedByServer());
		}
		EXPECT_TRUE(server.handlersGone());
	}
	ASSERT_TRUE(callsRecorded(HOPROUTES_PATH, dir.path, 10));
	const std::string candidate = "201->local\n20->192.0.2.8\n->local\n";
	ProgramRun run = hoproutes(dir, {"diff"}, candidate);
	EXPECT_EQ(run.status, 1) << run.err;
	// 2015 stays with 201: local
	EXPECT_EQ(run.out, "default: 192.0.2.9 -> local\n20: 192.0.2.7 -> 192.0.2.8, except 201\n"
			   "recent calls: 6 of 10 would be routed elsewhere\n"
			   "192.0.2.7 -> 192.0.2.8: 4\n192.0.2.9 -> local: 2\n");
	EXPECT_EQ(asText("diff", hoproutes(dir, {"diff", "--json"}, candidate)).out, run.out);
	ProgramRun same = hoproutes(dir, {"diff", "--json"}, readFile(dir.path / "COtable.txt"));
	EXPECT_EQ(same.status, 0);
	EXPECT_NE(same.out.find("\"recent_calls\":{\"calls\":10,\"moved\":0,\"moves\":[]}"), std::string::npos) << same.out;

	run = hoproutes(dir, {"write", "--max-moved", "50"}, candidate);
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "recent calls: 6 of 10 would be routed elsewhere\n192.0.2.7 -> 192.0.2.8: 4\n"
			   "192.0.2.9 -> local: 2\nhoproutes: more than 50% of the recent calls would be routed elsewhere, "
			   "routes refused, nothing written\n");
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n20->192.0.2.7\n->192.0.2.9\n");
	run = hoproutes(dir, {"write", "--max-moved", "60"}, candidate);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), candidate);

	// live files that every lookup fails on: diff and --max-moved refuse
	// them for the lookup's reason, rather than say that nothing moves
	dir.write("nrof_routes.txt", "-1\n");
	const std::string negative = "hoproutes: nrof_routes.txt: the count -1 is negative\n";
	ProgramRun looked = hoproutes(dir, {"lookup", "201"});
	EXPECT_EQ(looked.status, 2);
	EXPECT_EQ(looked.err.substr(looked.err.find("hoproutes:")), negative);
	for (auto args : std::vector<std::vector<std::string>>{{"diff"}, {"diff", "--json"}, {"write", "--max-moved", "100"}}) {
		run = hoproutes(dir, args, candidate);
		EXPECT_EQ(run.status, 2) << args[0];
		EXPECT_EQ(run.err, negative) << args[0];
		EXPECT_EQ(run.out, "") << args[0];
	}
	EXPECT_EQ(readFile(dir.path / "nrof_routes.txt"), "-1\n");
	EXPECT_EQ(hoproutes(dir, {"write"}, candidate).status, 0) << "a plain write mends them";
	EXPECT_EQ(readFile(dir.path / "nrof_routes.txt"), "3\n");
}

// A unit's line, a regular expression matching all of it.
bool hasLine(const std::string &unit, const std::string &line)
{
	return std::regex_search(unit, std::regex("(^|\n)" + line + "\n"));
}

// Each unit as installed, with the built programs in its ExecStart.
TEST(Packaging, UnitsVerify)
{
	if (system("command -v systemd-analyze >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "systemd-analyze is not installed; the unit files were not verified";
	TempDir dir;
	std::string unit = readFile(SERVICE_UNIT);
	unit = std::regex_replace(unit, std::regex("ExecStart=.*"), std::string("ExecStart=") + HOPSERVER_PATH);
	dir.write("hopserver.service", unit);
	dir.write("hopserver.socket", readFile(SOCKET_UNIT));
	unit = std::regex_replace(readFile(METRICS_SERVICE_UNIT), std::regex("ExecStart=\\S+"),
				  std::string("ExecStart=") + HOPROUTES_PATH);
	dir.write("hopserver-metrics.service", unit);
	dir.write("hopserver-metrics.timer", readFile(METRICS_TIMER_UNIT));
	// the man pages are checked where the package installs them
	std::string cmd = "cd " + dir.path.string() +
			  " && systemd-analyze verify --man=no ./hopserver.service ./hopserver.socket "
			  "./hopserver-metrics.service ./hopserver-metrics.timer 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	char buf[4096];
	std::string out;
	while (size_t n = fread(buf, 1, sizeof(buf), p))
		out.append(buf, n);
	EXPECT_EQ(pclose(p), 0) << out;
	EXPECT_EQ(out, "");
}

// The statistics for Prometheus every 15 s, into the textfile collector's
// directory (made only where it is missing, never taken over) and nowhere
// else, with no capability but to write into a directory it does not own,
// and a run that hangs ended well before the next.
TEST(Packaging, MetricsUnitsWriteOnlyTheCollectorsFile)
{
	std::string unit = readFile(METRICS_SERVICE_UNIT), timer = readFile(METRICS_TIMER_UNIT);
	for (const char *line :
	     {"ExecStart=\\S+/hoproutes -C /var/lib/hopserver stats --prometheus --output "
	      "/var/lib/prometheus/node-exporter/hopserver.prom",
	      "ExecStartPre=\\+/bin/mkdir -p -m 0755 /var/lib/prometheus /var/lib/prometheus/node-exporter",
	      "ReadWritePaths=-/var/lib/prometheus/node-exporter", "CapabilityBoundingSet=CAP_DAC_OVERRIDE",
	      "ProtectSystem=strict", "PrivateNetwork=yes", "NoNewPrivileges=yes", "TimeoutStartSec=10s",
	      "ConditionPathExists=/var/lib/hopserver/hopserver.stats"})
		EXPECT_TRUE(hasLine(unit, line)) << line;
	EXPECT_EQ(unit.find("StateDirectory"), std::string::npos);
	EXPECT_TRUE(std::regex_search(timer, std::regex("\nOnUnitActiveSec=15s\n"))) << timer;
}

// A stop or restart must not end the calls being routed, the journal must
// not drop the per-call lines (a limit that it cannot reach), the index may
// be written beside the route files and nowhere else, and no condition
// skips the server while its socket takes calls.
TEST(Packaging, ServiceUnitKeepsCallsAndLines)
{
	std::string unit = readFile(SERVICE_UNIT);
	for (const char *line : {"KillMode=process", "LogRateLimitIntervalSec=1s", "LogRateLimitBurst=4294967295",
				 "WorkingDirectory=/var/lib/hopserver", "ReadWritePaths=/var/lib/hopserver",
				 "ProtectSystem=strict"})
		EXPECT_TRUE(hasLine(unit, line)) << line;
	EXPECT_EQ(unit.find("\nCondition"), std::string::npos);
}

// systemd holds the server's address, queued as deep as the server's own
// listen() asks, from before the PBX starts, once the route files are
// there; the service runs only on it, and stops with it. Nothing ties the
// socket to the service's stop or restart, which would close it and reset
// the calls waiting in it.
TEST(Packaging, SocketUnitHoldsTheAddressAcrossRestarts)
{
	std::string socket = readFile(SOCKET_UNIT), service = readFile(SERVICE_UNIT);
	for (const char *line : {"ListenStream=127.0.0.1:4573", "Backlog=2147483647", "WantedBy=sockets.target",
				 "Before=asterisk.service", "IPAddressDeny=any", "IPAddressAllow=localhost",
				 "ConditionPathExists=/var/lib/hopserver/COtable.txt",
				 "ConditionPathExists=/var/lib/hopserver/nrof_routes.txt"})
		EXPECT_TRUE(hasLine(socket, line)) << line;
	EXPECT_FALSE(std::regex_search(socket, std::regex("\n(PartOf|BindsTo|Requires|Accept=yes)"))) << socket;
	EXPECT_TRUE(hasLine(service, "BindsTo=hopserver.socket"));
	EXPECT_TRUE(hasLine(service, "After=(.* )?hopserver\\.socket( .*)?"));
}

// One step of the dialplan's extension: its label, application and arguments.
struct DialplanStep {
	std::string label, app, args;
};

std::vector<DialplanStep> dialplanSteps()
{
	std::ifstream conf(EXAMPLES_DIR "/pbx/extensions.conf");
	std::regex step(R"(^\s*(exten\s*=>\s*[^,]+,1|same\s*=>\s*n(\(([A-Za-z0-9_]+)\))?),([A-Za-z]+)\((.*)\)$)");
	std::vector<DialplanStep> steps;
	std::smatch m;
	for (std::string line; std::getline(conf, line);)
		if (std::regex_match(line, m, step))
			steps.push_back({m[3], m[4], m[5]});
	return steps;
}

TEST(Packaging, DialplanHandsCallsToHopserver)
{
	std::ifstream conf(EXAMPLES_DIR "/pbx/extensions.conf");
	std::string line, agi;
	std::regex statement(R"(^(\[[A-Za-z0-9_-]+\]|\s*(exten|same)\s*=>\s*\S.*)$)");
	int lineno = 0;
	while (std::getline(conf, line)) {
		lineno++;
		if (line.empty() || line[0] == ';')
			continue;
		EXPECT_TRUE(std::regex_match(line, statement)) << "extensions.conf:" << lineno << ": " << line;
		if (line.find("AGI(") != std::string::npos)
			agi = line;
	}
	EXPECT_NE(agi.find("AGI(agi://127.0.0.1)"), std::string::npos);
}

// A call that cannot reach hopserver gets the congestion tone and a warning
// naming hopserver in the PBX's log; a routed call hangs up before it.
TEST(Packaging, DialplanTellsWhenHopserverIsUnreachable)
{
	std::vector<DialplanStep> steps = dialplanSteps();
	auto at = [&](auto pred) { return std::find_if(steps.begin(), steps.end(), pred); };
	auto agi = at([](const DialplanStep &s) { return s.app == "AGI"; });
	ASSERT_NE(agi, steps.end());
	ASSERT_NE(agi + 1, steps.end());
	std::smatch m;
	std::regex failed(R"re(^\$\["\$\{AGISTATUS\}" = "FAILURE"\]\?([A-Za-z0-9_]+)$)re");
	ASSERT_EQ(agi[1].app, "GotoIf");
	ASSERT_TRUE(std::regex_match(agi[1].args, m, failed)) << agi[1].args;
	std::string label = m[1];
	auto warn = at([&](const DialplanStep &s) { return s.label == label; });
	ASSERT_NE(warn, steps.end()) << "no step labelled " << label;
	EXPECT_TRUE(std::any_of(agi + 2, warn, [](const DialplanStep &s) { return s.app == "Hangup"; }));
	EXPECT_EQ(warn->app, "Log");
	EXPECT_EQ(warn->args.rfind("WARNING,", 0), 0u) << warn->args;
	EXPECT_NE(warn->args.find("hopserver"), std::string::npos) << warn->args;
	ASSERT_NE(warn + 1, steps.end());
	EXPECT_EQ(warn[1].app, "Congestion");
}

} // namespace

namespace {

// A route table kept elsewhere behind a symbolic link is written where the
// link leads, atomically in that directory: the link stays, and later
// changes of its target still apply.
TEST(Hoproutes, WriteFollowsSymbolicLinks)
{
	TempDir dir, elsewhere;
	elsewhere.routes("1\n", "201->local\n");
	std::filesystem::create_symlink(elsewhere.path / "COtable.txt", dir.path / "COtable.txt");
	std::filesystem::create_symlink(elsewhere.path / "nrof_routes.txt", dir.path / "nrof_routes.txt");
	ProgramRun run = hoproutes(dir, {"write"}, "201->local\n20->192.0.2.7\n");
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_TRUE(std::filesystem::is_symlink(dir.path / "COtable.txt"));
	EXPECT_TRUE(std::filesystem::is_symlink(dir.path / "nrof_routes.txt"));
	EXPECT_EQ(readFile(elsewhere.path / "COtable.txt"), "201->local\n20->192.0.2.7\n");
	EXPECT_EQ(readFile(elsewhere.path / "nrof_routes.txt"), "2\n");
	for (auto &e : std::filesystem::directory_iterator(elsewhere.path))
		EXPECT_TRUE(e.path().filename() == "COtable.txt" || e.path().filename() == "nrof_routes.txt") << e.path();

	elsewhere.write("COtable.txt", "201->local\n20->192.0.2.8\n");
	EXPECT_EQ(hoproutes(dir, {"lookup", "205"}).out.substr(0, 15), "205: 192.0.2.8 ");

	std::filesystem::remove(elsewhere.path / "COtable.txt");
	run = hoproutes(dir, {"write"}, "201->local\n");
	EXPECT_EQ(run.status, 2);
	EXPECT_NE(run.err.find("COtable.txt is a symbolic link that leads to no file"), std::string::npos) << run.err;
}

// Run as root over files of the server's user and group, write keeps their
// owner, group and mode, and so does the index it compiles.
TEST(Hoproutes, WriteKeepsOwnerAndGroup)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to give files to another user";
	TempDir dir;
	dir.routes("1\n", "201->local\n");
	ASSERT_EQ(hoproutes(dir, {"compile"}).status, 0);
	for (const char *f : {"COtable.txt", "nrof_routes.txt", "COtable.cdb"}) {
		ASSERT_EQ(chown((dir.path / f).c_str(), 65534, 65534), 0);
		ASSERT_EQ(chmod((dir.path / f).c_str(), 0640), 0);
	}
	ProgramRun run = hoproutes(dir, {"write"}, "201->local\n20->192.0.2.7\n");
	EXPECT_EQ(run.status, 0) << run.err;
	for (const char *f : {"COtable.txt", "nrof_routes.txt", "COtable.cdb"}) {
		struct stat st;
		ASSERT_EQ(stat((dir.path / f).c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, 65534u) << f;
		EXPECT_EQ(st.st_gid, 65534u) << f;
		EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
	}
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n20->192.0.2.7\n");

	// the index is the server's, the owner of its statistics, even where
	// there was none before
	std::filesystem::remove(dir.path / "COtable.cdb");
	dir.write("hopserver.stats", "");
	ASSERT_EQ(chown((dir.path / "hopserver.stats").c_str(), 65534, 65534), 0);
	ASSERT_EQ(hoproutes(dir, {"compile"}).status, 0);
	struct stat st;
	ASSERT_EQ(stat((dir.path / "COtable.cdb").c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 65534u);
	EXPECT_EQ(st.st_gid, 65534u);
}

// Run by root over the server's files, check and write say what the
// server's user, the owner of hopserver.stats, cannot read in the working
// directory, or where it cannot create or replace its index; and that
// user, compiling the index there itself, meets just those failures.
TEST(Hoproutes, CheckSaysWhatTheServerCannotReach)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, and files of another user";
	const std::string nobody = "the server's user nobody ";
	struct {
		const char *name;
		mode_t dirMode;
		gid_t dirGroup;
		mode_t tableMode, countMode; // root's files
		gid_t tableGroup;
		bool stats, rootIndex; // the server's hopserver.stats; a COtable.cdb of root's
		std::string out;       // check's findings
	} cases[] = {
		{"package_layout", 01775, 65534, 0644, 0644, 0, true, false, ""},
		{"table_for_root_only", 01775, 65534, 0600, 0644, 0, true, false,
		 "COtable.txt: " + nobody + "cannot read it (owner root, group root, mode 0600)\n"},
		{"count_for_roots_group", 01775, 65534, 0644, 0640, 0, true, false,
		 "nrof_routes.txt: " + nobody + "cannot read it (owner root, group root, mode 0640)\n"},
		{"table_for_the_servers_group", 01775, 65534, 0640, 0644, 65534, true, false, ""},
		{"directory_not_writable", 0755, 0, 0644, 0644, 0, true, false,
		 ".: " + nobody + "cannot create its index COtable.cdb in this directory (owner root, group root, mode 0755)\n"},
		{"directory_closed", 0750, 0, 0644, 0644, 0, true, false,
		 ".: " + nobody + "cannot enter this directory, nor read the route files in it (owner root, group root, "
		 "mode 0750)\n"},
		{"roots_index_in_a_sticky_directory", 01775, 65534, 0644, 0644, 0, true, true,
		 "COtable.cdb: " + nobody + "cannot replace it in this sticky directory (owner root, group root, mode 0644)\n"},
		{"roots_index_elsewhere", 0775, 65534, 0644, 0644, 0, true, true, ""},
		{"no_statistics", 0700, 0, 0600, 0600, 0, false, false, ""}, // no user known, nothing said
	};
	for (auto &c : cases) {
		TempDir dir;
		dir.routes("1\n", "201->local\n");
		if (c.stats) {
			dir.write("hopserver.stats", "");
			ASSERT_EQ(chown((dir.path / "hopserver.stats").c_str(), 65534, 65534), 0);
		}
		if (c.rootIndex)
			dir.write("COtable.cdb", "");
		ASSERT_EQ(chown((dir.path / "COtable.txt").c_str(), 0, c.tableGroup), 0);
		ASSERT_EQ(chmod((dir.path / "COtable.txt").c_str(), c.tableMode), 0);
		ASSERT_EQ(chmod((dir.path / "nrof_routes.txt").c_str(), c.countMode), 0);
		ASSERT_EQ(chown(dir.path.c_str(), 0, c.dirGroup), 0);
		ASSERT_EQ(chmod(dir.path.c_str(), c.dirMode), 0);

		ProgramRun check = hoproutes(dir, {"check"});
		EXPECT_EQ(check.out, c.out) << c.name;
		EXPECT_EQ(check.status, c.out.empty() ? 0 : 1) << c.name;
		EXPECT_EQ(check.err, "") << c.name;
		ProgramRun json = hoproutes(dir, {"check", "--json"});
		EXPECT_EQ(asText("check", json).out, c.out) << c.name << json.out;
		if (c.stats) {
			ProgramRun compile = runProgram(HOPROUTES_PATH, {"compile"}, dir.path, "", asNobody);
			EXPECT_EQ(compile.status, c.out.empty() ? 0 : 2) << c.name << ": the server's user compiling\n" << compile.err;
		}
		ProgramRun write = hoproutes(dir, {"write"}, "201->local\n20->192.0.2.7\n");
		if (c.out.empty()) {
			EXPECT_EQ(write.status, 0) << c.name << write.err;
			continue;
		}
		EXPECT_EQ(write.status, 1) << c.name;
		EXPECT_EQ(write.out, c.out) << c.name;
		EXPECT_EQ(write.err, "hoproutes: routes refused, nothing written\n") << c.name;
		EXPECT_EQ(readFile(dir.path / "COtable.txt"), "201->local\n") << c.name;
	}
}

// In a sticky directory the server can replace only its own files. Root's
// tools, before the server has run there, know no user to give the index
// to, and leave its compile to the server, which can then replace the index
// after every later change.
TEST(Hoproutes, RootLeavesTheIndexOfAStickyDirectoryToTheServer)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root, and the server run as another user";
	ASSERT_FALSE(portListening()) << "127.0.0.1:" << kPort << " is taken by another program";
	TempDir dir;
	ASSERT_EQ(chown(dir.path.c_str(), 0, 65534), 0);
	ASSERT_EQ(chmod(dir.path.c_str(), 01775), 0); // as the package makes /var/lib/hopserver
	ProgramRun run = hoproutes(dir, {"write"}, "201->local\n20->192.0.2.7\n");
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "wrote 2 routes; hopserver compiles the index on its next call\n");
	EXPECT_EQ(run.err, "hoproutes: cannot compile the route index: cannot give ./COtable.cdb to the server's user: "
			   "no ./hopserver.stats names the server's user yet\n");
	EXPECT_FALSE(std::filesystem::exists(dir.path / "COtable.cdb"));
	EXPECT_EQ(hoproutes(dir, {"compile"}).status, 2);

	Server server(dir.path, asNobody);
	ASSERT_TRUE(server.listening()) << server.err();
	auto call = [](const std::string &number) {
		Pbx pbx;
		pbx.writeLines("agi_extension: " + number + "\n");
		std::string reply = pbx.readLine();
		pbx.write("HANGUP\n");
		pbx.closedByServer();
		return reply;
	};
	// an index file by its inode and change time (a new one may get the
	// inode of one removed); none when there is none
	auto indexFile = [&] {
		struct stat st;
		return stat((dir.path / "COtable.cdb").c_str(), &st) == 0
			       ? std::pair<ino_t, int64_t>(st.st_ino, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec)
			       : std::pair<ino_t, int64_t>(0, 0);
	};
	std::pair<ino_t, int64_t> last(0, 0);
	for (const char *hop : {"192.0.2.7", "192.0.2.8", "192.0.2.9"}) {
		dir.write("COtable.txt", std::string("201->local\n20->") + hop + "\n"); // by hand, in place
		EXPECT_EQ(call("205"), std::string("EXEC DIAL H323/205@") + hop + "\"\"\n");
		// the call had the server compile an index of its own (the write in
		// place had the server's watcher remove the last one)
		for (int i = 0; i < 100 && (indexFile() == last || indexFile().first == 0); i++)
			std::this_thread::sleep_for(20ms);
		ASSERT_NE(indexFile(), last) << server.err();
		ASSERT_NE(indexFile().first, 0u) << server.err();
		last = indexFile();
		struct stat st;
		ASSERT_EQ(stat((dir.path / "COtable.cdb").c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, 65534u) << "the server's own index";
	}
	EXPECT_TRUE(server.handlersGone());
	server.stop();
	EXPECT_EQ(server.err().find("cannot compile"), std::string::npos) << server.err();
}

// Not a regular file in place of the table: the tools say so at once,
// with exit status 2, instead of waiting or reading without end.
TEST(Hoproutes, TableThatIsNoRegularFileCannotBeRead)
{
	TempDir dir;
	dir.write("nrof_routes.txt", "1\n");
	std::filesystem::create_symlink("/dev/zero", dir.path / "COtable.txt");
	ProgramRun check = hoproutes(dir, {"check"});
	EXPECT_EQ(check.status, 2);
	EXPECT_EQ(check.err, "hoproutes: cannot read COtable.txt: not a regular file\n");
	EXPECT_EQ(hoproutes(dir, {"lookup", "201"}).status, 2);
	std::filesystem::remove(dir.path / "COtable.txt");
	ASSERT_EQ(mkfifo((dir.path / "COtable.txt").c_str(), 0644), 0);
	check = hoproutes(dir, {"check"});
	EXPECT_EQ(check.status, 2);
	EXPECT_EQ(check.err, "hoproutes: cannot read COtable.txt: not a regular file\n");
	EXPECT_EQ(hoproutes(dir, {"compile"}).status, 2);
}

const char kNoTableFile[] = "You must have the CO monitor running with subroutine write_plaintext! "
			    "It will populate the file COtable.txt.\n";

// A lookup that fails says, after the lookup's own message, which file and why.
TEST(Hoproutes, LookupSaysWhichFileItCannotRead)
{
	TempDir dir;
	dir.write("nrof_routes.txt", "1\n");
	ProgramRun run = hoproutes(dir, {"lookup", "201"});
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, std::string(kNoTableFile) + "hoproutes: cannot read COtable.txt: No such file or directory\n");
	dir.routes("-1\n", "201->local\n");
	run = hoproutes(dir, {"lookup", "201"});
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(run.err, "ERROR: hashtbl_create() failed\nhoproutes: nrof_routes.txt: the count -1 is negative\n");
}

// A lookup from the text files says how many of the table's routes it
// ignored, with the first few as the server says them, once for all the
// numbers looked up; check lists them all.
TEST(Hoproutes, LookupSaysHowManyLinesItIgnored)
{
	const std::string bad = "next hop holds a character other than letters, digits and . : _ [ ], route ignored\n";
	auto ignored = [&](std::vector<int> lines) {
		std::string said;
		for (int l : lines)
			said += "COtable.txt:" + std::to_string(l) + ": " + bad;
		return said;
	};
	std::string many = "201->local\n";
	for (int i = 0; i < 3000; i++)
		many += std::to_string(3000 + i) + (i % 600 == 0 ? "->192.0.2.7&\n" : "->192.0.2.7\n");
	struct {
		const char *name;
		std::string table;
		std::vector<std::string> args;
		bool compiled; // an index answers, whose compile said the bad lines
		std::string err;
	} cases[] = {
		{"clean", "201->local\n20->gw_1\n", {"lookup", "201", "205"}, false, ""},
		{"few", "201->local\n20->a&\n\n21->b c\n", {"lookup", "201", "205", "--json"}, false, ignored({2, 4})},
		{"many", many, {"lookup", "201", "3001", "2015_9"}, false,
		 ignored({2, 602, 1202}) + "hoproutes: 5 lines of COtable.txt ignored, the first 3 above; hoproutes check lists "
					    "them all\n"},
		{"refused_only", "201->local\n20->a&\n", {"lookup", "2015_9"}, false, ""},
		{"from_the_index", "201->local\n20->a&\n", {"lookup", "201"}, true, ""},
	};
	for (auto &c : cases) {
		TempDir dir;
		dir.routes("1\n", c.table);
		if (c.compiled) {
			ASSERT_EQ(hoproutes(dir, {"compile"}).err, ignored({2})) << c.name;
		}
		ProgramRun run = hoproutes(dir, c.args);
		EXPECT_EQ(run.err, c.err) << c.name;
		EXPECT_NE(run.status, 2) << c.name;
	}
}

// A tool that would wait for ever ends with an alarm, as a failure.
void alarmAfter10s()
{
	alarm(10);
}

ProgramRun shell(const TempDir &dir, const std::string &command)
{
	return runProgram("/bin/sh", {"-c", command}, dir.path, "", alarmAfter10s);
}

// What is not a regular file is never waited on or read without end: FILE
// must be a regular file, standard input a regular file or a pipe, and a
// FIFO in place of the statistics is no statistics file.
TEST(Hoproutes, NoToolWaitsOnWhatIsNoRegularFile)
{
	TempDir dir;
	dir.routes("1\n", "20->192.0.2.7\n");
	ASSERT_EQ(mkfifo((dir.path / "hopserver.stats").c_str(), 0644), 0);
	ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0644), 0);
	dir.write("routes", "20->local\n");
	const std::string noStats = "hoproutes: cannot read hopserver.stats: not a regular file\n";
	struct {
		std::vector<std::string> args;
		int status;
		std::string out, err;
	} cases[] = {
		{{"stats"}, 2, "", noStats},
		{{"stats", "--prometheus"}, 2, "", noStats},
		{{"recent"}, 2, "", noStats},
		{{"diff", "routes"}, 1, "20: 192.0.2.7 -> local\n", ""},
		{{"write", "--max-moved", "5", "routes"}, 1, "",
		 "hoproutes: --max-moved: no recorded calls (cannot read hopserver.stats: not a regular file), routes "
		 "refused, nothing written\n"},
		{{"diff", "fifo"}, 2, "", "hoproutes: cannot read fifo: not a regular file\n"},
		{{"diff", "/dev/zero"}, 2, "", "hoproutes: cannot read /dev/zero: not a regular file\n"},
		{{"write", "fifo"}, 2, "", "hoproutes: cannot read fifo: not a regular file\n"},
	};
	for (auto &c : cases) {
		ProgramRun run = runProgram(HOPROUTES_PATH, c.args, dir.path, "", alarmAfter10s);
		EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args.back();
		EXPECT_EQ(run.out, c.out) << c.args[0] << " " << c.args.back();
		EXPECT_EQ(run.err, c.err) << c.args[0] << " " << c.args.back();
	}
	const std::string tool = HOPROUTES_PATH;
	ProgramRun run = shell(dir, "printf '20->local\\n' | " + tool + " diff");
	EXPECT_EQ(run.out, "20: 192.0.2.7 -> local\n") << "diff takes a pipe, as write does";
	EXPECT_EQ(run.status, 1) << run.err;
	run = shell(dir, tool + " diff </dev/zero");
	EXPECT_EQ(run.err, "hoproutes: cannot read standard input: not a regular file or a pipe\n");
	EXPECT_EQ(run.status, 2);
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "20->192.0.2.7\n");
}

void limitAddressSpace()
{
	struct rlimit limit = {128 << 20, 128 << 20};
	setrlimit(RLIMIT_AS, &limit);
}

// Routes too many to hold under an address-space limit: a message and exit
// status 2, never an abort.
TEST(Hoproutes, RoutesTooLargeToHoldAreRefused)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit";
#endif
	TempDir dir;
	dir.routes("1\n", "20->192.0.2.7\n");
	dir.write("zeros", "");
	ASSERT_EQ(truncate((dir.path / "zeros").c_str(), 1L << 30), 0); // 1 GiB, sparse
	std::string many;
	for (int i = 0; i < 2200000; i++) // 70 MiB of routes held, 33 MiB of text
		many += std::to_string(1000000 + i) + "->local\n";
	dir.write("routes", many);
	// write holds the text; diff reads a file where it stands, and holds
	// only its routes
	for (auto args : std::vector<std::vector<std::string>>{{"write", "zeros"}, {"write", "routes"}, {"diff", "routes"}}) {
		ProgramRun run = runProgram(HOPROUTES_PATH, args, dir.path, "", limitAddressSpace);
		EXPECT_EQ(run.status, 2) << args[0] << " " << args[1];
		EXPECT_EQ(run.err, "hoproutes: cannot read " + args[1] + ": Cannot allocate memory\n") << args[0];
	}
	EXPECT_EQ(readFile(dir.path / "COtable.txt"), "20->192.0.2.7\n");
}

} // namespace

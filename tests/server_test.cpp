// The built hopserver, started in a working directory of fixture route files
// and spoken to over 127.0.0.1:4573 as the PBX does: the exact reply bytes,
// standard output and standard error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "harness.h"

using namespace hop;

namespace {

// The longer prefix decides: 201 matches both lines and goes to local, while 205 matches only 20
// and goes to 192.0.2.7. A number such as 300 matches neither line.
const char kTable[] = "201->local\n20->192.0.2.7\n";
const std::string kSip201 = "EXEC DIAL SIP/201\"\"\n";
const std::string kH323_205 = "EXEC DIAL H323/205@192.0.2.7\"\"\n";
// Once, from the index compile that the call started: the call's own
// lookup leaves the table's bad lines to it.
const char kUnsafeHopOnce[] =
	"COtable.txt:1: next hop holds a character other than letters, digits and . : _ [ ], route ignored\n";
// The lookup's message for a table that cannot be read, and which and why.
const char kNoTableFile[] = "You must have the CO monitor running with subroutine write_plaintext! "
			    "It will populate the file COtable.txt.\n"
			    "hopserver: cannot read COtable.txt: No such file or directory\n";

// Console text of one connection that got these replies in this order. Each reply already ends in
// a line feed, so the one added here leaves an empty line after it. With no replies, only the
// connection line is expected.
std::string stdoutFor(const std::vector<std::string> &replies)
{
	std::string out = "Another connection...\n";
	for (const std::string &r : replies)
		out += "Sent:\n" + r + "\n";
	return out;
}

// Fixture for tests that talk to a running server. SetUp writes the route files but starts
// nothing, so a test can change them before it calls start().
class ServerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(portListening())
			<< "127.0.0.1:" << kPort << " is taken by another program; stop it to run these tests";
		dir_.routes("3\n", kTable);
	}
	// Calling this again builds the new Server before the old one is destroyed, so the old one
	// must be stopped first or the two compete for the port.
	void start()
	{
		server_ = std::make_unique<Server>(dir_.path);
		ASSERT_TRUE(server_->listening()) << "hopserver did not start: " << server_->err();
	}
	// Ends the call with HANGUP: nothing more comes, and the server closes.
	static void hangUp(Pbx &pbx)
	{
		ASSERT_TRUE(pbx.write("HANGUP\n"));
		EXPECT_EQ(pbx.read(1 << 20), "") << "bytes after the replies";
		EXPECT_TRUE(pbx.closedByServer());
	}
	bool indexCompiled()
	{
		// The index may appear after the reply that started its compile, so this polls for about 2
		// s (1000 waits of 2 ms) before giving up.
		for (int i = 0; i < 1000 && !std::filesystem::exists(dir_.path / "COtable.cdb"); i++)
			std::this_thread::sleep_for(2ms);
		return std::filesystem::exists(dir_.path / "COtable.cdb");
	}
	// Declared before server_, so it is destroyed after it: the server is gone before its working
	// directory is.
	TempDir dir_;
	std::unique_ptr<Server> server_;
};

// One step of a call: bytes the PBX writes (each line a write of its own,
// or all in one write), and the reply that must come back for them.
struct Step {
	std::string bytes;
	// Empty when the step must get no answer.
	std::string reply;
	// Matters when one step holds two extension lines: only the first of a receive is answered,
	// and separate writes could arrive as separate receives.
	bool oneWrite = false;
};

struct CallCase {
	const char *name;
	const char *table; // COtable.txt; none: the file is missing
	std::vector<Step> steps;
	// The whole standard error of the run, compared exactly, so an empty string means that nothing
	// may be printed.
	std::string err;
};

void PrintTo(const CallCase &c, std::ostream *os)
{
	*os << c.name;
}

// Longer than the 999 bytes at which an unfinished line is scanned as it stands, so the text after
// the name falls in the tail, which must not be taken for a line.
const std::string kLongName(1200, 'A');

const CallCase kCalls[] = {
	{"sip_form", kTable, {{"agi_extension: 201\n", kSip201}}, ""},
	{"h323_form", kTable, {{"agi_extension: 205\n", kH323_205}}, ""},
	{"no_route_goes_to_initial_hop", kTable, {{"agi_extension: 300\n", "EXEC DIAL H323/300@127.0.0.1\"\"\n"}}, ""},
	{"capital_local_is_an_address", "201->Local\n", {{"agi_extension: 201\n", "EXEC DIAL H323/201@Local\"\"\n"}}, ""},
	{"local_with_space_is_ignored", "201->local \n",
	 {{"agi_extension: 201\n", "EXEC DIAL H323/201@127.0.0.1\"\"\n"}}, kUnsafeHopOnce},
	{"crlf_route_file", "201->local\r\n", {{"agi_extension: 201\n", kSip201}}, ""},
	{"crlf_from_pbx", kTable, {{"agi_extension: 201\r\n", kSip201}}, ""},
	{"not_the_token", kTable,
	 {{"agi_Extension: 201\nagi_extensions: 201\nagi_extension2: 201\n", ""},
	  {"agi_extension: 201\n", kSip201}}, ""},
	{"first_extension_of_a_receive", kTable,
	 {{"agi_extension: 201\nagi_extension: 205\n", kSip201, true}, {"agi_priority: 1\n", ""}}, ""},
	{"line_cut_across_writes", kTable, {{"agi_exten", ""}, {"sion: 2", ""}, {"01\n", kSip201}}, ""},
	{"caller_id_name_cannot_dial", kTable,
	 {{"agi_calleridname: extension 911\nagi_dnid: extension 912\nagi_extension: 201\n", kSip201}}, ""},
	{"overlong_caller_id_name", kTable,
	 {{"agi_calleridname: " + kLongName + " extension 911\nagi_extension: 201\n", kSip201},
	  {"agi_extension: 205\n", kH323_205}}, ""},
	{"refused_too_long", kTable,
	 {{"agi_extension: 12345678901234\n", ""}, {"agi_extension: 201\n", kSip201}},
	 "hopserver: extension \"12345678901234\" refused: longer than 13 characters\n"},
	{"refused_command_characters", kTable,
	 {{"agi_extension: 201\"\"&x\n", ""}, {"agi_extension: 201\n", kSip201}},
	 "hopserver: extension \"201\\\"\\\"&x\" refused: contains a character that cannot be dialled\n"},
	{"refused_control_character", kTable,
	 {{std::string("agi_extension: 20\x01\n"), ""}},
	 "hopserver: extension \"20\\x01\" refused: contains a character that cannot be dialled\n"},
	{"second_extension_own_route", kTable,
	 {{"agi_extension: 201\n", kSip201}, {"agi_extension: 205\n", kH323_205}}, ""},
	{"second_extension_keeps_last_hop", kTable,
	 {{"agi_extension: 205\n", kH323_205}, {"agi_extension: 300\n", "EXEC DIAL H323/300@192.0.2.7\"\"\n"}}, ""},
	{"failed_lookup_still_dials", nullptr,
	 {{"agi_extension: 201\n", "EXEC DIAL H323/201@127.0.0.1\"\"\n"}}, kNoTableFile},
};

class Call : public ServerTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(Call, RepliesExactly)
{
	const CallCase &c = GetParam();
	std::vector<std::string> replies;

	// SetUp has already written a table, so it is removed here to let a null table mean a missing
	// file.
	std::filesystem::remove(dir_.path / "COtable.txt");
	if (c.table)
		dir_.write("COtable.txt", c.table);
	start();
	Pbx pbx;
	ASSERT_TRUE(pbx.connected());
	for (const Step &s : c.steps) {
		ASSERT_TRUE(s.oneWrite ? pbx.write(s.bytes) : pbx.writeLines(s.bytes));
		// Reading with a timeout also keeps the next step's bytes out of
		// this step's receive.
		EXPECT_EQ(s.reply.empty() ? pbx.drain(60ms) : pbx.read(s.reply.size()), s.reply);
		// Collects the expected replies, not the received ones, so the console output is checked
		// independently of what the socket delivered.
		if (!s.reply.empty())
			replies.push_back(s.reply);
	}
	hangUp(pbx);
	EXPECT_TRUE(server_->handlersGone());
	// Waits for the compile before the server is stopped, because a case may expect a message that
	// the compile prints. Without a table, or without any answered extension, no index is
	// expected.
	if (c.table && !replies.empty()) {
		EXPECT_TRUE(indexCompiled()) << "the first call compiles the route index";
	}
	server_->stop();
	EXPECT_EQ(server_->out(), stdoutFor(replies));
	EXPECT_EQ(server_->err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(Cases, Call, ::testing::ValuesIn(kCalls),
	[](const auto &info) { return std::string(info.param.name); });

// The bytes a real PBX sent, replayed one line per write: the variables,
// the reply, then the rest of the call.
class Fixture : public ServerTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(Fixture, ReplaysRealCall)
{
	std::string bytes = readFile(std::filesystem::path(FIXTURES_DIR) / GetParam());
	// The variables end at the first empty line. Cutting at end + 2 keeps both line feeds in the
	// first part, and the reply must come before the rest is sent.
	size_t end = bytes.find("\n\n");
	ASSERT_NE(end, std::string::npos);

	start();
	Pbx pbx;
	ASSERT_TRUE(pbx.writeLines(bytes.substr(0, end + 2)));
	EXPECT_EQ(pbx.readLine(), kSip201);
	ASSERT_TRUE(pbx.writeLines(bytes.substr(end + 2)));
	// A recording without a HANGUP line gives the server no reason to close, so the test first
	// checks that nothing more comes and then closes its own side.
	if (bytes.find("HANGUP\n") == std::string::npos) {
		EXPECT_EQ(pbx.drain(60ms), "");
		pbx.close(); // this PBX ends the AGI step by closing
	} else {
		EXPECT_TRUE(pbx.closedByServer());
	}
	EXPECT_TRUE(server_->handlersGone());
	server_->stop();
	EXPECT_EQ(server_->out(), stdoutFor({kSip201}));
	EXPECT_EQ(server_->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Pbx, Fixture,
	::testing::Values("pbx-call-answered.bin", "pbx-call-unanswered.bin", "pbx-call-exit-on-hangup.bin",
			  "pbx-call-callerid-name.bin"),
	[](const auto &info) {
		// GoogleTest allows only letters, digits and underscores in these names:
		// "pbx-call-answered.bin" becomes "pbx_call_answered".
		std::string n = info.param;
		n = n.substr(0, n.find('.'));
		for (char &c : n)
			if (c == '-')
				c = '_';
		return n;
	});

TEST_F(ServerTest, OverlongCallerIdNameSplitAnywhere)
{
	const std::string vars = "agi_calleridname: " + kLongName + " extension 911\nagi_extension: 201\n";
	std::mt19937 random(4573);

	start();
	for (int call = 0; call < 5; call++) {
		Pbx pbx;
		// The text is 1252 bytes. Four random cuts between 1 and 1251, with both ends added, make
		// five pieces once sorted; two equal cuts make an empty piece.
		std::vector<size_t> cuts = {0, vars.size()};
		for (int i = 0; i < 4; i++)
			cuts.push_back(std::uniform_int_distribution<size_t>(1, vars.size() - 1)(random));
		std::sort(cuts.begin(), cuts.end());
		for (size_t i = 0; i + 1 < cuts.size(); i++) {
			ASSERT_TRUE(pbx.write(vars.substr(cuts[i], cuts[i + 1] - cuts[i])));
			// The line feed that completes the extension line is the last byte of all, so no piece
			// before the last may bring a reply. The wait also keeps the pieces in separate
			// receives.
			if (i + 2 < cuts.size()) {
				EXPECT_EQ(pbx.drain(20ms), "");
			}
		}
		EXPECT_EQ(pbx.readLine(), kSip201);
		// A second extension on the same connection shows that the scan is back in step with the
		// lines after the overlong one.
		ASSERT_TRUE(pbx.write("agi_extension: 205\n"));
		EXPECT_EQ(pbx.readLine(), kH323_205);
		hangUp(pbx);
	}
	EXPECT_TRUE(server_->handlersGone());
	EXPECT_EQ(server_->err(), "");
}

TEST_F(ServerTest, PeerCloseEndsHandler)
{
	start();
	{
		Pbx answered;
		ASSERT_TRUE(answered.writeLines("agi_extension: 201\n"));
		EXPECT_EQ(answered.readLine(), kSip201);
		// its console line comes after the reply: wait for it, so that the
		// next connection's line comes after it
		ASSERT_TRUE(server_->waitStdout("Sent:\n", 1));
		Pbx midVariables;
		ASSERT_TRUE(midVariables.write("agi_network: yes\nagi_ext"));
		ASSERT_TRUE(server_->waitStdout("Another connection...\n", 2));
	}
	// Both connections were closed at the end of the block without a HANGUP, one after its reply
	// and one in the middle of a line. The second adds only its connection line to the output.
	EXPECT_TRUE(server_->handlersGone());
	server_->stop();
	EXPECT_EQ(server_->out(), "Another connection...\nSent:\n" + kSip201 + "\nAnother connection...\n");
}

TEST_F(ServerTest, ThousandCallsLeaveNoDescriptorOrProcess)
{
	start();
	int before = 0;
	for (int call = 0; call < 1000; call++) {
		Pbx pbx;
		ASSERT_TRUE(pbx.writeLines("agi_context: hopa\nagi_extension: 201\nagi_priority: 1\n\n"));
		ASSERT_EQ(pbx.readLine(), kSip201) << "call " << call;
		ASSERT_TRUE(pbx.writeLines("200 result=0\nHANGUP\n"));
		// Waiting for the close keeps the calls from overlapping, which the exact comparison of
		// the output order below relies on.
		ASSERT_TRUE(pbx.closedByServer()) << "call " << call;
		if (call == 0) // the listener has opened all it keeps
			before = openDescriptors(server_->pid());
	}
	EXPECT_TRUE(server_->handlersGone());
	EXPECT_EQ(openDescriptors(server_->pid()), before);
	server_->stop();
	std::string expected;
	for (int call = 0; call < 1000; call++)
		expected += stdoutFor({kSip201});
	EXPECT_EQ(server_->out(), expected) << "every line once, in order";
}

TEST_F(ServerTest, ConcurrentCallsEachAnswered)
{
	start();
	// All 50 connections are held open before the first reply is read, so the server has to serve
	// them side by side.
	std::vector<std::unique_ptr<Pbx>> calls;
	for (int i = 0; i < 50; i++) {
		calls.push_back(std::make_unique<Pbx>());
		ASSERT_TRUE(calls.back()->writeLines(i % 2 ? "agi_extension: 201\n" : "agi_extension: 205\n"));
	}
	for (int i = 0; i < 50; i++)
		EXPECT_EQ(calls[i]->readLine(), i % 2 ? kSip201 : kH323_205);
	for (auto &pbx : calls)
		hangUp(*pbx);
	EXPECT_TRUE(server_->handlersGone());
	server_->stop();
	std::string out = server_->out();
	// Lines of concurrent calls may come in any order, so only the total size is compared: 50
	// times 29 fixed bytes plus 25 times 20 + 31 bytes of replies, 2725 in all.
	EXPECT_EQ(out.size(), 50 * std::string("Another connection...\nSent:\n\n").size() +
				      25 * (kSip201.size() + kH323_205.size()));
}

TEST_F(ServerTest, RestartsWhileConnectionsLinger)
{
	start();
	{
		Pbx pbx;
		ASSERT_TRUE(pbx.writeLines("agi_extension: 201\n"));
		EXPECT_EQ(pbx.readLine(), kSip201);
		hangUp(pbx); // the server closes first: its side lingers in TIME_WAIT
	}
	// Stopped before start() so that the port has no listener; what remains is the lingering
	// connection, which must not keep the new server from binding.
	server_->stop();
	start();
	Pbx again;
	ASSERT_TRUE(again.writeLines("agi_extension: 205\n"));
	EXPECT_EQ(again.readLine(), kH323_205);
}

TEST_F(ServerTest, PortTakenIsReportedAtStart)
{
	int other = socket(AF_INET, SOCK_STREAM, 0);
	int on = 1;
	setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)); // past earlier tests' TIME_WAIT
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(kPort);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(other, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
	// On Linux a listening socket keeps others from binding its port even with SO_REUSEADDR, so
	// the server's bind fails whether or not it sets that option.
	ASSERT_EQ(listen(other, 1), 0);

	// Built directly, because start() would fail the test when the server does not listen.
	Server server(dir_.path);
	EXPECT_EQ(server.exitStatus(), 1);
	EXPECT_EQ(server.err(), "hopserver: cannot bind 127.0.0.1:4573: Address already in use\n");
	EXPECT_EQ(server.out(), "");
	close(other);
}

} // namespace

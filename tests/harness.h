// Runs the built hopserver as the operators do, in a working directory of
// route files with its output on pipes, and talks to it as the PBX does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hop {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr int kPort = 4573;

// A temporary working directory, removed with everything in it.
struct TempDir {
	TempDir();
	~TempDir();
	void write(const std::string &name, const std::string &contents) const;
	void routes(const std::string &count, const std::string &table) const;
	std::filesystem::path path;
};

// Whether some socket listens on 127.0.0.1:4573 (or port; read from
// /proc/net/tcp, so that asking opens no connection to the server).
bool portListening(int port = kPort);

// A listening socket on 127.0.0.1:4573 (or port) of the test's own, as a
// service manager holds one for the server; -1 when it cannot be had.
int holdListeningSocket(int port = kPort);

// The processes whose parent is pid, zombies included.
std::vector<pid_t> childrenOf(pid_t pid);

// What ps shows as the process's arguments ("hopserver: handler"); empty
// once it has ended.
std::string titleOf(pid_t pid);

// The listener's handlers, its children that are none of its helpers
// (which show their kind in ps: "hopserver: recorder" and so on), zombies
// included.
std::vector<pid_t> handlersOf(pid_t listener);

// The child of pid that ps shows as "hopserver: KIND", or 0.
pid_t helperOf(pid_t pid, const std::string &kind);

// Number of descriptors that pid holds open.
int openDescriptors(pid_t pid);

// An extraSetup for Server (run as root): the server runs as nobody.
void asNobody();

// The server process, with everything it writes collected.
class Server {
public:
	// Starts hopserver in dir and waits until it listens. extraSetup runs in
	// the child before exec (for example to lower a limit). With a passed
	// socket (a listening socket of the test's), the server gets it as a
	// service manager passes one: as descriptor 3, with LISTEN_PID and
	// LISTEN_FDS set; the server listens then on that socket's port.
	explicit Server(const std::filesystem::path &dir, void (*extraSetup)() = nullptr, int passedSocket = -1);
	~Server();

	bool listening() const { return listening_; }
	pid_t pid() const { return pid_; }

	// Waits until no handler process is left, and no child is a zombie.
	bool handlersGone(Millis timeout = 5s) const;
	// Waits until stdout holds at least `count` occurrences of text.
	bool waitStdout(const std::string &text, size_t count, Millis timeout = 5s);

	// Waits for the server to end by itself; its exit status, or -1.
	int exitStatus(Millis timeout = 5s);

	// Ends the server (and any handler left), and gives all it wrote.
	void stop();
	// Ends the listener alone with SIGTERM, as a service manager that
	// signals only the main process does; its handlers go on.
	void terminateListener();
	std::string out();
	std::string err();

private:
	void collect(int outfd, int errfd);
	bool exited();

	pid_t pid_ = -1;
	bool listening_ = false;
	bool exited_ = false;
	int status_ = -1;
	std::thread reader_;
	std::mutex mutex_;
	std::condition_variable changed_;
	std::string out_, err_;
};

// A small tmpfs over a directory of the test's, in a mount namespace of
// the test's own (root only), which the servers it starts inherit; taken
// away as it goes. mounted is false where it cannot be had here.
struct PrivateTmpfs {
	PrivateTmpfs(const std::filesystem::path &at, const char *options);
	~PrivateTmpfs();
	std::filesystem::path at;
	bool mounted = false;
};

// One connection, written and read as the PBX does.
class Pbx {
public:
	// Connects; with wait false, only starts to (see waitConnected).
	explicit Pbx(bool wait = true);
	~Pbx();
	bool connected() const { return fd_ >= 0; }
	// Waits for a connect that was only started; false when it failed.
	bool waitConnected(Millis timeout);
	int fd() const { return fd_; }

	bool write(const std::string &bytes);
	// Writes each line of text (line feeds kept) with a write of its own.
	bool writeLines(const std::string &text);
	// Reads until `size` bytes came in, or the peer closed, or timeout.
	std::string read(size_t size, Millis timeout = 3s);
	// Reads one line (up to its line feed), or what came before timeout.
	std::string readLine(Millis timeout = 3s);
	// Whatever arrives within the quiet period (used to show that nothing does).
	std::string drain(Millis quiet);
	// Waits until the server closes the connection; false on timeout.
	bool closedByServer(Millis timeout = 3s);
	void close();

private:
	int fd_ = -1;
};

std::string readFile(const std::filesystem::path &path);

// A program run to its end in dir, with input on its standard input;
// setup runs in the child before the program starts (for example asNobody).
struct ProgramRun {
	int status;
	std::string out, err;
};
ProgramRun runProgram(const std::string &path, const std::vector<std::string> &args,
	       const std::filesystem::path &dir, const std::string &input = "", void (*setup)() = nullptr);

// The first line of what the server wrote to its console that holds the
// start of another line after its own ("EXEC DIAL SIP/20hopserver: 5
// console lines dropped"): two lines glued together. Empty when there is
// none; a line cut short that the next line does not go on is none.
std::string gluedLine(const std::string &console);

// Waits until `hoproutes stats` (the program at hoproutes) shows at least
// calls recorded in dir: what a call counts reaches the statistics file by
// way of the server's recorder, some milliseconds after the call has ended.
bool callsRecorded(const std::string &hoproutes, const std::filesystem::path &dir, long calls,
		   Millis timeout = 5s);

} // namespace hop

/*
 * hopserver: the program's start. It answers --version and --help, and
 * otherwise runs the listener, which starts every other process.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "process/console.h"
#include "process/spawn.h"
#include "process/title.h"
#include "server/listener.h"

/* Descriptors 0 to 2 are the console's. One closed at start gets /dev/null
 * (open takes the lowest free number), so that no socket, pipe or file of
 * the server's takes its number and the console lines meant for it. */
static void holdConsoleDescriptors(void)
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0)
			return;
}

static const char USAGE[] =
	"usage: hopserver [--version | --help]\n"
	"\n"
	"Answers the PBX's FastAGI connections on 127.0.0.1 port 4573, or on the\n"
	"listening socket that systemd passes it, with the command that dials each\n"
	"call's extension, routed by nrof_routes.txt and COtable.txt in the working\n"
	"directory. It has no other option and no configuration; see hopserver(8).\n";

/* The only words the server answers on its command line; any other
 * argument is ignored, as it always was. */
static void answerCommandLine(int argc, char *argv[])
{
	if (argc < 2)
		return;
	if (strcmp(argv[1], "--version") == 0) {
		printf("hopserver %s\n", HOPSERVER_VERSION);
		exit(0);
	}
	if (strcmp(argv[1], "--help") == 0) {
		fputs(USAGE, stdout);
		exit(0);
	}
}

int main(int argc, char *argv[])
{
	processIgnoreWriteSignals();
	answerCommandLine(argc, argv);
	processDropCpuArea();
	titleInit(argc, argv);
	holdConsoleDescriptors();
	consoleOpen();
	return listenerRun();
}

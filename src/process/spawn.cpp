#include "process/spawn.h"

#include <signal.h>
#include <string.h>

void processSetSignal(int sig, void (*action)(int))
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = action;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
}

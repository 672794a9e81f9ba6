#include "process/title.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char TITLE_PREFIX[] = "hopserver: ";
static const size_t PREFIX_LEN = sizeof(TITLE_PREFIX) - 1;

static char *area; /* the space of the arguments and the environment */
static size_t areaSize;

/* The end of the space that the strings from text on fill, one after
 * another with their terminators. */
static char *endOf(char *const *strings, char *end)
{
	for (; *strings; strings++)
		if (*strings == end)
			end += strlen(*strings) + 1;
	return end;
}

/* The environment, copied to memory of its own, one block for its
 * strings (which the process keeps for its life); false when it cannot
 * be. */
static bool moveEnvironment(const char *from, size_t size)
{
	size_t n = 0;

	while (environ[n])
		n++;

	static char **copy;
	static char *strings;

	copy = static_cast<char **>(malloc((n + 1) * sizeof(char *)));
	strings = static_cast<char *>(malloc(size));
	if (!copy || !strings)
		return false;
	memcpy(strings, from, size);
	for (size_t i = 0; i < n; i++) /* what lies outside the space stays where it is */
		copy[i] = environ[i] >= from && environ[i] < from + size ? strings + (environ[i] - from) : environ[i];
	copy[n] = nullptr;
	environ = copy;
	return true;
}

void titleInit(int argc, char **argv)
{
	if (argc < 1 || !argv[0])
		return;

	char *start = argv[0];
	char *end = endOf(argv + 1, start + strlen(start) + 1);
	char *environment = end;

	end = endOf(environ, end);

	/* only strings that lie in the space after the arguments are moved;
	 * an environment that lies elsewhere leaves the space to the
	 * arguments alone */
	if (!environ[0] || environ[0] != environment)
		end = environment;

	static char *name;

	name = strdup(program_invocation_name);
	if (!name || (end > environment && !moveEnvironment(environment, static_cast<size_t>(end - environment))))
		return;
	program_invocation_name = name;
	program_invocation_short_name = strrchr(name, '/') ? strrchr(name, '/') + 1 : name;
	area = start;
	areaSize = static_cast<size_t>(end - start);
	memset(area, 0, areaSize);
	memcpy(area, TITLE_PREFIX, PREFIX_LEN < areaSize ? PREFIX_LEN : areaSize - 1);
}

void titleSet(const char *kind)
{
	size_t len = strlen(kind) + 1;

	if (!area || PREFIX_LEN + len > areaSize)
		return;
	memcpy(area + PREFIX_LEN, kind, len);
}

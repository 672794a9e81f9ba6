/*
 * What ps shows as a process's arguments: "hopserver: listener",
 * "hopserver: handler" and so on, one word for each kind of process, while
 * the process's name (comm) stays the program's, so that pidof, pgrep and
 * the service manager find them all. The title takes the space of the
 * program's arguments and of its environment, which is copied first.
 */
#ifndef PROCESS_TITLE_H
#define PROCESS_TITLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* At the program's start, before anything reads the environment or the
 * program's name (program_invocation_name points into argv, and so goes
 * to a copy). */
void titleInit(int argc, char **argv);

/* The title "hopserver: KIND" for this process; nothing where there is no
 * room. Writes no more bytes than the kind needs, so that a fresh handler
 * copies one page at most. */
void titleSet(const char *kind);

#ifdef __cplusplus
}
#endif

#endif

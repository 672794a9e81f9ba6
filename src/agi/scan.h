/*
 * What the PBX sends on a FastAGI connection, scanned for the dialled
 * extension, and the reply command that dials it. The scan has no socket in
 * it: bytes in; an extension, a refusal or nothing out, so that the
 * handler, the tests, the fuzzer and the tools share it.
 */
#ifndef AGI_SCAN_H
#define AGI_SCAN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MESG_SIZE 1000   /* one receive of at most 999 bytes, and its terminator */
#define LINE_MAX_LEN (MESG_SIZE - 1) /* a longer line is scanned as it stands at this length */
#define NUMBER_SIZE 14   /* an extension of at most 13 characters, and its terminator */
#define CMD_SIZE 50      /* the longest reply is 46 characters */
#define SHOWN_SIZE 136   /* a refused extension, escaped and cut, for the error line */

/* What the PBX has sent so far that belongs to no complete line yet. */
struct agi_scan {
	char line[MESG_SIZE];
	size_t len;
	int skipping; /* discarding the rest of an over-long line, up to its line feed */
};

enum scan_outcome { SCAN_NOTHING, SCAN_EXTENSION, SCAN_REFUSED };

struct scan_result {
	enum scan_outcome outcome;
	char number[NUMBER_SIZE]; /* SCAN_EXTENSION: the extension to look up and dial */
	const char *reason;       /* SCAN_REFUSED: why the extension cannot be dialled */
	char shown[SHOWN_SIZE];   /* SCAN_REFUSED: the extension, printable */
	int hangup;               /* a line "HANGUP" came: the call is over */
};

void agi_scan_init(struct agi_scan *scan);

/* Scans the lines that one receive of n bytes completes. At most one
 * extension line counts per receive, the first; nothing after a "HANGUP"
 * line is scanned. */
void agi_scan_receive(struct agi_scan *scan, const char *mesg, size_t n, struct scan_result *result);

/* Whether an extension can hold the character c: digits, letters and
 * * # + . - only, since the extension goes into the dial command. */
int agi_dialable(char c);

/* Formats the dial command for number and nextIP into cmd. Its length, or -1
 * when it does not fit in size bytes. */
int agi_format_reply(char *cmd, size_t size, const char *number, const char *nextIP);

#ifdef __cplusplus
}
#endif

#endif

// hoproutes check: what hopserver ignores in the route files, or what
// cannot work as written, line by line; and the reading of a route table
// with those findings, which diff and write share.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "json.h"
#include "routediff.h"

namespace hoproutes {

// What check reports: a line of the table, or a file, and what is wrong
// with it, by a kind that names the rule and a text that tells it.
struct Finding {
	unsigned long line; // of COtable.txt; 0: about file as a whole
	const char *kind;
	std::string text;
	const char *file = nullptr; // with line 0; none: the count file
};

// Everything in a route table's lines that hopserver ignores or that cannot
// work as written, with the table as the lookup sees it, in line order.
// 0, or the errno that ended the reading.
int checkTable(struct route_reader *reader, RouteTable &table, std::vector<Finding> &findings);

// Reads the route table open on fd (a regular file, or a pipe, which is read
// whole first), with check's findings when wanted. 0, or the errno that ended
// the reading: ENOMEM for a table too large to hold.
int readTable(int fd, RouteTable &table, std::vector<Finding> *findings);

// Run by another user than the server's (root, say): the route files that
// the server's user cannot read, and a working directory where it cannot
// read them or create and replace its index. The server's user is the owner
// of the statistics file, hopserver.stats; without one, nothing is known
// and nothing is said.
void serverAccessFindings(std::vector<Finding> &findings);

// One line for each finding, "COtable.txt:LINE: TEXT" or "FILE: TEXT".
void printFindings(FILE *out, const std::vector<Finding> &findings);

// The findings as a JSON list of objects (file, line, kind, message).
Json findingsJson(const std::vector<Finding> &findings);

// check [--json] on the route files of the working directory: the exit status.
int check(bool json);

} // namespace hoproutes

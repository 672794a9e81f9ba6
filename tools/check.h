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

// What check reports: a line of the table, or the count file, and what is
// wrong with it, by a kind that names the rule and a text that tells it.
struct Finding {
	unsigned long line; // 0: about the count file
	const char *kind;
	std::string text;
};

// Everything in a route table's lines that hopserver ignores or that cannot
// work as written, with the table as the lookup sees it, in line order.
// 0, or the errno that ended the reading.
int checkTable(struct route_reader *reader, RouteTable &table, std::vector<Finding> &findings);

// Reads the route table open on fd (a regular file, or a pipe, which is read
// whole first), with check's findings when wanted. 0, or the errno that ended
// the reading: ENOMEM for a table too large to hold.
int readTable(int fd, RouteTable &table, std::vector<Finding> *findings);

// One line for each finding, "COtable.txt:LINE: TEXT" or "nrof_routes.txt: TEXT".
void printFindings(FILE *out, const std::vector<Finding> &findings);

// The findings as a JSON list of objects (file, line, kind, message).
Json findingsJson(const std::vector<Finding> &findings);

// check [--json] on the route files of the working directory: the exit status.
int check(bool json);

} // namespace hoproutes

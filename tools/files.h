// What every command of hoproutes shares: its exit statuses, the names of
// the route files, the message for a file that cannot be read, and reading
// a descriptor whole.
#pragma once

#include <string>

#include "util/names.h"

namespace hoproutes {

// The exit statuses: clean; something found, refused or not answered;
// a file that cannot be read or written, or a usage error.
enum Status { OK = 0, FOUND = 1, CANNOT_READ = 2 };

inline constexpr char kCountFile[] = NAME_COUNT_FILE;
inline constexpr char kTableFile[] = NAME_TABLE_FILE;

// Says "hoproutes: cannot read NAME: WHY" on standard error; CANNOT_READ.
int cannotRead(const char *name, const char *why);

// Reads the count file as the lookup does: OK when a route table can be
// made for it; else CANNOT_READ, with why on standard error (the file that
// cannot be read, unless a failed lookup said so already, or a negative
// count, for which every lookup fails).
int liveCountUsable(bool unreadableSaid = false);

// The whole of what fd holds, read through its end: a regular file, or a
// pipe. False with errno set when it cannot be read or held.
bool readAll(int fd, std::string &text);

} // namespace hoproutes

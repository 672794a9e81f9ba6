// hoproutes write: the new files are written beside the old ones and
// renamed into place, table first, so that a call sees the old table or the
// new one, never a part; and hoproutes compile.
#include "write.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "check.h"
#include "diff.h"
#include "files.h"
#include "index/compile.h"
#include "util/io.h"

namespace hoproutes {

namespace {

// The file that writing name replaces: name itself, or where its
// symbolic links lead, so that a table kept elsewhere is written there and
// the link stays. Empty, with a message, when a link leads nowhere.
std::string fileToReplace(const char *name)
{
	struct stat st;
	if (lstat(name, &st) < 0 || !S_ISLNK(st.st_mode))
		return name;
	char *target = realpath(name, nullptr);
	if (!target) {
		fprintf(stderr, "hoproutes: %s is a symbolic link that leads to no file: %s\n", name, strerror(errno));
		return "";
	}
	std::string path = target;
	free(target);
	return path;
}

std::string directoryOf(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The new file gets the permissions, owner and group of the one it
// replaces, so that whoever could read it still can (the server among
// them, when root writes its files); 0644 for a new one.
bool keepPermissions(int fd, const std::string &path, const char *name)
{
	struct stat old;
	if (stat(path.c_str(), &old) < 0)
		return fchmod(fd, 0644) == 0;
	if (fchown(fd, old.st_uid, old.st_gid) < 0) {
		fprintf(stderr, "hoproutes: cannot give the new %s the owner and group of the old one: %s\n", name,
			strerror(errno));
		return false;
	}
	return fchmod(fd, old.st_mode & 07777) == 0;
}

// One route file that write replaces: the file (links followed), its new
// text ready beside it under a temporary name, and the old file while it is
// kept under a second name.
struct Replacement {
	const char *name; // as the operator knows it
	std::string path, tmp, kept;
};

// Everything that can fail before the file is replaced: the file must be one
// a rename can replace, and its new text is written to a temporary file
// beside it, flushed to disk, with the old one's permissions. False, once
// said, when it cannot be done.
bool prepare(Replacement &r, const std::string &text)
{
	struct stat st;
	r.path = fileToReplace(r.name);
	if (r.path.empty())
		return false;
	if (lstat(r.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
		fprintf(stderr, "hoproutes: cannot replace %s: %s\n", r.name, strerror(EISDIR));
		return false;
	}
	std::string tmp = r.path + ".XXXXXX";
	int fd = mkstemp(tmp.data());
	if (fd < 0) {
		fprintf(stderr, "hoproutes: cannot write in %s: %s\n", directoryOf(r.path).c_str(), strerror(errno));
		return false;
	}
	r.tmp = tmp;
	bool ok = keepPermissions(fd, r.path, r.name);
	if (ok && !(ioWriteFull(fd, text.data(), text.size()) == 0 && fsync(fd) == 0)) {
		fprintf(stderr, "hoproutes: cannot write %s: %s\n", r.name, strerror(errno));
		ok = false;
	}
	return close(fd) == 0 && ok;
}

// Renames the new file into place: a reader sees the old file or the new
// one, never a part. With keep, the old file stays under a second name, so
// that undo can put it back.
bool putInPlace(Replacement &r, bool keep)
{
	if (keep && access(r.path.c_str(), F_OK) == 0) {
		r.kept = r.tmp + ".old";
		if (link(r.path.c_str(), r.kept.c_str()) < 0) {
			fprintf(stderr, "hoproutes: cannot keep the old %s until the new files are in place: %s\n",
				r.name, strerror(errno));
			r.kept.clear();
			return false;
		}
	}
	if (rename(r.tmp.c_str(), r.path.c_str()) < 0) {
		fprintf(stderr, "hoproutes: cannot replace %s: %s\n", r.name, strerror(errno));
		return false;
	}
	r.tmp.clear();
	return true;
}

// Puts the old file back in place of the new one, or removes the new one
// where there was none.
void undo(Replacement &r)
{
	bool back = r.kept.empty() ? unlink(r.path.c_str()) == 0 : rename(r.kept.c_str(), r.path.c_str()) == 0;
	if (!back && r.kept.empty())
		fprintf(stderr, "hoproutes: cannot remove the new %s: %s\n", r.name, strerror(errno));
	else if (!back)
		fprintf(stderr, "hoproutes: cannot put the old %s back: %s; it is kept as %s\n", r.name, strerror(errno),
			r.kept.c_str());
	r.kept.clear(); // put back, or left where the message says
}

// Removes what is left of a replacement: the temporary file, the old file.
void release(Replacement &r)
{
	if (!r.tmp.empty())
		unlink(r.tmp.c_str());
	if (!r.kept.empty())
		unlink(r.kept.c_str());
}

// The renames, the table and then the count: should the second fail, the
// old table is put back. 0, or -1 when nothing is replaced.
int putRouteFilesInPlace(void *arg)
{
	Replacement *files = static_cast<Replacement *>(arg);
	if (!putInPlace(files[0], true))
		return -1;
	if (!putInPlace(files[1], false)) {
		undo(files[0]);
		return -1;
	}
	return 0;
}

// Replaces the table and then the count, all or nothing: whatever can fail
// is done before the first rename. The index of the new files follows them
// at once (indexPublish). 0; 1 when the files are in place but their index
// is not; -1 when nothing is replaced.
int replaceRouteFiles(const std::string &table, const std::string &count)
{
	Replacement files[2] = {{kTableFile, "", "", ""}, {kCountFile, "", "", ""}};
	int result = prepare(files[0], table) && prepare(files[1], count)
			     ? indexPublish(files[1].tmp.c_str(), files[0].tmp.c_str(), putRouteFilesInPlace, files)
			     : -1;
	for (Replacement &r : files) {
		release(r);
		if (result >= 0)
			ioSyncDirectory(directoryOf(r.path).c_str());
	}
	return result;
}

} // namespace

int writeRoutes(int in, const char *name, double maxMoved)
{
	std::string table;
	if (!readAll(in, table))
		return cannotRead(name, strerror(errno));
	if (!table.empty() && table.back() != '\n')
		table += '\n';

	struct route_reader reader;
	RouteTable candidate;
	std::vector<Finding> findings;
	routeReaderInit(&reader, -1, table.data(), 0, table.size());
	try {
		checkTable(&reader, candidate, findings);
	} catch (const std::bad_alloc &) {
		return cannotRead(name, strerror(ENOMEM));
	}
	size_t routes = static_cast<size_t>(std::count(table.begin(), table.end(), '\n'));
	if (routes == 0) {
		fprintf(stderr, "hoproutes: no routes given, nothing written\n");
		return FOUND;
	}
	serverAccessFindings(findings); // the new files keep the old ones' owners and modes
	if (!findings.empty()) {
		printFindings(stdout, findings);
		fprintf(stderr, "hoproutes: routes refused, nothing written\n");
		return FOUND;
	}
	if (maxMoved >= 0)
		if (int status = limitMovedCalls(candidate, maxMoved))
			return status;
	int replaced = replaceRouteFiles(table, std::to_string(routes) + "\n");
	if (replaced < 0)
		return CANNOT_READ;
	if (replaced == 0)
		printf("wrote %zu routes and compiled the index\n", routes);
	else
		printf("wrote %zu routes; hopserver compiles the index on its next call\n", routes);
	return OK;
}

int compile()
{
	if (indexCompileSettled() < 0)
		return CANNOT_READ;
	printf("compiled %s\n", &ROUTE_INDEX_FILE[2]); // without its "./"
	return OK;
}

} // namespace hoproutes

/*
 * Following the route files' names (follow.h). Each directory is watched
 * before a name is looked up in it, so that a change of the name after the
 * look shows as an event there, and the watcher follows again: what was
 * followed is then never out of date unseen.
 */
#include "index/follow.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "util/names.h"

static const int FOLLOW_LINKS = 40; /* as many symbolic links as the kernel follows on one way */

/* File systems whose events do not tell of every write of their files:
 * those that others write beneath (a FUSE view of a directory), and those
 * that other machines write (network and cluster file systems). */
static const struct {
	unsigned long type;
	const char *name;
} BLIND[] = {
	{0x65735546, "fuse"}, {0x6969, "nfs"},        {0x517b, "smb"},       {0xff534d42, "cifs"},
	{0xfe534d42, "smb2"}, {0x00c36400, "ceph"},   {0x01021997, "9p"},    {0x5346414f, "afs"},
	{0x6b414653, "afs"},  {0x73757245, "coda"},   {0x01161970, "gfs2"},  {0x7461636f, "ocfs2"},
};

const char *followTypeName(unsigned long type)
{
	for (const auto &b : BLIND)
		if (b.type == type)
			return b.name;
	return "network";
}

int followSeesWrites(int fd, const char *path, unsigned long *type)
{
	struct statfs fs;

	if ((fd >= 0 ? fstatfs(fd, &fs) : statfs(path, &fs)) < 0)
		return 1; /* nothing to say against it */
	for (const auto &b : BLIND)
		if (static_cast<unsigned long>(fs.f_type) == b.type) {
			*type = b.type;
			return 0;
		}
	return 1;
}

static void cannot(struct followed *f, int err, const char *path)
{
	if (f->cannot || f->blindType)
		return;
	f->cannot = err;
	snprintf(f->where, sizeof(f->where), "%s", path);
}

/* Watches path (its last step not followed) on the way of name: true when
 * it is watched. A step that is gone, or no directory now, changed since
 * it was looked up, and the directory before it tells so: the way is
 * followed again then. */
static bool watch(int queue, const char *name, const char *path, uint32_t events, struct followed *f)
{
	unsigned long type = 0;
	int wd = inotify_add_watch(queue, path, events | IN_DONT_FOLLOW);

	if (wd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
		f->changed = true;
		return false;
	}
	if (wd < 0 || f->watches == FOLLOW_WATCHES) {
		cannot(f, wd < 0 ? errno : ELOOP, path);
		return false;
	}
	f->wd[f->watches++] = wd;
	if (!followSeesWrites(-1, path, &type) && !f->cannot && !f->blindType) {
		f->blindType = type;
		snprintf(f->where, sizeof(f->where), "%s", name);
	}
	return true;
}

/* Takes the first step off the way: false when it does not fit. */
static bool nextStep(char *way, char *step, size_t size)
{
	char *slash = strchr(way, '/');
	size_t len = slash ? static_cast<size_t>(slash - way) : strlen(way);

	if (len >= size)
		return false;
	memcpy(step, way, len);
	step[len] = '\0';
	memmove(way, slash ? slash + 1 : way + len, strlen(slash ? slash + 1 : way + len) + 1);
	return true;
}

/* The directory above dir, which holds no symbolic link: "." and "/..."
 * and ".." begin it. */
static void up(char *dir, size_t size)
{
	char *last = strrchr(dir, '/');
	const char *step = last ? last + 1 : dir;

	if (strcmp(dir, "/") == 0)
		return;
	if (strcmp(step, "..") == 0 || strcmp(dir, ".") == 0)
		snprintf(dir + strlen(dir), size - strlen(dir), "%s", strcmp(dir, ".") == 0 ? "." : "/..");
	else if (last == dir)
		dir[1] = '\0';
	else
		*last = '\0';
}

/* A symbolic link's target goes in front of the rest of the way; an
 * absolute one begins it at the root (*rooted). */
static bool followLink(const char *path, char *way, size_t size, bool *rooted)
{
	char target[PATH_MAX], rest[PATH_MAX];
	ssize_t n = readlink(path, target, sizeof(target) - 1);

	if (n <= 0)
		return false;
	target[n] = '\0';
	snprintf(rest, sizeof(rest), "%s", way);
	*rooted = target[0] == '/';
	return snprintf(way, size, "%s%s%s", target, rest[0] ? "/" : "", rest) < static_cast<int>(size);
}

/* One name's way from the working directory, as the kernel walks it. It
 * ends at the file, or where the name leads nowhere now (the directory
 * watched last tells when it does again). */
static void followName(int queue, const char *name, uint32_t dirEvents, uint32_t fileEvents, struct followed *f)
{
	char dir[PATH_MAX] = ".", way[PATH_MAX], step[NAME_MAX + 1], path[PATH_MAX];
	int links = 0;

	snprintf(way, sizeof(way), "%s", name);
	if (!watch(queue, name, dir, dirEvents, f))
		return;
	while (way[0]) {
		struct stat st;

		if (!nextStep(way, step, sizeof(step)))
			return cannot(f, ENAMETOOLONG, way);
		if (step[0] == '\0' || strcmp(step, ".") == 0)
			continue;
		if (strcmp(step, "..") == 0) {
			up(dir, sizeof(dir));
			if (!watch(queue, name, dir, dirEvents, f))
				return;
			continue;
		}
		if (snprintf(path, sizeof(path), "%s%s%s", dir, strcmp(dir, "/") == 0 ? "" : "/", step) >=
		    static_cast<int>(sizeof(path)))
			return cannot(f, ENAMETOOLONG, dir);
		if (lstat(path, &st) < 0)
			return;
		if (S_ISLNK(st.st_mode)) {
			bool rooted;

			if (++links > FOLLOW_LINKS || !followLink(path, way, sizeof(way), &rooted))
				return;
			if (rooted) {
				strcpy(dir, "/");
				if (!watch(queue, name, dir, dirEvents, f))
					return;
			}
			continue;
		}
		if (!way[0]) {
			watch(queue, name, path, fileEvents, f);
			return;
		}
		if (!S_ISDIR(st.st_mode) || !watch(queue, name, path, dirEvents, f))
			return;
		snprintf(dir, sizeof(dir), "%s", path);
	}
}

void followRouteFiles(int queue, uint32_t dirEvents, uint32_t fileEvents, struct followed *f)
{
	memset(f, 0, sizeof(*f));
	followName(queue, ROUTE_COUNT_FILE, dirEvents, fileEvents, f);
	followName(queue, ROUTE_TABLE_FILE, dirEvents, fileEvents, f);
}

/*
 * What the route files' names lead to now, watched step by step for the
 * server's watcher (watch.cpp), private to the index: every directory on
 * the way from the working directory to each file, through symbolic links
 * as the kernel follows them, watched for the names that could send the
 * way elsewhere, and the file at its end for writes.
 */
#ifndef INDEX_FOLLOW_H
#define INDEX_FOLLOW_H

#include <limits.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FOLLOW_WATCHES 64 /* directories and files on the ways of both names */

/* The watches on the ways, in the order they were added (a watch on the
 * same directory twice is the same one), and the first thing that keeps
 * them from telling every write and every change of the ways. */
struct followed {
	int watches;
	int wd[FOLLOW_WATCHES];
	int cannot;                /* errno of a watch that could not be added; 0: none */
	bool changed;              /* a step changed as it was followed: follow again */
	unsigned long blindType;   /* a file system on the way that does not tell of writes made elsewhere */
	char where[PATH_MAX];      /* what could not be watched, or the route file whose way is on that file system */
};

/* Follows both route files' names on the inotify queue, watching the
 * directories with dirEvents and the files with fileEvents. */
void followRouteFiles(int queue, uint32_t dirEvents, uint32_t fileEvents, struct followed *f);

/* Whether the file system of the file open on fd (or at path, where fd is
 * -1) tells of every write of its files in events: not one that others
 * write beneath, or from other machines (FUSE, NFS, SMB and the like).
 * Where not, *type is its magic. */
int followSeesWrites(int fd, const char *path, unsigned long *type);

/* Its name in messages: "fuse", "nfs", "smb", and so on. */
const char *followTypeName(unsigned long type);

#ifdef __cplusplus
}
#endif

#endif

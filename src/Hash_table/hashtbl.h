/*
 * String-keyed hash table with separate chaining.
 *
 * The table copies and owns its keys, its entries and its bucket array; the
 * data pointers belong to the caller and are never read or released here.
 *
 * Invariants: an entry lives in bucket hashfunc(key) % size; no two entries
 * have equal keys; within a chain the entry inserted last comes first; size
 * is never 0.
 *
 * Failures are reported through results only and always leave the table
 * valid and unchanged: a failed insert adds nothing, a failed resize keeps
 * the old array, a failed create leaves nothing allocated.
 */
#ifndef HASHTBL_H
#define HASHTBL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef size_t hash_size;

struct hashnode_s {
	char *key;
	void *data;
	struct hashnode_s *next;
};

typedef struct hashtbl {
	hash_size size;
	struct hashnode_s **nodes;
	hash_size (*hashfunc)(const char *);
} HASHTBL;

/* A table of `size` buckets (at least 1), hashed by `hashfunc`, or by the
 * byte-sum default when it is none. None when size is 0 or memory runs out. */
HASHTBL *hashtbl_create(hash_size size, hash_size (*hashfunc)(const char *));

void hashtbl_destroy(HASHTBL *hashtbl);

/* Stores data under key, replacing the data of an equal key. 0, or -1 when
 * memory runs out. */
int hashtbl_insert(HASHTBL *hashtbl, const char *key, void *data);

/* 0 when an entry was removed, -1 when the key is absent. */
int hashtbl_remove(HASHTBL *hashtbl, const char *key);

/* The data stored under key, or none when the key is absent. */
void *hashtbl_get(HASHTBL *hashtbl, const char *key);

/* Redistributes the entries over `size` buckets. 0, or -1 (table unchanged)
 * when size is 0 or the new array cannot be allocated. */
int hashtbl_resize(HASHTBL *hashtbl, hash_size size);

#ifdef __cplusplus
}
#endif

#endif

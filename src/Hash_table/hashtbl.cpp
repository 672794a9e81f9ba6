#include "hashtbl.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static char *mystrdup(const char *s)
{
	size_t len = strlen(s) + 1;
	char *copy = static_cast<char *>(malloc(len));

	if (copy)
		memcpy(copy, s, len);
	return copy;
}

/* Sum of the key's bytes: cheap, and keys made of the same bytes collide. */
static hash_size def_hashfunc(const char *key)
{
	hash_size hash = 0;

	while (*key)
		hash += static_cast<unsigned char>(*key++);
	return hash;
}

/* A zeroed array of `size` bucket heads, or none. Size 0 would make every
 * later bucket index a remainder by zero, and a count whose byte size
 * overflows must fail instead of wrapping into a small array. */
static struct hashnode_s **alloc_buckets(hash_size size)
{
	if (size == 0 || size > SIZE_MAX / sizeof(struct hashnode_s *))
		return nullptr;
	return static_cast<struct hashnode_s **>(calloc(size, sizeof(struct hashnode_s *)));
}

/* The link that points at the entry for key, or the null link that ends its
 * chain: get, insert and remove share this one walk. */
static struct hashnode_s **find_link(HASHTBL *hashtbl, const char *key)
{
	struct hashnode_s **link = &hashtbl->nodes[hashtbl->hashfunc(key) % hashtbl->size];

	while (*link && strcmp((*link)->key, key) != 0)
		link = &(*link)->next;
	return link;
}

HASHTBL *hashtbl_create(hash_size size, hash_size (*hashfunc)(const char *))
{
	HASHTBL *hashtbl = static_cast<HASHTBL *>(malloc(sizeof(HASHTBL)));

	if (!hashtbl)
		return nullptr;
	hashtbl->nodes = alloc_buckets(size);
	if (!hashtbl->nodes) {
		free(hashtbl);
		return nullptr;
	}
	hashtbl->size = size;
	hashtbl->hashfunc = hashfunc ? hashfunc : def_hashfunc;
	return hashtbl;
}

void hashtbl_destroy(HASHTBL *hashtbl)
{
	if (!hashtbl)
		return;
	for (hash_size i = 0; i < hashtbl->size; i++) {
		struct hashnode_s *node = hashtbl->nodes[i];

		while (node) {
			struct hashnode_s *next = node->next;

			free(node->key);
			free(node);
			node = next;
		}
	}
	free(hashtbl->nodes);
	free(hashtbl);
}

int hashtbl_insert(HASHTBL *hashtbl, const char *key, void *data)
{
	if (!hashtbl || !key)
		return -1;

	struct hashnode_s **link = find_link(hashtbl, key);

	if (*link) {
		(*link)->data = data;
		return 0;
	}

	struct hashnode_s *node = static_cast<struct hashnode_s *>(malloc(sizeof(*node)));

	if (!node)
		return -1;
	node->key = mystrdup(key);
	if (!node->key) {
		free(node);
		return -1;
	}
	node->data = data;

	struct hashnode_s **head = &hashtbl->nodes[hashtbl->hashfunc(key) % hashtbl->size];

	node->next = *head;
	*head = node;
	return 0;
}

int hashtbl_remove(HASHTBL *hashtbl, const char *key)
{
	if (!hashtbl || !key)
		return -1;

	struct hashnode_s **link = find_link(hashtbl, key);
	struct hashnode_s *node = *link;

	if (!node)
		return -1;
	*link = node->next;
	free(node->key);
	free(node);
	return 0;
}

void *hashtbl_get(HASHTBL *hashtbl, const char *key)
{
	if (!hashtbl || !key)
		return nullptr;

	struct hashnode_s *node = *find_link(hashtbl, key);

	return node ? node->data : nullptr;
}

/* Entries are relinked, not copied: once the new array exists nothing can
 * fail, so no entry is ever lost halfway. Old buckets are visited in index
 * order and each chain in order, and every entry goes to the head of its new
 * chain, the same order that re-inserting the keys one by one would give. */
int hashtbl_resize(HASHTBL *hashtbl, hash_size size)
{
	if (!hashtbl)
		return -1;

	struct hashnode_s **nodes = alloc_buckets(size);

	if (!nodes)
		return -1;
	for (hash_size i = 0; i < hashtbl->size; i++) {
		struct hashnode_s *node = hashtbl->nodes[i];

		while (node) {
			struct hashnode_s *next = node->next;
			struct hashnode_s **head = &nodes[hashtbl->hashfunc(node->key) % size];

			node->next = *head;
			*head = node;
			node = next;
		}
	}
	free(hashtbl->nodes);
	hashtbl->nodes = nodes;
	hashtbl->size = size;
	return 0;
}

// Arbitrary sequences of insert, remove, get and resize, checked against a
// std::map holding what the table should hold.
#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>

#include "Hash_table/hashtbl.h"

static void check(bool ok)
{
	if (!ok)
		__builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	std::map<std::string, uintptr_t> model;
	HASHTBL *t = hashtbl_create(in.ConsumeIntegralInRange<hash_size>(1, 8), nullptr);

	check(t != nullptr);
	// Each pass draws at least one byte for the key length, so the loop ends.
	while (in.remaining_bytes() > 0) {
		// Short keys over a few letters, so that chains and equal keys abound.
		std::string key = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 3));
		switch (in.ConsumeIntegralInRange<int>(0, 3)) {
		case 0: {
			// Adding 1 gives values from 1 to 65536, never null, so a null from hashtbl_get can
			// only mean that the key is absent.
			uintptr_t value = in.ConsumeIntegral<uint16_t>() + 1u;
			check(hashtbl_insert(t, key.c_str(), reinterpret_cast<void *>(value)) == 0);
			// The key may hold a zero byte; c_str() cuts it for the model where the table's C
			// string ends, so "a\0b" counts as "a" in both.
			model[key.c_str()] = value;
			break;
		}
		case 1:
			check(hashtbl_remove(t, key.c_str()) == (model.erase(key.c_str()) ? 0 : -1));
			break;
		case 2: {
			auto it = model.find(key.c_str());
			void *want = it == model.end() ? nullptr : reinterpret_cast<void *>(it->second);
			check(hashtbl_get(t, key.c_str()) == want);
			break;
		}
		case 3: {
			hash_size n = in.ConsumeIntegralInRange<hash_size>(0, 16);
			// A resize to 0 must fail and leave the table with buckets.
			check(hashtbl_resize(t, n) == (n == 0 ? -1 : 0));
			check(t->size != 0 && (n == 0 || t->size == n));
			break;
		}
		}
	}
	size_t entries = 0;
	for (hash_size i = 0; i < t->size; i++)
		for (hashnode_s *e = t->nodes[i]; e; e = e->next, entries++)
			check(t->hashfunc(e->key) % t->size == i && model.count(e->key));
	// Inserting a key again must replace its value; a second node for it would push entries above
	// the model's size.
	check(entries == model.size());
	hashtbl_destroy(t);
	return 0;
}

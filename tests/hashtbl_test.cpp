// The hash table driven through a small command language: each case is a
// script of commands and the exact text that the table's answers print.
//   put K V   insert data V under K (V "none" stores a null pointer)
//   get K     prints the data, or "none"
//   del K     prints the result of remove
//   resize N  prints the result of resize
//   chain B   prints the keys of bucket B from the head
//   size      prints the bucket count
#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>

#include "Hash_table/hashtbl.h"

namespace {

struct ScriptCase {
	const char *name;
	hash_size buckets;
	const char *script;
	const char *expected;
};

std::string run(HASHTBL *t, const std::string &script)
{
	std::deque<std::string> data; // the caller's data, outliving the table
	std::istringstream in(script);
	std::ostringstream out;
	std::string cmd, a, b;

	while (in >> cmd) {
		if (cmd == "put") {
			in >> a >> b;
			void *p = b == "none" ? nullptr : data.emplace_back(b).data();
			out << hashtbl_insert(t, a.c_str(), p) << ' ';
		} else if (cmd == "get") {
			in >> a;
			const char *p = static_cast<const char *>(hashtbl_get(t, a.c_str()));
			out << (p ? p : "none") << ' ';
		} else if (cmd == "del") {
			in >> a;
			out << hashtbl_remove(t, a.c_str()) << ' ';
		} else if (cmd == "resize") {
			hash_size n;
			in >> n;
			out << hashtbl_resize(t, n) << ' ';
		} else if (cmd == "chain") {
			hash_size i;
			in >> i;
			out << '[';
			for (hashnode_s *n = t->nodes[i]; n; n = n->next)
				out << n->key << (n->next ? " " : "");
			out << "] ";
		} else if (cmd == "size") {
			out << t->size << ' ';
		}
	}
	std::string s = out.str();
	if (!s.empty())
		s.pop_back();
	return s;
}

// 12, 21 and 3 all sum to 99, 150, 51 in bytes: "12" and "21" share a bucket
// whatever the size, as do "102", "201" and "120".
const ScriptCase kCases[] = {
	{"replace keeps one entry", 7, "put 12 a put 12 b get 12 chain 1",  "0 0 b [12]"},
	{"absent key", 7, "put 12 a get 13 del 13 get 12", "0 none -1 a"},
	{"collisions are both found", 7, "put 12 a put 21 b get 12 get 21 chain 1", "0 0 a b [21 12]"},
	{"remove head of chain", 1, "put 102 a put 201 b put 120 c del 120 chain 0 get 102 get 201",
	 "0 0 0 0 [201 102] a b"},
	{"remove middle of chain", 1, "put 102 a put 201 b put 120 c del 201 chain 0 get 102 get 120",
	 "0 0 0 0 [120 102] a c"},
	{"remove tail of chain", 1, "put 102 a put 201 b put 120 c del 102 chain 0 get 201 get 120",
	 "0 0 0 0 [120 201] b c"},
	{"removed key is gone", 3, "put k a del k get k del k", "0 0 none -1"},
	{"null data looks absent", 5, "put k none get k del k del k", "0 none 0 -1"},
	{"resize keeps every key", 2,
	 "put 1 a put 2 b put 3 c put 4 d resize 5 size get 1 get 2 get 3 get 4",
	 "0 0 0 0 0 5 a b c d"},
	// Old buckets in index order, each chain from its head, each moved entry
	// to the head of its new chain: what re-inserting one by one would give.
	{"resize keeps insertion order", 1, "put a x put b y put c z resize 1 chain 0", "0 0 0 0 [a b c]"},
	{"resize to 0 changes nothing", 3, "put a x resize 0 size get a", "0 -1 3 x"},
	{"huge resize fails cleanly", 3, "put a x resize 18446744073709551615 size get a", "0 -1 3 x"},
};

void PrintTo(const ScriptCase &c, std::ostream *os)
{
	*os << c.name;
}

class HashtblScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(HashtblScript, PrintsExpected)
{
	HASHTBL *t = hashtbl_create(GetParam().buckets, nullptr);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(run(t, GetParam().script), GetParam().expected);
	hashtbl_destroy(t);
}

INSTANTIATE_TEST_SUITE_P(Cases, HashtblScript, ::testing::ValuesIn(kCases),
	[](const auto &info) {
		std::string n = info.param.name;
		for (char &c : n)
			if (!isalnum(static_cast<unsigned char>(c)))
				c = '_';
		return n;
	});

TEST(Hashtbl, CreateRefusesZeroAndHugeSizes)
{
	EXPECT_EQ(hashtbl_create(0, nullptr), nullptr);
	EXPECT_EQ(hashtbl_create(static_cast<hash_size>(-1), nullptr), nullptr);
	EXPECT_EQ(hashtbl_create(static_cast<hash_size>(-1) / 4, nullptr), nullptr);
}

TEST(Hashtbl, OwnsItsKeyCopies)
{
	HASHTBL *t = hashtbl_create(4, nullptr);
	char key[] = "201";
	int data = 7;

	ASSERT_EQ(hashtbl_insert(t, key, &data), 0);
	key[0] = '9';
	EXPECT_EQ(hashtbl_get(t, "201"), &data);
	EXPECT_EQ(hashtbl_get(t, "901"), nullptr);
	hashtbl_destroy(t);
}

hash_size firstByte(const char *key)
{
	return static_cast<unsigned char>(key[0]);
}

TEST(Hashtbl, UsesTheGivenHashFunction)
{
	HASHTBL *t = hashtbl_create(10, firstByte);
	ASSERT_NE(t, nullptr);
	// '1' is 49: both keys land in bucket 9, which the byte sum would not give.
	EXPECT_EQ(run(t, "put 12 a put 13 b chain 9 resize 7 chain 0"), "0 0 [13 12] 0 [12 13]");
	hashtbl_destroy(t);
}

TEST(Hashtbl, DestroyLeavesCallerDataAndAcceptsNone)
{
	char data[] = "local";
	HASHTBL *t = hashtbl_create(1, nullptr);
	ASSERT_EQ(hashtbl_insert(t, "201", data), 0);
	hashtbl_destroy(t);
	EXPECT_STREQ(data, "local");
	hashtbl_destroy(nullptr);
	EXPECT_EQ(hashtbl_insert(nullptr, "k", data), -1);
	EXPECT_EQ(hashtbl_get(nullptr, "k"), nullptr);
	EXPECT_EQ(hashtbl_remove(nullptr, "k"), -1);
	EXPECT_EQ(hashtbl_resize(nullptr, 3), -1);
}

} // namespace

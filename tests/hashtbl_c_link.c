/* A C program of the same system: includes the header, links the object. */
#include <stdio.h>

#include "Hash_table/hashtbl.h"

int main(void)
{
	static char hop[] = "192.0.2.7";
	HASHTBL *t = hashtbl_create(3, NULL);
	int ok;

	if (!t)
		return 1;
	ok = hashtbl_insert(t, "20", hop) == 0 && hashtbl_get(t, "20") == hop &&
	     hashtbl_resize(t, 5) == 0 && hashtbl_get(t, "20") == hop &&
	     hashtbl_remove(t, "20") == 0 && hashtbl_get(t, "20") == NULL;
	hashtbl_destroy(t);
	puts(ok ? "hashtbl works from C" : "hashtbl fails from C");
	return ok ? 0 : 1;
}

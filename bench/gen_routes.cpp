// gen_routes N [DIR]: writes realistic route files of N routes into DIR (or
// the current directory) and prints sample numbers for each kind of lookup.
#include <stdio.h>
#include <stdlib.h>

#include "routegen.h"

int main(int argc, char **argv)
{
	long n = argc > 1 ? atol(argv[1]) : 0;
	if (n < 1) {
		fprintf(stderr, "usage: gen_routes N [DIR]\n");
		return 2;
	}
	routegen::Samples s = routegen::writeRouteFiles(argc > 2 ? argv[2] : ".", n);
	printf("long prefix: %s\nshort prefix: %s\ndefault only: %s\n", s.longPrefix.c_str(),
	       s.shortPrefix.c_str(), s.defaultOnly.c_str());
	return 0;
}

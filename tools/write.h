// hoproutes write and compile: new route files put in place all or
// nothing, with their index; and the index compiled now.
#pragma once

namespace hoproutes {

// write [--max-moved PERCENT]: the routes read from in (named name in
// messages); maxMoved below 0 for no limit. The exit status.
int writeRoutes(int in, const char *name, double maxMoved);

// compile: the index of the route files of the working directory. The exit
// status.
int compile();

} // namespace hoproutes

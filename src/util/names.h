/*
 * The names that the server and its tools share: the route files, their
 * index and the statistics file, all in the working directory, and the key
 * of the default route.
 */
#ifndef UTIL_NAMES_H
#define UTIL_NAMES_H

#define NAME_COUNT_FILE "nrof_routes.txt" /* as messages name them */
#define NAME_TABLE_FILE "COtable.txt"
#define NAME_INDEX_FILE "COtable.cdb"
#define NAME_STATS_FILE "hopserver.stats"

#define ROUTE_COUNT_FILE "./" NAME_COUNT_FILE
#define ROUTE_TABLE_FILE "./" NAME_TABLE_FILE
#define ROUTE_INDEX_FILE "./" NAME_INDEX_FILE
#define ROUTE_INDEX_SPARE ROUTE_INDEX_FILE ".spare" /* the index replaced last, which the next compile writes over */
#define STATS_FILE "./" NAME_STATS_FILE

#define ROUTE_DEFAULT_KEY "default" /* the key of the default route, and of a prefix named so */
#define ROUTE_LOCAL_HOP "local"     /* the next hop dialled over SIP */

#endif

/*
 * Internals shared by the files of libalmanac: texts that the editing calls
 * allocate with the tracked allocator and hand to the tree's pool for
 * release, the name rule, the environment override, and the reading of a
 * store-wide reply.
 */
#ifndef ALMANAC_INTERNAL_H
#define ALMANAC_INTERNAL_H

#include <apr_pools.h>

#include "almanac/almanac.h"
#include "kitbag/sys_mem.h"
#include "switchyard/message.h"

namespace almanac_detail {

// A tracked copy of `text` under the caller's file and line, released with
// the pool unless released earlier through release_text. NULL when memory
// runs out (or for a NULL text).
char* adopt_copy(apr_pool_t* pool, const char* text, const char* file, int line);

// Releases a text made by adopt_copy now, and forgets its pool clean-up.
void release_text(apr_pool_t* pool, char* text);

// True when the name holds at least one character from '!' to '~'.
bool valid_name(const char* name);

// The text of the key's active override (kept in the tree's pool), or NULL
// when the override is not active for the key.
const char* override_text(almanac_key* key);

// Turns the reply of a store-wide request into its status and, for an
// acknowledgement with data, one tracked block (instance `inst`, the
// caller's file and line) of text pointers and texts in *values with the
// number of texts in *count. TK_SYS_ACK without data: 0, count and values
// untouched. Any other reply (or NULL): SE_CFGBADNAME. No memory: *values
// NULL and SE_MEMORY. The reply stays the caller's.
int storewide_reply(const MB_Message* reply, sys_meminst* inst, int* count, char*** values, const char* file,
                    int line);

}  // namespace almanac_detail

#endif

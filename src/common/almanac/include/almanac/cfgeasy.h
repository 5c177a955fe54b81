/*
 * The component side of configuration: reading the component's own file
 * (LOADERCFG), looking groups, keys and values up by dotted path, and asking
 * the store configuration service for a store-wide key.
 *
 * Paths: a path is split into parts at any of the characters '.', '|', '/'
 * and '\'; runs of separators count as one, and separators at the start or
 * the end make no part. "SaleController.RoundingModeId",
 * "SaleController/RoundingModeId" and "SaleController..RoundingModeId"
 * name the same key. The lookups never fail loudly: what is not there is
 * NULL (or the default).
 *
 * Threads: the lookups follow the tree's rule (almanac.h: no lock, callers
 * serialise their use of one tree); cfgeasy_Read and the store-wide query
 * may be called from any thread.
 */
#ifndef ALMANAC_CFGEASY_H
#define ALMANAC_CFGEASY_H

#include <stdint.h>

#include "almanac/almanac.h"
#include "kitbag/sys_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MB_EasyContext MB_EasyContext;

/* Reads the file named by LOADERCFG (almanac_Read). Returns the tree (the
 * caller's, freed with almanac_Release) with *status 0, or NULL with *status
 * SE_APR_MEMPOOL (100000), SE_APR_ENVGET (100004: LOADERCFG unset) or the
 * status of almanac_Read. */
almanac_config* cfgeasy_Read(int* status);

/* The name of the component's bundle file: the value of LOADERCFG (the
 * environment's own text), or NULL when it is not set. Logs nothing. */
const char* cfgeasy_BundleFile(void);

/* Reads the bundle file as cfgeasy_Read does but writes no line of its own,
 * so that a component says a missing LOADERCFG in its own words: *file
 * (when `file` is given) receives cfgeasy_BundleFile(). Returns the tree
 * (the caller's, almanac_Release) with *status 0, or NULL with *status
 * SE_APR_ENVGET (LOADERCFG unset) or the status of almanac_Read (which logs
 * its own lines). */
almanac_config* cfgeasy_ReadBundle(const char** file, int* status);

/* The group at the path: the first part names a top-level group, every
 * further part a child group of the one before. NULL when a group is
 * missing at any step or the path has no part. */
almanac_group* cfgeasy_GetGroup(almanac_config* config, const char* path);

/* The key at the path: the text after the last separator is the key name,
 * the text before it the group path. NULL when there is no such key, and
 * for a path without separator, an empty path and a path whose only
 * separator is its first character. */
almanac_key* cfgeasy_GetKey(almanac_config* config, const char* path);

/* The key's first value (an active environment override included), or
 * `default_value` when the key does not exist or has no value. The text is
 * the tree's (or the caller's default). */
const char* cfgeasy_GetKeyValue(almanac_config* config, const char* path, const char* default_value);

/* Typed values, by one rule for every component. Surrounding blanks (space,
 * tab, CR, LF) of a value do not count.
 *   boolean      true only for "true" in any case; any other text is false.
 *   number       a decimal integer as strtoll reads it: an optional sign,
 *                the digits, the rest ignored ("12abc" is 12, "abc" is 0);
 *                beyond the 64-bit range it saturates.
 *   enumeration  the position of the value among `names` (compared
 *                ignoring case), or the fallback for a value not among them.
 * The To/Is forms read a value text (NULL gives the fallback, or false);
 * the GetKey forms read the key at the path (cfgeasy_GetKeyValue) and give
 * the fallback when it is missing or has no value. No allocation; the
 * lookups follow the tree's thread rule. */
int cfgeasy_IsTrue(const char* text);
int64_t cfgeasy_ToNumber(const char* text, int64_t fallback);
int cfgeasy_ToEnum(const char* text, const char* const* names, int count, int fallback);
int cfgeasy_GetKeyBool(almanac_config* config, const char* path, int fallback);
int64_t cfgeasy_GetKeyNumber(almanac_config* config, const char* path, int64_t fallback);
int cfgeasy_GetKeyEnum(almanac_config* config, const char* path, const char* const* names, int count,
                       int fallback);

/* Asks the service "StoreWideConfig" (TK_OUTLETBOARD_GET, FM_PARAM, the key
 * text as payload, no time-out) through the component's bus handle for the
 * values of a store-wide key. Returns
 *   0              with values: *values is one tracked block (instance
 *                  `inst`, NULL for the default, under the caller's file and
 *                  line) holding *count text pointers, a NULL pointer and
 *                  the texts; the caller frees the whole block with one
 *                  sys_memrelease. Without values (an empty acknowledgement)
 *                  *count and *values are left as they were.
 *   SE_MEMORY (3)  the block cannot be allocated; *values is NULL.
 *   SE_CFGBADNAME (6004)  the service refused the key (not published, no
 *                  value, malformed request) or answered otherwise.
 *   SE_BADPARAM (7) a NULL key, count or values pointer.
 *   the bus status when the send failed (*count and *values unchanged).
 * Any thread may call it; it blocks until the service answers. */
int cfgeasy_GetStoreWideKey(MB_EasyContext* handle, const char* key, sys_meminst* inst, int* count,
                            char*** values, const char* file, int line);

#ifdef __cplusplus
}
#endif

#endif

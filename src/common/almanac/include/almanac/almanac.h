/*
 * Configuration files: an XML document read into a tree of nested groups
 * holding typed keys, walked, looked up, edited and written back.
 *
 *   <config version="1.0">
 *     <group name="SaleController" descr="...">
 *       <group name="POS"> ... </group>
 *       <key name="RoundingModeId"><integer>2</integer></key>
 *       <key name="Hosts"><array><string>a</string><string>b</string></array></key>
 *     </group>
 *   </config>
 *
 * A key's first child element gives its type (ALMANAC_TYPE_*) and its value
 * or values; values are kept as text, exactly as written in the file.
 *
 * Order: the walkers give the groups and keys in the order of the document
 * (child groups and keys each in their own list); when two siblings of one
 * kind share a name, only the later element is kept and it stands at its own
 * place in the document. Groups and keys added by the editing calls come
 * last in their list. The values of an array keep the document order.
 *
 * Ownership: the tree owns every node and every text it hands out; they stay
 * valid until almanac_Release, or until an editing call replaces that text.
 * Deleted nodes stay allocated (but unreachable) until almanac_Release.
 *
 * Environment override: with CFGOVERRIDE set to "yes" (any case), BUNDLEDIR
 * and LOADERCFG set, a key reads as the single value of the environment
 * variable <bundle>_<file>_<group>..._<key>, where <bundle> is the last
 * directory name of BUNDLEDIR and <file> the part of LOADERCFG below
 * BUNDLEDIR without its four-character extension. With BUNDLEDIR
 * /opt/app/bundles/tabulon/ and LOADERCFG /opt/app/bundles/tabulon/loader.cfg
 * the key SaleController.RoundingModeId reads the variable
 * tabulon_loader_SaleController_RoundingModeId when it exists. The file and
 * the stored values are never changed by an override.
 *
 * Threads: a tree has no lock. Any thread may read or create trees; callers
 * that share one tree between threads serialise every call on it.
 */
#ifndef ALMANAC_ALMANAC_H
#define ALMANAC_ALMANAC_H

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_xml.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key type bits, from the value element of the key. */
#define ALMANAC_TYPE_NONE 0
#define ALMANAC_TYPE_ARRAY 1
#define ALMANAC_TYPE_STRING 2
#define ALMANAC_TYPE_DATA 4
#define ALMANAC_TYPE_INTEGER 8
#define ALMANAC_TYPE_REAL 16
#define ALMANAC_TYPE_DATE 32
#define ALMANAC_TYPE_BOOLEAN 64

/* Node flags: which texts an editing call allocated. */
#define ALMANAC_FLAG_NAME 0x01
#define ALMANAC_FLAG_DESCR 0x02
#define ALMANAC_FLAG_VALUES 0x04

typedef struct almanac_group almanac_group;
typedef struct almanac_key almanac_key;

/* The tree of one file. Read its fields only through the functions below. */
typedef struct almanac_config {
  almanac_group* first; /* first top-level group */
  char* version;        /* the root's version attribute; NULL for a new tree */
  apr_pool_t* pool;     /* owns every node, every text read and the document */
  apr_xml_doc* doc;     /* the parsed document; NULL for a new tree */
  apr_hash_t* groups;   /* top-level groups by name */
} almanac_config;

struct almanac_group {
  almanac_group* next;   /* next sibling */
  almanac_group* child;  /* first child group */
  almanac_key* keys;     /* first key */
  char* name;
  char* descr;           /* NULL when none */
  almanac_config* config;
  almanac_group* parent; /* NULL at the top level */
  apr_hash_t* groups;    /* child groups by name */
  apr_hash_t* keytable;  /* keys by name */
  uint32_t flags;        /* ALMANAC_FLAG_NAME, ALMANAC_FLAG_DESCR */
};

struct almanac_key {
  almanac_key* next; /* next key of the group */
  char* name;
  char* descr;                /* NULL when none */
  apr_array_header_t* values; /* of char*; NULL when the key never had values */
  uint32_t type;              /* ALMANAC_TYPE_* */
  uint32_t flags;             /* ALMANAC_FLAG_NAME, _DESCR, _VALUES */
  almanac_group* group;       /* owning group */
  const char* override;       /* last override text handed out (tree's pool) */
};

/* ---- Reading, writing, life cycle ---- */

/* Reads the file into a new tree. Returns the tree (the caller's, freed with
 * almanac_Release) with *status 0, or NULL with *status (nothing is left
 * allocated):
 *   SE_APR_MEMPOOL (100000), SE_APR_MEMORY (100023)  the tree cannot be made
 *   SE_APR_FILEOPEN (100026)   the file cannot be opened
 *   SE_APR_PARSEERROR (100003) the file is not well-formed XML (or cannot be read)
 *   SE_BADXML (9)              the root element is not `config`
 *   SE_CFGLOAD (6000), SE_CFGREAD (6001)  no memory while loading
 *   SE_BADPARAM (7)            NULL path
 * Only `group` elements directly under the root are read, up to the first
 * child element of any other name. Elements without a name attribute are
 * skipped with a WARN line. */
almanac_config* almanac_Read(const char* path, int* status);

/* Writes the tree as UTF-8 XML (root version "1.0") with the values stored
 * in it (an active override is not written). The file is replaced as a
 * whole: the text goes to a temporary file beside it, which is flushed and
 * then renamed over it, so a crash leaves either the old or the new file.
 * Every value reads back with the same bytes ("&#13;" for a carriage
 * return), every array item in its place (an empty one too). Returns 0, or
 *   SE_BADPARAM (7)            NULL path or tree, or a name, description or
 *                              value holding bytes XML cannot carry (control
 *                              bytes, not UTF-8; ERROR line, nothing written)
 *   SE_MEMORY (3)              no memory for the text
 *   SE_APR_FILEOPEN (100026)   the temporary file cannot be created
 *   SE_APR_FILEWRITE (100030)  writing, flushing or renaming failed (the old
 *                              file is left as it was)
 * Keys of a type other than the seven known ones get no value element
 * (WARN line). */
int almanac_Write(const char* path, almanac_config* config);

/* A new empty tree (the caller's, freed with almanac_Release), or NULL with
 * *status SE_APR_MEMPOOL (100000) or SE_APR_MEMORY (100023). */
almanac_config* almanac_New(int* status);

/* Frees the tree, its nodes and every text in it, including those set by
 * the editing calls. NULL is ignored. */
void almanac_Release(almanac_config* config);

/* ---- Walking and lookup: NULL (or 0) when there is none or the argument is NULL ---- */

almanac_group* almanac_GetFirstGroup(almanac_config* config);
almanac_group* almanac_GetNextGroup(almanac_group* group);
almanac_group* almanac_GetFirstChildGroup(almanac_group* group);
almanac_key* almanac_GetFirstKey(almanac_group* group);
almanac_key* almanac_GetNextKey(almanac_key* key);
const char* almanac_GetGroupName(almanac_group* group);
const char* almanac_GetGroupDescr(almanac_group* group);
const char* almanac_GetKeyName(almanac_key* key);
const char* almanac_GetKeyDescr(almanac_key* key);
/* The type bits (0 for a NULL key). */
uint32_t almanac_GetKeyType(almanac_key* key);
/* Number of top-level groups. */
int almanac_CountLevel1Groups(almanac_config* config);
/* Lookups by exact name. */
almanac_group* almanac_GetGroupLevel1ByName(almanac_config* config, const char* name);
almanac_group* almanac_GetGroupByName(almanac_group* group, const char* name);
almanac_key* almanac_GetKeyByName(almanac_group* group, const char* name);
/* First value of the named key of the group (override included). */
const char* almanac_GetKeyValueByName(almanac_group* group, const char* name);
/* First value of the key (override included). */
const char* almanac_GetKeyValue(almanac_key* key);

/* With a NULL array: the number of values stored in the key (the override
 * is not considered). With an array: when the key's override is active, the
 * override text goes into array[0] and the result is 1 (0 when maximum is
 * below 1); otherwise the first stored values, at most `maximum`, are copied
 * into the array and their number returned (0 for a key without values).
 * The texts stay the tree's. An array key keeps an empty child element as
 * an empty value. */
int almanac_GetKeyValues(almanac_key* key, int maximum, const char** array);

/* Whether the key's environment override is active (1) or not (0). */
int almanac_IsKeyOverridden(almanac_key* key);

/* ---- Editing ----
 * Names must contain at least one character from '!' to '~', else
 * SE_CFGBADNAME (6004); a name already used by a sibling of the same kind
 * gives SE_CFGCONFLICT (6005). Texts are copied with the tracked allocator
 * under the caller's file and line and freed by almanac_Release, or at once
 * when a later editing call replaces them. A call that fails leaves the tree
 * unchanged. */

/* A new group under `parent` (NULL: top level of `config`), with no keys and
 * no child groups, appended at the end of its sibling list. Returns the
 * group with *status 0, or NULL with *status SE_BADPTR (5: NULL tree),
 * 6004, 6005, SE_APR_MEMORY (100023) or SE_MEMORY (3). */
almanac_group* almanac_AddGroup(almanac_config* config, almanac_group* parent, const char* name,
                                const char* descr, int* status, const char* file, int line);
/* Deletes the group's keys and child groups and takes it out of its table
 * and list. 0, or SE_BADPTR (5) for NULL. */
int almanac_DeleteGroup(almanac_group* group);
/* A new key of type string with no value, appended at the end of the
 * group's keys. Returns the key with *status 0, or NULL with *status 5,
 * 6004, 6005, 100023 or 3. */
almanac_key* almanac_AddKey(almanac_group* group, const char* name, const char* descr, int* status,
                            const char* file, int line);
/* Takes the key out of its group. 0, or 5 for NULL. */
int almanac_DeleteKey(almanac_key* key);
/* Renames within the same table: 0 (also when the name is the current one),
 * 5, 6004, 6005 or 3. */
int almanac_SetGroupName(almanac_group* group, const char* name, const char* file, int line);
int almanac_SetKeyName(almanac_key* key, const char* name, const char* file, int line);
/* Sets the description, or clears it for NULL: 0, 5 or 3. */
int almanac_SetGroupDescr(almanac_group* group, const char* descr, const char* file, int line);
int almanac_SetKeyDescr(almanac_key* key, const char* descr, const char* file, int line);
/* Replaces the key's values by its type: for an array, `values` holds
 * NUL-terminated texts and every text that starts within the first `length`
 * bytes becomes a value; for string to boolean, `values` is one text and the
 * only value (length unused; NULL leaves no value); for other types the key
 * keeps no value. Returns 0, 5 for a NULL key, SE_APR_MEMORY (100023) or
 * SE_MEMORY (3); on a failure the key keeps its old values. */
int almanac_SetKeyValue(almanac_key* key, const char* values, int length, const char* file, int line);
/* Sets the type bits as given (not checked; the values are kept). Returns
 * the key. */
almanac_key* almanac_SetKeyType(almanac_key* key, uint32_t type);

#ifdef __cplusplus
}
#endif

#endif

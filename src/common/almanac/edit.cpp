/*
 * Editing the configuration tree: adding, deleting and renaming groups and
 * keys, setting descriptions, values and types. Texts set here are tracked
 * blocks under the caller's file and line; each is registered with the
 * tree's pool, so releasing the tree frees it, and replacing it frees it at
 * once. Every call checks its arguments and allocates what it needs before
 * it changes the tree, so a failing call leaves the tree as it was.
 */
#include <apr_hash.h>
#include <apr_strings.h>

#include <cstring>
#include <vector>

#include "almanac_internal.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"

namespace almanac_detail {

namespace {
// Every text an editing call allocates has two ways to die: this cleanup, which the pool runs when
// the tree is released, or release_text, when the text is replaced earlier. The signature is the
// one APR wants for a cleanup. adopt_copy and release_text must both name this same function,
// because APR finds a registration by its data pointer and function together.
apr_status_t release_tracked(void* text) {
  sys_memrelease(text, nullptr, __FILE__, __LINE__);
  return APR_SUCCESS;
}
}  // namespace

// Returns null with nothing registered when the copy fails, so callers need only test the result.
// The last cleanup argument covers a child process about to exec: nothing is released there, as
// its memory is replaced anyway.
char* adopt_copy(apr_pool_t* pool, const char* text, const char* file, int line) {
  char* copy = sys_strdup(text, nullptr, file, line);
  if (copy != nullptr) apr_pool_cleanup_register(pool, copy, release_tracked, apr_pool_cleanup_null);
  return copy;
}

// Only for texts that came from adopt_copy. A name or description read from a file lives in the
// pool itself, so callers test the matching ALMANAC_FLAG bit first. Null is accepted.
void release_text(apr_pool_t* pool, char* text) {
  if (text == nullptr) return;
  // The registration has to go along with the block. If it stayed, releasing the tree would free
  // the same text a second time.
  apr_pool_cleanup_kill(pool, text, release_tracked);
  sys_memrelease(text, nullptr, __FILE__, __LINE__);
}

bool valid_name(const char* name) {
  if (name == nullptr) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    // One visible ASCII character anywhere is enough, so " x " passes and keeps its spaces, while
    // "", blanks, tabs and "\x7f" fail. Bytes from 0x80 up fall outside the range whether char is
    // signed or not, so a name made only of such bytes is refused.
    if (*p >= '!' && *p <= '~') return true;
  }
  return false;
}

}  // namespace almanac_detail

namespace {

using almanac_detail::adopt_copy;
using almanac_detail::release_text;
using almanac_detail::valid_name;

// Callers may pass a null status when they only look at the returned node.
void set_status(int* status, int value) {
  if (status != nullptr) *status = value;
}

apr_pool_t* pool_of(const almanac_group* group) { return group->config->pool; }

// The types whose key holds one text.
bool is_single_value_type(uint32_t type) {
  // The type is a bit mask but is compared as a whole. STRING | DATA, which is 6, matches no case
  // and counts as a type that holds no value.
  switch (type) {
    case ALMANAC_TYPE_STRING:
    case ALMANAC_TYPE_DATA:
    case ALMANAC_TYPE_INTEGER:
    case ALMANAC_TYPE_REAL:
    case ALMANAC_TYPE_DATE:
    case ALMANAC_TYPE_BOOLEAN:
      return true;
    default:
      return false;
  }
}

// Table and list head a group belongs to.
apr_hash_t* sibling_table(const almanac_group* group) {
  return group->parent ? group->parent->groups : group->config->groups;
}
// Gives the address of the head pointer rather than the first node, so delete_group can unlink the
// first sibling with the same assignment as a later one.
almanac_group** sibling_head(almanac_group* group) {
  return group->parent ? &group->parent->child : &group->config->first;
}

// Sets *slot to a copy of text (NULL clears it), freeing the old copy when
// an editing call made it. Returns false when memory runs out (nothing
// changed).
bool replace_descr(apr_pool_t* pool, char** slot, uint32_t* flags, const char* text, const char* file,
                   int line) {
  // An equal text changes nothing, so a description read from the file stays untracked and its
  // flag stays clear.
  if (text != nullptr && *slot != nullptr && std::strcmp(text, *slot) == 0) return true;
  char* copy = nullptr;
  if (text != nullptr) {
    // The copy comes before the release: a failure then leaves the old text in place, and text may
    // even point into the old description.
    copy = adopt_copy(pool, text, file, line);
    if (copy == nullptr) return false;
  }
  // Without the flag the old text belongs to the pool, so it is merely dropped from the slot and
  // its memory goes with the tree.
  if ((*flags & ALMANAC_FLAG_DESCR) != 0) release_text(pool, *slot);
  *slot = copy;
  // The flag must describe what the slot holds now, since the next replacement relies on it to
  // decide whether to release.
  if (copy != nullptr) {
    *flags |= ALMANAC_FLAG_DESCR;
  } else {
    *flags &= ~ALMANAC_FLAG_DESCR;
  }
  return true;
}

// Renames a node in its table: the shared body of the two renames.
template <typename Node>
int rename_node(Node* node, apr_hash_t* table, apr_pool_t* pool, const char* name, const char* file, int line,
                const char* what) {
  if (!valid_name(name)) return SE_CFGBADNAME;
  // Byte equality only: a natural comparison would call "Po rt" or "a01"
  // equal to "Port" and "a1" and report a rename that never happened.
  if (node->name != nullptr && std::strcmp(node->name, name) == 0) return SE_SUCCESS;
  // This has to follow the equality test, or a node renamed to its current name would find its own
  // entry and report a conflict.
  if (apr_hash_get(table, name, APR_HASH_KEY_STRING) != nullptr) return SE_CFGCONFLICT;
  char* copy = adopt_copy(pool, name, file, line);
  if (copy == nullptr) {
    sys_log_error("Out of memory allocating new %s name %s", what, name);
    return SE_MEMORY;
  }
  // An APR hash stores the pointer to the key text, not a copy. The old entry must therefore leave
  // the table while the old name is still readable, and the new entry must be keyed by node->name,
  // which lives as long as the node uses it, not by the caller's buffer. The sibling list is not
  // touched, so the node keeps its position.
  apr_hash_set(table, node->name, APR_HASH_KEY_STRING, nullptr);
  if ((node->flags & ALMANAC_FLAG_NAME) != 0) release_text(pool, node->name);
  node->name = copy;
  node->flags |= ALMANAC_FLAG_NAME;
  apr_hash_set(table, node->name, APR_HASH_KEY_STRING, node);
  return SE_SUCCESS;
}

// Takes the key out of both structures that lead to it, the name table and the list. The node and
// its texts stay in the pool until the tree is released.
void unlink_key(almanac_key* key) {
  almanac_group* group = key->group;
  apr_hash_set(group->keytable, key->name, APR_HASH_KEY_STRING, nullptr);
  // p walks over the links themselves, starting at the head pointer, so removing the first key
  // needs no special case.
  for (almanac_key** p = &group->keys; *p != nullptr; p = &(*p)->next) {
    if (*p == key) {
      *p = key->next;
      break;
    }
  }
  key->next = nullptr;
}

// Empties the group from the bottom up. Each pass of either loop removes the current head, because
// unlink_key and the nested delete_group both rewrite the link that the loop tests, and that is
// what ends the loops.
void delete_group(almanac_group* group) {
  while (group->keys != nullptr) unlink_key(group->keys);
  while (group->child != nullptr) delete_group(group->child);
  apr_hash_set(sibling_table(group), group->name, APR_HASH_KEY_STRING, nullptr);
  for (almanac_group** p = sibling_head(group); *p != nullptr; p = &(*p)->next) {
    if (*p == group) {
      *p = group->next;
      break;
    }
  }
  group->next = nullptr;
}

}  // namespace

extern "C" {

almanac_group* almanac_AddGroup(almanac_config* config, almanac_group* parent, const char* name,
                                const char* descr, int* status, const char* file, int line) {
  // A parent decides the tree by itself, so config may be null or is ignored when parent is given.
  if (parent != nullptr) config = parent->config;
  if (config == nullptr) {
    set_status(status, SE_BADPTR);
    return nullptr;
  }
  if (!valid_name(name)) {
    set_status(status, SE_CFGBADNAME);
    return nullptr;
  }
  apr_hash_t* table = parent ? parent->groups : config->groups;
  if (apr_hash_get(table, name, APR_HASH_KEY_STRING) != nullptr) {
    set_status(status, SE_CFGCONFLICT);
    return nullptr;
  }
  // The zeroed memory matters: next, child, keys and descr start out null, and replace_descr reads
  // descr before it writes it.
  auto* group = static_cast<almanac_group*>(apr_pcalloc(config->pool, sizeof(almanac_group)));
  if (group != nullptr) {
    group->groups = apr_hash_make(config->pool);
    group->keytable = apr_hash_make(config->pool);
  }
  // The three allocations share one check. The null test on group comes first, so its fields are
  // not read when the node itself could not be made.
  if (group == nullptr || group->groups == nullptr || group->keytable == nullptr) {
    sys_log_error("Memory pool allocation failure (apr_pcalloc)");
    set_status(status, SE_APR_MEMORY);
    return nullptr;
  }
  group->config = config;
  group->parent = parent;
  group->name = adopt_copy(config->pool, name, file, line);
  if (group->name == nullptr) {
    sys_log_error("Out of memory allocating new group name %s", name);
    set_status(status, SE_MEMORY);
    return nullptr;
  }
  // The flag is set before the description because replace_descr only changes the DESCR bit and
  // leaves this one standing.
  group->flags = ALMANAC_FLAG_NAME;
  if (!replace_descr(config->pool, &group->descr, &group->flags, descr, file, line)) {
    // descr cannot be null here: clearing a description allocates nothing and so does not fail.
    sys_log_error("Out of memory allocating new group description %s", descr);
    // The group is not linked anywhere yet, so releasing its name undoes the call. The bare node
    // remains in the pool until the tree goes.
    release_text(config->pool, group->name);
    set_status(status, SE_MEMORY);
    return nullptr;
  }
  almanac_group** tail = parent ? &parent->child : &config->first;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = group;
  // Keyed by the group's own copy, since the table keeps the pointer and the caller's name may not
  // outlive the call.
  apr_hash_set(table, group->name, APR_HASH_KEY_STRING, group);
  set_status(status, SE_SUCCESS);
  return group;
}

// The pointer can still be read afterwards, as the node stays in the pool, but the group then has
// no keys or child groups and its former siblings no longer lead to it.
int almanac_DeleteGroup(almanac_group* group) {
  if (group == nullptr) return SE_BADPTR;
  delete_group(group);
  return SE_SUCCESS;
}

// Follows the same order as almanac_AddGroup: check, allocate, then link into list and table. A
// key has no tables of its own, and its values array is made only by the first
// almanac_SetKeyValue.
almanac_key* almanac_AddKey(almanac_group* group, const char* name, const char* descr, int* status,
                            const char* file, int line) {
  if (group == nullptr) {
    set_status(status, SE_BADPTR);
    return nullptr;
  }
  if (!valid_name(name)) {
    set_status(status, SE_CFGBADNAME);
    return nullptr;
  }
  if (apr_hash_get(group->keytable, name, APR_HASH_KEY_STRING) != nullptr) {
    set_status(status, SE_CFGCONFLICT);
    return nullptr;
  }
  apr_pool_t* pool = pool_of(group);
  auto* key = static_cast<almanac_key*>(apr_pcalloc(pool, sizeof(almanac_key)));
  if (key == nullptr) {
    sys_log_error("Memory pool allocation failure (apr_pcalloc)");
    set_status(status, SE_APR_MEMORY);
    return nullptr;
  }
  key->group = group;
  key->type = ALMANAC_TYPE_STRING;
  key->name = adopt_copy(pool, name, file, line);
  if (key->name == nullptr) {
    sys_log_error("Out of memory allocating new key name %s", name);
    set_status(status, SE_MEMORY);
    return nullptr;
  }
  // Set ahead of replace_descr, which adds its own bit to whatever is here.
  key->flags = ALMANAC_FLAG_NAME;
  if (!replace_descr(pool, &key->descr, &key->flags, descr, file, line)) {
    sys_log_error("Out of memory allocating new key description %s", descr);
    release_text(pool, key->name);
    set_status(status, SE_MEMORY);
    return nullptr;
  }
  almanac_key** tail = &group->keys;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = key;
  apr_hash_set(group->keytable, key->name, APR_HASH_KEY_STRING, key);
  set_status(status, SE_SUCCESS);
  return key;
}

int almanac_DeleteKey(almanac_key* key) {
  if (key == nullptr) return SE_BADPTR;
  unlink_key(key);
  return SE_SUCCESS;
}

int almanac_SetGroupName(almanac_group* group, const char* name, const char* file, int line) {
  if (group == nullptr) return SE_BADPTR;
  return rename_node(group, sibling_table(group), pool_of(group), name, file, line, "group");
}

int almanac_SetKeyName(almanac_key* key, const char* name, const char* file, int line) {
  if (key == nullptr) return SE_BADPTR;
  return rename_node(key, key->group->keytable, pool_of(key->group), name, file, line, "key");
}

int almanac_SetGroupDescr(almanac_group* group, const char* descr, const char* file, int line) {
  if (group == nullptr) return SE_BADPTR;
  if (!replace_descr(pool_of(group), &group->descr, &group->flags, descr, file, line)) {
    sys_log_error("Out of memory allocating new group description %s", descr);
    return SE_MEMORY;
  }
  return SE_SUCCESS;
}

int almanac_SetKeyDescr(almanac_key* key, const char* descr, const char* file, int line) {
  if (key == nullptr) return SE_BADPTR;
  if (!replace_descr(pool_of(key->group), &key->descr, &key->flags, descr, file, line)) {
    sys_log_error("Out of memory allocating new key description %s", descr);
    return SE_MEMORY;
  }
  return SE_SUCCESS;
}

// Works in three stages: copy the new texts into fresh, release the old ones, then move the
// pointers into the array. An unknown type copies nothing, yet the old values are still dropped.
int almanac_SetKeyValue(almanac_key* key, const char* values, int length, const char* file, int line) {
  if (key == nullptr) return SE_BADPTR;
  apr_pool_t* pool = pool_of(key->group);
  if (key->values == nullptr) {
    key->values = apr_array_make(pool, 1, sizeof(char*));
    if (key->values == nullptr) {
      sys_log_error("Out of memory creating contents array for key %s", key->name);
      return SE_APR_MEMORY;
    }
  }
  // The new values are copied first; the old ones are dropped only once
  // every copy succeeded.
  std::vector<char*> fresh;
  bool copied = true;
  auto add = [&](const char* text) {
    char* copy = adopt_copy(pool, text, file, line);
    if (copy == nullptr) return false;
    if (kitbag::c_entry(false, [&] { return fresh.push_back(copy), true; })) return true;
    // This copy never reached fresh, so the failure loop further down would miss it and it has to
    // be released here.
    release_text(pool, copy);
    return false;
  };
  if (key->type == ALMANAC_TYPE_ARRAY) {
    // Every text that starts within the first `length` bytes; the buffer
    // holds NUL-terminated texts, so the last one may end past `length`.
    for (int offset = 0; values != nullptr && offset < length && copied;) {
      const char* text = values + offset;
      copied = add(text);
      // The extra one steps over the NUL. With "a\0b\0c\0" and length 3 the offsets are 0, 2 and
      // 4, and the last one stops the loop, leaving "a" and "b". Two NULs in a row give an empty
      // value.
      offset += static_cast<int>(std::strlen(text)) + 1;
    }
  } else if (is_single_value_type(key->type)) {
    // A null text leaves fresh empty, which clears the key's values.
    if (values != nullptr) copied = add(values);
  }
  if (!copied) {
    sys_log_error("Out of memory allocating new key value for %s", key->name);
    for (char* text : fresh) release_text(pool, text);
    return SE_MEMORY;
  }
  // Values read from the file carry no flag and belong to the pool, so they must not go to the
  // tracked allocator.
  if ((key->flags & ALMANAC_FLAG_VALUES) != 0) {
    for (int i = 0; i < key->values->nelts; ++i) release_text(pool, APR_ARRAY_IDX(key->values, i, char*));
  }
  // Only the count is reset; the array keeps its storage for the pushes that follow.
  apr_array_clear(key->values);
  for (char* text : fresh) APR_ARRAY_PUSH(key->values, char*) = text;
  // Set even when no value was stored, which is harmless because the release loop then has nothing
  // to visit.
  key->flags |= ALMANAC_FLAG_VALUES;
  return SE_SUCCESS;
}

almanac_key* almanac_SetKeyType(almanac_key* key, uint32_t type) {
  if (key != nullptr) key->type = type;
  return key;
}

}  // extern "C"

/*
 * Reading a configuration file: the file is fed to APR-util's XML parser
 * 4096 bytes at a time, the document is kept in the tree's pool, and the
 * groups and keys are made from its elements. Every text of the tree points
 * into the parsed document. The lists of groups and keys follow the order
 * of the document; of two siblings of one kind with the same name only the
 * later one is kept. Any failure frees the whole tree and returns NULL with
 * the status; a malformed file never crashes the reader.
 */
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_xml.h>

#include <cstring>
#include <new>
#include <vector>

#include "almanac_internal.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace {

// The parser refuses documents nested deeper than 256 elements, which also
// bounds the recursion of the loader below.
constexpr apr_size_t kReadChunk = 4096;

void set_status(int* status, int value) {
  if (status != nullptr) *status = value;
}

// The element's text before its first child element, entities decoded and
// blanks kept; NULL when empty.
const char* element_text(const apr_xml_elem* elem, apr_pool_t* pool) {
  const char* text = kitbag::xml_text(pool, elem);
  return (text != nullptr && *text != '\0') ? text : nullptr;
}

uint32_t value_type(const char* name) {
  static constexpr struct {
    const char* name;
    uint32_t type;
  } kTypes[] = {{"array", ALMANAC_TYPE_ARRAY},     {"string", ALMANAC_TYPE_STRING}, {"data", ALMANAC_TYPE_DATA},
                {"integer", ALMANAC_TYPE_INTEGER}, {"real", ALMANAC_TYPE_REAL},     {"date", ALMANAC_TYPE_DATE},
                {"boolean", ALMANAC_TYPE_BOOLEAN}};
  for (const auto& t : kTypes) {
    if (std::strcmp(name, t.name) == 0) return t.type;
  }
  return ALMANAC_TYPE_NONE;
}

class Loader {
 public:
  explicit Loader(almanac_config* config) : config_(config), pool_(config->pool) {}

  // Reads the top-level groups; false when memory ran out.
  bool load_top(const apr_xml_elem* root) {
    std::vector<almanac_group*> order;
    for (const apr_xml_elem* elem : kitbag::xml_children(root)) {
      if (!kitbag::xml_name_is(elem->name, "group")) break;  // the top level ends at the first other element
      almanac_group* group = nullptr;
      if (!load_group(elem, nullptr, &group)) return false;
      if (group != nullptr) order.push_back(group);
    }
    config_->first = link_groups(order, config_->groups);
    return true;
  }

 private:
  // Makes the group of `elem` with its keys and child groups and enters it
  // into its parent's table; *out is NULL for a group without a name.
  bool load_group(const apr_xml_elem* elem, almanac_group* parent, almanac_group** out) {
    *out = nullptr;
    const char* name = kitbag::xml_attr(elem, "name");
    if (name == nullptr) {
      sys_log_warn("Configuration group without a name in %s is skipped", parent ? parent->name : "config");
      return true;
    }
    auto* group = static_cast<almanac_group*>(apr_pcalloc(pool_, sizeof(almanac_group)));
    if (group == nullptr) return false;
    group->config = config_;
    group->parent = parent;
    group->groups = apr_hash_make(pool_);
    group->keytable = apr_hash_make(pool_);
    if (group->groups == nullptr || group->keytable == nullptr) return false;
    group->name = const_cast<char*>(name);
    group->descr = const_cast<char*>(kitbag::xml_attr(elem, "descr"));

    std::vector<almanac_group*> children;
    std::vector<almanac_key*> keys;
    for (const apr_xml_elem* child : kitbag::xml_children(elem)) {
      if (kitbag::xml_name_is(child->name, "group")) {
        almanac_group* nested = nullptr;
        if (!load_group(child, group, &nested)) return false;
        if (nested != nullptr) children.push_back(nested);
      } else if (kitbag::xml_name_is(child->name, "key")) {
        almanac_key* key = nullptr;
        if (!load_key(child, group, &key)) return false;
        if (key != nullptr) keys.push_back(key);
      }
    }
    group->child = link_groups(children, group->groups);
    group->keys = link_keys(keys, group->keytable);
    apr_hash_set(parent ? parent->groups : config_->groups, group->name, APR_HASH_KEY_STRING, group);
    *out = group;
    return true;
  }

  bool load_key(const apr_xml_elem* elem, almanac_group* group, almanac_key** out) {
    *out = nullptr;
    const char* name = kitbag::xml_attr(elem, "name");
    if (name == nullptr) {
      sys_log_warn("Configuration key without a name in group %s is skipped", group->name);
      return true;
    }
    auto* key = static_cast<almanac_key*>(apr_pcalloc(pool_, sizeof(almanac_key)));
    if (key == nullptr) return false;
    key->group = group;
    key->name = const_cast<char*>(name);
    key->descr = const_cast<char*>(kitbag::xml_attr(elem, "descr"));
    key->values = apr_array_make(pool_, 1, sizeof(char*));
    if (key->values == nullptr) return false;
    if (const apr_xml_elem* value = elem->first_child; value != nullptr) {
      key->type = value_type(value->name);
      if (key->type == ALMANAC_TYPE_ARRAY) {
        // One value per child, whatever its name; an empty child is an
        // empty value.
        for (const apr_xml_elem* item : kitbag::xml_children(value)) {
          const char* text = element_text(item, pool_);
          APR_ARRAY_PUSH(key->values, const char*) = text ? text : "";
        }
      } else if (key->type != ALMANAC_TYPE_NONE) {
        if (const char* text = element_text(value, pool_)) APR_ARRAY_PUSH(key->values, const char*) = text;
      }
    }
    apr_hash_set(group->keytable, key->name, APR_HASH_KEY_STRING, key);
    *out = key;
    return true;
  }

  // Links the nodes that survived in the table (a later sibling of the same
  // name replaced an earlier one) in document order; returns the first.
  static almanac_group* link_groups(const std::vector<almanac_group*>& order, apr_hash_t* table) {
    almanac_group* first = nullptr;
    almanac_group** tail = &first;
    for (almanac_group* g : order) {
      if (apr_hash_get(table, g->name, APR_HASH_KEY_STRING) != g) continue;
      *tail = g;
      tail = &g->next;
    }
    return first;
  }
  static almanac_key* link_keys(const std::vector<almanac_key*>& order, apr_hash_t* table) {
    almanac_key* first = nullptr;
    almanac_key** tail = &first;
    for (almanac_key* k : order) {
      if (apr_hash_get(table, k->name, APR_HASH_KEY_STRING) != k) continue;
      *tail = k;
      tail = &k->next;
    }
    return first;
  }

  almanac_config* config_;
  apr_pool_t* pool_;
};

// Parses the open file into *doc; 0 or SE_APR_PARSEERROR (logged).
int parse_file(const char* path, apr_file_t* file, apr_pool_t* pool, apr_xml_doc** doc) {
  kitbag::XmlParser parser(pool);
  if (!parser.created()) {
    sys_log_error("Parser failure while parsing [%s] (%d): %s", path, SE_APR_PARSECREATE, "(no error message)");
    return SE_APR_PARSEERROR;
  }
  char buffer[kReadChunk];
  apr_status_t rc = APR_SUCCESS;
  for (;;) {
    apr_size_t length = sizeof buffer;
    const apr_status_t read = apr_file_read(file, buffer, &length);
    if (read != APR_SUCCESS && read != APR_EOF) {
      rc = read;
      break;
    }
    if (length > 0) {
      rc = parser.feed(buffer, length);
      if (rc != APR_SUCCESS) break;
    }
    if (read == APR_EOF) break;
  }
  const kitbag::XmlDocument parsed = parser.finish();
  if (rc == APR_SUCCESS) rc = parsed.status;
  if (rc != APR_SUCCESS) {
    char message[512] = "";
    // A read that failed after a whole document leaves the parser without
    // an error of its own.
    apr_cpystrn(message, parsed.ok() ? "No error." : parsed.error, sizeof message);
    if (message[0] == '\0') {
      if (rc != APR_SUCCESS && rc != APR_EGENERAL) {
        apr_strerror(rc, message, sizeof message);
      } else {
        apr_cpystrn(message, "(no error message)", sizeof message);
      }
    }
    sys_log_error("Parser failure while parsing [%s] (%d): %s", path, rc, message);
    return SE_APR_PARSEERROR;
  }
  *doc = parsed.doc;
  return SE_SUCCESS;
}

}  // namespace

extern "C" almanac_config* almanac_Read(const char* path, int* status) {
  if (path == nullptr) {
    set_status(status, SE_BADPARAM);
    return nullptr;
  }
  int rc = SE_SUCCESS;
  almanac_config* config = almanac_New(&rc);
  if (config == nullptr) {
    set_status(status, rc);
    return nullptr;
  }
  auto fail = [&](int code) {
    almanac_Release(config);
    set_status(status, code);
    return nullptr;
  };

  apr_file_t* file = nullptr;
  if (const apr_status_t open = apr_file_open(&file, path, APR_FOPEN_READ | APR_FOPEN_BUFFERED,
                                              APR_FPROT_OS_DEFAULT, config->pool);
      open != APR_SUCCESS) {
    char text[256];
    sys_log_error("Failed to open cofiguration file [%s] (%d): %s", path, open,
                  apr_strerror(open, text, sizeof text));
    return fail(SE_APR_FILEOPEN);
  }
  rc = parse_file(path, file, config->pool, &config->doc);
  apr_file_close(file);
  if (rc != SE_SUCCESS) return fail(rc);

  const apr_xml_elem* root = config->doc->root;
  if (std::strcmp(root->name, "config") != 0) {
    sys_log_error("Invalid config XML document");
    return fail(SE_BADXML);
  }
  config->version = const_cast<char*>(kitbag::xml_attr(root, "version"));

  Loader loader(config);
  if (!kitbag::c_entry(false, [&] { return loader.load_top(root); })) {
    sys_log_error("Failed to load the Level 1 groups (load_groups) (%d)", SE_CFGLOAD);
    return fail(SE_CFGLOAD);
  }
  set_status(status, SE_SUCCESS);
  return config;
}

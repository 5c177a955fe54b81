/*
 * DATAFILE_MODIFIED: a data file of this node changed (the persistence
 * component or the store configuration service wrote it), so the
 * repository's copy for this node is replaced by it, and the node's next
 * update keeps the new content. Only files the repository already holds
 * are refreshed.
 *
 * The file name comes from an event and chooses what is read, so it is
 * judged on the path the file system resolves and by whole components:
 * a file of a sibling folder "data2" beside "data", or a name whose ".."
 * components climb out of the data folder, is refused.
 */
#include <apr_env.h>
#include <apr_file_info.h>
#include <apr_file_io.h>

#include <string>
#include <string_view>

#include "kitbag/cxx/xml_read.h"
#include "kitbag/sys_log.h"
#include "sower.h"
#include "sprout/paths.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace sower {

namespace {

bool exists(const std::string& path, apr_pool_t* pool) {
  apr_finfo_t info;
  return apr_stat(&info, path.c_str(), APR_FINFO_TYPE, pool) == APR_SUCCESS;
}

// The event's DataFile node and name; false (logged) when it has none.
bool data_file(const char* data, apr_pool_t* pool, std::string* node, std::string* name) {
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, data);
  if (!parsed.ok()) {
    apr_status_t rc = parsed.status;
    sys_log_error("Error parsing event. rc: %pm", &rc);
    return false;
  }
  // The event's element and attribute names are read in any case.
  const apr_xml_elem* element = kitbag::xml_child(parsed.root(), "DataFile", kitbag::XmlNames::any_case);
  const char* file_node = kitbag::xml_attr(element, "node", kitbag::XmlNames::any_case);
  const char* file_name = kitbag::xml_attr(element, "name", kitbag::XmlNames::any_case);
  if (!file_node || !*file_node || !file_name || !*file_name) {
    sys_log_warn("Ignoring invalid event.");
    return false;
  }
  *node = file_node;
  *name = file_name;
  return true;
}

}  // namespace

void update_sproutfile(const SowerState& state, const std::string& node, const std::string& name, apr_pool_t* pool) {
  char* absolute = nullptr;
  apr_status_t rc = apr_filepath_merge(&absolute, nullptr, name.c_str(), 0, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error on apr_filepath_merge. rc: %pm", &rc);
    return;
  }
  std::string file;
  if (sprout::resolve_path(absolute, &file) != 0) {
    sys_log_debug("Ignoring inexistent data file [%s]", absolute);
    return;
  }
  std::string datafolder;
  if (sprout::resolve_path(state.datafolder, &datafolder) != 0) datafolder = state.datafolder;
  if (!sprout::path_within(datafolder, file) || file.size() == datafolder.size()) {
    sys_log_error("Data file [%s] does not start with [%s]", absolute, state.datafolder.c_str());
    return;
  }
  std::string_view rest = std::string_view(file).substr(datafolder.size());
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::string relative = "data/" + node + "/" + std::string(rest);
  char* target = nullptr;
  rc = apr_filepath_merge(&target, state.root.c_str(), relative.c_str(), 0, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error on apr_filepath_merge. rc: %pm", &rc);
    return;
  }
  if (!exists(target, pool)) {
    sys_log_debug("Ignoring inexistent sprout data file [%s]", target);
    return;
  }
  sys_log_info("Copying modified data file [%s] to [%s]...", file.c_str(), target);
  rc = apr_file_copy(file.c_str(), target, APR_FPROT_FILE_SOURCE_PERMS, pool);
  if (rc != APR_SUCCESS) {
    sys_log_error("Error copying file. rc: %pm", &rc);
    return;
  }
  sys_log_info("Sprout file [%s] updated with success", target);
}

void handlemsg_event(SowerState* state, MB_Message* message, apr_pool_t* pool) {
  char* values[5] = {};
  int32_t count = 5;
  MB_Data2ParamEx(message->size, message->data, &count, values);
  if (count < 3) {
    sys_log_warn("Received an invalid event message (only %d params).", count);
  } else if (std::string_view(values[1]) == kSubject) {
    std::string node;
    std::string name;
    char* own = nullptr;
    if (data_file(values[0], pool, &node, &name)) {
      if (apr_env_get(&own, "CURNODEID", pool) != APR_SUCCESS || !own || !*own) {
        sys_log_warn("Error getting node id");
      } else if (node != own) {
        sys_log_debug("Ignoring event from node: %s", node.c_str());
      } else {
        update_sproutfile(*state, node, name, pool);
      }
    }
  }
  answer(state, message, TK_SYS_ACK, FM_UNDEFINED);
}

}  // namespace sower

/*
 * The update requests: the file list of a node, one repository file, and
 * the package list, apply and roll-back requests that the package script
 * answers.
 *
 * Node ids, platforms and file paths come from the network and choose what
 * is read, so they are judged before any path is formed: a file path must
 * stay inside the repository root on the path the file system resolves,
 * links followed, so a link inside the repository that points outside is
 * refused as well. A refusal is answered TK_SYS_NAK and logged at DEBUG.
 */
#include <apr_file_info.h>
#include <apr_file_io.h>

#include <climits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kitbag/sys_log.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/xmlstr.h"
#include "sower.h"
#include "sprout/filelist.h"
#include "sprout/paths.h"
#include "switchyard/cxx/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace sower {

namespace {


// The message's data as a text, up to its first NUL.
std::string_view text_of(const MB_Message* message) {
  // A missing buffer or a size of 0 or less gives an empty view, and both callers take that as an
  // invalid message. A buffer that starts with NUL ends up empty as well.
  if (!message->data || message->size <= 0) return {};
  // The view points into the message's own buffer, so it must not be used once the message has
  // been answered. A caller that needs the text longer copies it, as handlemsg_getfile does.
  return std::string_view(message->data);
}

// A node id or platform names one folder of the repository.
bool safe_folder_name(std::string_view name) {
  // Refusing both separators keeps the name to one path component on Windows and Unix alike. The
  // test for ".." is a plain substring search, so a name like "v1..2" is refused too.
  return name.find("..") == std::string_view::npos && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Why a file path is refused before it is opened: 0 when it may be read,
// else the APR status the access-denied line shows.
apr_status_t unsafe_path(std::string_view path) {
  // Only ".." followed by a separator is matched here. A bare ".." or "docs/.." gets past this
  // test and is left to the merge and the later checks in read_repository_file.
  if (path.find("../") != std::string_view::npos || path.find("..\\") != std::string_view::npos) return APR_EABOVEROOT;
  if (sprout::is_absolute_anywhere(path)) return APR_EABSOLUTE;
  return APR_SUCCESS;
}

// Every refusal of a file request looks the same to the client, a bare NAK without data. The
// reason goes only to the log line written beforehand.
void refuse_file(SowerState* state, MB_Message* message) { answer(state, message, TK_SYS_NAK, FM_STRING); }

}  // namespace

void handlemsg_listfiles(SowerState* state, MB_Message* message, apr_pool_t*) {
  const switchyard::ParamValues values = switchyard::read_params(message, 3);
  // The count is tested first, so that values[0] and values[1] are looked at only when two
  // parameters were counted.
  if (switchyard::param_count(values) < 2 || message->format != FM_PARAM || values[0]->empty() ||
      values[1]->empty()) {
    // The message's fields are logged before the answer because, as sower.h says, answering goes
    // through MB_ReplyAndRelease. The same order holds in the other handlers.
    sys_log_debug("TK_SPROUT_LISTFILES - Invalid message (size: %d, format: %d).", message->size, message->format);
    answer(state, message, TK_SYS_NAK, FM_STRING);
    return;
  }
  // Both pointers borrow from the strings held in `values`, which therefore has to stay in scope
  // until the list is built.
  const char* node = values[0]->c_str();
  const char* platform = values[1]->c_str();
  if (!safe_folder_name(node)) {
    sys_log_debug("TK_SPROUT_LISTFILES - Invalid node id: %s.", node);
    answer(state, message, TK_SYS_NAK, FM_STRING);
    return;
  }
  if (!safe_folder_name(platform)) {
    sys_log_debug("TK_SPROUT_LISTFILES - Invalid platform: %s.", platform);
    answer(state, message, TK_SYS_NAK, FM_STRING);
    return;
  }
  const kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
  if (!xml) {
    sys_log_error("Out of memory calling xmlstr_new.");
    answer(state, message, TK_SYS_NAK, FM_STRING);
    return;
  }
  sys_log_info("TK_SPROUT_LISTFILES - Listing files for node '%s' on platform '%s'...", node, platform);
  char* text = nullptr;
  uint32_t length = 0;
  // The buffer is fetched only after the list was built with status 0, so a half-built list is
  // never sent.
  if (build_sprout_filelist(state->root.c_str(), node, platform, 1, xml.get(), nullptr, nullptr) != 0 ||
      xmlstr_getBuffer(xml.get(), &text, &length) != 0) {
    sys_log_error("Could not build file list.");
    answer(state, message, TK_SYS_NAK, FM_STRING);
    return;
  }
  answer(state, message, TK_SYS_ACK, FM_STRING, text, length);
}

// The path passes three gates before anything is opened: the text check, the merge below the root
// and the comparison of resolved paths. *content is changed only after the file was opened and
// found to be a regular one.
bool read_repository_file(const std::string& root_folder, const std::string& path, apr_pool_t* pool,
                          std::string* content) {
  apr_status_t rc = unsafe_path(path);
  if (rc != APR_SUCCESS) {
    sys_log_debug("TK_SPROUT_GETFILE - Access denied (unsafe file path): %s. rc: %pm", path.c_str(), &rc);
    return false;
  }
  char* joined = nullptr;
  // The merge works on the text alone and follows no links. It catches what unsafe_path lets
  // through: ".." on its own climbs out of the root and yields APR_EABOVEROOT.
  rc = apr_filepath_merge(&joined, root_folder.c_str(), path.c_str(), APR_FILEPATH_NOTABOVEROOT, pool);
  if (rc == APR_EABOVEROOT) {
    sys_log_debug("TK_SPROUT_GETFILE - Access denied (unsafe file path): %s. rc: %pm", path.c_str(), &rc);
    return false;
  }
  if (rc != APR_SUCCESS) {
    sys_log_debug("TK_SPROUT_GETFILE - Error merging file path: %s. rc: %pm", path.c_str(), &rc);
    return false;
  }
  // Judged on the resolved path: a link inside the repository may point
  // anywhere.
  std::string root;
  std::string resolved;
  // The root is resolved as well, because a root reached through a link would otherwise not match
  // the resolved file path. The second call runs only if the first succeeded, so rc keeps the
  // first failure.
  rc = sprout::resolve_path(root_folder, &root);
  if (rc == APR_SUCCESS) rc = sprout::resolve_path(joined, &resolved);
  if (rc != APR_SUCCESS) {
    sys_log_debug("TK_SPROUT_GETFILE - Error opening file for reading: %s. rc: %pm", joined, &rc);
    return false;
  }
  if (!sprout::path_within(root, resolved)) {
    // No call has failed at this point, so rc is set by hand to give %pm a reason to print.
    rc = APR_EABOVEROOT;
    sys_log_debug("TK_SPROUT_GETFILE - Access denied (unsafe file path): %s. rc: %pm", path.c_str(), &rc);
    return false;
  }

  apr_file_t* file = nullptr;
  // The resolved name is opened because it is the one that was compared with the root. Binary mode
  // keeps Windows from translating line ends, which would make the bytes read differ from the file
  // size.
  rc = apr_file_open(&file, resolved.c_str(), APR_FOPEN_READ | APR_FOPEN_BINARY, APR_OS_DEFAULT, pool);
  if (rc != APR_SUCCESS) {
    sys_log_debug("TK_SPROUT_GETFILE - Error opening file for reading: %s. rc: %pm", joined, &rc);
    return false;
  }
  apr_finfo_t info;
  // Size and type are asked of the open handle, so they describe the file that will be read even
  // if its name has since come to mean another one.
  rc = apr_file_info_get(&info, APR_FINFO_SIZE | APR_FINFO_TYPE, file);
  if (rc != APR_SUCCESS) {
    sys_log_debug("TK_SPROUT_GETFILE - Error getting file size: %s. rc: %pm", joined, &rc);
    apr_file_close(file);
    return false;
  }
  // On Unix a directory can be opened for reading, so a path such as "docs" may get this far and
  // has to be refused by its type.
  if (info.filetype != APR_REG) {
    rc = APR_EINVAL;
    sys_log_debug("TK_SPROUT_GETFILE - Error opening file for reading: %s. rc: %pm", joined, &rc);
    apr_file_close(file);
    return false;
  }
  // One reply carries the whole file; its size field has 31 bits.
  bool allocated = false;
  // The comparison is strict: 2147483646 bytes is the largest size accepted, and 2147483647 is
  // refused without trying to allocate. Too large a file and a failed allocation both leave
  // `allocated` false and share the log line below.
  if (info.size < INT32_MAX) {
    try {
      content->resize(static_cast<size_t>(info.size));
      allocated = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!allocated) {
    sys_log_debug("TK_SPROUT_GETFILE - Out of memory allocating %" APR_OFF_T_FMT " bytes to read file: %s", info.size,
                  joined);
    apr_file_close(file);
    return false;
  }
  apr_size_t got = 0;
  // An empty file skips the read and counts as success with `got` at 0. Otherwise
  // apr_file_read_full must deliver every byte asked for; a file that shrank since its size was
  // taken ends in APR_EOF and is refused, not sent short.
  rc = info.size > 0 ? apr_file_read_full(file, content->data(), static_cast<apr_size_t>(info.size), &got) : 0;
  apr_file_close(file);
  if (rc != APR_SUCCESS) {
    sys_log_debug("TK_SPROUT_GETFILE - Error reading file: %s. rc: %pm", joined, &rc);
    // The string already has its full size here, so it is cleared to keep partial data from the
    // caller.
    content->clear();
    return false;
  }
  content->resize(got);
  return true;
}

void handlemsg_getfile(SowerState* state, MB_Message* message, apr_pool_t* pool) {
  // The path is copied out of the message because the warning below still needs it after the
  // answer.
  const std::string path(text_of(message));
  if (path.empty()) {
    sys_log_debug("TK_SPROUT_GETFILE - Invalid message (size: %d, format: %d).", message->size, message->format);
    refuse_file(state, message);
    return;
  }
  std::string content;
  if (!read_repository_file(state->root, path, pool, &content)) {
    refuse_file(state, message);
    return;
  }
  if (answer(state, message, TK_SYS_ACK, FM_STRING, content.data(), content.size()) != 0)
    sys_log_warn("TK_SPROUT_GETFILE - Error sending file [%s] to Sprout Client.", path.c_str());
}

void handlemsg_listpkgs(SowerState* state, MB_Message* message, apr_pool_t* pool) {
  const std::string_view kind = text_of(message);
  if (kind.empty()) {
    sys_log_debug("TK_SPROUT_LISTPKGS - Invalid message (size: %d, format: %d).", message->size, message->format);
    answer(state, message, TK_SYS_NAK, FM_XML);
    return;
  }
  // The request text only selects one of two fixed options, "updates" giving "--listupd" and
  // "backups" giving "--listbkp". It is never itself passed to the script.
  const char* option = kind == "updates" ? "--listupd" : kind == "backups" ? "--listbkp" : nullptr;
  if (!option) {
    sys_log_debug("TK_SPROUT_LISTPKGS - Invalid package type: %s", std::string(kind).c_str());
    answer(state, message, TK_SYS_NAK, FM_XML);
    return;
  }
  int exit_code = -1;
  std::string output;
  // Two results must both be good: status 0 says the script ran, and the exit code is the script's
  // own verdict. A script ended by signal 9 gives status 0 with exit code 137, so the request is
  // refused and its output dropped.
  if (execute_sproutupdate(*state, pool, {option}, &exit_code, &output) == 0 && exit_code == 0) {
    answer(state, message, TK_SYS_ACK, FM_XML, output.data(), output.size());
    return;
  }
  answer(state, message, TK_SYS_NAK, FM_XML);
}

// Serves both package requests. A token other than TK_SPROUT_APPLYUPDATE is handled as a
// roll-back.
void handlemsg_applyupdate(SowerState* state, MB_Message* message, apr_pool_t* pool) {
  const bool apply = message->token == TK_SPROUT_APPLYUPDATE;
  const char* request = apply ? "TK_SPROUT_APPLYUPDATE" : "TK_SPROUT_ROLLBACKUPDATE";
  if (message->size <= 0 || !message->data || message->format != FM_PARAM) {
    sys_log_debug("%s - Invalid message (size: %d, format: %d).", request, message->size, message->format);
    answer(state, message, TK_SYS_NAK, FM_UNDEFINED);
    return;
  }
  const switchyard::ParamValues names = switchyard::read_params(message, kMaxPackages);
  std::vector<std::string> arguments;
  if (apply) arguments.emplace_back("--backup");
  // The first unset entry ends the list, while an empty name is merely skipped. Applying "a", ""
  // and "b" gives --backup --update --package a --update --package b --purge; rolling back "a"
  // gives --rollback --package a --purge.
  for (const std::optional<std::string>& name : names) {
    if (!name) break;
    if (name->empty()) continue;
    arguments.insert(arguments.end(), {apply ? "--update" : "--rollback", "--package", *name});
  }
  arguments.emplace_back("--purge");
  int exit_code = -1;
  // With no output string the script writes to this process's standard output, and the client
  // learns only ACK or NAK.
  const bool ran = execute_sproutupdate(*state, pool, arguments, &exit_code, nullptr) == 0;
  answer(state, message, ran && exit_code == 0 ? TK_SYS_ACK : TK_SYS_NAK, FM_UNDEFINED);
}

}  // namespace sower

/*
 * "gatherer.cfg": the launcher's configuration, read at the start of every
 * pass and written back when the command line or the search changed it.
 *
 * The file is small and everything a later pass needs lives in it (the
 * file mover restarts the launcher with one option only), so it is written
 * whole into a temporary file beside it, flushed, and renamed over it: a
 * crash or a power loss leaves the old file or the new one, never a file
 * without its node id.
 */
#include <apr_network_io.h>
#include <apr_strings.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "kitbag/sys_log.h"
#include "kitbag/xmlstr.h"
#include "launcher.h"
#include "owners.h"

namespace gatherer {

namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

bool named(const pugi::xml_node& node, const char* name) { return strcasecmp(node.name(), name) == 0; }

// Writes the whole text to the descriptor: 0 or errno.
int write_all(int fd, const char* text, size_t length) {
  for (size_t done = 0; done < length;) {
    const ssize_t put = ::write(fd, text + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? errno : EIO;
    done += static_cast<size_t>(put);
  }
  return 0;
}

// The folder of `path` flushed, so that a rename in it is durable.
void flush_folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool parse_address(const char* text, apr_pool_t* pool, WardenEntry* out) {
  char* address = nullptr;
  char* scope = nullptr;
  apr_port_t port = 0;
  if (!text || apr_parse_addr_port(&address, &scope, &port, text, pool) != APR_SUCCESS || !address || port == 0)
    return false;
  out->address = address;
  out->port = port;
  out->scope_id = scope ? scope : "";
  return true;
}

void readcfg(inst* state, const char* path) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path, pugi::parse_default);
  if (!parsed) {
    sys_log_warn("Error parsing XML file: %s (error #%d: %s).", path, static_cast<int>(parsed.status),
                 parsed.description());
    return;
  }
  const pugi::xml_node root = doc.document_element();
  if (!named(root, "SproutClient")) return;
  for (const pugi::xml_node& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string text = trimmed(child.text().get());
    if (named(child, "NodeId")) {
      state->NodeId = text;
    } else if (named(child, "DataPath")) {
      state->DataPath = text;
    } else if (named(child, "HypervisorType")) {
      state->HypervisorType = text;
    } else if (named(child, "HypervisorService")) {
      state->HypervisorService = text;
    } else if (named(child, "LocalFolder")) {
      state->LocalFolder = text;
    } else if (named(child, "Force")) {
      state->Force = std::atoi(text.c_str());
    } else if (named(child, "UseTimestamp")) {
      state->UseTimestamp = std::atoi(text.c_str());
    } else if (named(child, "NoTimeSync")) {
      state->NoTimeSync = std::atoi(text.c_str());
    } else if (named(child, "Multicast")) {
      state->mcgroup = child.attribute("ip").as_string();
      state->mcport = static_cast<uint16_t>(child.attribute("port").as_int());
    } else if (named(child, "SproutServerWARDEN")) {
      WardenEntry entry;
      if (parse_address(text.c_str(), state->mempool, &entry)) {
        state->wardens.push_back(entry);
      } else {
        sys_log_warn("Invalid hypervisor address:port (%s) in configuration file. Ignoring entry.", text.c_str());
      }
    }
  }
}

int writecfg(const inst& state, const char* path) {
  const XmlPtr xml = kitbag::make_xml_builder(nullptr);
  if (!xml) return ENOMEM;
  xmlstr* x = xml.get();
  xmlstr_addTag(x, "SproutClient");
  xmlstr_addValueTag(x, "NodeId", state.NodeId.c_str());
  const auto number = [&](const char* name, int value) {
    xmlstr_addValueTag(x, name, std::to_string(value).c_str());
  };
  number("Force", state.Force);
  number("UseTimestamp", state.UseTimestamp);
  number("NoTimeSync", state.NoTimeSync);
  const auto text = [&](const char* name, const std::string& value) {
    if (!value.empty()) xmlstr_addValueTag(x, name, value.c_str());
  };
  text("DataPath", state.DataPath);
  text("HypervisorType", state.HypervisorType);
  text("HypervisorService", state.HypervisorService);
  text("LocalFolder", state.LocalFolder);
  if (!state.mcgroup.empty()) {
    xmlstr_addTag(x, "Multicast");
    xmlstr_addAttribute(x, "ip", state.mcgroup.c_str());
    xmlstr_addAttributeInt(x, "port", state.mcport);
    xmlstr_closeTag(x);
  }
  for (const WardenEntry& w : state.wardens) {
    xmlstr_addValueTag(x, "SproutServerWARDEN", (w.address + ":" + std::to_string(w.port)).c_str());
  }
  char* document = nullptr;
  uint32_t length = 0;
  if (xmlstr_getBuffer(x, &document, &length) != 0) return ENOMEM;

  std::string temporary = std::string(path) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = ::fchmod(fd, 0640) == 0 ? 0 : errno;
  if (rc == 0) rc = write_all(fd, document, length);
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (::close(fd) != 0 && rc == 0) rc = errno;
  if (rc == 0 && ::rename(temporary.c_str(), path) != 0) rc = errno;
  if (rc != 0) {
    ::unlink(temporary.c_str());
    return rc;
  }
  flush_folder_of(path);
  return 0;
}

}  // namespace gatherer

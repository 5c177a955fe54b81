/*
 * The peripherals host's configuration: the group `Peripherals` read from
 * a file by the real reader, then into the host's list of peripherals, in
 * a folder that holds a few libraries (empty files, which the lookup only
 * has to find).
 *   - A group without a name or a type is skipped; a group whose driver or
 *     interface library cannot be found, or whose type has no default
 *     interface, is left out and fails the step (status 1); the others are
 *     listed with their name, type, parent and the libraries found, and
 *     the step succeeds when none failed.
 *   - Peripherals without a parent come first (each put at the head), then
 *     those with a parent in the file's order.
 * Leaks and memory faults are the sanitizers' to find.
 *
 * Input: the inside of the group (elements of the configuration file).
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "almanac/almanac.h"
#include "almanac/cfgeasy.h"
#include "fuzz_support.h"
#include "periph.h"

namespace {

namespace fs = std::filesystem;

std::string g_dir;
std::string g_file;

// The libraries the folder holds.
constexpr const char* kLibraries[] = {"libmirage.so", "libdrvprobe.so", "libprinter.so", "libcashdrawer.so",
                                      "libbumpbar.so", "relay.so"};
constexpr const char* kKnownTypes[] = {"bumpbar", "buzzer",        "cashdrawer",   "coin",        "controlunit", "eft",
                                       "fiscalprinter", "imagecapture", "linedisplay", "msr", "printer", "simpleinput"};

void remove_dir() {
  std::error_code ec;
  fs::remove_all(g_dir, ec);
}

// A value that is present and not empty, else nothing.
std::string given(almanac_group* group, const char* key) {
  const char* value = almanac_GetKeyValueByName(group, key);
  return value ? value : "";
}

// The library a name finds in the folder: "lib" + name + ".so", else the
// name itself (a path from the folder, or an absolute one); empty when
// neither exists. Only a candidate that does not exist is absent.
std::string found(const std::string& name) {
  if (name.empty()) return {};
  for (const std::string& candidate : {"lib" + name + ".so", name}) {
    const std::string path = candidate.front() == '/' ? candidate : g_dir + "/" + candidate;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 || errno != ENOENT) return candidate;
  }
  return {};
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

struct Expected {
  std::string name;
  std::string type;
  std::string parent;  // empty: none
  std::string driver;
  std::string interface;
};

// Whether the path found is the file's (a path too long for the host's
// buffer is cut there).
bool ends_with_file(const char* path, const std::string& file) {
  if (!path) return false;
  const std::string_view p(path);
  if (p.size() + 1 >= kPeriphPathMax) return true;
  return p.ends_with(file) && (p.size() == file.size() || file.front() == '/' || p.ends_with("/" + file));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  const char* env = std::getenv("TMPDIR");
  const std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : (env && *env ? env : "/tmp");
  std::string path = base + "/quenzo-fuzz-periph-XXXXXX";
  FUZZ_CHECK(mkdtemp(path.data()) != nullptr, "cannot make %s", path.c_str());
  g_dir = path;
  std::atexit(remove_dir);
  for (const char* library : kLibraries) std::ofstream(g_dir + "/" + library).put('\n');
  g_file = g_dir + "/loader.cfg";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FUZZ_CHECK(quenzo_fuzz::write_file(g_file.c_str(),
                                     {"<?xml version=\"1.0\"?>\n<config version=\"1.0\"><group name=\"Peripherals\">",
                                      std::string_view(reinterpret_cast<const char*>(data), size),
                                      "</group></config>\n"}),
             "cannot write %s", g_file.c_str());
  int status = 0;
  almanac_config* config = almanac_Read(g_file.c_str(), &status);
  if (!config) return 0;
  almanac_group* peripherals = almanac_GetGroupLevel1ByName(config, "Peripherals");
  if (!peripherals) {
    almanac_Release(config);
    return 0;
  }

  // What the host must list, from the groups as the reader gives them.
  std::vector<Expected> first;   // without a parent, in the file's order
  std::vector<Expected> second;  // with a parent
  bool fails = false;
  for (almanac_group* g = almanac_GetFirstChildGroup(peripherals); g; g = almanac_GetNextGroup(g)) {
    const std::string name = almanac_GetGroupName(g) ? almanac_GetGroupName(g) : "";
    const std::string type = given(g, "Type");
    if (name.empty() || type.empty()) continue;
    const std::string driver_name = given(g, "Driver");
    const std::string driver = found(driver_name.empty() ? "mirage" : driver_name);
    std::string interface_name = given(g, "Interface");
    if (interface_name.empty()) {
      const std::string lowered = lower(type);
      if (std::find(std::begin(kKnownTypes), std::end(kKnownTypes), lowered) != std::end(kKnownTypes))
        interface_name = lowered;
    }
    const std::string interface = found(interface_name);
    if (driver.empty() || interface.empty()) {
      fails = true;
      continue;
    }
    Expected e{name, type, given(g, "Parent"), driver, interface};
    (e.parent.empty() ? first : second).push_back(e);
  }
  std::reverse(first.begin(), first.end());
  std::vector<Expected> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());

  PeripheralsComponent component{};
  component.config = config;
  // The host looks its libraries up in the current folder: the step runs
  // in the folder of the libraries (and the fuzzer's own paths stay
  // relative to where it started).
  char started[4096];
  FUZZ_CHECK(getcwd(started, sizeof(started)) != nullptr && chdir(g_dir.c_str()) == 0, "chdir");
  const int rc = load_periph_cfg(&component);
  FUZZ_CHECK(chdir(started) == 0, "chdir back");
  FUZZ_CHECK(rc == (fails ? 1 : 0), "the step answered %d", rc);
  size_t i = 0;
  for (periph_node* node : periph_items(component.head)) {
    FUZZ_CHECK(i < expected.size(), "more peripherals than groups that hold");
    const Expected& e = expected[i++];
    FUZZ_CHECK(node->name && e.name == node->name, "peripheral %zu: name [%s] for [%s]", i, node->name,
               e.name.c_str());
    FUZZ_CHECK(node->type && e.type == node->type, "peripheral %zu: type", i);
    FUZZ_CHECK(e.parent == (node->parent ? node->parent : ""), "peripheral %zu: parent", i);
    FUZZ_CHECK(ends_with_file(node->drvpath, e.driver), "peripheral %zu: driver [%s] for [%s]", i, node->drvpath,
               e.driver.c_str());
    FUZZ_CHECK(ends_with_file(node->itfpath, e.interface), "peripheral %zu: interface [%s] for [%s]", i,
               node->itfpath, e.interface.c_str());
    FUZZ_CHECK(node->onloadfailure == PERIPH_LOAD_ABORT || node->onloadfailure == PERIPH_LOAD_IGNORE ||
                   node->onloadfailure == PERIPH_LOAD_RETRY,
               "peripheral %zu: load mode %d", i, node->onloadfailure);
  }
  FUZZ_CHECK(i == expected.size(), "%zu peripherals listed for %zu", i, expected.size());
  while (component.head) {
    periph_node* node = component.head;
    ll_cut(&component.head, node);
    PeriphFree()(node);
  }
  almanac_Release(config);
  return 0;
}

/*
 * Configuration files: almanac_Read of the input's bytes as a file must
 * give a tree with status 0 or NULL with one of its statuses. A tree it
 * reads, written back with almanac_Write, must read again into the same
 * groups, keys and values (an array's empty values among them, in their
 * places), but for empty descriptions, which writing drops.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "almanac/almanac.h"
#include "fuzz_support.h"
#include "kitbag/sys_err.h"

namespace {

// Both files sit in a folder of this process's own, in memory where the
// system has a tmpfs: almanac_Write flushes each file and its folder to
// disk, which on a disk costs far more than the parsing.
std::string g_dir;
std::string g_input_path;
std::string g_written_path;

void remove_files() {
  std::remove(g_input_path.c_str());
  std::remove(g_written_path.c_str());
  rmdir(g_dir.c_str());
}

std::string private_dir() {
  const char* env = std::getenv("TMPDIR");
  const std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : (env && *env ? env : "/tmp");
  std::string path = base + "/quenzo-fuzz-config-XXXXXX";
  FUZZ_CHECK(mkdtemp(path.data()) != nullptr, "cannot make %s", path.c_str());
  return path;
}

// Adds a text to a description, its length first, so that no text can
// pass for two.
void add_text(std::string& out, const char* text) {
  out += text ? std::to_string(std::strlen(text)) + ":" + text : std::string("-");
}

// A description: writing leaves out an empty one, so empty and none are
// the same.
void add_description(std::string& out, const char* text) { add_text(out, text && *text ? text : nullptr); }

// The groups (names, descriptions) and keys (names, descriptions, types,
// every value) of a group list, depth first, as one text to compare.
void describe(almanac_group* group, std::string& out, int depth) {
  FUZZ_CHECK(depth < 10000, "groups nested too deep");
  for (; group; group = almanac_GetNextGroup(group)) {
    out += "G[";
    add_text(out, almanac_GetGroupName(group));
    add_description(out, almanac_GetGroupDescr(group));
    out += "]";
    for (almanac_key* key = almanac_GetFirstKey(group); key; key = almanac_GetNextKey(key)) {
      const uint32_t type = almanac_GetKeyType(key);
      out += "K[";
      add_text(out, almanac_GetKeyName(key));
      add_description(out, almanac_GetKeyDescr(key));
      out += std::to_string(type);
      const int count = almanac_GetKeyValues(key, 0, nullptr);
      std::vector<const char*> values(static_cast<size_t>(std::max(count, 0)));
      const int got = count > 0 ? almanac_GetKeyValues(key, count, values.data()) : 0;
      FUZZ_CHECK(got == count, "%d of %d values handed out", got, count);
      for (const char* value : values) {
        out += "|";
        add_text(out, value);
      }
      out += "]";
    }
    describe(almanac_GetFirstChildGroup(group), out, depth + 1);
    out += "E";
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  g_dir = private_dir();
  g_input_path = g_dir + "/input.cfg";
  g_written_path = g_dir + "/written.cfg";
  std::atexit(remove_files);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(g_input_path.c_str(), "wb");
  FUZZ_CHECK(file && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0, "cannot write the input");
  int status = -1;
  almanac_config* config = almanac_Read(g_input_path.c_str(), &status);
  if (!config) {
    FUZZ_CHECK(status == SE_APR_MEMPOOL || status == SE_APR_MEMORY || status == SE_APR_PARSEERROR ||
                   status == SE_BADXML || status == SE_CFGLOAD || status == SE_CFGREAD,
               "refused with status %d", status);
    return 0;
  }
  FUZZ_CHECK(status == 0, "a tree with status %d", status);
  std::string read_text;
  describe(almanac_GetFirstGroup(config), read_text, 0);
  FUZZ_CHECK(almanac_Write(g_written_path.c_str(), config) == 0, "the tree cannot be written");
  almanac_Release(config);

  int again_status = -1;
  almanac_config* again = almanac_Read(g_written_path.c_str(), &again_status);
  FUZZ_CHECK(again && again_status == 0, "the written file is refused with status %d", again_status);
  std::string again_text;
  describe(almanac_GetFirstGroup(again), again_text, 0);
  almanac_Release(again);
  FUZZ_CHECK(again_text == read_text, "written and read again:\n%s\nbefore:\n%s", again_text.c_str(),
             read_text.c_str());
  return 0;
}

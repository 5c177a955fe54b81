/*
 * The file printer's byte stream (inkdump): a run of commands on one
 * started instance whose file starts empty.
 *   - Every command answers 0 and no output bytes; a print of a negative
 *     size is refused with SE_BADPARAM and writes nothing.
 *   - The file then holds exactly the bytes of the prints, in order, and
 *     nothing of the other commands.
 *
 * Input: commands, each a byte choosing it (even: print, 1 mod 4: status,
 * 3 mod 4: another command number), for a print a length byte (255: a
 * negative size) and that many bytes (fewer at the end of the input).
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "kitbag/sys_err.h"
#include "peripherals/driver.h"

namespace {

std::string g_dir;
std::string g_file;

std::string private_dir() {
  const char* env = std::getenv("TMPDIR");
  const std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : (env && *env ? env : "/tmp");
  std::string path = base + "/quenzo-fuzz-inkdump-XXXXXX";
  FUZZ_CHECK(mkdtemp(path.data()) != nullptr, "cannot make %s", path.c_str());
  return path;
}

void remove_files() {
  std::remove(g_file.c_str());
  rmdir((g_dir + "/out").c_str());
  rmdir(g_dir.c_str());
}

std::string file_text() {
  std::ifstream in(g_file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  g_dir = private_dir();
  g_file = g_dir + "/out/receipts.prn";
  std::atexit(remove_files);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::remove(g_file.c_str());
  void* handle = nullptr;
  FUZZ_CHECK(drv_load("Printer", "fuzz", &handle) == 0 && handle, "load");
  FUZZ_CHECK(drv_param(handle, "PATH", g_file.c_str(), nullptr, 0) == 0, "param");
  char error[128] = "";
  FUZZ_CHECK(drv_start(handle, error, sizeof(error)) == 0, "start: %s", error);

  std::string printed;
  char output[16];
  for (size_t at = 0; at < size;) {
    const uint8_t choice = data[at++];
    int32_t output_size = 99;
    if (choice % 2 == 0) {
      const uint8_t length = at < size ? data[at++] : 0;
      const bool negative = length == 255;
      const size_t n = negative ? 0 : std::min<size_t>(length, size - at);
      int32_t input_size = negative ? -1 : static_cast<int32_t>(n);
      const int32_t rc = drv_command(handle, DRV_CMD_PRN_PRINT, data + at, &input_size, output, &output_size);
      FUZZ_CHECK(rc == (negative ? SE_BADPARAM : 0), "print of %d bytes answered %d", input_size, rc);
      if (!negative) printed.append(reinterpret_cast<const char*>(data + at), n);
      at += n;
    } else {
      const int32_t command = choice % 4 == 1 ? DRV_CMD_PRN_GETSTATUS : 0x0100 + choice;
      int32_t input_size = 0;
      FUZZ_CHECK(drv_command(handle, command, nullptr, &input_size, output, &output_size) == 0, "command %#x", command);
    }
    FUZZ_CHECK(output_size == 0, "output bytes: %d", output_size);
  }
  FUZZ_CHECK(drv_stop(handle) == 0, "stop");
  FUZZ_CHECK(drv_unload(handle) == 0, "unload");
  const std::string written = file_text();
  FUZZ_CHECK(written == printed, "the file holds %zu bytes for %zu printed", written.size(), printed.size());
  return 0;
}

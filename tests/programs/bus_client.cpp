/*
 * bus_client: sends one bus request and prints the reply. A test tool (the
 * hypervisor's tests run it as a child process), not part of any
 * deliverable.
 *
 *   bus_client (--address HOST:PORT | --service NAME [--hypervisor HOST:PORT])
 *              --token TOKEN [--name SERVICE] [--format N]
 *              [--data TEXT | --hex BYTES | --param TEXT ...] [--timeout MS] [--oneway]
 *
 * TOKEN is a token name (any case) or a number (decimal or 0x hexadecimal).
 * With --service the address comes from the hypervisor (--hypervisor, else
 * WARDENIP and WARDENPORT), located with 5 attempts, and the request names
 * that service; with --address the request names --name, or none.
 * --param texts are sent as FM_PARAM (the format unless --format says
 * otherwise); --hex sends bytes given as pairs of hexadecimal digits (such
 * as UTF-16 text), FM_UNDEFINED unless --format says otherwise. The time-out is in milliseconds (default 10000; negative: no
 * limit).
 *
 * Output on success (exit 0), one line each:
 *   token NAME 0xXXXXXXXX
 *   format N
 *   size N
 *   data BYTES        (NUL bytes written as \0, backslashes as \\)
 * A one-way send prints only "acknowledged". On failure one line
 * "error STATUS" goes to standard error and the exit code is 1; a bad
 * command line exits with 2.
 */
#include <apr_general.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

struct Options {
  std::string address;
  std::string service;
  std::string hypervisor;
  std::string name;
  std::string token;
  int format = -1;
  std::string data;
  std::vector<std::string> params;
  bool has_data = false;
  bool binary = false;  // --hex
  long long timeout_ms = 10'000;
  bool oneway = false;
};

int usage(const char* why) {
  std::fprintf(stderr, "bus_client: %s\n", why);
  std::fprintf(stderr,
               "usage: bus_client (--address HOST:PORT | --service NAME [--hypervisor HOST:PORT]) --token TOKEN\n"
               "                  [--name SERVICE] [--format N] [--data TEXT | --hex BYTES | --param TEXT ...] [--timeout MS]"
               " [--oneway]\n");
  return 2;
}

bool number(const char* text, long long* value) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text, &end, 0);
  return *end == '\0' && errno == 0;
}

bool split_address(const std::string& text, std::string* host, int* port) {
  const size_t colon = text.rfind(':');
  long long p = 0;
  if (colon == std::string::npos || !number(text.c_str() + colon + 1, &p) || p <= 0 || p > 65535) return false;
  *host = text.substr(0, colon);
  *port = static_cast<int>(p);
  return true;
}

// Pairs of hexadecimal digits into bytes; false for anything else.
bool hex_bytes(const std::string& text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return false;
    }
    bytes->push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  }
  return true;
}

int32_t token_of(const std::string& text) {
  long long value = 0;
  if (number(text.c_str(), &value)) return static_cast<int32_t>(static_cast<uint32_t>(value));
  return MB_GetTokenByName(text.c_str());
}

void print_bytes(const char* data, int32_t size) {
  for (int32_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\0') {
      std::fputs("\\0", stdout);
    } else if (c == '\\') {
      std::fputs("\\\\", stdout);
    } else {
      std::fputc(c, stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--oneway") {
      o.oneway = true;
      continue;
    }
    if (!(v = value())) return usage(("missing value for " + arg).c_str());
    long long n = 0;
    if (arg == "--address") {
      o.address = v;
    } else if (arg == "--service") {
      o.service = v;
    } else if (arg == "--hypervisor") {
      o.hypervisor = v;
    } else if (arg == "--name") {
      o.name = v;
    } else if (arg == "--token") {
      o.token = v;
    } else if (arg == "--format") {
      if (!number(v, &n)) return usage("bad format");
      o.format = static_cast<int>(n);
    } else if (arg == "--data") {
      o.data = v;
      o.has_data = true;
    } else if (arg == "--hex") {
      if (!hex_bytes(v, &o.data)) return usage("bad hexadecimal bytes");
      o.has_data = true;
      o.binary = true;
    } else if (arg == "--param") {
      o.params.emplace_back(v);
    } else if (arg == "--timeout") {
      if (!number(v, &o.timeout_ms)) return usage("bad time-out");
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (o.address.empty() == o.service.empty()) return usage("give one of --address and --service");
  if (o.has_data && !o.params.empty()) return usage("give --data or --param, not both");
  const int32_t token = token_of(o.token);
  if (token == 0) return usage("unknown token");

  std::string payload = o.data;
  int format = o.format >= 0 ? o.format : FM_UNDEFINED;
  if (!o.params.empty()) {
    payload.clear();
    for (const std::string& p : o.params) payload.append(p).push_back('\0');
    payload.pop_back();
    if (o.format < 0) format = FM_PARAM;
  } else if (o.has_data && o.format < 0 && !o.binary) {
    format = FM_STRING;
  }

  if (apr_initialize() != APR_SUCCESS) return usage("APR cannot be initialised");
  const int64_t timeout = o.timeout_ms < 0 ? -1 : o.timeout_ms * 1000;
  MB_Service* target = nullptr;
  int status = 0;
  if (!o.address.empty()) {
    std::string host;
    int port = 0;
    if (!split_address(o.address, &host, &port)) return usage("bad --address");
    target = MB_CreateService(host.c_str(), port, o.name.c_str(), __FILE__, __LINE__);
  } else {
    std::string hv = o.hypervisor;
    if (hv.empty()) {
      const char* ip = std::getenv("WARDENIP");
      const char* port = std::getenv("WARDENPORT");
      if (!ip || !port) return usage("no --hypervisor and no WARDENIP/WARDENPORT");
      hv = std::string(ip) + ":" + port;
    }
    std::string host;
    int port = 0;
    if (!split_address(hv, &host, &port)) return usage("bad hypervisor address");
    MB_Service* hypervisor = MB_CreateService(host.c_str(), port, nullptr, __FILE__, __LINE__);
    target = MB_LocateService(nullptr, hypervisor, o.service.c_str(), 5, &status, __FILE__, __LINE__);
    MB_ReleaseService(hypervisor);
  }
  if (!target) {
    std::fprintf(stderr, "error %d\n", status ? status : SE_MEMORY);
    return 1;
  }

  const auto size = static_cast<int32_t>(payload.size());
  const char* data = payload.empty() ? nullptr : payload.data();
  int exit_code = 0;
  if (o.oneway) {
    if (MB_SendOneWayMessage(nullptr, target, size, token, format, data, timeout, &status, __FILE__, __LINE__) ==
        0) {
      std::printf("acknowledged\n");
    } else {
      std::fprintf(stderr, "error %d\n", status);
      exit_code = 1;
    }
  } else if (MB_Message* reply =
                 MB_SendMessage(nullptr, target, size, token, format, data, timeout, &status, __FILE__, __LINE__)) {
    std::printf("token %s 0x%08X\nformat %d\nsize %d\ndata ", MB_GetTokenName(reply->token),
                static_cast<unsigned>(reply->token), reply->format, reply->size);
    if (reply->data) print_bytes(reply->data, reply->size);
    std::printf("\n");
    MB_ReleaseMessage(reply);
  } else {
    std::fprintf(stderr, "error %d\n", status);
    exit_code = 1;
  }
  MB_ReleaseService(target);
  std::fflush(stdout);
  apr_terminate();
  return exit_code;
}

/*
 * warden's command line: APR's long-option parser over the option table,
 * the usage text, the address of --tcp, and the client commands. Each
 * client command sends one request, without a bus context of its own, to
 * the service "hypervisor" at the chosen address (127.0.0.1 port 14000 by
 * default) with five retries one second apart, and turns the reply into the
 * exit status: 0 on TK_SYS_ACK (with data for the two list commands), the
 * command's own failure status otherwise, no reply included.
 */
#include "client.h"

#include <apr_general.h>
#include <apr_getopt.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "warden_state.h"

namespace {

const apr_getopt_option_t kOptions[] = {
    {"help", 'h', 0, "show help information"},
    {"version", 'v', 0, "show version information"},
    {"tcp", 't', 1, "<address:port> use the given IP and port number"},
    {"data", 'd', 1, "<data path> use data from the given path (with --service)"},
    {"type", 'y', 1, "\"<master\" (default) or \"slave\"> define the hypervisor type"},
    {"service", 's', 0, "start the Hypervisor service"},
    {"stop", 'p', 0, "stop a running Hypervisor service"},
    {"list", 'l', 0, "list all running components"},
    {"listwardens", 'x', 0, "list all Hypervisors detected in this network"},
    {"restart", 'r', 0, "restarts a running Hypervisor"},
    {"swrestart", 'w', 0, "restarts ALL running Hypervisors (use with caution)"},
    {"compstart", 'c', 1, "<bundle/loader.cfg> or <compname> start a component"},
    {"compstop", 'o', 1, "<bundle/loader.cfg> or <compname> or <pid> stop a component"},
    {"compkill", 'k', 1, "<bundle/loader.cfg> or <compname> or <pid> stop a component and avoid automatic restart"},
    {"setstate", 'e', 1, "<state> 0: inactive (depromote); 1: active (promote)"},
    {"loglevel", 'g', 1, "<loglevel> integer (bitmap mask between 0-63)"},
    {nullptr, 0, 0, nullptr},
};

enum class Payload { None, WithoutNul, WithNul };

// One client command: what it sends and how its reply is judged.
struct ClientCommand {
  int optch;
  const char* option;
  int32_t token;
  int32_t format;
  Payload payload;
  int64_t timeout;
  int failure;
  bool needs_data;
  const char* action; // the INFO line's ending; NULL: no INFO line
};

const ClientCommand kCommands[] = {
    {'p', "stop", TK_CMP_TERM_NOW, 0, Payload::None, 5000000, 1002, false, " stopping the service"},
    {'l', "list", TK_WARDEN_COMPLIST, 0, Payload::None, 5000000, 1003, true, " listing the services"},
    {'x', "listwardens", TK_WARDEN_LISTWARDENS, 0, Payload::None, 5000000, 1003, true, " listing hypervisors"},
    {'r', "restart", TK_WARDEN_RESTART, 0, Payload::None, 5000000, 1003, false, nullptr},
    {'w', "swrestart", TK_WARDEN_GLOBALRESTART, 0, Payload::None, 5000000, 1003, false, nullptr},
    {'c', "compstart", TK_WARDEN_COMPSTART, FM_STRING, Payload::WithoutNul, 5000000, 1004, false,
     " starting the service"},
    {'o', "compstop", TK_WARDEN_COMPSTOP, FM_STRING, Payload::WithNul, 5000000, 1005, false, " stopping the service"},
    {'k', "compkill", TK_WARDEN_COMPKILL, FM_STRING, Payload::WithNul, 5000000, 1006, false, " stopping the service"},
    {'e', "setstate", TK_WARDEN_SETSTATE, FM_PARAM, Payload::WithoutNul, 25000000, 1006, false,
     " stopping the service"},
    {'g', "loglevel", TK_WARDEN_LOGLEVEL, FM_STRING, Payload::WithNul, 5000000, 14, false, " stopping the service"},
};

const char* source_name() {
  const char* slash = std::strrchr(__FILE__, '/');
  return slash ? slash + 1 : __FILE__;
}

const ClientCommand* find_command(int optch) {
  for (const ClientCommand& command : kCommands) {
    if (command.optch == optch) return &command;
  }
  return nullptr;
}

struct PoolGuard {
  apr_pool_t* pool = nullptr;
  ~PoolGuard() {
    if (pool) {
      apr_pool_clear(pool);
      apr_pool_destroy(pool);
    }
  }
};

int run_client(const ClientCommand& command, const char* argument, const char* address, int32_t port) {
  MB_Service* service = MB_CreateService(address, port, "hypervisor", __FILE__, __LINE__);
  if (!service) return command.failure;
  int32_t size = 0;
  const char* data = nullptr;
  if (command.payload != Payload::None && argument) {
    data = argument;
    size = static_cast<int32_t>(std::strlen(argument)) + (command.payload == Payload::WithNul ? 1 : 0);
  }
  int sendstatus = 0;
  MB_Message* reply = sndmsg(nullptr, 5, service, size, command.token, command.format, data, command.timeout,
                             &sendstatus, __FILE__, __LINE__);
  MB_ReleaseService(service);

  int exitstatus = command.failure;
  if (reply && reply->token == TK_SYS_ACK && (!command.needs_data || (reply->size > 0 && reply->data))) {
    exitstatus = 0;
  }
  if (command.needs_data && reply && reply->token == TK_SYS_ACK && reply->size > 0 && reply->data) {
    std::printf("[%s:%d] %s: %s\n", source_name(), __LINE__, __func__, reply->data);
    std::fflush(stdout);  // log lines are written straight to the descriptor
  }
  MB_ReleaseMessage(reply);
  if (command.action) {
    sys_log_info("SendMessage returned status: %d, errcode: %d%s", sendstatus, exitstatus, command.action);
  }
  if (command.token == TK_WARDEN_RESTART || command.token == TK_WARDEN_GLOBALRESTART) {
    std::printf("[%s:%d] %s: warden --%srestart returned code: %d\n\n", source_name(), __LINE__, "main",
                command.token == TK_WARDEN_GLOBALRESTART ? "sw" : "", exitstatus);
  } else {
    std::printf("[%s:%d] %s: warden --%s returned code: %d\n\n", source_name(), __LINE__, "main", command.option,
                exitstatus);
  }
  std::fflush(stdout);
  return exitstatus;
}

}  // namespace

extern "C" void showusage(void) {
  std::printf("%s - version: %s\n", WARDEN_NAME, WARDEN_VERSION);
  std::printf("Usage: warden [options]\n\nAvailable options:\n");
  for (const apr_getopt_option_t* option = kOptions; option->name; ++option) {
    std::printf("--%-10s -%c %s\n", option->name, option->optch, option->description);
  }
  std::fflush(stdout);
}

extern "C" MB_Message* sndmsg(MB_Context* context, int32_t retries, const MB_Service* service, int32_t size,
                              int32_t token, int32_t format, const void* data, int64_t timeout, int* status,
                              const char* file, int line) {
  int ignored = 0;
  if (!status) status = &ignored;
  MB_Message* reply = MB_SendMessage(context, service, size, token, format, data, timeout, status, file, line);
  while (!reply && retries > 0) {
    sys_log_debug("MB_SendMessage failed with status: %d. From line: %d. Retries left: %d.", *status, line,
                  static_cast<int>(retries));
    --retries;
    apr_sleep(apr_time_from_sec(1));
    reply = MB_SendMessage(context, service, size, token, format, data, timeout, status, file, line);
  }
  return reply;
}

extern "C" int warden_main(int argc, const char* const* argv) {
  sys_setcompname("hypervisor");
  apr_initialize();
  int exitstatus = 0;
  {
    PoolGuard root;
    if (apr_pool_create(&root.pool, nullptr) != APR_SUCCESS) {
      root.pool = nullptr;
      std::printf("Error creating memory pool");
      std::fflush(stdout);
      apr_terminate();
      return SE_APR_MEMPOOL;
    }
    exitstatus = [&]() -> int {
      apr_getopt_t* opt = nullptr;
      if (apr_getopt_init(&opt, root.pool, argc, argv) != APR_SUCCESS) {
        showusage();
        return SE_BADPARAM;
      }
      int command = 0;
      const char* argument = nullptr;
      WardenOptions options{};
      int optch = 0;
      const char* value = nullptr;
      apr_status_t rv;
      while ((rv = apr_getopt_long(opt, kOptions, &optch, &value)) == APR_SUCCESS) {
        switch (optch) {
          case 't':
            options.tcp = value;
            break;
          case 'd':
            options.datadir = value;
            break;
          case 'y':
            options.slave = apr_strnatcasecmp(value, "slave") == 0 ? 1 : 0;
            break;
          default:
            if (command != 0) {
              std::printf("Multiple options specified, aborting!\n");
              showusage();
              return SE_BADPARAM;
            }
            command = optch;
            argument = value;
            break;
        }
      }
      if (rv != APR_EOF) {
        showusage();
        return SE_BADPARAM;
      }

      char* address = apr_pstrdup(root.pool, WARDEN_DEFAULT_ADDRESS);
      apr_port_t port = WARDEN_DEFAULT_PORT;
      if (options.tcp) {
        char* scope = nullptr;
        if (apr_parse_addr_port(&address, &scope, &port, options.tcp, root.pool) != APR_SUCCESS || !address ||
            port == 0) {
          std::printf("Invalid <address:port>: %s\n", options.tcp);
          return SE_BADPARAM;
        }
      }
      apr_sockaddr_t* where = nullptr;
      const apr_status_t resolved = apr_sockaddr_info_get(&where, address, APR_UNSPEC, port, 0, root.pool);
      if (resolved != APR_SUCCESS || !where) {
        std::printf("Error in apr_sockaddr_info_get: %d", static_cast<int>(resolved));
        return SE_APR_SOCKINFO;
      }
      char* numeric = nullptr;
      if (apr_sockaddr_ip_get(&numeric, where) != APR_SUCCESS || !numeric || !*numeric) {
        std::printf("Error getting host name");
        return SE_HOSTNAME;
      }
      options.address = numeric;
      options.port = port;

      switch (command) {
        case 'h':
          showusage();
          return 0;
        case 'v':
          std::printf("%s - %s", WARDEN_NAME, WARDEN_VERSION);
          return 0;
        case 's':
          return warden_service(&options);
        case 0:
          std::printf("No command specified, use --help to list available commands\n");
          return 1;
        default:
          break;
      }
      const ClientCommand* client = find_command(command);
      return client ? run_client(*client, argument, options.address, options.port) : 1;
    }();
    std::fflush(stdout);
  }
  apr_terminate();
  return exitstatus;
}

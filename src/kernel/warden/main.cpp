/*
 * The warden program and its command line: the options (at most one
 * command; --tcp, --data and --type modify it), the address of --tcp
 * resolved to a numeric one, and then the usage, the version, the node
 * service or one client command. Before the program returns, the tracked
 * memory ends with its leak report. The tests that run the command line in
 * their own process build this file without the program's main.
 */
#include <apr_general.h>
#include <apr_getopt.h>
#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_strings.h>

#include <cstdio>

#include "client.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "warden_state.h"

int warden_main(int argc, const char* const* argv) {
  sys_setcompname("hypervisor");
  apr_initialize();
  int exitstatus = 0;
  {
    kitbag::PoolPtr root = kitbag::make_root_pool();
    if (!root) {
      std::printf("Error creating memory pool");
      std::fflush(stdout);
      apr_terminate();
      return SE_APR_MEMPOOL;
    }
    exitstatus = [&]() -> int {
      apr_getopt_t* opt = nullptr;
      if (apr_getopt_init(&opt, root.get(), argc, argv) != APR_SUCCESS) {
        showusage();
        return SE_BADPARAM;
      }
      int command = 0;
      const char* argument = nullptr;
      WardenOptions options{};
      int optch = 0;
      const char* value = nullptr;
      apr_status_t rv;
      while ((rv = apr_getopt_long(opt, warden_option_table(), &optch, &value)) == APR_SUCCESS) {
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

      char* address = apr_pstrdup(root.get(), WARDEN_DEFAULT_ADDRESS);
      apr_port_t port = WARDEN_DEFAULT_PORT;
      if (options.tcp) {
        char* scope = nullptr;
        if (apr_parse_addr_port(&address, &scope, &port, options.tcp, root.get()) != APR_SUCCESS || !address ||
            port == 0) {
          std::printf("Invalid <address:port>: %s\n", options.tcp);
          return SE_BADPARAM;
        }
      }
      apr_sockaddr_t* where = nullptr;
      const apr_status_t resolved = apr_sockaddr_info_get(&where, address, APR_UNSPEC, port, 0, root.get());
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
      return run_client_command(command, argument, options.address, options.port);
    }();
    std::fflush(stdout);
  }
  apr_terminate();
  return exitstatus;
}

#ifndef WARDEN_COMMAND_LINE_ONLY
int main(int argc, char** argv) {
  const int status = warden_main(argc, argv);
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return status;
}
#endif

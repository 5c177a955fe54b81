/*
 * The launcher's command line: the options table (the help lists it in
 * this order), the help and version texts, and what each option does to
 * the pass's configuration.
 *
 * An option changes the configuration file only when it changes a value
 * read from it, but every --sower marks the file for writing (the list it
 * gives replaces the configured one: the first valid --sower of a pass
 * empties the list). --multicast is for this pass and reaches the file only
 * when the file is written for another reason. --updated and --recover are
 * the file mover's and count in the first pass only.
 */
#include <apr_getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kitbag/sys_log.h"
#include "launcher.h"

namespace gatherer {

namespace {

constexpr const char* kName = "gatherer";
constexpr const char* kVersion = "1.0";

const apr_getopt_option_t kOptions[] = {
    {"data", 'd', 1, "data path"},
    {"force", 'f', 1, "force updates verification"},
    {"sower", 's', 1, "specify address:port to locate hypervisor running sprout server"},
    {"help", 'h', 0, "show help information"},
    {"local", 'l', 1,
     "run in \"local updates\" mode - no network communication is done, updates are retrieved from a local sprout "
     "folder"},
    {"multicast", 'm', 1, "alternative multicast group address:port to locate hypervisor running sprout server"},
    {"node", 'n', 1, "specify local node id (e.g. POS01)"},
    {"notime", 'i', 1, "do not perform date/time synchronization with the server"},
    {"tcp", 't', 1, "specify current node hypervisor address:port"},
    {"usetimestamp", 'T', 1, "use file timestamp instead of MD5 (faster but less reliable)"},
    {"type", 'y', 1, "hypervisor type (master/slave)"},
    {"updated", 'u', 0, "reserved for internal use only - indicates that we have just updated with success"},
    {"recover", 'r', 0,
     "reserved for internal use only - indicates that the file copy failed, try to recover last backup"},
    {"version", 'v', 0, "show sprout client version information"},
    {nullptr, 0, 0, nullptr},
};

void print_version() { std::printf("%s - version: %s\n", kName, kVersion); }

void print_help() {
  print_version();
  std::printf("Quenzo Sprout Client application to update files.\n\n");
  std::printf("Usage: %s [options]\n\nAvailable options:\n", kName);
  for (const apr_getopt_option_t* o = kOptions; o->name; ++o) {
    const std::string form = std::string("--") + o->name + " -" + static_cast<char>(o->optch) +
                             (o->has_arg ? " <ARG>" : "");
    std::printf("%-25s %s\n", form.c_str(), o->description);
  }
  std::printf("\n");
  std::fflush(stdout);
}

void set_text(std::string* field, const char* value, PassOptions* options) {
  if (*field != value) options->changed = true;
  *field = value;
}

void set_switch(int* field, const char* value, PassOptions* options) {
  const int on = std::atoi(value) != 0 ? 1 : 0;
  if (*field != on) options->changed = true;
  *field = on;
}

}  // namespace

int parse_options(inst* state, int argc, const char* const* argv, PassOptions* options) {
  apr_getopt_t* opt = nullptr;
  if (apr_getopt_init(&opt, state->mempool, argc, argv) != APR_SUCCESS) return 7;
  bool sower_given = false;
  for (;;) {
    int optch = 0;
    const char* arg = nullptr;
    const apr_status_t rc = apr_getopt_long(opt, kOptions, &optch, &arg);
    if (APR_STATUS_IS_EOF(rc)) break;
    if (rc != APR_SUCCESS) {
      std::printf("Use %s --help to display usage information.\n", kName);
      std::fflush(stdout);
      return 7;
    }
    switch (optch) {
      case 'd':
        set_text(&state->DataPath, arg, options);
        break;
      case 'f':
        set_switch(&state->Force, arg, options);
        break;
      case 's': {
        options->changed = true;
        WardenEntry entry;
        if (!parse_address(arg, state->mempool, &entry)) {
          sys_log_warn("Invalid tcp option. Format must be address:port. Ignoring option.");
          break;
        }
        if (!sower_given) state->wardens.clear();
        sower_given = true;
        state->wardens.push_back(entry);
        break;
      }
      case 'h':
        print_help();
        return 0;
      case 'l':
        set_text(&state->LocalFolder, arg, options);
        break;
      case 'm': {
        WardenEntry group;
        if (!parse_address(arg, state->mempool, &group)) {
          sys_log_warn("Invalid multicast option. Format must be address:port. Ignoring option.");
          break;
        }
        state->mcgroup = group.address;
        state->mcport = group.port;
        break;
      }
      case 'n':
        set_text(&state->NodeId, arg, options);
        break;
      case 'i':
        set_switch(&state->NoTimeSync, arg, options);
        break;
      case 't':
        set_text(&state->HypervisorService, arg, options);
        break;
      case 'T':
        set_switch(&state->UseTimestamp, arg, options);
        break;
      case 'y':
        set_text(&state->HypervisorType, arg, options);
        break;
      case 'u':
        if (options->first) state->updated = 1;
        break;
      case 'r':
        if (options->first) options->recover = true;
        break;
      case 'v':
        print_version();
        std::fflush(stdout);
        return 0;
      default:
        break;
    }
  }
  if (state->NodeId.empty()) {
    std::printf("Could not determine node name, use --node option or --help to display usage information.\n");
    std::fflush(stdout);
    return 7;
  }
  return -1;
}

}  // namespace gatherer

/*
 * warden's client commands and its option table: each client command sends
 * one request, without a bus context of its own, to the service
 * "hypervisor" at the chosen address (127.0.0.1 port 14000 by default)
 * with five retries one second apart, and turns the reply into the exit
 * status: 0 on TK_SYS_ACK (with data for the two list commands), the
 * command's own failure status otherwise, no reply included. The command
 * line itself (warden_main) is main.cpp's.
 */
#include "client.h"

#include <apr_getopt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "sndmsg.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "warden_state.h"

namespace {

// The 1 in the third column marks an option that takes an argument. The letter is what ties a row
// to the rest: a client command is looked up in kCommands by the same letter, so a new one needs a
// row in both tables. Letters need not match the name, as 's' is taken by "service" and "stop"
// goes by 'p'. The row with the NULL name has to stay last, since the loop in showusage ends on
// it.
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

// How the argument's length is counted for the request: "1234" goes out as 4 bytes with WithoutNul
// and as 5 with WithNul.
enum class Payload { None, WithoutNul, WithNul };

// One client command: what it sends and how its reply is judged.
struct ClientCommand {
  // The key for find_command; it has to equal the letter of the command's row in kOptions.
  int optch;
  const char* option;
  int32_t token;
  int32_t format;
  Payload payload;
  int64_t timeout;
  // Exit status for every way the command can fail, from a missing service handle to a refusal. A
  // parent process sees 1002 as 234, which is 1002 modulo 256.
  int failure;
  // When set, an acknowledgement with an empty reply counts as a failure too.
  bool needs_data;
  const char* action; // the INFO line's ending; NULL: no INFO line
};

// The rows are filled by position, so the order of the fields in ClientCommand matters here. Some
// failure statuses are shared, 1003 by four commands and 1006 by two, so the status alone does not
// tell which command failed.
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


// The pointer leads into the constant table and stays valid for the whole run. Letters that only
// modify or start something else, such as 't' or 's', give NULL.
const ClientCommand* find_command(int optch) {
  for (const ClientCommand& command : kCommands) {
    if (command.optch == optch) return &command;
  }
  return nullptr;
}

// Sends the request, judges the reply and prints the outcome, in that order; the exit status is
// settled before the first line is printed, because the log line and the result line both show it.
int run_client(const ClientCommand& command, const char* argument, const char* address, int32_t port) {
  // Without a service handle nothing is sent, and the function returns before any result line is
  // printed.
  const switchyard::ServicePtr service(MB_CreateService(address, port, "hypervisor", __FILE__, __LINE__));
  if (!service) return command.failure;
  int32_t size = 0;
  const char* data = nullptr;
  // A NULL argument leaves size 0 and data NULL, so the request then goes out without a payload
  // even for a command that normally has one.
  if (command.payload != Payload::None && argument) {
    data = argument;
    size = static_cast<int32_t>(std::strlen(argument)) + (command.payload == Payload::WithNul ? 1 : 0);
  }
  int sendstatus = 0;
  // The 5 counts the retries after the first attempt, so an address where nobody listens is tried
  // six times. The result may be NULL, which is why each later use tests it first.
  const switchyard::MessagePtr reply(sndmsg(nullptr, 5, service.get(), size, command.token, command.format, data,
                                            command.timeout, &sendstatus, __FILE__, __LINE__));

  // Starts from failure, so no reply, a refusal and an unexpected token all keep the command's own
  // status; only the test below can turn it into 0.
  int exitstatus = command.failure;
  if (reply && reply->token == TK_SYS_ACK && (!command.needs_data || (reply->size > 0 && reply->data))) {
    exitstatus = 0;
  }
  // Only the list commands print what came back; data in the acknowledgement of another command is
  // ignored.
  if (command.needs_data && reply && reply->token == TK_SYS_ACK && reply->size > 0 && reply->data) {
    std::printf("[%s:%d] %s: %s\n", sys_log_filename(__FILE__), __LINE__, __func__, reply->data);
    std::fflush(stdout);  // log lines are written straight to the descriptor
  }
  if (command.action) {
    // The two numbers are independent: a refusal that arrives properly logs status 0 from the send
    // next to the command's failure status as errcode.
    sys_log_info("SendMessage returned status: %d, errcode: %d%s", sendstatus, exitstatus, command.action);
  }
  if (command.token == TK_WARDEN_RESTART || command.token == TK_WARDEN_GLOBALRESTART) {
    // The name "main" is a fixed text here, not __func__, and client_bus_test.cpp searches for it
    // in front of the command.
    std::printf("[%s:%d] %s: warden --%srestart returned code: %d\n\n", sys_log_filename(__FILE__), __LINE__, "main",
                command.token == TK_WARDEN_GLOBALRESTART ? "sw" : "", exitstatus);
  } else {
    std::printf("[%s:%d] %s: warden --%s returned code: %d\n\n", sys_log_filename(__FILE__), __LINE__, "main",
                command.option, exitstatus);
  }
  std::fflush(stdout);
  return exitstatus;
}

}  // namespace

const apr_getopt_option_t* warden_option_table() { return kOptions; }

// Names are padded to ten characters; "listwardens" has eleven and pushes its own line one column
// to the right. client_test.cpp compares the whole text, so a changed row or width must be changed
// there as well.
void showusage() {
  std::printf("%s - version: %s\n", WARDEN_NAME, WARDEN_VERSION);
  std::printf("Usage: warden [options]\n\nAvailable options:\n");
  for (const apr_getopt_option_t* option = kOptions; option->name; ++option) {
    std::printf("--%-10s -%c %s\n", option->name, option->optch, option->description);
  }
  std::fflush(stdout);
}

// The 1 for an unknown letter differs from every failure status in kCommands, so the caller can
// tell it from a command that ran and failed.
int run_client_command(int optch, const char* argument, const char* address, int32_t port) {
  const ClientCommand* client = find_command(optch);
  return client ? run_client(*client, argument, address, port) : 1;
}

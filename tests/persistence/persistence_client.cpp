/*
 * persistence_client: runs statements, scripts, procedures and transactions
 * against a persistence service through APR-util's database layer with the
 * "stowage" driver, the way a component does, and prints what came back.
 * A test tool, not part of any deliverable.
 *
 *   persistence_client --hypervisor ADDR:PORT [--service NAME] [--dbname POSID]
 *                      STEP...
 *   steps, run in order:
 *     --query SQL            one select; prints "rows N" and one line per row
 *     --script SQL ...       consecutive --script options form one script
 *                            (one request); prints "changed N"
 *     --proc NAME [K=V ...]  a stored procedure with its arguments (up to
 *                            the next option); prints rows like --query
 *     --begin                starts a transaction (a pinned connection)
 *     --commit, --rollback   ends it in that mode
 *     --hold SECONDS         prints "holding" and waits that long (at most
 *                            600 s), for a test that kills it mid-way
 *   Row lines are the columns joined by "|", NULL written "<null>". A step
 *   that fails prints "error CODE: TEXT" and the steps after it still run.
 *
 * The hypervisor address is handed to the driver as WARDENIP and WARDENPORT
 * (it locates the service there); the driver plug-in is found along
 * LD_LIBRARY_PATH. Exit status: 0 when every step succeeded, 1 when one
 * failed or the driver could not be opened, 2 for a bad command line.
 */
#include <apr_dbd.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "switchyard/context.h"
#include "switchyard/service.h"

namespace {

struct Step {
  std::string kind;  // query, script, proc, begin, commit, rollback
  std::vector<std::string> texts;
};

struct Options {
  std::string hypervisor;
  std::string service;
  std::string dbname;
  std::vector<Step> steps;
};

int usage(const char* why) {
  std::fprintf(stderr, "persistence_client: %s\n", why);
  std::fprintf(stderr,
               "usage: persistence_client --hypervisor ADDR:PORT [--service NAME] [--dbname POSID]\n"
               "       [--query SQL] [--script SQL ...] [--proc NAME [K=V ...]] [--begin] [--commit] [--rollback]\n"
               "       [--hold SECONDS] ...\n");
  return 2;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--hypervisor" || arg == "--service" || arg == "--dbname" || arg == "--query" || arg == "--hold") {
      const char* v = value();
      if (!v) return false;
      if (arg == "--hypervisor") o->hypervisor = v;
      if (arg == "--service") o->service = v;
      if (arg == "--dbname") o->dbname = v;
      if (arg == "--query") o->steps.push_back({"query", {v}});
      if (arg == "--hold") o->steps.push_back({"hold", {v}});
    } else if (arg == "--script") {
      const char* v = value();
      if (!v) return false;
      if (o->steps.empty() || o->steps.back().kind != "script") o->steps.push_back({"script", {}});
      o->steps.back().texts.push_back(v);
    } else if (arg == "--proc") {
      const char* v = value();
      if (!v) return false;
      Step step{"proc", {v}};
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) step.texts.push_back(argv[++i]);
      o->steps.push_back(step);
    } else if (arg == "--begin" || arg == "--commit" || arg == "--rollback") {
      o->steps.push_back({arg.substr(2), {}});
    } else {
      return false;
    }
  }
  return !o->hypervisor.empty() && o->hypervisor.find(':') != std::string::npos;
}

void print_rows(const apr_dbd_driver_t* driver, apr_pool_t* pool, apr_dbd_results_t* results) {
  const int columns = apr_dbd_num_cols(driver, results);
  std::vector<std::string> lines;
  apr_dbd_row_t* row = nullptr;
  while (apr_dbd_get_row(driver, pool, results, &row, -1) == 0) {
    std::string line;
    for (int c = 0; c < columns; ++c) {
      if (c) line += "|";
      const char* v = apr_dbd_get_entry(driver, row, c);
      line += v ? v : "<null>";
    }
    lines.push_back(line);
  }
  std::printf("rows %d\n", static_cast<int>(lines.size()));
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
}

class Client {
 public:
  Client(const apr_dbd_driver_t* driver, apr_pool_t* pool, apr_dbd_t* handle)
      : driver_(driver), pool_(pool), handle_(handle) {}

  bool run(const Step& step) {
    int rc = 0;
    if (step.kind == "query") {
      apr_dbd_results_t* results = nullptr;
      rc = apr_dbd_select(driver_, pool_, handle_, &results, step.texts[0].c_str(), 1);
      if (rc == 0) print_rows(driver_, pool_, results);
    } else if (step.kind == "script") {
      std::string list;
      for (const std::string& s : step.texts) list += s + '\0';
      list += '\0';
      int changed = 0;
      rc = apr_dbd_query(driver_, handle_, &changed, list.data());
      if (rc == 0) std::printf("changed %d\n", changed);
    } else if (step.kind == "proc") {
      apr_dbd_prepared_t* statement = nullptr;
      rc = apr_dbd_prepare(driver_, pool_, handle_, "", step.texts[0].c_str(), &statement);
      if (rc == 0) {
        std::vector<const char*> args;
        for (size_t i = 1; i < step.texts.size(); ++i) args.push_back(step.texts[i].c_str());
        args.push_back(nullptr);
        apr_dbd_results_t* results = nullptr;
        rc = apr_dbd_pselect(driver_, pool_, handle_, &results, statement, 1, static_cast<int>(args.size() - 1),
                             args.data());
        if (rc == 0) print_rows(driver_, pool_, results);
      }
    } else if (step.kind == "hold") {
      std::printf("holding\n");
      std::fflush(stdout);
      const long seconds = std::strtol(step.texts[0].c_str(), nullptr, 10);
      std::this_thread::sleep_for(std::chrono::seconds(std::clamp(seconds, 0L, 600L)));
    } else if (step.kind == "begin") {
      rc = apr_dbd_transaction_start(driver_, pool_, handle_, &transaction_);
      if (rc == 0) std::printf("begun\n");
    } else {
      if (transaction_) {
        apr_dbd_transaction_mode_set(driver_, transaction_,
                                     step.kind == "commit" ? APR_DBD_TRANSACTION_COMMIT : APR_DBD_TRANSACTION_ROLLBACK);
      }
      rc = apr_dbd_transaction_end(driver_, pool_, transaction_);
      transaction_ = nullptr;
      if (rc == 0) std::printf("ended\n");
    }
    if (rc != 0) {
      const char* text = apr_dbd_error(driver_, handle_, rc);
      std::printf("error %d: %s\n", rc, text ? text : "");
    }
    std::fflush(stdout);
    return rc == 0;
  }

 private:
  const apr_dbd_driver_t* driver_;
  apr_pool_t* pool_;
  apr_dbd_t* handle_;
  apr_dbd_transaction_t* transaction_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) return usage("bad command line");
  const size_t colon = options.hypervisor.rfind(':');
  setenv("WARDENIP", options.hypervisor.substr(0, colon).c_str(), 1);
  setenv("WARDENPORT", options.hypervisor.substr(colon + 1).c_str(), 1);
  if (!getenv("WARDENCOMPNAME")) setenv("WARDENCOMPNAME", "persistence_client", 1);

  apr_initialize();
  apr_pool_t* pool = nullptr;
  apr_pool_create(&pool, nullptr);
  int status = 0;
  MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
  MB_Context* bus = own ? MB_Initialize(own, "persistence_client", &status, __FILE__, __LINE__) : nullptr;
  MB_ReleaseService(own);
  int exit_status = 1;
  const apr_dbd_driver_t* driver = nullptr;
  apr_dbd_t* handle = nullptr;
  if (!options.service.empty())
    apr_pool_userdata_set(apr_pstrdup(pool, options.service.c_str()), "PERSISTENCE_SERVICE", nullptr, pool);
  if (!bus) {
    std::printf("error %d: no bus context\n", status);
  } else if (apr_dbd_init(pool) != APR_SUCCESS || apr_dbd_get_driver(pool, "stowage", &driver) != APR_SUCCESS) {
    std::printf("error: the stowage driver cannot be loaded\n");
  } else if (apr_dbd_open(driver, pool, reinterpret_cast<const char*>(bus), &handle) != APR_SUCCESS || !handle) {
    std::printf("error: the persistence service cannot be opened\n");
  } else {
    bool all = true;
    if (!options.dbname.empty()) {
      const int rc = apr_dbd_set_dbname(driver, pool, handle, options.dbname.c_str());
      if (rc != 0) {
        std::printf("error %d: no instance for %s\n", rc, options.dbname.c_str());
        all = false;
      }
    }
    Client client(driver, pool, handle);
    for (const Step& step : options.steps) all = client.run(step) && all;
    apr_dbd_close(driver, handle);
    exit_status = all ? 0 : 1;
  }
  std::fflush(stdout);
  if (bus) MB_Finalize(bus);
  apr_pool_destroy(pool);
  apr_terminate();
  return exit_status;
}

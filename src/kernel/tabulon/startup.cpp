/*
 * tabulon's start-up, test client and shut-down.
 *
 * Start-up, on the main thread: the record; the command line (--list
 * prints the test tokens and the start goes on; --test runs one request
 * against a service and ends the process); the configuration; the bus
 * handle and the start handshake; a start-up database record for the
 * clean-up of stray line rows and the sale-type table; the calculator
 * libraries (whatever the mode); the three thread pools; the event
 * subscriptions. Every failure is logged and leads to the shut-down; the
 * exit status is 0 in every case.
 *
 * Shut-down waits for every placed job (each still answers its request),
 * then ends the pools, releases the shared record (committing work a
 * transaction still holds) while the bus is up, closes the bus and the
 * context.
 */
#include <apr_dso.h>
#include <apr_getopt.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "purge.h"
#include "sqlcall.h"
#include "switchyard/cxx/params.h"
#include "switchyard/handshake.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"
#include "tabulon.h"

namespace {

// Brings the component up, runs it and takes it down again, with a single TabulonContext carrying
// all state between the steps. tabulon_main calls tabulon_startup, enters the message loop only
// when that returns 1, and calls tabulon_shutdown either way. Start-up goes from APR and the
// command line through configuration, bus and handshake to databases, calculators, thread pools
// and events, each step resting on the ones before. Whatever a step manages to create is stored in
// the context, so a start that stops halfway needs no unwinding of its own: shut-down releases
// what it finds set. The test client uses the same path but leaves before the configuration is
// read.
constexpr const char* kHandshakeText = "ORDERMGR:SALECTRL|PRODUCTMGR:SALECTRL";
// Removes the line rows of orders that are not the current order of a POS. prepare_databases runs
// it, before requests are taken.
constexpr const char* kCleanup = "DELETE FROM orderdb.CurrentOrderItem WHERE OrderId NOT IN (SELECT CurrentOrder FROM POS)";

struct TestToken {
  int32_t token;
  const char* text;
};

// Serves only as the help that --list prints. The test client does not look tokens up here, so
// --test also accepts a number that is not in the table.
const TestToken kTestTokens[] = {
    {TK_SLCTRL_PMGR_MAINMENU, "gets the list of the products available to be sold"},
    {TK_SLCTRL_OMGR_DOSALE, "sell an product item or set an option"},
    {TK_SLCTRL_OMGR_ORDERPICT, "gets the current POS order picture"},
    {TK_SLCTRL_OMGR_VOIDLINE, "voids an order line"},
    {TK_SLCTRL_OMGR_VOIDORDER, "voids an order"},
    {TK_SLCTRL_OMGR_LISTOPTIONS, "gets a list of open options in the current POS order"},
    {TK_SLCTRL_OMGR_ORDERTOTAL, "gets the current POS order total"},
    {TK_SLCTRL_OMGR_CLEAROPTION, "removes an option previously made"},
    {TK_SLCTRL_OMGR_SPLITORDER, "splits the current POS order"},
    {TK_SLCTRL_OMGR_SPLITORDERLINE, "splits the requested line in the current POS order"},
    {TK_SLCTRL_OMGR_DOOPTION, "tries solve an open option in the current POS order"},
    {TK_SLCTRL_OMGR_STOREORDER, "stores the current in-progress POS order"},
    {TK_SLCTRL_OMGR_RECALLORDER, "recalls an order associating it to a POS"},
    {TK_SLCTRL_OMGR_LISTORDERS, "queries the database for specific orders"},
    {TK_SLCTRL_OMGR_CHANGEQTY, "changes an existing item quantity"},
    {TK_SLCTRL_OMGR_ORDERREOPEN, "changes a totaled order back to in-progress state"},
    {TK_SLCTRL_OMGR_DOTENDER, "performs a tender operation"},
    {TK_SLCTRL_OMGR_CLEARTENDERS, "clears all tenders made for the current POS order"},
    {TK_SLCTRL_OMGR_LISTMODIFIERS, "lists the available modifiers for the current POS order "},
    {TK_SLCTRL_OMGR_CHANGEMODIFIER, "apply modofications to order ingredients"},
    {TK_SLCTRL_OMGR_CHANGEDIMENSION, "changes dimension of a item in the current POS order"},
    {TK_SLCTRL_OMGR_EXTRAMODIFIERS, "lists the available extra modifiers for the selected product"},
};

// Prints to standard output, not the log, and flushes so that the list appears before the start
// goes on.
void print_test_tokens() {
  std::printf("[%s:%d] %s: Available tokens for tests:\n", __FILE__, __LINE__, TABULON_TAG);
  for (const TestToken& t : kTestTokens)
    std::printf("[%s:%d] %s: \t 0x%08X - %s\n", __FILE__, __LINE__, TABULON_TAG, static_cast<unsigned>(t.token),
                t.text);
  std::fflush(stdout);
}

void fatal_status(int rc) {
  char text[256];
  apr_strerror(rc, text, sizeof(text));
  sys_log_fatal("[%s] Fatal initialization error (%d): %s", TABULON_TAG, rc, text);
}

void fatal_bus() { sys_log_fatal("[%s] Failed to initialize Message Bus layer", TABULON_TAG); }

// Step 3. False when the command line cannot be read at all (logged).
bool parse_command_line(TabulonContext* context, int argc, const char* const* argv, TabulonTestRecord** test) {
  *test = nullptr;
  // The scratch pool holds only the parser's state and ends with this function, so whatever must
  // outlive it is copied into the context's pool.
  kitbag::PoolPtr scratch = kitbag::make_subpool(context->pool);
  if (!scratch) {
    const int rc = APR_ENOMEM;
    char text[256];
    sys_log_fatal("[%s] Failed to get input parameters (%d): %s", TABULON_TAG, rc, apr_strerror(rc, text, sizeof(text)));
    return false;
  }
  // Each row gives the long name, the short letter, whether a value follows (1) and the help text;
  // the row of NULLs ends the table for APR.
  static const apr_getopt_option_t kOptions[] = {
      {"list", 'l', 0, "list available tokens"},
      {"test", 't', 1, "perform a component test"},
      {"service", 's', 1, "service name to be used for tests (default: ORDERMGR)"},
      {"params", 'p', 1, "test parameters | (pipe) separated"},
      {nullptr, 0, 0, nullptr},
  };
  apr_getopt_t* options = nullptr;
  if (apr_status_t rv = apr_getopt_init(&options, scratch.get(), argc, argv); rv != APR_SUCCESS) {
    char text[256];
    sys_log_fatal("[%s] Failed to get input parameters (%d): %s", TABULON_TAG, rv, apr_strerror(rv, text, sizeof(text)));
    return false;
  }
  options->errfn = nullptr;  // an unknown option ends the parsing quietly
  int option = 0;
  const char* argument = nullptr;
  // The loop stops on any status but success, be it the end of the arguments or a bad option. Both
  // count as a readable command line, and options taken before that point stay in force.
  while (apr_getopt_long(options, kOptions, &option, &argument) == APR_SUCCESS) {
    switch (option) {
      case 'l': print_test_tokens(); break;
      case 't':
        // The first -t creates the record, zeroed, so service and params stay NULL until given. A
        // second -t replaces only the token.
        if (!*test) *test = static_cast<TabulonTestRecord*>(apr_pcalloc(context->pool, sizeof(TabulonTestRecord)));
        (*test)->token = apr_pstrdup(context->pool, argument);
        break;
      case 's':
        // There is a record to fill only once -t has been seen, so -s and -p take effect only
        // after it: in "-s X -t 5" the service name is ignored.
        if (*test) (*test)->service = apr_pstrdup(context->pool, argument);
        break;
      case 'p':
        if (*test) (*test)->params = apr_pstrdup(context->pool, argument);
        break;
      default: break;
    }
  }
  return true;
}

// Without WARDENIP the address in the context stays as it was, while both ports are set in any
// case: 14000 for the hypervisor and 0 for the component when their variables are missing. atoi
// turns a text without leading digits into 0, not into the default.
void read_environment(TabulonContext* context) {
  if (const char* ip = std::getenv("WARDENIP")) context->hypervisor_address = apr_pstrdup(context->pool, ip);
  const char* port = std::getenv("WARDENPORT");
  context->hypervisor_port = port ? static_cast<uint32_t>(std::atoi(port)) : 14000;
  const char* own = std::getenv("WARDENCOMPPORT");
  context->component_port = own ? static_cast<uint32_t>(std::atoi(own)) : 0;
}

// The test client: one request to the named service, its reply printed.
void run_test_client(TabulonContext* context, const TabulonTestRecord* test) {
  // Kept in the context, like the two services below, so that tabulon_shutdown frees them
  // whichever return is taken here.
  if (apr_pool_create(&context->test_pool, context->pool) != APR_SUCCESS) {
    context->test_pool = nullptr;
    return;
  }
  context->hypervisor = MB_CreateService(context->hypervisor_address, static_cast<int32_t>(context->hypervisor_port),
                                         nullptr, __FILE__, __LINE__);
  if (!context->hypervisor) {
    sys_log_error("Failed to create hypervisor service information");
    fatal_bus();
    return;
  }
  const char* service = test->service ? test->service : "ORDERMGR";
  int status = 0;
  // No bus handle exists in test mode, so the context argument is NULL. The located service goes
  // into context->own, the slot that holds the component's own service in a normal start.
  context->own = MB_LocateService(nullptr, context->hypervisor, service, 1, &status, __FILE__, __LINE__);
  if (!context->own) {
    sys_log_error("Failed to locate the %s service: %d", service, status);
    fatal_bus();
    return;
  }
  sys_log_info("Service %s found at component %s:%d ...", service, context->own->address, context->own->port);

  char* payload = nullptr;
  int32_t size = 0;
  // Without parameters the request goes out with a NULL payload of size 0.
  if (test->params) {
    // The length is taken before the pipes are replaced, since strlen would stop at the first NUL
    // afterwards. "a|b" has length 3 and is sent as a, NUL, b.
    size = static_cast<int32_t>(std::strlen(test->params));
    payload = apr_pstrdup(context->test_pool, test->params);
    for (char* p = payload; *p; ++p)
      if (*p == '|') *p = '\0';
  }
  // Base 0 lets the token be typed in the 0x form that --list prints, in decimal, or in octal with
  // a leading 0. Parsing in 64 bits first keeps values above 0x7FFFFFFF from being clamped where
  // long is 32 bits.
  const auto token = static_cast<int32_t>(std::strtoll(test->token, nullptr, 0));
  status = 0;
  MB_Message* reply =
      MB_SendMessage(nullptr, context->own, size, token, FM_PARAM, payload, 10'000'000, &status, __FILE__, __LINE__);
  // A reply that arrives with a non-zero status is not read; only the status is printed.
  if (status != 0 || !reply) {
    std::printf("Communication failure. Erro code is [%d].\n", status);
  } else {
    std::printf("Response parameters:\n");
    const switchyard::ParamValues values = switchyard::read_params(reply);
    for (size_t i = 0; i < values.size(); ++i)
      std::printf("\tparam[%04d] = [%s]\n", static_cast<int>(i), values[i]->c_str());
  }
  std::fflush(stdout);
  MB_ReleaseMessage(reply);
}

// Steps 11 to 14 with their start-up record. 0 or the failing status.
int prepare_databases(TabulonContext* context) {
  kitbag::PoolPtr scratch = kitbag::make_subpool(context->pool);
  if (!scratch) return APR_ENOMEM;
  TabulonDbSession* session = nullptr;
  // Embedded databases count only when at least one is configured. Otherwise both the databases
  // and the procedures are passed as NULL, next to the name of the persistence service.
  DBDef* databases = context->embedded_count > 0 ? context->databases : nullptr;
  int rc = initPersistenceLayer(scratch.get(), context->bus, &session, databases,
                                databases ? context->procedures : nullptr, context->persistence_service);
  if (rc != 0) return rc;
  // A process with an instance number of 1 or more skips the clean-up, and so never sets
  // instances_addressable here.
  if (context->instance_number < 1) {
    const std::string list = tabulon::statement_list({kCleanup});
    // Setting a NULL database name doubles as a probe. APR_EGENERAL is taken to mean that the
    // driver cannot switch instances, so the clean-up runs on the connection as it stands.
    if (apr_dbd_set_dbname(session->driver, scratch.get(), session->handle, nullptr) == APR_EGENERAL) {
      tabulon::run_statements(session, list);
    } else {
      // Any other answer marks instances as addressable for the rest of the process. The clean-up
      // then runs only if the instance named after the POS id can be selected, for example "3" for
      // POS 3.
      context->instances_addressable = 1;
      const std::string posid = std::to_string(context->posid);
      // The results of the clean-up and of this selection are not passed on: stray rows left
      // behind do not stop the start, unlike a failure in the two loads below.
      if (apr_dbd_set_dbname(session->driver, scratch.get(), session->handle, posid.c_str()) == 0)
        tabulon::run_statements(session, list);
    }
  }
  rc = tabulon_load_sale_types(context, session, scratch.get());
  // Calculators are loaded only after the sale types succeeded, so rc carries the first failure.
  if (rc == 0) rc = tabulon_load_calculators(context);
  return rc;  // the scratch pool closes the start-up record
}

}  // namespace

// Loads each library and stores its entry point in the context slot named in the table. The first
// failure ends the loop, and a slot filled before it keeps its value. Another library needs a
// table row and a slot of type TabulonCalcEntry.
int tabulon_load_calculators(TabulonContext* context) {
  struct Library {
    const char* file;
    const char* entry;
    TabulonCalcEntry* slot;
  };
  const Library libraries[] = {
      {"liblevier.so", "embedded_levier", &context->embedded_levier},
      {"librebater.so", "embedded_rebater", &context->embedded_rebater},
  };
  for (const Library& library : libraries) {
    apr_dso_handle_t* handle = nullptr;
    char text[512];
    if (apr_status_t rv = apr_dso_load(&handle, library.file, context->pool); rv != APR_SUCCESS) {
      // A failed load may still leave a handle that carries the loader's own message, which says
      // more than the status. Without a handle the APR text has to do.
      sys_log_error("Failed to load embedded extension '%s' (%d): %s", library.file, rv,
                    handle ? apr_dso_error(handle, text, sizeof(text)) : apr_strerror(rv, text, sizeof(text)));
      return rv;
    }
    apr_dso_handle_sym_t symbol = nullptr;
    if (apr_status_t rv = apr_dso_sym(&symbol, handle, library.entry); rv != APR_SUCCESS) {
      sys_log_error("Failed to load embedded symbol '%s' (%d): %s", library.entry, rv,
                    apr_dso_error(handle, text, sizeof(text)));
      // A library without the expected entry point is of no use, so it is closed now and not left
      // for the context pool to close.
      apr_dso_unload(handle);
      return rv;
    }
    // Loaded in the context pool: the library stays until the process ends.
    *library.slot = reinterpret_cast<TabulonCalcEntry>(symbol);
  }
  return 0;
}

int tabulon_create_thread_pools(TabulonContext* context) {
  // A process bound to one POS or one instance gets a single worker per service, so the jobs in
  // each of those pools run one at a time. With POS id 0 and an instance number below 1 the pools
  // start with two threads and may grow to four.
  const bool single = context->posid != 0 || context->instance_number >= 1;
  struct PoolSpec {
    apr_thread_pool_t** pool;
    apr_size_t initial;
    apr_size_t maximum;
    const char* name;
  };
  // The purge pool has one thread in either mode, so purge jobs never overlap each other.
  const PoolSpec pools[] = {
      {&context->order_pool, single ? 1u : 2u, single ? 1u : 4u, "Order Manager"},
      {&context->product_pool, single ? 1u : 2u, single ? 1u : 4u, "Product Manager"},
      {&context->purge_pool, 1u, 1u, "Purge operations"},
  };
  for (const PoolSpec& spec : pools) {
    // On failure the slot is set to NULL and the pools made earlier stay in the context, so
    // tabulon_shutdown destroys exactly those that exist.
    if (apr_status_t rv = apr_thread_pool_create(spec.pool, spec.initial, spec.maximum, context->pool);
        rv != APR_SUCCESS) {
      *spec.pool = nullptr;
      char text[256];
      sys_log_fatal("[%s] Failed to create a thread pool for %s (%d): %s", TABULON_TAG, spec.name, rv,
                    apr_strerror(rv, text, sizeof(text)));
      return rv;
    }
  }
  return 0;
}

// Returns 1 only when the message loop should run. 0 covers failures and also a finished test run,
// so the caller cannot tell them apart; the log does.
int tabulon_startup(TabulonContext* context, int argc, const char* const* argv) {
  *context = TabulonContext{};
  sys_log_info("[%s] Initializing ...", TABULON_TAG);
  // APR must be up before the context is initialized, because pools come from it.
  if (int rv = kitbag::ensure_apr(); rv != APR_SUCCESS) {
    fatal_status(rv);
    return 0;
  }
  if (int rc = tabulon_context_init(context, nullptr); rc != 0) {
    fatal_status(rc);
    return 0;
  }
  // APR requires this call before any database driver is used; prepare_databases is the first step
  // here to open a session.
  if (apr_status_t rv = apr_dbd_init(context->pool); rv != APR_SUCCESS) {
    sys_log_fatal("[%s] Failed to initialize APR-DBD interface [apr_dbd_init failure: %d]", TABULON_TAG, rv);
    return 0;
  }
  TabulonTestRecord* test = nullptr;
  // Handled before the configuration and the bus, so that --test needs only the environment
  // variables and a running service.
  if (!parse_command_line(context, argc, argv, &test)) return 0;
  read_environment(context);
  if (test) {
    run_test_client(context, test);
    return 0;
  }
  if (tabulon_read_configuration(context) != 0) {
    sys_log_fatal("[%s] Failed to read sale controller configuration file", TABULON_TAG);
    return 0;
  }

  context->hypervisor = MB_CreateService(context->hypervisor_address, static_cast<int32_t>(context->hypervisor_port),
                                         nullptr, __FILE__, __LINE__);
  if (!context->hypervisor) {
    sys_log_error("Failed to create hypervisor service information");
    fatal_bus();
    return 0;
  }
  // The component's own service is described with the hypervisor's address and its own port, which
  // is 0 when WARDENCOMPPORT is not set.
  context->own = MB_CreateService(context->hypervisor_address, static_cast<int32_t>(context->component_port), nullptr,
                                  __FILE__, __LINE__);
  if (!context->own) {
    sys_log_error("Failed to create ORDERMGR service information");
    fatal_bus();
    return 0;
  }
  int status = 0;
  context->bus = MB_EasyInitialize(TABULON_TAG, &status, __FILE__, __LINE__);
  if (!context->bus) {
    sys_log_error("Failed to initialize component %s: %d", TABULON_TAG, status);
    fatal_bus();
    return 0;
  }
  // Borrowed from the bus handle, not owned: it is valid only until MB_EasyFinalize and is reset
  // along with the handle.
  context->bus_context = context->bus->context;
  sys_log_info("Component %s initialized successfully", TABULON_TAG);

  {
    // The block limits the scratch pool to the handshake, as the two texts are needed only for
    // that call.
    kitbag::PoolPtr scratch = kitbag::make_subpool(context->pool);
    const char* services = scratch ? tabulon_services_text(scratch.get(), context) : nullptr;
    const char* depends = scratch ? tabulon_dependencies_text(scratch.get(), context) : nullptr;
    // A missing scratch pool or text ends up here as APR_ENOMEM without the handshake being tried,
    // so one error branch serves all of these cases.
    const int rc = services && depends ? MB_WaitStart(context->bus_context, services, depends, nullptr) : APR_ENOMEM;
    if (rc != 0) {
      sys_log_error("Error occurred during initialization handshake for teh services (%s): %d", kHandshakeText, rc);
      fatal_bus();
      return 0;
    }
  }

  // Comes after the handshake because the persistence service may have to be reached over the bus.
  if (prepare_databases(context) != 0) {
    sys_log_fatal("[%s] Failed during sale controller component [POSID: %d] initialization", TABULON_TAG,
                  static_cast<int>(context->posid));
    return 0;
  }
  if (tabulon_create_thread_pools(context) != 0) return 0;
  // Events are subscribed to last, once the databases, calculators and thread pools are in place.
  subscribe_events(context->bus, context->order_service);
  sys_log_info("[%s] Waiting for incoming requests ...", TABULON_TAG);
  return 1;
}

// Also runs after a start that stopped early, so each release is guarded by a check on its own
// field. The order matters: users of a resource go before the resource, and the context's pool
// goes last.
void tabulon_shutdown(TabulonContext* context) {
  sys_log_info("[%s] Finalizing... [POSID: %d]", TABULON_TAG, static_cast<int>(context->posid));
  // The mutex is missing when start-up failed before the context was set up, and then there are no
  // jobs to wait for.
  if (context->jobs_mutex) tabulon_wait_for_jobs(context);
  tabulon_cancel_purge();
  // Destroyed only after the wait above, so no placed job is cut off, and while the session and
  // the bus that jobs may use still exist.
  for (apr_thread_pool_t** pool : {&context->order_pool, &context->product_pool, &context->purge_pool}) {
    if (*pool) apr_thread_pool_destroy(*pool);
    *pool = nullptr;
  }
  // A child of the context's pool, so it has to go before its parent; destroying it afterwards
  // would touch freed memory.
  if (context->test_pool) apr_pool_destroy(context->test_pool);
  context->test_pool = nullptr;
  if (context->own) MB_ReleaseService(context->own);
  if (context->hypervisor) MB_ReleaseService(context->hypervisor);
  context->own = context->hypervisor = nullptr;
  // The shared record may still hold a transaction to commit: it goes while
  // the bus (its way to the persistence service) is up.
  if (context->pool) tabulon_forget_shared_session(context);
  if (context->bus) MB_EasyFinalize(context->bus);
  context->bus = nullptr;
  context->bus_context = nullptr;
  // The mutexes go once the worker threads are gone and before the pool, because APR keeps a mutex
  // in pool memory.
  if (context->cache_mutex) apr_thread_mutex_destroy(context->cache_mutex);
  if (context->order_mutex) apr_thread_mutex_destroy(context->order_mutex);
  context->cache_mutex = context->order_mutex = nullptr;
  // Ends everything still allocated in the context, including the calculator libraries, which are
  // unloaded here. The entry points stored in the context must not be called after this.
  if (context->pool) apr_pool_destroy(context->pool);
  context->pool = nullptr;
}

int tabulon_main(int argc, const char* const* argv) {
  sys_setcompname(TABULON_TAG);
  TabulonContext context{};
  if (tabulon_startup(&context, argc, argv)) tabulon_message_loop(&context);
  tabulon_shutdown(&context);
  // APR goes down only after tabulon_shutdown, which still destroys pools and mutexes through it.
  apr_terminate();
  sys_log_info("[%s] finalized successfully.", TABULON_TAG);
  sys_memfinish(glomeminst, __FILE__, __LINE__);
  return 0;
}

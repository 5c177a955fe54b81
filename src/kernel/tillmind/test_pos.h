// The POS of the model's unit tests: one posctx with its model inside a
// controller of its own, built field by field so that each test sets just
// what it shows; the clock is the test's (a value it moves).
#ifndef TILLMIND_TEST_POS_H
#define TILLMIND_TEST_POS_H

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_mem.h"
#include "database.h"
#include "model.h"

namespace tillmind_test {

// A null text stays null, so a test can leave an optional field unset. Other texts become tracked
// copies, because the model's records own their texts and free them.
inline char* dup(const char* text) { return text ? kitbag::tracked_strdup(text) : nullptr; }

// The test clock: microseconds since the APR epoch.
inline apr_time_t test_now_usec = 0;
// Has the signature of clock_fn, a plain function pointer that can carry no state, so the time
// sits in a namespace variable. Every TestPos shares it, and its value carries over from one test
// to the next until it is set again.
inline apr_time_t test_clock() { return test_now_usec; }

// Build one, fill the model through the add_ and set_ methods, then pass ctrl or ctx to the code
// under test. The methods take no lock, so call them before another thread uses the context.
struct TestPos {
  apr_pool_t* pool = nullptr;
  controller_ctx ctrl{};
  posctx* ctx = nullptr;

  explicit TestPos(int posid = 1) {
    kitbag::ensure_apr();
    apr_pool_create(&pool, nullptr);
    ctrl.pool = pool;
    ctrl.user_control_type = USER_CONTROL_QSR;
    ctrl.now = apr_time_now;
    apr_thread_mutex_create(&ctrl.blocktime_mutex, APR_THREAD_MUTEX_DEFAULT, pool);
    apr_thread_cond_create(&ctrl.blocktime_cond, pool);
    ctx = static_cast<posctx*>(sys_calloc(sizeof(posctx)));
    ctx->posid = posid;
    ctx->store_id = -1;
    ctx->block_time = -1;
    ctx->ctl = &ctrl;
    apr_pool_create(&ctx->pool, pool);
    // Nested like the controller's own context mutexes, so a thread that already holds it can lock
    // it again.
    apr_thread_mutex_create(&ctx->mutex, APR_THREAD_MUTEX_NESTED, ctx->pool);
    ctx->model = static_cast<posmodel*>(sys_calloc(sizeof(posmodel)));
    ctx->model->custom = apr_hash_make(ctx->pool);
    ctx->model->additional_events = apr_hash_make(ctx->pool);
    // The context is the whole list, so a lookup by posid through ctrl can find it.
    ctrl.contexts = ctx;
  }
  ~TestPos() {
    // The controller's pool goes last. ctx->pool is its child and APR destroys children with their
    // parent, so the context's mutex and hash tables would be gone before destroy_posctx ran.
    finishdb(&ctrl.db);
    destroy_posctx(ctx);
    apr_pool_destroy(pool);
  }
  // A copy would share ctx and pool and destroy them twice, and ctx->ctl would still point into
  // the first object.
  TestPos(const TestPos&) = delete;
  TestPos& operator=(const TestPos&) = delete;

  posmodel* model() { return ctx->model; }
  void use_test_clock(apr_time_t now) {
    test_now_usec = now;
    ctrl.now = test_clock;
  }

  posoperator* add_operator(bool current, int id, const char* name, int state, const char* initial_float, int count,
                            const char* level, const char* session) {
    auto* o = static_cast<posoperator*>(sys_calloc(sizeof(posoperator)));
    o->id = id;
    o->name = dup(name);
    o->state = state;
    o->count = count;
    o->level = dup(level);
    o->session_id = dup(session);
    string2true_decimal(&o->initial_float, initial_float);
    // The current operator is not put in the operators list. A test that needs the operator in
    // both places calls this twice with the same id.
    if (current) {
      model()->oper = o;
    } else {
      ll_insert(&model()->operators, nullptr, o);
    }
    return o;
  }
  void add_drawer(const char* name, bool opened) {
    auto* d = static_cast<posdrawer*>(sys_calloc(sizeof(posdrawer)));
    d->name = dup(name);
    d->opened = opened;
    ll_insert(&model()->drawers, nullptr, d);
  }
  void add_service(const char* type, const char* name, bool is_default) {
    auto* s = static_cast<usedservice*>(sys_calloc(sizeof(usedservice)));
    s->type = dup(type);
    s->name = dup(name);
    s->is_default = is_default;
    ll_insert(&model()->usedservices, nullptr, s);
  }
  void set_custom(const char* name, const char* value) {
    // APR hashes store the key and value pointers, not copies, so both are duplicated. A null
    // value removes the entry.
    apr_hash_set(model()->custom, dup(name), APR_HASH_KEY_STRING, dup(value));
  }
  void set_additional_event(const char* subject, const char* body) {
    apr_hash_set(model()->additional_events, dup(subject), APR_HASH_KEY_STRING, dup(body));
  }
  // A dialog at the head of the list (newest first).
  posdialog* add_dialog(int id, int timeout, bool asynch, const char* xml) {
    auto* d = static_cast<posdialog*>(sys_calloc(sizeof(posdialog)));
    // A root pool, not a child of ctx->pool, so it does not end with the context's pool and has to
    // be destroyed with the dialog. The xml text lives in it.
    apr_pool_create(&d->pool, nullptr);
    d->id = id;
    d->timeout = timeout;
    d->asynch = asynch;
    d->xml = xml ? apr_pstrdup(d->pool, xml) : nullptr;
    // Adding ids 1 and then 2 leaves the list as 2, 1.
    ll_insertbefore(&model()->dialogs, model()->dialogs, d);
    return d;
  }
  posaction* add_action(int id, bool done, bool processed, int format, const char* data) {
    auto* a = static_cast<posaction*>(sys_calloc(sizeof(posaction)));
    a->id = id;
    a->done = done;
    a->processed = processed;
    a->format = format;
    a->data = dup(data);
    ll_insert(&model()->actions, nullptr, a);
    return a;
  }
};

}  // namespace tillmind_test

#endif

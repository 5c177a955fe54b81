/*
 * The request loop and its dispatch table, and the failover loop of an
 * active slave. One row per token served; a token without a row is
 * answered TK_SYS_NAK without data. Every message is answered exactly once:
 * by its handler, or here.
 */
#include <apr_pools.h>

#include <array>
#include <string_view>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "sower.h"
#include "switchyard/context.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace sower {

namespace {

void getversion(SowerState* state, MB_Message* message, apr_pool_t*) {
  answer(state, message, TK_SYS_ACK, FM_STRING, state->version.data(), state->version.size());
}

// Setting the flag does not cut this request short: the acknowledgement still goes out, and
// main_loop sees the flag when it next tests its condition.
void term_now(SowerState* state, MB_Message* message, apr_pool_t*) {
  state->stop = true;
  answer(state, message, TK_SYS_ACK, FM_UNDEFINED);
}

struct Row {
  int32_t token;
  void (*handle)(SowerState*, MB_Message*, apr_pool_t*);
};

// The array size must equal the number of rows. A larger size would compile and leave zeroed rows,
// so a message with token 0 would call a null handler. Apply and rollback share one handler, which
// can tell them apart by the message's token.
constexpr std::array<Row, 8> kRows{{
    {TK_SPROUT_GETVERSION, getversion},
    {TK_SPROUT_LISTFILES, handlemsg_listfiles},
    {TK_SPROUT_GETFILE, handlemsg_getfile},
    {TK_SPROUT_LISTPKGS, handlemsg_listpkgs},
    {TK_SPROUT_APPLYUPDATE, handlemsg_applyupdate},
    {TK_SPROUT_ROLLBACKUPDATE, handlemsg_applyupdate},
    {TK_CMP_TERM_NOW, term_now},
    {TK_EVT_EVENT, handlemsg_event},
}};

void dispatch(SowerState* state, MB_Message* message, apr_pool_t* pool) {
  for (const Row& row : kRows) {
    if (row.token == message->token) {
      row.handle(state, message, pool);
      return;
    }
  }
  answer(state, message, TK_SYS_NAK, FM_UNDEFINED);
}

}  // namespace

// Null data forces the length to 0 whatever size says, so the view never spans a null pointer.
int answer(SowerState* state, MB_Message* message, int32_t token, int32_t format, const void* data, size_t size) {
  return switchyard::reply(state->bus->context, message, token, format,
                           std::string_view(static_cast<const char*>(data), data ? size : 0));
}

int main_loop(SowerState* state) {
  while (!state->stop) {
    MB_Message* message = MB_EasyGetMessage(state->bus, __FILE__, __LINE__);
    if (!message) return 0;
    // Each message gets its own pool, destroyed at the end of the pass, so a handler must not
    // leave pool memory in the state.
    apr_pool_t* made = nullptr;
    const kitbag::PoolPtr pool(apr_pool_create(&made, nullptr) == APR_SUCCESS ? made : nullptr);
    if (!pool) {
      sys_log_fatal("Out of memory");
      state->stop = true;
      // The message has already been taken from the bus and dispatch will not run, so it is
      // refused here before leaving.
      answer(state, message, TK_SYS_NAK, FM_UNDEFINED);
      return SE_APR_MEMPOOL;
    }
    dispatch(state, message, pool.get());
  }
  return 0;
}

// Runs without read_configuration, so events and repository requests are refused too.
int failover_loop(SowerState* state) {
  while (MB_Message* message = MB_EasyGetMessage(state->bus, __FILE__, __LINE__)) {
    if (message->token == TK_CMP_TERM_NOW) {
      answer(state, message, TK_SYS_ACK, FM_UNDEFINED);
      return 0;
    }
    answer(state, message, TK_SYS_NAK, FM_UNDEFINED);
  }
  return 0;
}

}  // namespace sower

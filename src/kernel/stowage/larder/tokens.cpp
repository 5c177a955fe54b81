/*
 * The request loop of the serving component and the persistence tokens it
 * answers in place. The five SQL tokens go to an agent (routing.cpp); the
 * tokens of the table below are answered on this thread, in the order the
 * bus delivers them; every other token is answered TK_SYS_NAK without
 * data.
 */
#include <apr_strings.h>

#include "kitbag/sys_log.h"
#include "larder.h"
#include "switchyard/context.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace larder {
namespace {

// A parameter list reply: the texts joined with `separator`, every
// separator then a NUL; the size leaves out the last text's terminator.
void reply_list(LarderContext* ctx, MB_Message* message, int32_t token, std::string text, char separator) {
  for (char& c : text)
    if (c == separator) c = '\0';
  switchyard::reply(ctx->bus->context, message, token, FM_PARAM, text);
}

void answer_instance_count(LarderContext* ctx, MB_Message* message) {
  std::string text;
  try {
    text = instance_list(ctx->instances, ctx->instanceNames);
  } catch (const std::bad_alloc&) {
    const int rc = 12;
    sys_log_error("Failed to allocate memory (%d): %s", rc, status_text(rc).c_str());
    reply_token(ctx, message, TK_SYS_NAK);
    return;
  }
  reply_list(ctx, message, TK_SYS_ACK, std::move(text), '|');
}

using Handler = void (*)(LarderContext*, MB_Message*);

struct InPlace {
  int32_t token;
  Handler handler;
};

// The tokens answered on the request loop's thread.
constexpr InPlace kInPlace[] = {
    {TK_PERSIST_LISTDBS, answer_list_databases},
    {TK_PERSIST_GETINSTNBR, answer_instance_count},
    {TK_PURGE_DB, answer_purge},
    {TK_PERSIST_SEQUENCER_INCREMENT, answer_increment},
    {TK_PERSIST_SEQUENCER_RESET, answer_reset},
    {TK_PERSIST_GET_PROCEDURES_LIST, answer_procedures},
    {TK_PERSIST_GET_PROCEDURE_PARAMS, answer_procedure_params},
};

bool is_sql(int32_t token) {
  return token == TK_PERSIST_QUERYEXEC || token == TK_PERSIST_CONNALLOC || token == TK_PERSIST_CONNRELEASE ||
         token == TK_PERSIST_SCRIPTEXEC || token == TK_PERSIST_PROCEXEC;
}

}  // namespace

std::string instance_list(int instances, const std::vector<std::string>& names) {
  std::string text = std::to_string(instances);
  for (size_t i = 0; i < names.size() && static_cast<int>(i) < instances; ++i) text += "|" + names[i];
  return text;
}

void request_loop(LarderContext* ctx) {
  for (;;) {
    MB_Message* message = MB_EasyGetMessage(ctx->bus, __FILE__, __LINE__);
    if (!message) return;
    const int32_t token = message->token;
    if (token == TK_CMP_TERM_NOW) {
      sys_log_info("[%s] Message TK_CMP_TERM_NOW received", kTag);
      reply_token(ctx, message, TK_SYS_ACK);
      return;
    }
    if (is_sql(token)) {
      if (place_job(ctx, message) != 0) reply_token(ctx, message, TK_SYS_NAK);
      continue;
    }
    Handler handler = nullptr;
    for (const InPlace& row : kInPlace)
      if (row.token == token) handler = row.handler;
    if (handler) {
      handler(ctx, message);
    } else {
      reply_token(ctx, message, TK_SYS_NAK);
    }
  }
}

}  // namespace larder

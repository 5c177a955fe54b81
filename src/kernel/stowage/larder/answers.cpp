/*
 * The persistence tokens the component answers itself, on the request
 * loop's thread (tokens.cpp dispatches them): the database list, a purge,
 * the sequencers, the procedure list and one procedure's parameter names.
 * Each works in a pool of its own, released after the reply.
 *
 * Outside texts are checked before they reach the persistence library: a
 * purge's instance of a database split into instances must name a file the
 * start made (an instance number, or a POS id of the instance map), so a
 * purge never attaches a file that does not exist, nor another POS's file;
 * a database that is not split has its one file whatever the instance says.
 */
#include <apr_strings.h>
#include <apr_time.h>
#include <strings.h>

#include <algorithm>
#include <optional>
#include <set>

#include "cupboard/cupboard.h"
#include "cupboard/sqldb_procedures.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_util.h"
#include "larder.h"
#include "switchyard/context.h"
#include "switchyard/cxx/params.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace larder {
namespace {

// The reply texts of a purge fit this buffer (the message is cut to fit).
constexpr size_t kPurgeAnswer = 256;
// A request's texts beyond the tenth are never read.
constexpr size_t kMostTexts = 10;

// The result is empty on failure, already logged here. Callers then reply TK_SYS_NAK, so the
// requester still gets an answer.
kitbag::PoolPtr request_pool() {
  apr_status_t rv = APR_SUCCESS;
  kitbag::PoolPtr pool = kitbag::make_root_pool(&rv);
  if (!pool) sys_log_error("Failed to create a memory pool (%d): %s", rv, status_text(rv).c_str());
  return pool;
}

}  // namespace

// Stops at the first absent text, so an index in the result is the same position in the message.
// If the third of five is absent, two come back even when the fourth is present. An empty text is
// present and is kept, so callers test for both a short list and empty entries.
std::vector<std::string> texts_of(const MB_Message* message, size_t most) {
  std::vector<std::string> texts;
  for (std::optional<std::string>& text : switchyard::read_params(message, std::min(most, kMostTexts))) {
    if (!text) break;
    texts.push_back(std::move(*text));
  }
  return texts;
}

void reply_data(LarderContext* ctx, MB_Message* message, int32_t token, int32_t format, const std::string& data) {
  switchyard::reply(ctx->bus->context, message, token, format, data);
}

std::string param_list(const std::vector<std::string>& texts) {
  switchyard::ParamList list;
  for (const std::string& text : texts) list.add(text);
  // The copy is made while the local list still exists, so the result does not depend on it.
  return std::string(list.joined());
}

void answer_list_databases(LarderContext* ctx, MB_Message* message) {
  kitbag::PoolPtr pool = request_pool();
  if (!pool) return reply_token(ctx, message, TK_SYS_NAK);
  reply_data(ctx, message, message->token, FM_XML, databases_document(ctx->startTime, ctx->databases, ctx->instances));
}

// A wrong format or a failed pool gets TK_SYS_NAK. Every later outcome is answered under the
// request's own token with a code and a text: -1 to -3 for a request refused here, otherwise what
// purgeDatabase returned. The first three texts are required; folder and keep may be missing.
void answer_purge(LarderContext* ctx, MB_Message* message) {
  if (message->format != FM_PARAM) {
    sys_log_error("Message TK_PURGE_DB accepts FM_PARAM format only");
    return reply_token(ctx, message, TK_SYS_NAK);
  }
  kitbag::PoolPtr pool = request_pool();
  if (!pool) return reply_token(ctx, message, TK_SYS_NAK);
  const apr_time_t start = apr_time_now();
  const std::vector<std::string> texts = texts_of(message, 5);
  const auto answer = [&](int code, const std::string& text) {
    reply_data(ctx, message, message->token, FM_PARAM, purge_answer(code, text));
  };
  if (texts.size() < 3) {
    sys_log_error("Message TK_PURGE_DB: Invalid number of parameters [%d]", static_cast<int>(texts.size()));
    return answer(-1, "Invalid number of parameters [" + std::to_string(texts.size()) + "]");
  }
  const std::string& alias = texts[0];
  DBDef* def = nullptr;
  // The alias is matched without regard to case, the first match wins and entries without a name
  // are skipped.
  for (DBDef* d : kitbag::ll_items<DBDef>(ctx->databases)) {
    if (d->dbname && strcasecmp(d->dbname, alias.c_str()) == 0) {
      def = d;
      break;
    }
  }
  if (!def) {
    sys_log_error("Message TK_PURGE_DB: Invalid database [%s]", alias.c_str());
    return answer(-2, "Invalid database [" + alias + "]");
  }
  const std::optional<int> instance = purge_instance(texts[1], def->multi_instance != 0, ctx->instances, ctx->instanceNames);
  if (!instance) {
    sys_log_error("Message TK_PURGE_DB: Invalid instance number [%s]", texts[1].c_str());
    return answer(-3, "Invalid instance number [" + texts[1] + "]");
  }
  // A missing and an empty folder text both become null, so purgeDatabase sees a single form of
  // "not given".
  const char* folder = texts.size() > 3 && !texts[3].empty() ? texts[3].c_str() : nullptr;
  int32_t keep = 0;
  // An unreadable number does not refuse the purge. Keep is set to 0 again, so that nothing the
  // failed conversion may have stored is used.
  if (texts.size() > 4 && !texts[4].empty() && sys_dectoi32(texts[4].c_str(), &keep) != 0) keep = 0;
  int changed = 0;
  const int rc = purgeDatabase(def, *instance, texts[2].c_str(), folder, keep, &changed);
  if (rc == 0) {
    sys_log_info("Message TK_PURGE_DB: Database [%s] purged successfully. Elapsed time: %ld ms", alias.c_str(),
                 static_cast<long>(apr_time_as_msec(apr_time_now() - start)));
    return answer(0, "Database [" + alias + "] purged successfully.");
  }
  sys_log_error("Message TK_PURGE_DB: Failed to purge the database [%s] [error: %d]", alias.c_str(), rc);
  answer(rc, "Failed to purge the database [" + alias + "]");
}

// Increment (reset = false) or reset of one sequencer.
static void answer_sequencer(LarderContext* ctx, MB_Message* message, bool reset) {
  kitbag::PoolPtr pool = request_pool();
  if (!pool) return reply_token(ctx, message, TK_SYS_NAK);
  const std::vector<std::string> texts = texts_of(message, 5);
  SqlDBConn* conn = ctx->systemConnections;
  if (texts.empty() || texts[0].empty() || !conn) {
    // The missing connection is tested even when there are no texts, so the name must be guarded
    // here before it is logged.
    if (!conn) sys_log_error("Sequencer request [%s] failed: no connections available.", texts.empty() ? "" : texts[0].c_str());
    return reply_token(ctx, message, TK_SYS_NAK);
  }
  // The bus is handed on only while replication is configured and not marked lost. Otherwise the
  // sequencer call gets null.
  MB_EasyContext* bus = ctx->replication && !ctx->replicationLost.load() ? ctx->bus : nullptr;
  uint64_t value = 0;
  // Only a reset reads the second text. It is null when absent, but an empty one is passed on as
  // an empty text.
  const int rc = reset ? resetSequencer(pool.get(), conn, texts[0].c_str(),
                                        texts.size() > 1 ? texts[1].c_str() : nullptr, bus, &value)
                       : incrementSequencer(pool.get(), conn, texts[0].c_str(), bus, &value);
  if (rc != 0) return reply_token(ctx, message, TK_SYS_NAK);
  reply_data(ctx, message, TK_SYS_ACK, FM_PARAM, std::to_string(value));
}

void answer_increment(LarderContext* ctx, MB_Message* message) { answer_sequencer(ctx, message, false); }
void answer_reset(LarderContext* ctx, MB_Message* message) { answer_sequencer(ctx, message, true); }

void answer_procedures(LarderContext* ctx, MB_Message* message) {
  kitbag::PoolPtr pool = request_pool();
  if (!pool) return reply_token(ctx, message, TK_SYS_NAK);
  std::vector<std::string> names;
  // A procedure without a name adds an empty text, so the reply keeps one entry per procedure.
  for (const SqlDBProcedure* p : kitbag::ll_items<SqlDBProcedure>(ctx->procedures)) names.emplace_back(p->name ? p->name : "");
  reply_data(ctx, message, TK_SYS_ACK, FM_PARAM, param_list(names));
}

void answer_procedure_params(LarderContext* ctx, MB_Message* message) {
  kitbag::PoolPtr pool = request_pool();
  if (!pool) return reply_token(ctx, message, TK_SYS_NAK);
  const std::vector<std::string> texts = texts_of(message, 1);
  const std::string name = texts.empty() ? std::string() : texts[0];
  if (name.empty()) return reply_token(ctx, message, TK_SYS_NAK);
  SqlDBConn* conn = ctx->systemConnections;
  if (!conn) {
    sys_log_error("Requested parameters for a procedure [%s] failed: no connections available yet.", name.c_str());
    return reply_token(ctx, message, TK_SYS_NAK);
  }
  std::vector<std::string> params;
  // Several statements may carry the requested name. Their parameters are merged in the order
  // first met, each once: (a, b) and (b, c) give a, b, c.
  std::set<std::string> seen;
  bool found = false;
  for (const SqlDBStatement* s : kitbag::ll_items<SqlDBStatement>(conn->procedures)) {
    if (!s->name || name != s->name) continue;
    // Tells a known procedure without parameters, which gets TK_SYS_ACK and an empty list, from an
    // unknown one, which gets TK_SYS_NAK.
    found = true;
    for (int i = 0; i < s->nparams; ++i) {
      const char* p = s->param_names[i];
      if (p && seen.insert(p).second) params.emplace_back(p);
    }
  }
  if (!found) {
    sys_log_error("Requested parameters for a procedure [%s] that was not found", name.c_str());
    return reply_token(ctx, message, TK_SYS_NAK);
  }
  reply_data(ctx, message, TK_SYS_ACK, FM_PARAM, param_list(params));
}

// Writes one DB element per instance, or a single one for a database that is not split. The
// instance attribute counts from 1, but the checkpoint suffix counts from 0: with checkpoint "cp",
// instance 2 is listed with "cp1". The checkpoint stays empty without replication.
std::string databases_document(int64_t startTime, const DBDef* databases, int instances) {
  std::string out = "<Databases startuptime=\"" + std::to_string(startTime) + "\">";
  for (const DBDef* db : kitbag::ll_items<const DBDef>(databases)) {
    const std::string alias = kitbag::xml_escaped(db->dbname ? db->dbname : "");
    const int count = db->multi_instance ? instances : 1;
    for (int k = 1; k <= count; ++k) {
      std::string checkpoint;
      if (db->replication && db->checkpoint) {
        checkpoint = db->checkpoint;
        if (db->multi_instance) checkpoint += std::to_string(k - 1);
      }
      out += "\n\t<DB name=\"" + alias + "\" instance=\"" + std::to_string(k) + "\" replication=\"" +
             std::to_string(db->replication ? 1 : 0) + "\" checkpoint=\"" + kitbag::xml_escaped(checkpoint) + "\"/>";
    }
  }
  return out + "\n</Databases>";
}

// Turns the request's text into a zero-based instance index, or nothing if it fits none. The
// instance map is tried before the plain number: with names "101" and "102" and two instances,
// "102" gives 1, "1" matches no name and also gives 1, and "5" is refused.
std::optional<int> purge_instance(const std::string& text, bool split, int instances,
                                  const std::vector<std::string>& names) {
  if (!split) return 0;
  int64_t number = 0;
  if (sys_dectoi64(text.c_str(), &number) != 0) return std::nullopt;
  for (size_t i = 0; i < names.size() && static_cast<int>(i) < instances; ++i) {
    int64_t entry = 0;
    // Map entries are compared as numbers, not as texts, and an entry that is not a number is
    // passed over.
    if (sys_dectoi64(names[i].c_str(), &entry) == 0 && entry == number) return static_cast<int>(i);
  }
  // With no instances configured the range check below would refuse 0 as well, so it is accepted
  // first.
  if (number == 0 && instances == 0) return 0;
  // Must come before the cast: it limits the 64-bit number to below instances, so narrowing to int
  // keeps its value.
  if (number < 0 || number >= instances) return std::nullopt;
  return static_cast<int>(number);
}

// Builds the code, a null, the text and two closing nulls; code -2 with text "x" takes 6 bytes.
// The nulls are part of the data, so the result must be handled by its size and not as a C string.
std::string purge_answer(int code, const std::string& message) {
  std::string out = std::to_string(code);
  out += '\0';
  out += message;
  // Cuts before the closing nulls are added. At most 254 bytes remain, so the answer with both
  // nulls stays within 256 and keeps its ending.
  if (out.size() > kPurgeAnswer - 2) out.resize(kPurgeAnswer - 2);
  out += '\0';
  out += '\0';
  return out;
}

}  // namespace larder

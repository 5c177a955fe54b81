/*
 * production_system: the outside kitchen production system as the kitchen
 * display controller and the sample node need it, the least of it: it
 * takes the controller's commands and, when told a view, turns every
 * picture of an order in progress that the sale control publishes into a
 * production order of that view for the controller. A test tool on the bus
 * handle like test_component (its life bounded, its record written the
 * same way), not part of any deliverable.
 *
 *   production_system [--name NAME] [--nak] [--view VIEW] [--exit-after SECONDS]
 *                     [--record FILE] [--timed]
 *
 * It joins the bus as NAME (default "ProductionSystem") and, in the start
 * handshake, offers the service "ProductionSystem" (type ProductionSystem)
 * and depends on none. With --view it then subscribes ORDER_MODIFIED.
 * Messages, one at a time:
 *   TK_PROD_...        (every token whose name begins so) TK_SYS_ACK without
 *                      data, or TK_SYS_NAK with --nak.
 *   TK_EVT_EVENT       answered TK_SYS_ACK at once; an ORDER_MODIFIED whose
 *                      data is an Event element around an order picture
 *                      (root Order with orderId and stateId) of an order in
 *                      progress (state 1, IN_PROGRESS, or 3, TOTALED) makes
 *                      it send TK_KDS_UPDATEVIEW to "KdsController" (FM_PARAM:
 *                      the view, a NUL, the production order; 10 s), where
 *                      the production order is
 *                        <?xml version="1.0" encoding="UTF-8"?>
 *                        <ProductionOrder order_id="ID" buzz_flag="B"
 *                         state="S" prod_state="NORMAL">PICTURE</ProductionOrder>
 *                      on one line, S being IN_PROGRESS or TOTALED, B "true"
 *                      for a totalled order (the kitchen is called when
 *                      the order is complete) and "false" otherwise, and
 *                      PICTURE the picture's bytes as the event carried
 *                      them. Any other picture sends nothing: an order in
 *                      another state, a POS without an order (no orderId),
 *                      a list picture (root Orders), or data that is not
 *                      such a document.
 *   TK_CMP_TERM_NOW    TK_SYS_ACK and the program ends (exit 0).
 *   TK_WARDEN_SERVICEONLINE / OFFLINE   TK_SYS_ACK.
 *   anything else      TK_SYS_NAK without data.
 *
 * --record FILE: "start FLAGS" (the handshake ended with TK_CMP_START and
 * the subscription is made), one "TOKEN FORMAT[ DATA]" line per message
 * before it is answered (the data's bytes escaped as test_component does,
 * so a command's exact bytes can be read back) and "exit CODE REASON", as
 * test_component writes them; with --timed every line begins with the
 * monotonic time in microseconds. After each ORDER_MODIFIED one line says
 * what became of it:
 *   sent ORDERID TOKEN       the update was sent; TOKEN is the reply's token
 *                            name, or "error STATUS" when none came
 *   skipped ORDERID STATE    an order that is not in progress
 *   skipped no order         a POS without a current order
 *   skipped list             a list picture
 *   skipped unreadable WHY   not an order picture in an Event element
 *
 * Exit codes: 0 after TK_CMP_TERM_NOW; 3 at the time limit (--exit-after,
 * 1 to 14400 s, default 60); 1 when the bus handle cannot be opened, the
 * subscription is refused, the record cannot be written or the bus closes;
 * 2 for a bad command line (with a short usage on standard error).
 */
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "component_kit.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "switchyard/context.h"
#include "switchyard/easy.h"
#include "switchyard/message.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using test_programs::Ending;
using test_programs::message_line;
using test_programs::number_in;
using test_programs::Record;
using test_programs::TimeLimit;

constexpr int kExitStop = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTime = 3;
constexpr int64_t kUpdateTimeoutUsec = 10'000'000;

struct Options {
  std::string name = "ProductionSystem";
  bool nak = false;
  std::string view;  // empty: no production orders are sent
  long long exit_after_s = 60;
  std::string record;
  bool timed = false;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "production_system: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: production_system [--name NAME] [--nak] [--view VIEW] [--exit-after SECONDS]\n"
               "                         [--record FILE] [--timed]\n");
  return kExitUsage;
}

int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--nak") {
      o->nak = true;
      continue;
    }
    if (arg == "--timed") {
      o->timed = true;
      continue;
    }
    if (arg != "--name" && arg != "--view" && arg != "--exit-after" && arg != "--record")
      return usage("unknown option " + arg);
    if (i + 1 >= argc) return usage("missing value for " + arg);
    const char* v = argv[++i];
    if (arg == "--exit-after") {
      if (!number_in(v, 1, 14400, &o->exit_after_s)) return usage("bad --exit-after (1 to 14400 seconds)");
    } else if (*v == '\0') {
      return usage("empty " + arg);
    } else if (arg == "--name") {
      o->name = v;
    } else if (arg == "--view") {
      o->view = v;
    } else {
      o->record = v;
    }
  }
  return 0;
}

// Value `index` of an FM_PARAM payload, when it has that many.
std::optional<std::string_view> value_of(const MB_Message& m, int index) {
  if (m.size <= 0 || !m.data) return std::nullopt;
  std::string_view rest(m.data, static_cast<size_t>(m.size));
  for (int i = 0; i < index; ++i) {
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nul + 1);
  }
  return rest.substr(0, rest.find('\0'));
}

// The bytes inside the root element of a document that parsed: from the
// end of its start tag to the start of its end tag; nullopt for an empty
// root element.
std::optional<std::string_view> root_content(std::string_view text) {
  size_t at = 0;
  // The root's start tag is the first tag that is not a declaration, a
  // processing instruction or a comment.
  for (;;) {
    at = text.find('<', at);
    if (at == std::string_view::npos || at + 1 >= text.size()) return std::nullopt;
    if (text[at + 1] != '?' && text[at + 1] != '!') break;
    at = text.find('>', at);
    if (at == std::string_view::npos) return std::nullopt;
  }
  char quote = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (at >= text.size() || text[at - 1] == '/') return std::nullopt;
  const size_t close = text.rfind("</");
  if (close == std::string_view::npos || close <= at) return std::nullopt;
  return text.substr(at + 1, close - at - 1);
}

// What becomes of one ORDER_MODIFIED: the production order to send, or
// the reason to send none (the text of the record's "skipped" line).
struct Decision {
  std::optional<std::string> order;
  std::string order_id;
  std::string skipped;
};

Decision decide(std::string_view data) {
  Decision d;
  const kitbag::PoolPtr pool = kitbag::make_root_pool();
  if (!pool) {
    d.skipped = "unreadable no memory";
    return d;
  }
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool.get(), data);
  if (!parsed.ok()) {
    d.skipped = std::string("unreadable ") + (parsed.error[0] ? parsed.error : "no document");
    return d;
  }
  if (!kitbag::xml_name_is(parsed.root()->name, "Event")) {
    d.skipped = "unreadable root " + std::string(parsed.root()->name);
    return d;
  }
  const apr_xml_elem* picture = parsed.root()->first_child;
  if (!picture) {
    d.skipped = "unreadable no picture";
    return d;
  }
  if (kitbag::xml_name_is(picture->name, "Orders")) {
    d.skipped = "list";
    return d;
  }
  if (!kitbag::xml_name_is(picture->name, "Order")) {
    d.skipped = "unreadable picture " + std::string(picture->name);
    return d;
  }
  const char* order_id = kitbag::xml_attr(picture, "orderId");
  const char* state_id = kitbag::xml_attr(picture, "stateId");
  long long id = 0;
  if (!order_id) {
    d.skipped = "no order";
    return d;
  }
  if (!number_in(order_id, 1, INT64_MAX, &id)) {
    d.skipped = "unreadable orderId " + std::string(order_id);
    return d;
  }
  d.order_id = order_id;
  const std::string state = state_id ? state_id : "";
  const char* state_name = state == "1" ? "IN_PROGRESS" : state == "3" ? "TOTALED" : nullptr;
  if (!state_name) {
    d.skipped = d.order_id + " " + (state.empty() ? "none" : state);
    return d;
  }
  const std::optional<std::string_view> content = root_content(data);
  if (!content) {
    d.skipped = "unreadable no picture";
    return d;
  }
  d.order = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ProductionOrder order_id=\"") + d.order_id +
            "\" buzz_flag=\"" + (state == "3" ? "true" : "false") + "\" state=\"" + state_name +
            "\" prod_state=\"NORMAL\">" + std::string(*content) + "</ProductionOrder>";
  return d;
}

// Sends the production order of the view to the controller; the record's
// line for it.
std::string send_update(MB_EasyContext* handle, const std::string& view, const Decision& d) {
  std::string data = view;
  data.push_back('\0');
  data += *d.order;
  int status = 0;
  MB_Message* reply = MB_EasySendMessage(handle, "KdsController", static_cast<int32_t>(data.size()),
                                         TK_KDS_UPDATEVIEW, FM_PARAM, data.data(), kUpdateTimeoutUsec, &status,
                                         __FILE__, __LINE__);
  if (!reply) return "sent " + d.order_id + " error " + std::to_string(status);
  const std::string line = "sent " + d.order_id + " " + MB_GetTokenName(reply->token);
  MB_ReleaseMessage(reply);
  return line;
}

void reply(MB_EasyContext* handle, MB_Message* m, int32_t token) {
  m->token = token;
  MB_EasyReplyMessage(handle, m);
}

Ending serve(MB_EasyContext* handle, const Options& o, Record& record, const TimeLimit& limit) {
  for (;;) {
    MB_Message* m = MB_EasyGetMessage(handle, __FILE__, __LINE__);
    if (!m) {
      if (limit.reached()) return {kExitTime, "time"};
      return {kExitFailure, "closed"};
    }
    if (!record.line(message_line(*m))) {
      std::fprintf(stderr, "production_system: cannot write the record\n");
      reply(handle, m, TK_SYS_NAK);
      return {kExitFailure, "error"};
    }
    const int32_t token = m->token;
    if (token == TK_CMP_TERM_NOW) {
      reply(handle, m, TK_SYS_ACK);
      return {kExitStop, "stop"};
    }
    if (token == TK_WARDEN_SERVICEONLINE || token == TK_WARDEN_SERVICEOFFLINE) {
      reply(handle, m, TK_SYS_ACK);
      continue;
    }
    if (std::string_view(MB_GetTokenName(token)).starts_with("TK_PROD_")) {
      reply(handle, m, o.nak ? TK_SYS_NAK : TK_SYS_ACK);
      continue;
    }
    if (token != TK_EVT_EVENT) {
      reply(handle, m, TK_SYS_NAK);
      continue;
    }
    // The publisher is not held while the update travels.
    const std::optional<std::string_view> subject = value_of(*m, 1);
    const bool order_event = !o.view.empty() && subject && *subject == "ORDER_MODIFIED";
    const std::string data(order_event ? *value_of(*m, 0) : std::string_view());
    reply(handle, m, TK_SYS_ACK);
    if (!order_event) continue;
    const Decision d = decide(data);
    const std::string line = d.order ? send_update(handle, o.view, d) : "skipped " + d.skipped;
    if (!record.line(line)) {
      std::fprintf(stderr, "production_system: cannot write the record\n");
      return {kExitFailure, "error"};
    }
  }
}

Ending run(MB_EasyContext* handle, const Options& o, Record& record, const TimeLimit& limit) {
  int32_t flags = 0;
  const int started = MB_EasyWaitStart(handle, "ProductionSystem:ProductionSystem", "", &flags);
  if (limit.reached()) return {kExitTime, "time"};
  if (started != 0) return {kExitStop, "stop"};
  if (!o.view.empty()) {
    const int rs = MB_EasyEvtSubscribe(handle, "ORDER_MODIFIED");
    if (limit.reached()) return {kExitTime, "time"};
    if (rs != 0) {
      std::fprintf(stderr, "production_system: subscribing to ORDER_MODIFIED failed: %d\n", rs);
      return {kExitFailure, "error"};
    }
  }
  // Written once subscribed, so that a reader of the record knows that
  // events published from then on arrive.
  if (!record.line("start " + std::to_string(flags))) {
    std::fprintf(stderr, "production_system: cannot write the record\n");
    return {kExitFailure, "error"};
  }
  return serve(handle, o, record, limit);
}

}  // namespace

int main(int argc, char** argv) {
  const auto began = std::chrono::steady_clock::now();
  Options o;
  if (parse(argc, argv, &o) != 0) return kExitUsage;
  return test_programs::run_program(
      "production_system", o.name, o.record, began + std::chrono::seconds(o.exit_after_s),
      [&o](MB_EasyContext* handle, Record& record, const TimeLimit& limit) { return run(handle, o, record, limit); },
      o.timed);
}

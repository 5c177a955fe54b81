/*
 * test_component: a real component on the bus handle, driven entirely by
 * its command line, for tests that need a child process the hypervisor (or
 * a fake one) can start, query, feed events and stop. A test tool, not
 * part of any deliverable.
 *
 *   test_component [--name NAME] [--service NAME:TYPE ...] [--depend NAME ...]
 *                  [--subscribe SUBJECT ...] [--answer SUBJECT[/TYPE]=ACK[:TEXT] ...]
 *                  [--answer SUBJECT[/TYPE]=PARAM:VALUES ...]
 *                  [--answer SUBJECT[/TYPE]=XML:TEXT ...]
 *                  [--answer SUBJECT[/TYPE]=NAK|NONE ...] [--delay MS] [--ignore-term]
 *                  [--exit-after SECONDS] [--exit-status N] [--record FILE] [--timed]
 *                  [--ack TOKEN ...] [--reply TOKEN[?DATA]=REPLY ...]
 *
 * It opens its bus handle from WARDENIP, WARDENPORT and WARDENCOMPPORT (and
 * watches WARDENPID like every component), named NAME (default
 * "TestComponent"), and runs the start handshake: TK_CMP_GETSERVICES is
 * answered with the --service pairs joined by "|", TK_CMP_GETDEPENDS with
 * the --depend names joined by "|" (TK_SYS_NAK when there are none). After
 * TK_CMP_START it subscribes to every --subscribe subject, in order, and
 * takes its messages one by one:
 *   TK_CMP_TERM_NOW    TK_SYS_ACK and the loop ends, exit 0; with
 *                      --ignore-term it is answered TK_SYS_NAK instead and
 *                      the component goes on.
 *   TK_EVT_EVENT       after --delay milliseconds (default 0), answered as
 *                      --answer says for the event's subject and type
 *                      (values 1 and 2 of the seven; an answer for
 *                      SUBJECT/TYPE comes before one for SUBJECT alone):
 *                      TK_SYS_ACK, with TEXT as FM_STRING data when given,
 *                      TK_SYS_ACK with VALUES as FM_PARAM data (several
 *                      values: "\0" in VALUES stands for a NUL, "\\" for a
 *                      backslash; the size counts no NUL after the last
 *                      value), TK_SYS_ACK with TEXT as FM_XML data, TK_SYS_NAK
 *                      without data, or (NONE) no answer at all, so that
 *                      the publisher's time-out runs out. A subject without
 *                      --answer is acknowledged without data; an event
 *                      without a subject is refused.
 *   TK_WARDEN_SERVICEONLINE / OFFLINE   TK_SYS_ACK (the bus handle's cache
 *                      has already read them).
 *   a --ack TOKEN      (a token name in any case, or a number) TK_SYS_ACK
 *                      without data, after --delay milliseconds.
 *   a --reply TOKEN    after --delay milliseconds, as REPLY says; a --reply
 *                      whose DATA equals the request's data byte for byte
 *                      comes before one without DATA (which takes any
 *                      data), and a --reply before an --ack of its token.
 *                      REPLY is NONE (no answer at all: the requester's
 *                      time-out runs out), or the answer's token (ACK for
 *                      TK_SYS_ACK, NAK for TK_SYS_NAK, a token name, or a
 *                      number) alone (no data) or followed by
 *                      ":FORMAT:DATA", FORMAT being FM_STRING, FM_PARAM,
 *                      FM_XML or a number. In DATA (of both sides) "\0"
 *                      stands for a NUL and "\\" for a backslash; in the
 *                      request's DATA "\=" stands for "=" (the first other
 *                      "=" ends it).
 *   anything else      TK_SYS_NAK without data.
 * Its life is always bounded: after --exit-after seconds (default 60,
 * 1 to 14400: four hours, for the on-demand soaks), counted from the start
 * of the program, the bus is shut down and the program exits with
 * --exit-status (default 3), whether or not the handshake has ended.
 *
 * --record FILE: lines are appended to FILE (created when missing, so a
 * restarted component adds to the record of the one before), each written
 * whole at once, in this order:
 *   start FLAGS           the handshake ended with TK_CMP_START; FLAGS is
 *                         the decimal start flags (1: fresh start)
 *   TOKEN FORMAT[ DATA]   one line per message its loop took, before it is
 *                         answered: the token's name (0xXXXXXXXX when it has
 *                         none), the format in decimal and, when there is
 *                         any, the data with NUL written as \0, backslash
 *                         as \\, newline as \n, carriage return as \r, tab
 *                         as \t and other control bytes as \xHH
 *   exit CODE REASON      the program ends on its own; REASON is "stop"
 *                         (TK_CMP_TERM_NOW, in the loop or during the
 *                         handshake), "time" (--exit-after), "closed" (the
 *                         bus stopped giving messages) or "error"
 * A process that is killed writes no exit line. With --timed every line
 * begins with the time of the monotonic clock in microseconds and a space
 * ("12345678901 TK_EVT_EVENT 2 ..."), for latencies measured against it.
 *
 * Exit codes: 0 after TK_CMP_TERM_NOW; --exit-status at the time limit;
 * 1 when the bus handle cannot be opened, a subscription is refused, the
 * record cannot be written or the bus closes; 2 for a bad command line
 * (with a short usage on standard error).
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "component_kit.h"
#include "switchyard/context.h"
#include "switchyard/easy.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using test_programs::Ending;
using test_programs::number_in;
using test_programs::Record;
using test_programs::TimeLimit;
using test_programs::message_line;

constexpr int kExitStop = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Answer {
  bool ack = true;
  bool silent = false;              // no answer at all
  std::optional<std::string> text;  // data of an acknowledgement
  int32_t format = FM_STRING;       // its format: FM_STRING, FM_PARAM or FM_XML
};

// The answer to a request: a token with a format and data, or none.
struct RequestReply {
  bool silent = false;
  int32_t token = TK_SYS_ACK;
  std::optional<int32_t> format;  // none: the empty acknowledgement
  std::string data;
};

// Replies chosen by token and, first, by token and the request's data.
struct ReplyKey {
  int32_t token;
  std::optional<std::string> data;
  auto operator<=>(const ReplyKey&) const = default;
};

struct Options {
  std::string name = "TestComponent";
  std::vector<std::string> services;
  std::vector<std::string> depends;
  std::vector<std::string> subjects;
  std::map<std::string, Answer> answers;
  std::map<ReplyKey, RequestReply> replies;  // --ack and --reply
  long long delay_ms = 0;
  bool ignore_term = false;
  long long exit_after_s = 60;
  long long exit_status = 3;
  std::string record;
  bool timed = false;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "test_component: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: test_component [--name NAME] [--service NAME:TYPE ...] [--depend NAME ...]\n"
               "                      [--subscribe SUBJECT ...]\n"
               "                      [--answer SUBJECT[/TYPE]=ACK[:TEXT]|PARAM:VALUES|XML:TEXT|NAK|NONE ...]\n"
               "                      [--delay MS] [--ignore-term] [--exit-after SECONDS] [--exit-status N]\n"
               "                      [--record FILE] [--timed] [--ack TOKEN ...]\n"
               "                      [--reply TOKEN[?DATA]=NONE|ACK|NAK|TOKEN[:FORMAT:DATA] ...]\n");
  return kExitUsage;
}

// Text with its escapes resolved (backslash-0 a NUL, two backslashes one
// backslash, and backslash-equals an equals sign when `equals` is allowed);
// nullopt for another escape.
std::optional<std::string> unescape(std::string_view text, bool equals = false) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char next = text[++i];
    if (next == '0') out.push_back('\0');
    else if (next == '\\') out.push_back('\\');
    else if (next == '=' && equals) out.push_back('=');
    else return std::nullopt;
  }
  return out;
}

// A token by its name (any case) or number; 0 for neither.
int32_t token_named(const char* text) {
  int32_t token = MB_GetTokenByName(text);
  long long number = 0;
  if (token == 0 && number_in(text, 1, 0xFFFFFFFFLL, &number)) token = static_cast<int32_t>(number);
  return token;
}

// FM_STRING, FM_PARAM, FM_XML or a number from 0 to 2^31-1.
std::optional<int32_t> format_named(std::string_view text) {
  if (text == "FM_STRING") return FM_STRING;
  if (text == "FM_PARAM") return FM_PARAM;
  if (text == "FM_XML") return FM_XML;
  long long number = 0;
  const std::string owned(text);
  if (number_in(owned.c_str(), 0, 0x7FFFFFFFLL, &number)) return static_cast<int32_t>(number);
  return std::nullopt;
}

// "TOKEN[?DATA]=REPLY" (see the file's comment).
bool parse_reply(std::string_view text, Options* o) {
  size_t equals = 0;
  while (equals < text.size() && text[equals] != '=') equals += text[equals] == '\\' ? 2 : 1;
  if (equals >= text.size()) return false;
  const std::string_view key = text.substr(0, equals);
  const std::string_view what = text.substr(equals + 1);
  const size_t question = key.find('?');
  const std::string token_text(key.substr(0, question));
  ReplyKey k{token_named(token_text.c_str()), std::nullopt};
  if (k.token == 0) return false;
  if (question != std::string_view::npos) {
    k.data = unescape(key.substr(question + 1), true);
    if (!k.data) return false;
  }
  RequestReply r;
  if (what == "NONE") {
    r.silent = true;
    o->replies[k] = r;
    return true;
  }
  const size_t colon = what.find(':');
  const std::string answer(what.substr(0, colon));
  if (answer == "ACK") r.token = TK_SYS_ACK;
  else if (answer == "NAK") r.token = TK_SYS_NAK;
  else r.token = token_named(answer.c_str());
  if (r.token == 0) return false;
  if (colon != std::string_view::npos) {
    const std::string_view rest = what.substr(colon + 1);
    const size_t second = rest.find(':');
    if (second == std::string_view::npos) return false;
    r.format = format_named(rest.substr(0, second));
    std::optional<std::string> data = unescape(rest.substr(second + 1));
    if (!r.format || !data) return false;
    r.data = std::move(*data);
  }
  o->replies[k] = std::move(r);
  return true;
}

// "KEY=ACK", "KEY=ACK:TEXT", "KEY=PARAM:VALUES", "KEY=XML:TEXT", "KEY=NAK"
// or "KEY=NONE", KEY being SUBJECT or SUBJECT/TYPE.
bool parse_answer(std::string_view text, Options* o) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const std::string subject(text.substr(0, equals));
  const std::string_view what = text.substr(equals + 1);
  Answer answer;
  if (what == "NAK") {
    answer.ack = false;
  } else if (what == "NONE") {
    answer.silent = true;
  } else if (what.starts_with("XML:")) {
    answer.text = std::string(what.substr(4));
    answer.format = FM_XML;
  } else if (what == "ACK") {
    answer.ack = true;
  } else if (what.starts_with("ACK:")) {
    answer.text = std::string(what.substr(4));
  } else if (what.starts_with("PARAM:")) {
    answer.text = unescape(what.substr(6));
    if (!answer.text) return false;
    answer.format = FM_PARAM;
  } else {
    return false;
  }
  o->answers[subject] = std::move(answer);
  return true;
}

// Returns kExitUsage after printing the usage, or 0.
int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ignore-term") {
      o->ignore_term = true;
      continue;
    }
    if (arg == "--timed") {
      o->timed = true;
      continue;
    }
    static constexpr std::string_view kWithValue[] = {"--name",   "--service",    "--depend",      "--subscribe",
                                                      "--answer", "--delay",      "--exit-after",  "--exit-status",
                                                      "--record", "--ack",        "--reply"};
    if (std::find(std::begin(kWithValue), std::end(kWithValue), arg) == std::end(kWithValue)) {
      return usage("unknown option " + arg);
    }
    if (i + 1 >= argc) return usage("missing value for " + arg);
    const char* v = argv[++i];
    const std::string_view value = v;
    if (arg == "--name") {
      if (value.empty()) return usage("empty --name");
      o->name = v;
    } else if (arg == "--service") {
      const size_t colon = value.find(':');
      if (colon == std::string_view::npos || colon == 0 || colon + 1 == value.size() ||
          value.find('|') != std::string_view::npos) {
        return usage("bad --service " + std::string(value) + " (NAME:TYPE)");
      }
      o->services.emplace_back(v);
    } else if (arg == "--depend") {
      if (value.empty() || value.find('|') != std::string_view::npos) return usage("bad --depend");
      o->depends.emplace_back(v);
    } else if (arg == "--subscribe") {
      if (value.empty()) return usage("empty --subscribe");
      o->subjects.emplace_back(v);
    } else if (arg == "--answer") {
      if (!parse_answer(value, o)) return usage("bad --answer " + std::string(value));
    } else if (arg == "--delay") {
      if (!number_in(v, 0, 600'000, &o->delay_ms)) return usage("bad --delay");
    } else if (arg == "--exit-after") {
      if (!number_in(v, 1, 14400, &o->exit_after_s)) return usage("bad --exit-after (1 to 14400 seconds)");
    } else if (arg == "--exit-status") {
      if (!number_in(v, 0, 255, &o->exit_status)) return usage("bad --exit-status (0 to 255)");
    } else if (arg == "--ack") {
      const int32_t token = token_named(v);
      if (token == 0) return usage("bad --ack " + std::string(value));
      // An --ack never overrides a --reply of its token.
      o->replies.try_emplace(ReplyKey{token, std::nullopt});
    } else if (arg == "--reply") {
      if (!parse_reply(value, o)) return usage("bad --reply " + std::string(value));
    } else if (arg == "--record") {
      if (value.empty()) return usage("empty --record");
      o->record = v;
    }
  }
  return 0;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back('|');
    out += p;
  }
  return out;
}

// Value 1 (the subject) of an event's FM_PARAM texts, when there is one.
std::optional<std::string> event_subject(const MB_Message& m) {
  if (m.size <= 0 || !m.data) return std::nullopt;
  const std::string_view data(m.data, static_cast<size_t>(m.size));
  const size_t first = data.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = data.substr(first + 1);
  const std::string_view subject = rest.substr(0, rest.find('\0'));
  if (subject.empty()) return std::nullopt;
  return std::string(subject);
}

// The event's type (value 2 of the seven), empty when it has none.
std::string event_type(const MB_Message& m) {
  const std::string_view data(m.data, static_cast<size_t>(m.size));
  size_t at = data.find('\0');
  if (at == std::string_view::npos) return {};
  at = data.find('\0', at + 1);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = data.substr(at + 1);
  return std::string(rest.substr(0, rest.find('\0')));
}

// Answers with a token and, when given, data (FM_STRING unless said);
// frees the message.
void reply(MB_EasyContext* handle, MB_Message* m, int32_t token, const std::string* text = nullptr,
           int32_t format = FM_STRING) {
  m->token = token;
  if (text && !text->empty()) {
    MB_ReplyMessage(handle->context, m, static_cast<int32_t>(text->size()), format, text->data());
  } else {
    MB_EasyReplyMessage(handle, m);
  }
}

// The --reply (or --ack) for the request, when there is one.
const RequestReply* reply_for(const Options& o, const MB_Message& m) {
  if (m.size > 0 && m.data) {
    const auto exact = o.replies.find(ReplyKey{m.token, std::string(m.data, static_cast<size_t>(m.size))});
    if (exact != o.replies.end()) return &exact->second;
  } else if (const auto empty = o.replies.find(ReplyKey{m.token, std::string()}); empty != o.replies.end()) {
    return &empty->second;
  }
  const auto any = o.replies.find(ReplyKey{m.token, std::nullopt});
  return any == o.replies.end() ? nullptr : &any->second;
}

// The component's own loop, from the start to its end. A request left
// without an answer stays taken in the bus queue, which frees it when the
// handle is finalised.
Ending serve(MB_EasyContext* handle, const Options& o, Record& record, const TimeLimit& limit) {
  for (;;) {
    MB_Message* m = MB_EasyGetMessage(handle, __FILE__, __LINE__);
    if (!m) {
      if (limit.reached()) return {static_cast<int>(o.exit_status), "time"};
      return {kExitFailure, "closed"};
    }
    if (!record.line(message_line(*m))) {
      std::fprintf(stderr, "test_component: cannot write the record\n");
      reply(handle, m, TK_SYS_NAK);
      return {kExitFailure, "error"};
    }
    switch (m->token) {
      case TK_CMP_TERM_NOW:
        if (o.ignore_term) {
          reply(handle, m, TK_SYS_NAK);
          break;
        }
        reply(handle, m, TK_SYS_ACK);
        return {kExitStop, "stop"};
      case TK_EVT_EVENT: {
        if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
        const std::optional<std::string> subject = event_subject(*m);
        if (!subject) {
          reply(handle, m, TK_SYS_NAK);
          break;
        }
        auto it = o.answers.find(*subject + "/" + event_type(*m));
        if (it == o.answers.end()) it = o.answers.find(*subject);
        if (it == o.answers.end()) {
          reply(handle, m, TK_SYS_ACK);
        } else if (it->second.silent) {
          break;
        } else if (it->second.ack) {
          reply(handle, m, TK_SYS_ACK, it->second.text ? &*it->second.text : nullptr, it->second.format);
        } else {
          reply(handle, m, TK_SYS_NAK);
        }
        break;
      }
      case TK_WARDEN_SERVICEONLINE:
      case TK_WARDEN_SERVICEOFFLINE:
        reply(handle, m, TK_SYS_ACK);
        break;
      default:
        if (const RequestReply* r = reply_for(o, *m)) {
          if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
          if (r->silent) break;
          m->token = r->token;
          if (r->format) {
            MB_ReplyMessage(handle->context, m, static_cast<int32_t>(r->data.size()), *r->format, r->data.data());
          } else {
            MB_EasyReplyMessage(handle, m);
          }
        } else {
          reply(handle, m, TK_SYS_NAK);
        }
        break;
    }
  }
}

Ending run(MB_EasyContext* handle, const Options& o, Record& record, const TimeLimit& limit) {
  const std::string services = joined(o.services);
  const std::string depends = joined(o.depends);
  int32_t flags = 0;
  const int started = MB_EasyWaitStart(handle, services.c_str(), depends.c_str(), &flags);
  if (limit.reached()) return {static_cast<int>(o.exit_status), "time"};
  if (started != 0) return {kExitStop, "stop"};
  if (!record.line("start " + std::to_string(flags))) {
    std::fprintf(stderr, "test_component: cannot write the record\n");
    return {kExitFailure, "error"};
  }
  for (const std::string& subject : o.subjects) {
    const int rs = MB_EasyEvtSubscribe(handle, subject.c_str());
    if (limit.reached()) return {static_cast<int>(o.exit_status), "time"};
    if (rs != 0) {
      std::fprintf(stderr, "test_component: subscribing to %s failed: %d\n", subject.c_str(), rs);
      return {kExitFailure, "error"};
    }
  }
  return serve(handle, o, record, limit);
}

}  // namespace

int main(int argc, char** argv) {
  const auto began = std::chrono::steady_clock::now();
  Options o;
  if (parse(argc, argv, &o) != 0) return kExitUsage;
  return test_programs::run_program(
      "test_component", o.name, o.record, began + std::chrono::seconds(o.exit_after_s),
      [&o](MB_EasyContext* handle, Record& record, const TimeLimit& limit) { return run(handle, o, record, limit); },
      o.timed);
}

/*
 * test_component: a real component on the bus handle, driven entirely by
 * its command line, for tests that need a child process the hypervisor (or
 * a fake one) can start, query, feed events and stop. A test tool, not
 * part of any deliverable.
 *
 *   test_component [--name NAME] [--service NAME:TYPE ...] [--depend NAME ...]
 *                  [--subscribe SUBJECT ...] [--answer SUBJECT[/TYPE]=ACK[:TEXT] ...]
 *                  [--answer SUBJECT[/TYPE]=PARAM:VALUES ...]
 *                  [--answer SUBJECT[/TYPE]=NAK ...] [--delay MS] [--ignore-term]
 *                  [--exit-after SECONDS] [--exit-status N] [--record FILE]
 *                  [--ack TOKEN ...]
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
 *                      value), or TK_SYS_NAK without data. A subject without
 *                      --answer is acknowledged without data; an event
 *                      without a subject is refused.
 *   TK_WARDEN_SERVICEONLINE / OFFLINE   TK_SYS_ACK (the bus handle's cache
 *                      has already read them).
 *   a --ack TOKEN      (a token name in any case, or a number) TK_SYS_ACK
 *                      without data, after --delay milliseconds.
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
 * A process that is killed writes no exit line.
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
  std::optional<std::string> text;  // data of an acknowledgement
  int32_t format = FM_STRING;       // its format: FM_STRING or FM_PARAM
};

struct Options {
  std::string name = "TestComponent";
  std::vector<std::string> services;
  std::vector<std::string> depends;
  std::vector<std::string> subjects;
  std::map<std::string, Answer> answers;
  std::vector<int32_t> acked;  // tokens answered TK_SYS_ACK
  long long delay_ms = 0;
  bool ignore_term = false;
  long long exit_after_s = 60;
  long long exit_status = 3;
  std::string record;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "test_component: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: test_component [--name NAME] [--service NAME:TYPE ...] [--depend NAME ...]\n"
               "                      [--subscribe SUBJECT ...]\n"
               "                      [--answer SUBJECT[/TYPE]=ACK[:TEXT]|SUBJECT[/TYPE]=PARAM:VALUES|SUBJECT[/TYPE]=NAK ...]\n"
               "                      [--delay MS] [--ignore-term] [--exit-after SECONDS] [--exit-status N]\n"
               "                      [--record FILE] [--ack TOKEN ...]\n");
  return kExitUsage;
}

// VALUES of a PARAM answer with its escapes resolved (backslash-0 a NUL,
// two backslashes one backslash); nullopt for another escape.
std::optional<std::string> unescape(std::string_view text) {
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
    else return std::nullopt;
  }
  return out;
}

// "KEY=ACK", "KEY=ACK:TEXT", "KEY=PARAM:VALUES" or "KEY=NAK", KEY being
// SUBJECT or SUBJECT/TYPE.
bool parse_answer(std::string_view text, Options* o) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const std::string subject(text.substr(0, equals));
  const std::string_view what = text.substr(equals + 1);
  Answer answer;
  if (what == "NAK") {
    answer.ack = false;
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
    static constexpr std::string_view kWithValue[] = {"--name",  "--service", "--depend",     "--subscribe",
                                                      "--answer", "--delay",   "--exit-after", "--exit-status",
                                                      "--record",  "--ack"};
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
      int32_t token = MB_GetTokenByName(v);
      long long number = 0;
      if (token == 0 && number_in(v, 1, 0xFFFFFFFFLL, &number)) token = static_cast<int32_t>(number);
      if (token == 0) return usage("bad --ack " + std::string(value));
      o->acked.push_back(token);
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

// The component's own loop, from the start to its end.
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
        if (std::find(o.acked.begin(), o.acked.end(), m->token) != o.acked.end()) {
          if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
          reply(handle, m, TK_SYS_ACK);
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
      [&o](MB_EasyContext* handle, Record& record, const TimeLimit& limit) { return run(handle, o, record, limit); });
}

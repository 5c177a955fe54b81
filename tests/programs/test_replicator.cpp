/*
 * test_replicator: the outside replication service as the persistence
 * component's tests need it, on the bus handle like test_component, its
 * life bounded and its record written the same way. A test tool, not part
 * of any deliverable.
 *
 *   test_replicator [--name NAME] [--service NAME:TYPE] [--exit-after SECONDS]
 *                   [--record FILE] [--script FILE] [--checkpoints FOLDER]
 *                   [--list ENTRY ...] [--wake]
 *
 * Relay (what it does unless the script says otherwise):
 *   TK_REPLICATE          the Replicate document is kept (its commit id, its
 *                         instance + 1 and its statements, in the order they
 *                         came) and acknowledged; with --wake an asynchronous
 *                         REPLICATION event follows.
 *   TK_REPLICA_LISTDBS    TK_SYS_ACK with the --list entries ("alias.instance");
 *                         when a commit id came with it, a flag first: "0" when
 *                         that id was kept here, "1" otherwise.
 *   TK_REPLICA_GETCHKPNT  TK_SYS_ACK with the file FOLDER/<alias>.cp<instance>
 *                         (or FOLDER/<alias>.cp); TK_SYS_NAK without one.
 *   TK_REPLICA_ACQUIRE    the transaction kept after the one with the given
 *                         commit id (the first one without an id or for an id
 *                         not kept here): TK_SYS_ACK with the commit id, the
 *                         instance and the statements; TK_SYS_ACK without
 *                         data when there is none.
 *   TK_CMP_TERM_NOW       TK_SYS_ACK and the program ends (exit 0).
 *   anything else         TK_SYS_NAK.
 *
 * The script (read again at every message, so a test may append to it):
 * one line per answer, "TOKEN ACTION[ ARGUMENT]"; the n-th message of a
 * token takes the n-th line of that token, and once its lines are used up
 * the relay answers. Actions:
 *   ack [TEXTS]   TK_SYS_ACK, FM_PARAM, the texts separated by tabs (none: no data)
 *   nak           TK_SYS_NAK
 *   token         the request's own token without data ("not ready", "master
 *                 restarted")
 *   silent        no answer at all (the request is held until the program ends)
 *   file PATH     TK_SYS_ACK with the file's bytes
 *
 * --record FILE: "start FLAGS", one "TOKEN FORMAT[ DATA]" line per message
 * (before it is answered) and "exit CODE REASON", as test_component writes
 * them. Exit codes as test_component's.
 */
#include <pugixml.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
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

constexpr int kExitStop = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string name = "Replicator";
  std::string service = "Replicator:REPLICATION";
  long long exit_after_s = 60;
  std::string record;
  std::string script;
  std::string checkpoints;
  std::vector<std::string> list;
  bool wake = false;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "test_replicator: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: test_replicator [--name NAME] [--service NAME:TYPE] [--exit-after SECONDS] [--record FILE]\n"
               "                       [--script FILE] [--checkpoints FOLDER] [--list ENTRY ...] [--wake]\n");
  return kExitUsage;
}

int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--wake") {
      o->wake = true;
      continue;
    }
    if (i + 1 >= argc) return usage("missing value for " + arg);
    const char* v = argv[++i];
    if (arg == "--name") {
      o->name = v;
    } else if (arg == "--service") {
      o->service = v;
    } else if (arg == "--exit-after") {
      if (!number_in(v, 1, 3600, &o->exit_after_s)) return usage("bad --exit-after (1 to 3600 seconds)");
    } else if (arg == "--record") {
      o->record = v;
    } else if (arg == "--script") {
      o->script = v;
    } else if (arg == "--checkpoints") {
      o->checkpoints = v;
    } else if (arg == "--list") {
      o->list.emplace_back(v);
    } else {
      return usage("unknown option " + arg);
    }
  }
  return 0;
}

std::string read_file(const std::string& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok) *ok = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::string params(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back('\0');
    out += texts[i];
  }
  return out;
}

std::vector<std::string> texts_of(const MB_Message& m) {
  if (m.size <= 0 || !m.data) return {};
  std::vector<std::string> texts = split(std::string(m.data, static_cast<size_t>(m.size)), '\0');
  if (!texts.empty() && texts.back().empty()) texts.pop_back();
  return texts;
}

// One kept transaction: commit id, instance (1-based), statements.
struct Kept {
  std::string commit;
  std::string instance;
  std::vector<std::string> statements;
};

std::optional<Kept> read_replicate(const MB_Message& m) {
  if (m.size <= 0 || !m.data) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(m.data, static_cast<size_t>(m.size))) return std::nullopt;
  const pugi::xml_node root = doc.child("Replicate");
  const pugi::xml_node transaction = root.child("Transaction");
  if (!root || !transaction) return std::nullopt;
  Kept kept;
  kept.commit = transaction.attribute("commitId").value();
  kept.instance = std::to_string(root.attribute("instance").as_int() + 1);
  for (const pugi::xml_node s : transaction.children("Statement")) kept.statements.emplace_back(s.child_value());
  return kept;
}

class Replicator {
 public:
  Replicator(MB_EasyContext* handle, const Options& o) : handle_(handle), o_(o) {}
  ~Replicator() {
    for (MB_Message* m : held_) MB_ReleaseMessage(m);
  }
  Replicator(const Replicator&) = delete;
  Replicator& operator=(const Replicator&) = delete;

  void answer(MB_Message* m) {
    const std::string name = MB_GetTokenName(m->token);
    const int seen = seen_[m->token]++;
    if (const std::optional<std::string> line = script_line(name, seen)) return scripted(m, *line);
    relay(m);
  }

 private:
  // The n-th script line of the token, without the token.
  std::optional<std::string> script_line(const std::string& token, int n) const {
    if (o_.script.empty()) return std::nullopt;
    std::istringstream in(read_file(o_.script));
    int found = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(token + " ", 0) != 0) continue;
      if (found++ == n) return line.substr(token.size() + 1);
    }
    return std::nullopt;
  }

  void reply(MB_Message* m, int32_t token, const std::string& data = {}) {
    m->token = token;
    MB_ReplyAndRelease(handle_->context, m, static_cast<int32_t>(data.size()), FM_PARAM,
                       data.empty() ? nullptr : data.data());
  }

  void scripted(MB_Message* m, const std::string& line) {
    const size_t space = line.find(' ');
    const std::string action = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (action == "ack") {
      reply(m, TK_SYS_ACK, argument.empty() ? std::string() : params(split(argument, '\t')));
    } else if (action == "token") {
      reply(m, m->token);
    } else if (action == "silent") {
      held_.push_back(m);
    } else if (action == "file") {
      bool ok = false;
      const std::string data = read_file(argument, &ok);
      reply(m, ok ? TK_SYS_ACK : TK_SYS_NAK, ok ? data : std::string());
    } else {
      reply(m, TK_SYS_NAK);
    }
  }

  void relay(MB_Message* m) {
    const std::vector<std::string> texts = texts_of(*m);
    switch (m->token) {
      case TK_REPLICATE: {
        std::optional<Kept> kept = read_replicate(*m);
        if (!kept) return reply(m, TK_SYS_NAK);
        kept_.push_back(std::move(*kept));
        reply(m, TK_SYS_ACK);
        if (o_.wake) {
          int status = 0;
          MB_ReleaseMessage(MB_EasyEvtSend(handle_, "REPLICATION", "REPLICATION", "", 0, 0, nullptr, 5'000'000,
                                           &status, __FILE__, __LINE__));
        }
        return;
      }
      case TK_REPLICA_LISTDBS: {
        std::vector<std::string> out;
        if (!texts.empty()) out.push_back(position(texts[0]) ? "0" : "1");
        out.insert(out.end(), o_.list.begin(), o_.list.end());
        return reply(m, TK_SYS_ACK, params(out));
      }
      case TK_REPLICA_GETCHKPNT: {
        if (texts.size() < 2 || o_.checkpoints.empty() || texts[0].find('/') != std::string::npos ||
            texts[1].find('/') != std::string::npos)
          return reply(m, TK_SYS_NAK);
        for (const std::string& file : {o_.checkpoints + "/" + texts[0] + ".cp" + texts[1],
                                        o_.checkpoints + "/" + texts[0] + ".cp"}) {
          bool ok = false;
          const std::string data = read_file(file, &ok);
          if (ok) return reply(m, TK_SYS_ACK, data);
        }
        return reply(m, TK_SYS_NAK);
      }
      case TK_REPLICA_ACQUIRE: {
        size_t next = 0;
        if (!texts.empty()) {
          if (const std::optional<size_t> at = position(texts[0])) next = *at + 1;
        }
        if (next >= kept_.size()) return reply(m, TK_SYS_ACK);
        const Kept& k = kept_[next];
        std::vector<std::string> out = {k.commit, k.instance};
        out.insert(out.end(), k.statements.begin(), k.statements.end());
        return reply(m, TK_SYS_ACK, params(out));
      }
      case TK_WARDEN_SERVICEONLINE:
      case TK_WARDEN_SERVICEOFFLINE:
      case TK_EVT_EVENT:
        return reply(m, TK_SYS_ACK);
      default:
        return reply(m, TK_SYS_NAK);
    }
  }

  // Where the transaction with that commit id is kept.
  std::optional<size_t> position(const std::string& commit) const {
    for (size_t i = kept_.size(); i-- > 0;)
      if (kept_[i].commit == commit) return i;
    return std::nullopt;
  }

  MB_EasyContext* handle_;
  const Options& o_;
  std::map<int32_t, int> seen_;
  std::vector<Kept> kept_;
  std::vector<MB_Message*> held_;
};

Ending run(MB_EasyContext* handle, const Options& o, Record& record, const TimeLimit& limit) {
  int32_t flags = 0;
  const int started = MB_EasyWaitStart(handle, o.service.c_str(), "", &flags);
  if (limit.reached()) return {kExitFailure, "time"};
  if (started != 0) return {kExitStop, "stop"};
  if (!record.line("start " + std::to_string(flags))) return {kExitFailure, "error"};
  Replicator replicator(handle, o);
  for (;;) {
    MB_Message* m = MB_EasyGetMessage(handle, __FILE__, __LINE__);
    if (!m) return limit.reached() ? Ending{kExitFailure, "time"} : Ending{kExitFailure, "closed"};
    if (!record.line(test_programs::message_line(*m))) {
      m->token = TK_SYS_NAK;
      MB_EasyReplyMessage(handle, m);
      return {kExitFailure, "error"};
    }
    if (m->token == TK_CMP_TERM_NOW) {
      m->token = TK_SYS_ACK;
      MB_EasyReplyMessage(handle, m);
      return {kExitStop, "stop"};
    }
    replicator.answer(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto began = std::chrono::steady_clock::now();
  Options o;
  if (parse(argc, argv, &o) != 0) return kExitUsage;
  return test_programs::run_program(
      "test_replicator", o.name, o.record, began + std::chrono::seconds(o.exit_after_s),
      [&o](MB_EasyContext* handle, Record& record, const TimeLimit& limit) { return run(handle, o, record, limit); });
}

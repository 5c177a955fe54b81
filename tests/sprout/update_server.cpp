/*
 * The scripted update server (update_server.h): the script runs first for
 * every request (records its time, applies a planned fault), then the
 * handler of its token serves it from the repository.
 */
#include "update_server.h"

#include <filesystem>

#include "kitbag/xmlstr.h"
#include "sprout/filelist.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace sprout_test {

using quenzo_test::Reply;
using quenzo_test::Request;

namespace {

// Answers update requests from a repository folder, with faults that a test plans beforehand. Each
// request meets scripted() first, which notes its arrival and may refuse it; an empty result
// passes it on to the version, list or file handler. Plans per token are applied there, plans per
// file in file(). The test's setters and arrivals() take the base's mutex(), while a held file
// request and resume() meet on gate_lock_ and gate_.
Reply file_reply(std::string data) { return Reply{TK_SYS_ACK, FM_STRING, std::move(data)}; }

// Both callers pass only nak or no_answer; the faults that alter a file's bytes are applied in
// file().
Reply refusal(ScriptedUpdateServer::Fault fault) {
  return fault == ScriptedUpdateServer::Fault::no_answer ? Reply::no_answer() : Reply{TK_SYS_NAK, FM_STRING, {}};
}

}  // namespace

ScriptedUpdateServer::ScriptedUpdateServer(std::string repository)
    : FakeService("SproutServer"), repository_(std::move(repository)) {
  // The script and the handlers capture this and are registered before start(), so the first
  // request already finds them.
  script([this](const Request& r) { return scripted(r); });
  on(TK_SPROUT_GETVERSION,
     [this](const Request&) { return file_reply(quenzo_test::read_text(repository_ + "/.sproutversion")); });
  on(TK_SPROUT_LISTFILES, [this](const Request& r) { return list(r); });
  on(TK_SPROUT_GETFILE, [this](const Request& r) { return file(r); });
  start();
}

// Stopped here rather than left to the base, because the handlers use members that are gone once
// this destructor has finished.
ScriptedUpdateServer::~ScriptedUpdateServer() { stop(); }

void ScriptedUpdateServer::fault(int32_t token, Fault f, int times) {
  std::lock_guard<std::mutex> guard(mutex());
  // Replaces an earlier plan for the token together with what was left of its count.
  faults_[token] = {f, times};
}

void ScriptedUpdateServer::fault_file(const std::string& serverpath, Fault f) {
  std::lock_guard<std::mutex> guard(mutex());
  file_faults_[serverpath] = f;
}

void ScriptedUpdateServer::pause_file_request(int n) {
  std::lock_guard<std::mutex> guard(mutex());
  // The count runs over the file requests of all paths since the server was made, not since this
  // call.
  pause_at_ = n;
}

bool ScriptedUpdateServer::paused() const {
  std::lock_guard<std::mutex> guard(gate_lock_);
  return waiting_;
}

void ScriptedUpdateServer::resume() {
  std::lock_guard<std::mutex> guard(gate_lock_);
  // Stays set, so a resume() that comes before the request lets it through without waiting.
  resumed_ = true;
  gate_.notify_all();
}

void ScriptedUpdateServer::list_text(std::string text) {
  std::lock_guard<std::mutex> guard(mutex());
  list_text_ = std::move(text);
}

void ScriptedUpdateServer::timestamp(std::string stamp) {
  std::lock_guard<std::mutex> guard(mutex());
  timestamp_ = std::move(stamp);
}

std::vector<std::chrono::steady_clock::time_point> ScriptedUpdateServer::arrivals(int32_t token) const {
  std::lock_guard<std::mutex> guard(mutex());
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const auto& [t, when] : arrivals_) {
    if (t == token) out.push_back(when);
  }
  return out;
}

std::optional<Reply> ScriptedUpdateServer::scripted(const Request& r) {
  // Recorded before any fault is looked up, so refused and unanswered requests show up in
  // arrivals() too.
  arrivals_.emplace_back(r.token, std::chrono::steady_clock::now());
  const auto it = faults_.find(r.token);
  if (it == faults_.end() || it->second.times == 0 || it->second.fault == Fault::none) return std::nullopt;
  // A negative count is left alone and so does not run out. With times 2 the first two requests
  // bring it to 1 and 0, and the third goes to its handler.
  if (it->second.times > 0) --it->second.times;
  if (it->second.fault == Fault::nak || it->second.fault == Fault::no_answer) return refusal(it->second.fault);
  return std::nullopt;
}

Reply ScriptedUpdateServer::list(const Request& r) {
  // A text set by the test is answered as it is, before the request's own texts are checked.
  if (list_text_) return file_reply(*list_text_);
  const std::vector<std::string> texts = r.texts();
  if (texts.size() < 2) return Reply{TK_SYS_NAK, FM_STRING, {}};
  xmlstr* xml = xmlstr_new("UTF-8", __FILE__, __LINE__);
  std::string text;
  char* built = nullptr;
  uint32_t length = 0;
  const int rc =
      build_sprout_filelist(repository_.c_str(), texts[0].c_str(), texts[1].c_str(), 1, xml, nullptr, nullptr);
  // The built text is copied out before the xmlstr is destroyed.
  if (rc == 0 && xmlstr_getBuffer(xml, &built, &length) == 0) text.assign(built, length);
  xmlstr_destroy(xml);
  if (rc != 0) return Reply{TK_SYS_NAK, FM_STRING, {}};
  if (timestamp_) {
    const std::string key = "timestamp=\"";
    const size_t at = text.find(key);
    if (at != std::string::npos) {
      // Only the value between the quotes is replaced. The key has 11 characters: found at 20, the
      // value starts at 31, and with the closing quote at 34 three characters are exchanged.
      const size_t end = text.find('"', at + key.size());
      text.replace(at + key.size(), end - at - key.size(), *timestamp_);
    }
  }
  return file_reply(text);
}

Reply ScriptedUpdateServer::file(const Request& r) {
  // The path ends at the first NUL; without one the whole payload is taken.
  const std::string path = r.payload.substr(0, r.payload.find('\0'));
  // Counted before comparing, so the first request is 1 and the initial pause_at_ of 0 matches
  // none.
  if (++file_requests_ == pause_at_) {
    std::unique_lock<std::mutex> guard(gate_lock_);
    waiting_ = true;
    // The predicate covers both a spurious wake-up and an earlier resume(). After 60 s the request
    // is served anyway.
    gate_.wait_for(guard, std::chrono::seconds(60), [this] { return resumed_; });
    waiting_ = false;
  }
  Fault fault = Fault::none;
  if (const auto f = file_faults_.find(path); f != file_faults_.end()) fault = f->second;
  if (fault == Fault::nak || fault == Fault::no_answer) return refusal(fault);
  std::string content = quenzo_test::read_text(repository_ + "/" + path);
  // Empty content alone does not mean a missing file: an existing file of no bytes is still
  // acknowledged.
  if (content.empty() && !std::filesystem::exists(repository_ + "/" + path)) return Reply{TK_SYS_NAK, FM_STRING, {}};
  if (fault == Fault::short_reply && !content.empty()) content.pop_back();
  // Flips one bit and keeps the length, so 'A' (0x41) becomes 'a' (0x61).
  if (fault == Fault::changed_bytes && !content.empty()) content[0] = static_cast<char>(content[0] ^ 0x20);
  return file_reply(content);
}

}  // namespace sprout_test

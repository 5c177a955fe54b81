/*
 * The fake bus service base: one context, one serving thread, every
 * request recorded before its answer leaves (so a requester that has its
 * answer finds its request recorded).
 */
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include "support/params.h"

namespace quenzo_test {

std::vector<std::string> Request::texts() const { return split_params(payload); }

FakeService::FakeService(const std::string& name) {
  MB_Service* own = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
  int status = -1;
  context_ = MB_Initialize(own, name.c_str(), &status, __FILE__, __LINE__);
  MB_ReleaseService(own);
  EXPECT_NE(context_, nullptr) << "status " << status;
}

FakeService::~FakeService() {
  stop();
  if (context_) MB_Finalize(context_);
}

void FakeService::start() {
  if (context_ && !thread_.joinable()) thread_ = std::thread([this] { serve(); });
}

void FakeService::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (context_) MB_Shutdown(context_);
  if (thread_.joinable()) thread_.join();
  // The held requests' connections close with the context; the late
  // replies only free the messages.
  for (MB_Message* m : held_) MB_ReplyAndRelease(context_, m, 0, FM_UNDEFINED, nullptr);
  held_.clear();
}

MB_Service* FakeService::endpoint(const char* name) const {
  return MB_CreateService("127.0.0.1", port(), name, __FILE__, __LINE__);
}

void FakeService::on(int32_t token, Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handlers_[token] = std::move(handler);
}

void FakeService::otherwise(Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  fallback_ = std::move(handler);
}

void FakeService::script(Script s) {
  std::lock_guard<std::mutex> guard(lock_);
  script_ = std::move(s);
}

std::vector<Request> FakeService::requests(int32_t token) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (token == 0 || r.token == token) out.push_back(r);
  }
  return out;
}

size_t FakeService::count(int32_t token) const { return requests(token).size(); }

bool FakeService::wait_for(int32_t token, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> guard(lock_);
  return arrived_.wait_for(guard, limit, [&] {
    size_t c = 0;
    for (const Request& r : requests_) c += token == 0 || r.token == token ? 1 : 0;
    return c >= n;
  });
}

Reply FakeService::answer(const Request& r) {
  if (script_) {
    if (std::optional<Reply> scripted = script_(r)) return *scripted;
  }
  if (auto it = handlers_.find(r.token); it != handlers_.end()) return it->second(r);
  if (fallback_) return fallback_(r);
  return Reply::nak();
}

void FakeService::serve() {
  for (;;) {
    MB_Message* m = MB_GetMessage(context_, 0, 0, __FILE__, __LINE__);
    if (!m) return;
    Request r;
    r.token = m->token;
    r.format = m->format;
    if (m->size > 0 && m->data) r.payload.assign(m->data, static_cast<size_t>(m->size));
    r.kind = m->kind;
    if (m->service) r.service = m->service;
    Reply reply;
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(r);
      reply = answer(r);
    }
    arrived_.notify_all();
    if (reply.go_away) {
      // The context goes before an answer: the requester's connection
      // closes without reply. The late reply only frees the message.
      MB_Shutdown(context_);
      MB_ReplyMessage(context_, m, 0, FM_UNDEFINED, nullptr);
      return;
    }
    if (reply.hold) {
      held_.push_back(m);
      continue;
    }
    m->token = reply.token;
    // Also when the context is already closing (the test is ending).
    MB_ReplyAndRelease(context_, m, static_cast<int32_t>(reply.data.size()), reply.format,
                       reply.data.empty() ? nullptr : reply.data.data());
  }
}

}  // namespace quenzo_test

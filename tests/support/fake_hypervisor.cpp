/*
 * The fake hypervisor: the directory, registration, subscription and event
 * answers as handlers of the fake-service base.
 */
#include "support/fake_hypervisor.h"

namespace quenzo_test {

// Ties each token to a handler that reads the script members, so a test can change an answer while
// the service runs by calling the setters, which take the base's mutex.
FakeHypervisor::FakeHypervisor() : FakeService("Hypervisor") {
  on(TK_WARDEN_FIND_SERVICE, [this](const Request& r) { return find_service(r); });
  on(TK_CMP_REGSERVICE, [this](const Request&) { return registration_answer_; });
  on(TK_EVT_SUBSCRIBE, [this](const Request&) { return subscription_answer_; });
  on(TK_EVT_UNSUBSCRIBE, [this](const Request&) { return subscription_answer_; });
  on(TK_EVT_EVENT, [this](const Request&) { return event_answer_; });
  // Comes last, once the handlers are registered.
  start();
}

// Stops here and not only in the base: the handlers use this class's members, which are destroyed
// before the base destructor runs.
FakeHypervisor::~FakeHypervisor() { stop(); }

// Looks up the whole payload as the name, so it must match the name given to locate() byte for
// byte. With loading 2, the first two requests get TK_WARDEN_START_COMP and the third gets the
// address.
Reply FakeHypervisor::find_service(const Request& r) {
  auto it = directory_.find(r.payload);
  if (it == directory_.end()) return Reply::nak();
  if (it->second.loading > 0) {
    --it->second.loading;
    return Reply{TK_WARDEN_START_COMP, 0, {}};
  }
  return Reply{TK_SYS_ACK, FM_PARAM, it->second.address + '\0' + std::to_string(it->second.port)};
}

void FakeHypervisor::locate(const std::string& name, const std::string& address, int service_port, int loading) {
  std::lock_guard<std::mutex> guard(mutex());
  // Replaces an earlier entry of that name, its remaining loading count included.
  directory_[name] = {address, service_port, loading};
}

void FakeHypervisor::forget(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex());
  directory_.erase(name);
}

void FakeHypervisor::answer_subscriptions(Reply reply) {
  std::lock_guard<std::mutex> guard(mutex());
  subscription_answer_ = std::move(reply);
}

void FakeHypervisor::answer_registrations(Reply reply) {
  std::lock_guard<std::mutex> guard(mutex());
  registration_answer_ = std::move(reply);
}

void FakeHypervisor::answer_events(Reply reply) {
  std::lock_guard<std::mutex> guard(mutex());
  event_answer_ = std::move(reply);
}

// The size is that of the string without its terminator, so null characters inside the data are
// sent too; empty data goes out as a null pointer with size 0.
MB_Message* FakeHypervisor::ask(const MB_Service* component, int32_t token, const std::string& data, int32_t format,
                                int64_t timeout, int* status) const {
  return MB_SendMessage(nullptr, component, static_cast<int32_t>(data.size()), token, format,
                        data.empty() ? nullptr : data.data(), timeout, status, __FILE__, __LINE__);
}

int FakeHypervisor::notify(const MB_Service* component, bool online, const std::string& name, const std::string& type,
                           const std::string& address, int service_port) const {
  // Four fields with three null separators; the size passed below covers them all, as the string
  // knows its own length.
  std::string data = name + '\0' + type + '\0' + address + '\0' + std::to_string(service_port);
  int status = 0;
  MB_SendOneWayMessage(nullptr, component, static_cast<int32_t>(data.size()),
                       online ? TK_WARDEN_SERVICEONLINE : TK_WARDEN_SERVICEOFFLINE, FM_PARAM, data.data(), 10'000'000,
                       &status, __FILE__, __LINE__);
  return status;
}

}  // namespace quenzo_test

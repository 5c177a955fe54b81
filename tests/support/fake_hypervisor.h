/*
 * Test support: a fake hypervisor on the fake-service base. It answers from
 * a script the test fills in: service locations (with "still loading"
 * answers first when asked), registrations, subscriptions and events; every
 * other token is refused unless the test's script answers it. It can drive
 * a component like the real hypervisor: ask it for its services, its
 * dependencies, tell it to start, and send it service notices. The same
 * class serves as a fake component where a test needs one that answers
 * from a script.
 */
#ifndef QUENZO_TEST_SUPPORT_FAKE_HYPERVISOR_H
#define QUENZO_TEST_SUPPORT_FAKE_HYPERVISOR_H

#include <map>
#include <string>

#include "support/fake_service.h"

namespace quenzo_test {

class FakeHypervisor : public FakeService {
 public:
  FakeHypervisor();
  ~FakeHypervisor() override;

  // ---- script ----
  // Where a service is; `loading` "still loading" answers come first.
  void locate(const std::string& name, const std::string& address, int service_port, int loading = 0);
  void forget(const std::string& name);
  // The answer to every subscription and unsubscription (default TK_SYS_ACK).
  void answer_subscriptions(Reply reply);
  // The answer to registrations (default TK_SYS_ACK).
  void answer_registrations(Reply reply);
  // The answer to synchronous events (default TK_SYS_ACK, FM_PARAM "0").
  void answer_events(Reply reply);

  // ---- driving a component ----
  // Sends a request to the component and returns the reply (the caller's).
  MB_Message* ask(const MB_Service* component, int32_t token, const std::string& data = {},
                  int32_t format = FM_PARAM, int64_t timeout = 10'000'000, int* status = nullptr) const;
  // Sends TK_WARDEN_SERVICEONLINE or OFFLINE one-way: name, type, address,
  // port. The status of the send.
  int notify(const MB_Service* component, bool online, const std::string& name, const std::string& type,
             const std::string& address, int service_port) const;

 private:
  struct Location {
    std::string address;
    int port = 0;
    int loading = 0;
  };

  Reply find_service(const Request& r);

  std::map<std::string, Location> directory_;
  Reply subscription_answer_{};
  Reply registration_answer_{};
  Reply event_answer_{TK_SYS_ACK, FM_PARAM, std::string("0")};
};

}  // namespace quenzo_test

#endif

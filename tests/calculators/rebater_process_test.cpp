// The discount component `rebater` as a process against the fake
// hypervisor of the test support and the test persistence service, which
// runs its requests on the sample deployment's databases: the start
// handshake, the checks of an event in their order, the reply forms, one
// pinned connection per event that is always released in commit mode, and
// the start failures.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component_process.h"
#include "persistence/fake_persistence.h"
#include "sample_order.h"
#include "support/bus_request.h"
#include "support/child.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/fake_hypervisor.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using calc_test::event;
using calc_test::kDiscountAnswer;
using calc_test::kOrder;
using quenzo_test::Answer;

// The TK_EVT_EVENT values a hypervisor delivers: data, subject, type,
// synchronous, POS, time-out, queue.
std::string event_values(const std::string& data, const std::string& subject, const std::string& type,
                         const std::string& pos) {
  return quenzo_test::params({data, subject, type, "true", pos, "60", ""}, true);
}

class RebaterProcess : public deployment_test::ComponentProcessTest {
 protected:
  void SetUp() override {
    ComponentProcessTest::SetUp();
    config_ = dir_ + "/rebater.cfg";
  }

  // Writes the bundle (with Rebater.posid when given) and starts the
  // program; `changes` adjusts its environment.
  void launch(std::optional<std::string> posid = std::nullopt, const quenzo_test::Environment& changes = {}) {
    std::vector<quenzo_test::Group> groups = {{"Identification", {{"ComponentName", {"rebater"}}}, {}}};
    if (posid) groups.push_back({"Rebater", {{"posid", {*posid}}}, {}});
    launch_component(REBATER_PROGRAM, "rebater", groups, changes);
  }

  // The start handshake as the hypervisor drives it; the services the
  // program declared. Returns once it has subscribed.
  std::string start(std::optional<std::string> posid = std::nullopt) {
    launch(posid);
    const Answer declared = services();
    EXPECT_EQ(declared.token, TK_SYS_ACK) << output();
    const Answer depends = ask(TK_CMP_GETDEPENDS);
    EXPECT_EQ(depends.token, TK_SYS_ACK);
    EXPECT_EQ(depends.format, FM_STR_ARRAY_PIPE);
    EXPECT_EQ(depends.data.c_str(), std::string("ORDERMGR"));
    EXPECT_EQ(ask(TK_CMP_START, std::string("FRESH_STARTUP\0", 14)).token, TK_SYS_ACK);
    EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_SUBSCRIBE, 1)) << output();
    const std::vector<quenzo_test::Request> subscriptions = hypervisor_.requests(TK_EVT_SUBSCRIBE);
    if (!subscriptions.empty()) {
      EXPECT_NE(subscriptions[0].payload.find("REBATER"), std::string::npos);
    }
    EXPECT_TRUE(quenzo_test::eventually([&] { return logged("Waiting for incoming events/requests ..."); }));
    return declared.data.c_str();
  }

  // Waits (bounded) until every pinned connection is released again: the
  // program answers an event before it ends the event's transaction.
  bool released() {
    return quenzo_test::eventually([&] {
      return persistence_->pinned() == 0 &&
             persistence_->count(TK_PERSIST_CONNRELEASE) == persistence_->count(TK_PERSIST_CONNALLOC);
    });
  }

  // The persistence requests so far, by token name.
  std::vector<std::string> persistence_calls() const {
    std::vector<std::string> out;
    for (const quenzo_test::Request& r : persistence_->requests()) {
      switch (r.token) {
        case TK_PERSIST_GETINSTNBR: out.push_back("instances"); break;
        case TK_PERSIST_CONNALLOC: out.push_back("pin"); break;
        case TK_PERSIST_SCRIPTEXEC: out.push_back("script"); break;
        case TK_PERSIST_PROCEXEC: {
          const size_t at = r.payload.find("<PROCNAME>");
          out.push_back(at == std::string::npos ? "procedure"
                                                : r.payload.substr(at + 10, r.payload.find('<', at + 10) - at - 10));
          break;
        }
        case TK_PERSIST_CONNRELEASE: out.push_back("release"); break;
        default: out.push_back("other"); break;
      }
    }
    return out;
  }
};

TEST_F(RebaterProcess, AnswersTheEventWithTheEnrichedOrderOnOnePinnedConnection) {
  EXPECT_EQ(start(), "RebaterService:RebaterService");
  const Answer a = ask(TK_EVT_EVENT, event_values(event("REBATER", kOrder), "REBATER", "REBATER", "9"));
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.format, FM_PARAM);
  EXPECT_EQ(a.data, std::string("0\0", 2) + kDiscountAnswer + std::string("\0", 1));
  ASSERT_TRUE(released());
  EXPECT_EQ(persistence_calls(), (std::vector<std::string>{"instances", "pin", "script", "getCalculateDiscounts",
                                                           "getDiscountTotals", "release"}));
  // Every request after the pin names its connection; the release commits.
  const std::vector<quenzo_test::Request> requests = persistence_->requests();
  const std::string pinned = requests.size() > 2 ? requests[2].payload : "";
  const size_t at = pinned.find("<CONNID>");
  ASSERT_NE(at, std::string::npos) << pinned;
  const std::string connid = pinned.substr(at, pinned.find("</CONNID>", at) - at);
  for (size_t i = 2; i < requests.size(); ++i) EXPECT_NE(requests[i].payload.find(connid), std::string::npos) << i;
  EXPECT_NE(requests.back().payload.find("<MODE>0</MODE>"), std::string::npos) << requests.back().payload;
  EXPECT_TRUE(logged("REBATER event received ..."));
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(logged("<WARN ") || logged("<ERROR>") || logged("<FATAL>")) << output();
}

// Serving every POS, each event's transaction is on the database instance
// of the event's POS (the service's map: POS 1 and 2 on instances 0 and
// 1), so that no request of it reaches an instance that does not hold its
// pinned connection; for a POS the map lacks the driver names one instance
// for the whole transaction.
TEST_F(RebaterProcess, EachEventWorksOnTheInstanceOfItsPos) {
  start();
  struct Case {
    const char* pos;
    const char* instance;  // the element every request after the open carries
  };
  const std::vector<Case> cases = {
      {"2", "<INSTANCE>1</INSTANCE>"}, {"1", "<INSTANCE>0</INSTANCE>"}, {"02", "<INSTANCE>1</INSTANCE>"},
      {"9", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    const size_t before = persistence_->requests().size();
    const Answer a = ask(TK_EVT_EVENT, event_values(event("REBATER", kOrder), "REBATER", "REBATER", c.pos));
    EXPECT_EQ(a.token, TK_SYS_ACK);
    EXPECT_EQ(a.data.substr(0, 2), std::string("0\0", 2));
    ASSERT_TRUE(released());
    const std::vector<quenzo_test::Request> requests = persistence_->requests();
    ASSERT_GT(requests.size(), before + 1);
    std::string kept;  // the instance of the first request, for a POS the map lacks
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].token == TK_PERSIST_GETINSTNBR) continue;
      const std::string& payload = requests[i].payload;
      if (c.instance) {
        EXPECT_NE(payload.find(c.instance), std::string::npos) << payload;
        continue;
      }
      const size_t at = payload.find("<INSTANCE>");
      ASSERT_NE(at, std::string::npos) << payload;
      const std::string instance = payload.substr(at, payload.find("</INSTANCE>", at) - at);
      if (kept.empty()) kept = instance;
      EXPECT_EQ(instance, kept) << payload;
      EXPECT_TRUE(instance == "<INSTANCE>0" || instance == "<INSTANCE>1") << payload;
    }
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(RebaterProcess, ConfiguredForOnePosItServesThatPosOnly) {
  EXPECT_EQ(start("3"), "RebaterService3:RebaterService");
  const std::string document = event("REBATER", kOrder);
  struct Case {
    const char* label;
    std::string values;
    int32_t token;
  };
  const std::vector<Case> cases = {
      {"another POS", event_values(document, "REBATER", "REBATER", "4"), TK_SYS_NAK},
      {"the POS with a leading zero", event_values(document, "REBATER", "REBATER", "03"), TK_SYS_ACK},
      {"four values: no POS to filter by", quenzo_test::params({document, "REBATER", "REBATER", "true"}), TK_SYS_ACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t pins = persistence_->count(TK_PERSIST_CONNALLOC);
    const Answer a = ask(TK_EVT_EVENT, c.values);
    EXPECT_EQ(a.token, c.token);
    EXPECT_TRUE(released());
    EXPECT_EQ(persistence_->count(TK_PERSIST_CONNALLOC), pins + (c.token == TK_SYS_ACK ? 1 : 0));
    if (c.token == TK_SYS_ACK) {
      EXPECT_EQ(a.data.substr(0, 2), std::string("0\0", 2));
    }
  }
  EXPECT_TRUE(logged("REBATER (posid:3) event received ..."));
  EXPECT_EQ(stop(), 0);
}

TEST_F(RebaterProcess, RefusesWhatItDoesNotServe) {
  start();
  const std::string document = event("REBATER", kOrder);
  struct Case {
    const char* label;
    int32_t token;
    std::string data;
    bool pins;  // refused only after a connection was pinned (and released)
  };
  const std::vector<Case> cases = {
      {"another subject", TK_EVT_EVENT, event_values(document, "LEVIER", "REBATER", "1"), false},
      {"subject in other case", TK_EVT_EVENT, event_values(document, "rebater", "REBATER", "1"), false},
      {"two values", TK_EVT_EVENT, quenzo_test::params({document, "REBATER"}), false},
      {"no values", TK_EVT_EVENT, "", false},
      {"another type", TK_EVT_EVENT, event_values(document, "REBATER", "PROMOTE", "1"), true},
      {"another token", TK_SYS_ACK, "", false},
      {"a start after the start", TK_CMP_START, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t pins = persistence_->count(TK_PERSIST_CONNALLOC);
    const size_t releases = persistence_->count(TK_PERSIST_CONNRELEASE);
    const Answer a = ask(c.token, c.data);
    EXPECT_EQ(a.token, TK_SYS_NAK);
    EXPECT_EQ(a.data, "");
    EXPECT_TRUE(released());
    EXPECT_EQ(persistence_->count(TK_PERSIST_CONNALLOC), pins + (c.pins ? 1 : 0));
    EXPECT_EQ(persistence_->count(TK_PERSIST_CONNRELEASE), releases + (c.pins ? 1 : 0));
  }
  EXPECT_EQ(persistence_->count(TK_PERSIST_SCRIPTEXEC), 0u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(RebaterProcess, AFailedCalculationIsAnsweredWithItsCodeAndStillReleases) {
  start();
  const Answer a = ask(TK_EVT_EVENT, event_values(event("REBATER", "<Order posId=\"1\"/>"), "REBATER", "REBATER", "1"));
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.data, std::string("22\0", 3));
  ASSERT_TRUE(released());
  EXPECT_EQ(persistence_calls(), (std::vector<std::string>{"instances", "pin", "release"}));
  EXPECT_NE(persistence_->requests().back().payload.find("<MODE>0</MODE>"), std::string::npos);
  EXPECT_TRUE(logged("The business period format is not valid."));
  EXPECT_EQ(stop(), 0);
}

TEST_F(RebaterProcess, WithoutAConnectionTheEventIsRefusedAndServingGoesOn) {
  start();
  persistence_->refuse(1);  // the instance query of the open
  const std::string values = event_values(event("REBATER", kOrder), "REBATER", "REBATER", "1");
  EXPECT_EQ(ask(TK_EVT_EVENT, values).token, TK_SYS_NAK);
  EXPECT_TRUE(quenzo_test::eventually([&] { return logged("[REBATERCOMP] Failed to get a database connection ["); }));
  // A pin the service cannot give: the opened connection is closed again.
  persistence_->fail_next(TK_PERSIST_CONNALLOC, 11, "Unable to acquire a database connection at this time.");
  EXPECT_EQ(ask(TK_EVT_EVENT, values).token, TK_SYS_NAK);
  EXPECT_EQ(ask(TK_EVT_EVENT, values).token, TK_SYS_ACK);
  // Two pins asked for, one given and released.
  EXPECT_TRUE(quenzo_test::eventually([&] {
    return persistence_->pinned() == 0 && persistence_->count(TK_PERSIST_CONNRELEASE) == 1;
  }));
  EXPECT_EQ(persistence_->count(TK_PERSIST_CONNALLOC), 2u);
  EXPECT_EQ(stop(), 0);
}

TEST_F(RebaterProcess, StopsOnRequestAndLogsItsEnd) {
  start();
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(logged("[REBATERCOMP] Initializing ..."));
  EXPECT_TRUE(logged("[REBATERCOMP] Finalizing ..."));
  EXPECT_TRUE(logged("[REBATERCOMP] finalized successfully."));
}

TEST_F(RebaterProcess, AConfigurationThatCannotBeReadEndsTheStart) {
  struct Case {
    const char* label;
    std::optional<std::string> loadercfg;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no LOADERCFG", std::nullopt, "Error getting configuration file name from environment variable"},
      {"no such file", dir_ + "/missing.cfg", "loading config file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    launch(std::nullopt, {{"LOADERCFG", c.loadercfg}});
    EXPECT_EQ(child_->exit_code(20s), 0);
    EXPECT_TRUE(logged(c.error)) << output();
    EXPECT_TRUE(logged("[REBATERCOMP] Fatal initialization error: unable to read configuration file."));
    EXPECT_TRUE(logged("[REBATERCOMP] finalized successfully."));
    EXPECT_EQ(hypervisor_.count(TK_EVT_SUBSCRIBE), 0u);
  }
}

}  // namespace

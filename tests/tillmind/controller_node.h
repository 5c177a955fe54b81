/* Test fixture of the POS controller on a real store node (store_node.h):
 * requests to its POS services, its model, the rows of its database file,
 * SQL run through the persistence service, and its stop and start through
 * the hypervisor, each waited for by the controller's own log lines (the
 * hypervisor's stop is one-way and its restart policy may start the
 * controller again first). */
#ifndef TILLMIND_CONTROLLER_NODE_H
#define TILLMIND_CONTROLLER_NODE_H

#include <chrono>
#include <string>
#include <vector>

#include "agent_stand_in.h"
#include "sale_fixture.h"
#include "store_node.h"
#include "support/eventually.h"
#include "switchyard/cxx/params.h"
#include "switchyard/tokens.h"

namespace tillmind_test {

using namespace std::chrono_literals;
using quenzo_test::Answer;
using quenzo_test::eventually;

// A request's values with a NUL after each.
inline std::string params(std::initializer_list<std::string> texts) {
  switchyard::ParamList list;
  for (const std::string& t : texts) list.add(t);
  return list.terminated();
}

class ControllerNodeTest : public quenzo_test::StoreNodeTest {
 protected:
  // The sample's persistence, store configuration and sale controls
  // (tabulon1, tabulon2, tabulon9) with the bundles the test added before;
  // the controller started by hand (its initial state manual) after
  // `before` ran on the ready persistence service.
  template <typename Before>
  void start_sample(Before before) {
    for (const char* b : {"larder", "outletboard", "tabulon1", "tabulon2", "tabulon9"}) add_deployment_bundle(b);
    std::string controller = quenzo_test::deployment_bundle("tillmind");
    const std::string automatic = R"(<key name="InitialState"><string>automatic</string></key>)";
    const size_t at = controller.find(automatic);
    ASSERT_NE(at, std::string::npos);
    controller.replace(at, automatic.size(), R"(<key name="InitialState"><string>manual</string></key>)");
    add_bundle("tillmind", controller);
    start_store();
    ASSERT_FALSE(HasFatalFailure());
    before();
    start_controller();
  }
  void start_sample() {
    start_sample([] {});
  }

  Answer ask_pos(int pos, int32_t token, const std::string& data, int32_t format = FM_PARAM) const {
    return ask_service("POS" + std::to_string(pos), token, data, format, 30'000'000);
  }
  std::string model(int pos) const {
    const Answer a = ask_pos(pos, TK_POS_GETMODEL, std::to_string(pos), FM_STRING);
    return a.token == TK_SYS_ACK ? a.data : std::string();
  }
  // Waits (bounded) until every POS answers its model.
  bool models_answer() const {
    return eventually([&] { return !model(1).empty() && !model(2).empty() && !model(9).empty(); }, 120s, 250ms);
  }
  std::vector<std::string> stored(const std::string& query) const {
    return sale_test::file_rows(datadir() + "/tillmind.db", query);
  }
  int run_sql(const std::string& statement) const {
    const Answer a =
        ask_service("Persistence", TK_PERSIST_SCRIPTEXEC,
                    persistence_test::RequestDocument().stmt(statement).component("tester.(1:0x1)"), FM_XML);
    return a.token == TK_PERSIST_SCRIPTEXEC ? persistence_test::response_rc(a.data) : -1;
  }
  size_t starts() const { return log_lines("POS Controller started with success").size(); }
  // Stops the controller and waits (bounded) until its process has ended.
  void stop_controller() {
    const size_t ended = log_lines("POS Controller leaving with code: 0").size();
    ASSERT_EQ(client({"--compstop", "tillmind"}).status, 0);
    ASSERT_TRUE(eventually([&] { return log_lines("POS Controller leaving with code: 0").size() > ended; }, 60s))
        << node_.output_tail();
  }
  // Starts it (again) and waits (bounded) until a start that began after
  // `since` starts has ended and every POS answers its model.
  void start_controller(size_t since = 0) {
    if (since == 0) since = starts();
    ASSERT_EQ(client({"--compstart", "tillmind"}).status, 0);
    ASSERT_TRUE(eventually([&] { return starts() > since; }, 120s)) << node_.output_tail();
    ASSERT_TRUE(models_answer()) << node_.output_tail();
  }
  // A stop and a start; the hypervisor may bring the controller back by
  // its restart policy before the start is asked, which counts too.
  void restart_controller() {
    const size_t before = starts();
    stop_controller();
    if (HasFatalFailure()) return;
    start_controller(before);
  }
};

}  // namespace tillmind_test

#endif

// The screens and dialogs of the POS controller on a real store node: the
// sample deployment's `larder`, `outletboard` and sale controls, the sample
// `tillmind` bundle (started by the test), and the sample node's stand-ins
// of I18N and of the front end HttpInterface, which records every "POS%d"
// event it takes. A front end's screen changes and a dialog's life (shown,
// answered from a second client, closed) reach the front end in the order
// of the requests, and a main screen stored with the persist flag is still
// the main screen after the controller is stopped and started again.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store_node.h"
#include "support/eventually.h"
#include "support/params.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"

namespace {

using namespace std::chrono_literals;
using quenzo_test::Answer;
using quenzo_test::eventually;
using quenzo_test::params;

class TillmindScreensNode : public quenzo_test::StoreNodeTest {
 protected:
  void start_node() {
    for (const char* b : {"larder", "outletboard", "tabulon1", "tabulon2", "tabulon9"}) add_deployment_bundle(b);
    add_bundle("i18n", quenzo_test::sample_bundle("i18n"));
    add_bundle("httpinterface", quenzo_test::sample_bundle("httpinterface"));
    std::string controller = quenzo_test::deployment_bundle("tillmind");
    const std::string automatic = R"(<key name="InitialState"><string>automatic</string></key>)";
    const size_t at = controller.find(automatic);
    ASSERT_NE(at, std::string::npos);
    controller.replace(at, automatic.size(), R"(<key name="InitialState"><string>manual</string></key>)");
    add_bundle("tillmind", controller);
    start_store();
    ASSERT_FALSE(HasFatalFailure());
    start_controller();
  }

  Answer ask_pos(int32_t token, const std::string& data, int64_t timeout = 30'000'000) const {
    return ask_service("POS1", token, data, FM_PARAM, timeout);
  }
  std::string model() const {
    const Answer a = ask_service("POS1", TK_POS_GETMODEL, "1", FM_STRING, 30'000'000);
    return a.token == TK_SYS_ACK ? a.data : std::string();
  }
  size_t starts() const { return log_lines("POS Controller started with success").size(); }
  // Starts the controller (again) and waits (bounded) until a start after
  // `since` starts has ended and POS 1 answers its model.
  void start_controller(size_t since = 0) {
    if (since == 0) since = starts();
    ASSERT_EQ(client({"--compstart", "tillmind"}).status, 0);
    ASSERT_TRUE(eventually([&] { return starts() > since; }, 120s)) << node_.output_tail();
    ASSERT_TRUE(eventually([&] { return !model().empty(); }, 120s, 250ms)) << node_.output_tail();
  }
  // Stops the controller, waits (bounded) for its end and starts it again;
  // the hypervisor may bring it back by its restart policy first, which
  // counts too.
  void restart_controller() {
    const size_t before = starts();
    const size_t ended = log_lines("POS Controller leaving with code: 0").size();
    ASSERT_EQ(client({"--compstop", "tillmind"}).status, 0);
    ASSERT_TRUE(eventually([&] { return log_lines("POS Controller leaving with code: 0").size() > ended; }, 60s))
        << node_.output_tail();
    start_controller(before);
  }

  // The POS 1 changes of these types the front end recorded, in order:
  // each as its type and the part's first element start.
  std::vector<std::string> front_end_changes() const {
    std::vector<std::string> out;
    for (const std::string& line : quenzo_test::file_lines(workdir() + "/httpinterface.txt")) {
      if (line.find("TK_EVT_EVENT") == std::string::npos || line.find("\\0POS1\\0") == std::string::npos) continue;
      for (const char* type : {"SCREEN", "DIALOG"}) {
        const std::string marker = std::string("type=\"") + type + "\">\\n\\t<";
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        const size_t start = at + marker.size() - 1;
        out.push_back(std::string(type) + " " + line.substr(start, line.find('>', start) + 1 - start));
      }
    }
    return out;
  }
};

TEST_F(TillmindScreensNode, TheFrontEndSeesScreensAndADialogInRequestOrderAndTheMainScreenIsKept) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  for (const char* screen : {"10", "20", "-1"})
    EXPECT_EQ(ask_pos(TK_POS_SETSCREEN, params({"1", screen})).token, TK_SYS_ACK) << screen;

  Answer shown;
  std::thread requester([&] { shown = ask_pos(TK_POS_SHOWDIALOG, params({"1", "<Box/>"}), 120'000'000); });
  const bool open = eventually([&] { return front_end_changes().size() >= 4; }, 60s);
  // Answered from another client (this one) once the front end shows it.
  const Answer answered = ask_pos(TK_POS_DIALOGRESP, params({"1", "10001", "ok"}));
  requester.join();
  ASSERT_TRUE(open) << node_.output_tail();
  EXPECT_EQ(answered.token, TK_SYS_ACK);
  EXPECT_EQ(shown.token, TK_SYS_ACK);
  EXPECT_EQ(shown.data, "ok");
  ASSERT_TRUE(eventually([&] { return front_end_changes().size() >= 5; }, 60s)) << node_.output_tail();
  EXPECT_EQ(front_end_changes(), (std::vector<std::string>{
                                     R"(SCREEN <Screen id="10" mainId="1">)",
                                     R"(SCREEN <Screen id="20" mainId="1">)",
                                     R"(SCREEN <Screen id="10" mainId="1">)",
                                     R"(DIALOG <PosDialog id="10001" timeout="0">)",
                                     R"(DIALOG <CloseDialogBox id="10001"/>)",
                                 }));

  EXPECT_EQ(ask_pos(TK_POS_SETMAINSCREEN, params({"1", "5", "true"})).token, TK_SYS_ACK);
  EXPECT_EQ(ask_pos(TK_POS_SETSCREEN, params({"1", "main"})).token, TK_SYS_ACK);
  ASSERT_NO_FATAL_FAILURE(restart_controller());
  const std::string doc = model();
  EXPECT_NE(doc.find(R"(<Screen id="5" mainId="5")"), std::string::npos) << doc;
  stop();
}

}  // namespace

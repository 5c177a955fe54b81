// The POS controller on a real store node (private network namespace):
// the sample deployment's larder, outletboard, the order services of
// POS 1, 2 and 9 and the POS controller from their bundles, and a
// peripherals host whose cash drawer "Drawer" is the probe driver. The
// controller registers its POS services, reloads the store id, the drawer
// and the current orders from the real services, starts without an
// "I18N" provider, comes back when it is killed and ends with 0 when it is
// stopped.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "store_node.h"
#include "support/eventually.h"
#include "support/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quenzo_test::eventually;

class TillmindNode : public quenzo_test::StoreNodeTest {
 protected:
  // The sample's bundles as they are, started with the node.
  void start_node() {
    record_ = scratch().file("probe.txt");
    setenv("DRVPROBE_RECORD", record_.c_str(), 1);
    for (const auto& [file, target] : std::vector<std::pair<std::string, std::string>>{
             {"libdrvprobe.so", DRVPROBE_LIBRARY}, {"libcashdrawer.so", CASHDRAWER_LIBRARY}})
      fs::create_symlink(target, fs::path(workdir()) / file);
    add_bundle("peripherals", quenzo_test::peripherals_bundle({quenzo_test::probe_device("Drawer", "cashdrawer")}));
    for (const char* bundle : {"larder", "outletboard", "tabulon1", "tabulon2", "tabulon9", "tillmind"})
      add_deployment_bundle(bundle);
    start_store();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(log_has("POS Controller started with success", 120s)) << node_.output_tail();
  }
  // Waits until every service the controller asks at its start answers.
  void wait_for_services() {
    ASSERT_TRUE(eventually([&] {
      return ask_service("StoreWideConfig", TK_OUTLETBOARD_GET, "Store.Id", FM_PARAM, 10'000'000).token == TK_SYS_ACK;
    }, 120s)) << node_.output_tail();
    ASSERT_TRUE(eventually([&] {
      const std::vector<std::string> sale = services_of("SALECTRL");
      for (const char* service : {"ORDERMGR1", "ORDERMGR2", "ORDERMGR9"})
        if (std::find(sale.begin(), sale.end(), service) == sale.end()) return false;
      return true;
    }, 120s)) << node_.output_tail();
    ASSERT_TRUE(eventually([&] { return services_of("cashdrawer") == std::vector<std::string>{"Drawer"}; }, 60s))
        << node_.output_tail();
  }
  void TearDown() override {
    unsetenv("DRVPROBE_RECORD");
    StoreNodeTest::TearDown();
  }

  // The node's services of the type.
  std::vector<std::string> services_of(const std::string& type) const {
    return quenzo_test::split_params(ask(TK_WARDEN_QUERY_BY_TYPE, type + '\0' + "1", FM_PARAM).data);
  }
  quenzo_test::Listed controller() const { return quenzo_test::listed(client({"--list"}).output, "tillmind"); }
  // How often the text occurs in the text.
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  size_t drawer_asked() const { return occurrences(scratch().read("probe.txt"), "drv_command name=Drawer code=0x0202 begin"); }

  std::string record_;
};

// Started with the node, the controller registers its POS services without
// an "I18N" provider. Killed once the node serves, it is started again by
// its bundle's policy and reloads from the real services: the store id
// outletboard's bundle publishes, the drawer through its interface
// library, each POS's current order, with nothing at WARN or above; then
// stopped through the hypervisor, it ends with 0.
TEST_F(TillmindNode, ReloadsFromTheRealServicesAndComesBackWhenKilled) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  EXPECT_TRUE(log_has("dependency I18N not found locally for process tillmind")) << node_.log();
  EXPECT_EQ(services_of("POS"), (std::vector<std::string>{"POS1", "POS2", "POS9"}));
  ASSERT_NO_FATAL_FAILURE(wait_for_services());

  const quenzo_test::Listed first = controller();
  ASSERT_TRUE(first.found && first.pid > 0) << client({"--list"}).output;
  const size_t log_before = node_.log().size();
  const size_t drawer_before = drawer_asked();
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  quenzo_test::Listed again;
  ASSERT_TRUE(eventually([&] {
    again = controller();
    return again.found && again.status == 1 && again.pid > 0 && again.pid != first.pid;
  }, 120s)) << client({"--list"}).output;
  EXPECT_GE(again.restartcount, 1);
  ASSERT_TRUE(eventually([&] {
    return node_.log().substr(log_before).find("POS Controller started with success") != std::string::npos;
  }, 120s)) << node_.output_tail();

  const std::string since = node_.log().substr(log_before);
  EXPECT_NE(since.find("Store id from [StoreWideConfig]: 1"), std::string::npos) << since;
  EXPECT_EQ(occurrences(since, "[TK_SLCTRL_OMGR_ORDERPICT] Received"), 3u) << since;
  EXPECT_EQ(drawer_asked(), drawer_before + 1) << scratch().read("probe.txt");
  std::istringstream lines(since);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[POSController - ") == std::string::npos) continue;
    EXPECT_TRUE(line.rfind("<WARN", 0) != 0 && line.rfind("<ERROR", 0) != 0 && line.rfind("<FATAL", 0) != 0) << line;
  }
  EXPECT_EQ(services_of("POS"), (std::vector<std::string>{"POS1", "POS2", "POS9"}));

  EXPECT_EQ(client({"--compstop", "tillmind"}).status, 0);
  EXPECT_TRUE(log_has("POS Controller leaving with code: 0", 60s)) << node_.output_tail();
  EXPECT_TRUE(eventually([&] { return kill(again.pid, 0) != 0; }, 60s));
}

}  // namespace

// The update server under a real hypervisor: `warden --service` in the
// test's private network namespace starts `sower` from its bundle on a
// repository the test made; the six update requests reach it through the
// command-line bus client, located by service name; and a DATAFILE_MODIFIED
// event published at the hypervisor, in the form the store configuration
// service sends when its file changes, refreshes the repository's copy of
// that file byte for byte. On a store node (the sample deployment's larder
// and store configuration service), a change made through that service
// itself refreshes the copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "node_harness.h"
#include "store_node.h"
#include "support/config_text.h"
#include "support/eventually.h"
#include "support/netns_guard.h"
#include "support/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::config_text;
using quenzo_test::Group;
using quenzo_test::Key;
using quenzo_test::WardenNode;

constexpr const char* kPlatform = "linux-redhat-x86_64";

// Records its arguments into "pythonw.args" beside its folder and prints a
// package list.
constexpr const char* kFakeInterpreter = R"(#!/bin/sh
dir=$(dirname "$0")/..
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/pythonw.args"
printf '<Packages/>'
)";

// What bus_client printed: "token", "format", "size" and "data" (its
// first line) by name, and "output" whole.
std::map<std::string, std::string> printed(const std::string& output) {
  std::map<std::string, std::string> fields{{"output", output}};
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) fields[line.substr(0, space)] = line.substr(space + 1);
  }
  return fields;
}

class SowerNode : public testing::Test {
 protected:
  void SetUp() override {
    QUENZO_REQUIRE_PRIVATE_NETNS();
    node_.configure("store1");
    repo_ = node_.scratch().path() + "/sprout";
    node_.scratch().write("sprout/.sproutversion", "3");
    node_.scratch().write(std::string("sprout/bin/") + kPlatform + "/warden", "program");
    node_.scratch().write("fakebin/pythonw", kFakeInterpreter);
    fs::permissions(node_.scratch().file("fakebin/pythonw"), fs::perms::owner_all);
    node_.add_bundle("sower", quenzo_test::sower_bundle(repo_));
    // The store configuration service's bundle file: only its file matters
    // here, so the component itself is disabled.
    node_.add_bundle(
        "outletboard",
        config_text({
            Group{"Identification", {{"ComponentName", {"outletboard"}}}, {}},
            Group{"Process",
                  {{"ExecutableModule", {"outletboard"}}, {"InitialState", {"disabled"}}, Key{"Arguments", {}, true}},
                  {}},
            Group{"PublishedConfiguration", {{"Store", {"1"}}}, {}},
        }));
    node_.scratch().write("sprout/data/store1/bundles/outletboard/loader.cfg", "the old copy");
  }
  void TearDown() override {
    if (HasFailure()) std::printf("---- node output (tail) ----\n%s\n", node_.output_tail().c_str());
  }

  // One request through the command-line client, the service located by
  // name at the node's hypervisor.
  std::map<std::string, std::string> request(const std::string& token, const std::vector<std::string>& more) {
    std::vector<std::string> args = {
        quenzo_test::program("bus_client"), "--service", "SproutServer", "--hypervisor", node_.tcp(), "--token", token};
    args.insert(args.end(), more.begin(), more.end());
    const quenzo_test::ChildResult result = quenzo_test::run_child(args, std::chrono::seconds(30));
    EXPECT_EQ(result.status, 0) << result.output;
    return printed(result.output);
  }

  WardenNode node_;
  std::string repo_;
};

TEST_F(SowerNode, ServesTheSixRequestsAndKeepsTheNodesChangedFilesInTheRepository) {
  const char* path = std::getenv("PATH");
  ASSERT_TRUE(node_.start({{"PATH", quenzo_test::programs_folder() + ":" + node_.scratch().file("fakebin") + ":" +
                                        (path ? path : "/usr/bin:/bin")}}));
  ASSERT_TRUE(node_.wait_for_service("SproutServer"));

  EXPECT_EQ(request("TK_SPROUT_GETVERSION", {})["data"], "3");
  const auto list = request("TK_SPROUT_LISTFILES", {"--param", "store1", "--param", kPlatform});
  EXPECT_NE(list.at("token").find("TK_SYS_ACK"), std::string::npos);
  EXPECT_NE(list.at("output").find(std::string("serverpath=\"bin/") + kPlatform + "/warden\""), std::string::npos);
  EXPECT_NE(list.at("output").find("serverpath=\"data/store1/bundles/outletboard/loader.cfg\""), std::string::npos);
  const auto file =
      request("TK_SPROUT_GETFILE", {"--format", "6", "--data", std::string("bin/") + kPlatform + "/warden"});
  EXPECT_EQ(file.at("data"), "program");
  const auto packages = request("TK_SPROUT_LISTPKGS", {"--format", "6", "--data", "updates"});
  EXPECT_EQ(packages.at("format"), "1");
  EXPECT_EQ(packages.at("data"), "<Packages/>");
  for (const char* token : {"TK_SPROUT_APPLYUPDATE", "TK_SPROUT_ROLLBACKUPDATE"}) {
    EXPECT_NE(request(token, {"--param", "A"})["token"].find("TK_SYS_ACK"), std::string::npos) << token;
  }
  EXPECT_EQ(node_.scratch().read("pythonw.args"), "sproutupdate.py\n--data\n" + node_.datadir() + "\n--sprout\n" +
                                                      repo_ +
                                                      "\n--rollback\n--package\nA\n"
                                                      "--purge\n");

  // The configuration file changes on the node and its change is announced.
  const std::string changed = node_.datadir() + "/bundles/outletboard/loader.cfg";
  const std::string content = node_.scratch().read("data/bundles/outletboard/loader.cfg") + "<!-- changed -->\n";
  quenzo_test::write_text(changed, content);
  quenzo_test::EventFields event;
  event.data = "<Event subject=\"DATAFILE_MODIFIED\" type=\"DATAFILE_MODIFIED\"><DataFile node=\"store1\" name=\"" +
               changed + "\"/></Event>";
  event.subject = "DATAFILE_MODIFIED";
  event.type = "DATAFILE_MODIFIED";
  event.timeout_s = -1;
  EXPECT_EQ(node_.ask(TK_EVT_EVENT, quenzo_test::event_payload(event), FM_PARAM).token, TK_SYS_ACK);
  EXPECT_TRUE(quenzo_test::eventually([&] {
    return node_.scratch().read("sprout/data/store1/bundles/outletboard/loader.cfg") == content;
  })) << node_.log();
  EXPECT_TRUE(node_.log_has("Sprout file [" + repo_ + "/data/store1/bundles/outletboard/loader.cfg] updated"));

  EXPECT_EQ(node_.client({"--stop"}).status, 0);
  EXPECT_EQ(node_.wait_exit(), 0);
}

// sower beside the sample deployment's larder and store configuration
// service: a change made through the service rewrites its bundle file on
// the node, the service announces it, and sower copies the file into the
// node's part of the repository.
class SowerStoreNode : public quenzo_test::StoreNodeTest {};

TEST_F(SowerStoreNode, AChangeThroughTheStoreConfigurationServiceRefreshesTheRepositoryCopy) {
  const std::string repo = scratch().path() + "/sprout";
  const std::string copy = "sprout/data/store1/bundles/outletboard/loader.cfg";
  scratch().write("sprout/.sproutversion", "1");
  scratch().write(copy, "the old copy");
  add_deployment_bundle("larder");
  add_deployment_bundle("outletboard");
  add_bundle("sower", quenzo_test::sower_bundle(repo));
  start_store();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(node_.wait_for_service("SproutServer", std::chrono::seconds(60))) << node_.output_tail();
  const auto set = [&](const std::string& value) {
    return ask_service("StoreWideConfig", TK_OUTLETBOARD_SET, quenzo_test::params({"Store.Name", value}, false),
                       FM_PARAM, 30'000'000);
  };
  // sower subscribes once its start handshake is over: a change made
  // before then is not seen, so the change is made again (bounded) until
  // the copy follows.
  const std::string node_file = datadir() + "/bundles/outletboard/loader.cfg";
  std::string value;
  int round = 0;
  const bool refreshed = quenzo_test::eventually(
      [&] {
        value = "Corner store " + std::to_string(++round);
        if (set(value).token != TK_SYS_ACK) return false;
        return quenzo_test::eventually(
            [&] { return scratch().read(copy).find(value) != std::string::npos; }, std::chrono::seconds(5));
      },
      std::chrono::seconds(90), std::chrono::milliseconds(500));
  ASSERT_TRUE(refreshed) << "last value " << value << "\n" << node_.output_tail();
  EXPECT_EQ(scratch().read(copy), quenzo_test::read_text(node_file));
  EXPECT_TRUE(log_has("Sprout file [" + repo + "/data/store1/bundles/outletboard/loader.cfg] updated"));
  stop();
}

}  // namespace

// bus_client run as a child process against fake peers: a request by
// address and by service name (located through a fake hypervisor), a
// one-way send, and the exit code and status line of a failed send.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/fake_peer.h"
#include "support/params.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace {

using Answer = quenzo_test::FakePeer::Answer;
using quenzo_test::FakePeer;
using quenzo_test::params;
using quenzo_test::Received;

struct ClientRun {
  int exit_code = -1;
  // Holds standard error as well as standard output: the failed send below looks here for the
  // error line the client writes to standard error.
  std::string output;
};

// Runs the client with the arguments (separated by spaces; bounded by its
// own --timeout and, beyond it, by the runner's limit).
ClientRun run_client(const std::string& arguments) {
  std::vector<std::string> args = {BUS_CLIENT_PATH};
  // Splitting on white space means no argument can hold a space or be empty. The client lets a
  // later option overwrite an earlier one, so the 5000 ms appended here wins over a --timeout
  // among the arguments.
  std::istringstream words(arguments + " --timeout 5000");
  for (std::string word; words >> word;) args.push_back(word);
  const quenzo_test::ChildResult result = quenzo_test::run_child(args, std::chrono::seconds(60));
  return ClientRun{result.status, result.output};
}

TEST(BusClient, SendsByAddressAndPrintsTheReply) {
  FakePeer peer([](const Received&) { return Answer::reply(TK_SYS_ACK, FM_PARAM, params({"a", "b\\c"})); });
  peer.start();
  const ClientRun run = run_client("--address 127.0.0.1:" + std::to_string(peer.port()) +
                             " --name ORDERMGR3 --token tk_slctrl_omgr_dosale --param x --param y");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The five bytes are a, NUL, b, one backslash and c; printing the NUL as \0 and doubling the
  // backslash turns them into seven characters.
  EXPECT_EQ(run.output, "token TK_SYS_ACK 0xF0100001\nformat 2\nsize 5\ndata a\\0b\\\\c\n");
  peer.stop();
  ASSERT_EQ(peer.count(), 1u);
  const Received got = peer.received()[0];
  EXPECT_EQ(got.token, TK_SLCTRL_OMGR_DOSALE);
  EXPECT_EQ(got.format, FM_PARAM);
  EXPECT_EQ(got.service, "ORDERMGR3");
  // The client ends each --param text with a NUL and drops the last one, so x and y travel as
  // three bytes.
  EXPECT_EQ(got.payload, params({"x", "y"}));
}

TEST(BusClient, SendsHexadecimalBytesAsTheyAre) {
  FakePeer peer([](const Received&) { return Answer::reply(TK_SYS_ACK, FM_STRING, "ok"); });
  peer.start();
  const std::string address = "--address 127.0.0.1:" + std::to_string(peer.port());
  const ClientRun run = run_client(address + " --token TK_LDISP_WRITE --hex 410000ff4230");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // An odd digit count (41F) and a non-digit (4G) are both refused while the command line is read,
  // before any send, so the peer's count stays at one.
  for (const char* bad : {"41F", "4G"}) EXPECT_EQ(run_client(address + " --token 1 --hex " + bad).exit_code, 2) << bad;
  peer.stop();
  ASSERT_EQ(peer.count(), 1u);
  // The length 6 keeps the string from ending at its first NUL. B and 0 are spelled as escapes
  // because, written plainly, they would be read as further digits of the escape before them.
  EXPECT_EQ(peer.received()[0].payload, std::string("A\0\0\xFF\x42\x30", 6));
  EXPECT_EQ(peer.received()[0].format, FM_UNDEFINED);
}

TEST(BusClient, SendsByServiceNameLocatedThroughTheHypervisor) {
  // A TK_SYS_NAK is still a reply, so the client prints it and exits with 0.
  FakePeer provider([](const Received&) { return Answer::reply(TK_SYS_NAK, FM_STRING, "busy"); });
  provider.start();
  const std::string port = std::to_string(provider.port());
  FakePeer hypervisor(
      [&](const Received&) { return Answer::reply(TK_SYS_ACK, FM_PARAM, params({"127.0.0.1", port})); });
  hypervisor.start();
  const ClientRun run = run_client("--service PRODUCTMGR --hypervisor 127.0.0.1:" + std::to_string(hypervisor.port()) +
                             " --token 0x00900001 --data hello");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "token TK_SYS_NAK 0xF0100002\nformat 6\nsize 4\ndata busy\n");
  hypervisor.stop();
  provider.stop();
  ASSERT_EQ(hypervisor.count(), 1u);
  EXPECT_EQ(hypervisor.received()[0].payload, "PRODUCTMGR");
  ASSERT_EQ(provider.count(), 1u);
  EXPECT_EQ(provider.received()[0].service, "PRODUCTMGR");
  // The client tries the token text as a number before it looks up a name, so 0x00900001 arrives
  // as this token.
  EXPECT_EQ(provider.received()[0].token, TK_SLCTRL_PMGR_MAINMENU);
  EXPECT_EQ(provider.received()[0].payload, "hello");
}

TEST(BusClient, OneWaySendPrintsTheAcknowledgement) {
  // Answers with the request's own token, which the one-way send takes as success.
  FakePeer peer([](const Received& r) { return Answer::reply(r.token); });
  peer.start();
  const ClientRun run =
      run_client("--address 127.0.0.1:" + std::to_string(peer.port()) + " --token TK_WARDEN_LOG --oneway");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "acknowledged\n");
  peer.stop();
  ASSERT_EQ(peer.count(), 1u);
  EXPECT_EQ(peer.received()[0].kind, MB_KIND_ONEWAY);
}

TEST(BusClient, FailedSendExitsWithOneAndTheStatus) {
  const ClientRun run =
      run_client("--address 127.0.0.1:" + std::to_string(quenzo_test::unused_port()) + " --token TK_SYS_ACK");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("error 2005\n"), std::string::npos) << run.output;
  // Both runs end as bad command lines before a send: the first names neither address nor service,
  // the second a token that resolves to 0, so port 1 is not contacted.
  EXPECT_EQ(run_client("--token TK_SYS_ACK").exit_code, 2);
  EXPECT_EQ(run_client("--address 127.0.0.1:1 --token NO_SUCH_TOKEN").exit_code, 2);
}

}  // namespace

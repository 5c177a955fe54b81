// The host's start-up run as a child process against the fake hypervisor:
// the order in which peripherals load, get their interfaces and register;
// what each faulty configuration does (exit status, log line, the calls
// the test libraries recorded); the exit statuses of the start-up; the
// choice of the one main-loop driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace periph_test {
namespace {

using Calls = std::vector<std::string>;

// The logical names of the recorded calls that begin with `prefix`.
Calls names_of(const Calls& calls) {
  Calls out;
  // A line without a name= field adds an empty string, so the result has one entry per call and a
  // comparison also catches a surplus or missing call.
  for (const std::string& line : calls) out.push_back(field(line, "name"));
  return out;
}

// The registrations come last in the start-up, so the test waits for the third one before it reads
// the load calls from the record. Handles are compared as the text the libraries recorded: one
// driver's "out" against the "in" of its child and the "handle" its interface saw.
TEST_F(HostTest, PeripheralsWithoutParentComeFirstInReverseAndChildrenGetTheirParentsHandle) {
  // File order Alpha, Gamma (child of Beta), Beta: the list is Beta, Alpha, Gamma.
  write_bundle({probe("Alpha"), probe("Gamma", {{"Parent", "Beta"}}, "cashdrawer"), probe("Beta")});
  // Set for the last check of this test, which looks for a memory leak report in the child's
  // folder.
  start({{"WARDENLOGMEMLEAK", "1"}});
  // The handshake ends with the answer to TK_CMP_START, while loading and registering still go on,
  // hence the polling.
  ASSERT_TRUE(eventually([&] { return hypervisor.count(TK_CMP_REGSERVICE) == 3; })) << output();

  const Calls loads = calls("drv_load");
  EXPECT_EQ(names_of(loads), (Calls{"Beta", "Alpha", "Gamma"}));
  // An assertion, because the lines below index the first and the third load.
  ASSERT_EQ(loads.size(), 3u);
  // "(nil)" is how the C library prints a null pointer: a peripheral without a parent is handed no
  // handle.
  EXPECT_EQ(field(loads[0], "in"), "(nil)");
  EXPECT_EQ(field(loads[2], "in"), field(loads[0], "out")) << "Gamma's drv_load is handed Beta's handle";
  EXPECT_EQ(field(loads[2], "type"), "cashdrawer");

  const Calls interfaces = calls("itf_load");
  EXPECT_EQ(names_of(interfaces), (Calls{"Beta", "Alpha", "Gamma"}));
  // The smaller size bounds the loop, since the name checks above report a missing call but let
  // the test run on.
  for (size_t i = 0; i < std::min(interfaces.size(), loads.size()); ++i) {
    EXPECT_EQ(field(interfaces[i], "handle"), field(loads[i], "out")) << "the table carries the driver's handle";
  }
  EXPECT_EQ(registrations(), (Calls{"Beta:printer", "Alpha:printer", "Gamma:cashdrawer"}));
  // Logged once the hypervisor's answer is back, after it recorded the request.
  EXPECT_TRUE(eventually([&] { return logged("INFO ", "Service 'Gamma' registered successfully"); }));
  EXPECT_TRUE(logged("DEBUG", "Using configuration file: " + config));

  // The stop returns after the child has exited, so the unload calls and the log read below are
  // complete.
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(logged("INFO ", "Message TK_CMP_TERM_NOW received"));
  // Release follows the same list order as loading, not its reverse: Beta goes before its child
  // Gamma.
  EXPECT_EQ(names_of(calls("itf_unload")), (Calls{"Beta", "Alpha", "Gamma"}));
  EXPECT_EQ(names_of(calls("drv_unload")), (Calls{"Beta", "Alpha", "Gamma"}));
  EXPECT_TRUE(calls("badhandle").empty());
  EXPECT_FALSE(fs::exists(dir + "/memleak.log")) << "every tracked block was given back";
}

// The second group replaces the first while the configuration is read. The first one's driver is
// never loaded, which is why a single drv_load is expected and not a load followed by a release.
TEST_F(HostTest, TwoGroupsOfOneNameGiveOnePeripheralTheLaterOne) {
  write_bundle({probe("Alpha", {}, "printer"), probe("Alpha", {}, "linedisplay")});
  start();
  ASSERT_TRUE(eventually([&] { return hypervisor.count(TK_CMP_REGSERVICE) == 1; })) << output();
  const Calls loads = calls("drv_load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(field(loads[0], "type"), "linedisplay");
  EXPECT_EQ(registrations(), (Calls{"Alpha:linedisplay"}));
  EXPECT_EQ(stop(), 0);
}

// One configuration and what it leads to.
struct Outcome {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  std::vector<Peripheral> peripherals;
  std::string script;          // DRVPROBE_SCRIPT
  std::string relay_script;    // ITFRELAY_SCRIPT
  bool refuse_registrations;
  std::optional<int> exit;     // nullopt: the component starts (and ends with 0 on a stop)
  // Each of these must appear somewhere in the log; their order is not checked. The level is
  // compared up to the closing bracket, so INFO needs its padding space.
  std::vector<std::pair<std::string, std::string>> lines;  // level, text
  // Failed attempts count too: a driver whose load is scripted to fail is listed here but not in
  // the releases.
  Calls loads;                 // drv_load names recorded, in order
  Calls releases;              // drv_unload names recorded, in order
  // Requests the hypervisor received, whatever it answered, so a refused registration is listed as
  // well.
  Calls registered;            // name:type
};

// Found by GoogleTest through the namespace of the type; without it a failing row would be printed
// as raw bytes.
void PrintTo(const Outcome& o, std::ostream* out) { *out << o.label; }

class HostOutcome : public HostTest, public ::testing::WithParamInterface<Outcome> {};

// Each row gets a fixture of its own, and with it a new folder, hypervisor and child. The log and
// the record are compared only after the child has exited, in both branches.
TEST_P(HostOutcome, EndsAsItsConfigurationSays) {
  const Outcome& o = GetParam();
  // Must come before the start, because the host may register as soon as the handshake is over.
  if (o.refuse_registrations) hypervisor.answer_registrations(quenzo_test::Reply{TK_SYS_NAK, FM_UNDEFINED, {}});
  write_bundle(o.peripherals);
  start({{"DRVPROBE_SCRIPT", o.script}, {"ITFRELAY_SCRIPT", o.relay_script}});
  // Asks whether a status is given, not whether it is nonzero: the row that expects 0 takes this
  // branch too.
  if (o.exit) {
    EXPECT_EQ(exit_code(), *o.exit) << output();
  } else {
    ASSERT_TRUE(eventually([&] { return hypervisor.count(TK_CMP_REGSERVICE) == o.registered.size(); }))
        << output();
    // The count alone does not show that the host stayed up after registering.
    ASSERT_TRUE(running()) << output();
    EXPECT_EQ(stop(), 0) << output();
  }
  for (const auto& [level, text] : o.lines) EXPECT_TRUE(logged(level, text)) << level << " " << text << "\n" << output();
  // The whole lists are compared, so an extra call, a missing one or another order fails the row.
  EXPECT_EQ(names_of(calls("drv_load")), o.loads);
  EXPECT_EQ(names_of(calls("drv_unload")), o.releases);
  EXPECT_EQ(registrations(), o.registered);
  EXPECT_TRUE(calls("badhandle").empty());
}

// Peripherals without a parent are handled in reverse file order: with Beta before Alpha in the
// file, Alpha loads first, so a failing Beta leaves Alpha to release. The status tells the stage
// that failed: 1 configuration, 2 drivers, 3 interfaces, 4 registration. Keys passed to probe()
// follow its own, so a group may hold Driver twice, and the later value counts. A driver whose
// interface failed to load is released at once, ahead of the others, whether the host then goes on
// or aborts.
INSTANTIATE_TEST_SUITE_P(
    Configurations, HostOutcome,
    ::testing::Values(
        Outcome{"UnknownParent",
                {probe("Alpha"), probe("Gamma", {{"Parent", "Nobody"}})},
                "", "", false, 2,
                {{"ERROR", "peripheral Gamma (20022)"}, {"ERROR", "Error loading peripheral drivers"}},
                {"Alpha"}, {"Alpha"}, {}},
        Outcome{"OwnParent",
                {probe("Alpha"), probe("Gamma", {{"Parent", "Gamma"}})},
                "", "", false, 2,
                {{"ERROR", "Invalid Parent parameter loading driver"}, {"ERROR", "peripheral Gamma (20022)"}},
                {"Alpha"}, {"Alpha"}, {}},
        Outcome{"ParentWhoseDriverFailed",
                {probe("Alpha"), probe("Beta", {{"OnLoadFailure", "ignore"}}), probe("Gamma", {{"Parent", "Beta"}})},
                "Beta.load=7000", "", false, 2,
                {{"ERROR", "(7000)"}, {"ERROR", "peripheral Gamma (20022)"}},
                {"Beta", "Alpha"}, {"Alpha"}, {}},
        Outcome{"GroupWithoutType",
                {{"Untyped", {{"Driver", "drvprobe"}, {"Interface", "itfrelay"}}}, probe("Alpha")},
                "", "", false, std::nullopt,
                {{"ERROR", "Configuration error, undefined type for 'Untyped' peripheral"}},
                {"Alpha"}, {"Alpha"}, {"Alpha:printer"}},
        Outcome{"UnknownTypeWithoutInterfaceAfterEveryGroupIsRead",
                {{"Cash", {{"Type", "cashless"}, {"Driver", "drvprobe"}}},
                 probe("Alpha", {{"Driver", "nosuchdriver"}})},
                "", "", false, 1,
                {{"ERROR", "No default interface for type 'cashless'"},
                 {"ERROR", "Unable to find a driver matching 'nosuchdriver'"},
                 {"ERROR", "Error loading peripheral configuration"}},
                {}, {}, {}},
        Outcome{"DriverNotFoundWhateverTheLoadFailureMode",
                {probe("Alpha", {{"Driver", "nosuchdriver"}, {"OnLoadFailure", "ignore"}}), probe("Beta")},
                "", "", false, 1,
                {{"ERROR", "Unable to find a driver matching 'nosuchdriver'"}},
                {}, {}, {}},
        Outcome{"DefaultInterfaceNotFound",
                {{"Alpha", {{"Type", "Printer"}, {"Driver", "drvprobe"}}}},
                "", "", false, 1,
                {{"ERROR", "Unable to find default interface for type 'Printer'"}},
                {}, {}, {}},
        Outcome{"DefaultDriverNotFound",
                {{"Alpha", {{"Type", "printer"}, {"Interface", "itfrelay"}}}},
                "", "", false, 1,
                {{"ERROR", "Unable to find default driver 'mirage'"}},
                {}, {}, {}},
        Outcome{"FailingLoadAbortsAndReleasesThoseLoadedBefore",
                {probe("Beta"), probe("Alpha")},
                "Beta.load=7001", "", false, 2,
                {{"ERROR", "Error loading driver '"}, {"ERROR", "' (7001)"}, {"ERROR", "Error loading peripheral drivers"}},
                {"Alpha", "Beta"}, {"Alpha"}, {}},
        Outcome{"RetryMakesOneAttempt",
                {probe("Beta", {{"OnLoadFailure", "Retry"}}), probe("Alpha")},
                "Beta.load=7009", "", false, std::nullopt,
                {{"ERROR", "' (7009)"}},
                {"Alpha", "Beta"}, {"Alpha"}, {"Alpha:printer"}},
        Outcome{"IgnoreDropsThePeripheral",
                {probe("Beta", {{"OnLoadFailure", "IGNORE"}}), probe("Alpha")},
                "Beta.load=7009", "", false, std::nullopt,
                {{"ERROR", "' (7009)"}},
                {"Alpha", "Beta"}, {"Alpha"}, {"Alpha:printer"}},
        Outcome{"IgnoredInterfaceFailureReleasesItsDriver",
                {probe("Beta", {{"OnLoadFailure", "ignore"}}), probe("Alpha")},
                "", "Beta.load=7", false, std::nullopt,
                {{"ERROR", "for peripheral 'Beta' (7)"}},
                {"Alpha", "Beta"}, {"Beta", "Alpha"}, {"Alpha:printer"}},
        Outcome{"InterfaceFailureAborts",
                {probe("Beta"), probe("Alpha")},
                "", "Beta.load=7", false, 3,
                {{"ERROR", "Error loading interface '"}, {"ERROR", "for peripheral 'Beta' (7)"},
                 {"ERROR", "Error loading peripheral interfaces"}},
                {"Alpha", "Beta"}, {"Beta", "Alpha"}, {}},
        Outcome{"MissingInterfaceLibraryAborts",
                {probe("Alpha", {{"Interface", "drvprobe"}})},
                "", "", false, 3,
                {{"ERROR", "Error mapping function 'itf_unload' of interface '"}},
                {"Alpha"}, {"Alpha"}, {}},
        Outcome{"RefusedRegistration",
                {probe("Beta"), probe("Alpha")},
                "", "", true, 4,
                {{"ERROR", "Error registering service 'Alpha'"}, {"ERROR", "Error registering peripheral services"}},
                {"Alpha", "Beta"}, {"Alpha", "Beta"}, {"Alpha:printer"}},
        Outcome{"EmptyGroupEndsWithNothingToServe", {}, "", "", false, 0,
                {{"INFO ", "There are no peripherals loaded successfully"}}, {}, {}, {}}),
    [](const auto& row) { return std::string(row.param.label); });

// The exit statuses of the start-up that no configuration decides.
struct StartUp {
  const char* label;
  std::optional<std::string> loadercfg;  // nullopt: unset
  // As the parent process sees it: an exit status keeps only the low 8 bits, 0 to 255.
  int exit;
  std::string line;  // an ERROR line
};

void PrintTo(const StartUp& s, std::ostream* out) { *out << s.label; }

class HostStartUp : public HostTest, public ::testing::WithParamInterface<StartUp> {};

// Both rows pass the full handshake, TK_CMP_START included, so a configuration problem shows in
// the exit status and the log, not in an answer to the hypervisor.
TEST_P(HostStartUp, EndsWithItsStatusAfterTheHandshake) {
  const StartUp& s = GetParam();
  // Replaces the path that launch() sets by default; nullopt removes the variable from the child's
  // environment.
  start({{"LOADERCFG", s.loadercfg}});
  EXPECT_EQ(exit_code(), s.exit) << output();
  EXPECT_TRUE(logged("ERROR", s.line)) << output();
  // Read after the exit, when no further request can arrive.
  EXPECT_EQ(hypervisor.count(TK_CMP_REGSERVICE), 0u);
}

// An unreadable file is logged as an error yet ends with 0, so the status alone does not tell it
// from a normal stop.
INSTANTIATE_TEST_SUITE_P(
    Environment, HostStartUp,
    ::testing::Values(
        StartUp{"NoConfigurationVariable", std::nullopt, 255,
                "Error getting configuration file name from environment variable"},
        StartUp{"UnreadableFile", "/nonexistent/loader.cfg", 0,
                "Failed to load configuration file (/nonexistent/loader.cfg) (100026)"}),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(HostTest, NoPeripheralsGroupFailsTheConfiguration) {
  // Written by hand because bundle() always adds a Peripherals group. The XML is well formed, so
  // the lookup of the group fails and not the reading of the file.
  write_file(config, "<?xml version=\"1.0\"?>\n<config version=\"1.0\"><group name=\"Other\"/></config>\n");
  start();
  EXPECT_EQ(exit_code(), 1);
  EXPECT_TRUE(logged("ERROR", "Configuration error, unable to find 'Peripherals' group"));
}

// Uses launch() and not start(), so that the termination takes the place of the rest of the
// handshake and TK_CMP_START is never sent.
TEST_F(HostTest, StopDuringTheHandshakeEndsWithZero) {
  write_bundle({probe("Alpha")});
  launch();
  // The first answer proves that the child listens; a termination sent earlier could find nobody
  // there.
  MessagePtr services = ask_when_listening(TK_CMP_GETSERVICES);
  ASSERT_NE(services, nullptr);
  MessagePtr reply = ask(TK_CMP_TERM_NOW, {}, FM_UNDEFINED);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->token, TK_SYS_ACK);
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(logged("DEBUG", "Hypervisor sent a termination message during startup"));
  // Both test libraries write to this record, so an empty one rules out drivers and interfaces
  // alike.
  EXPECT_TRUE(calls().empty()) << "nothing was loaded";
}

// The recorded library name tells the two drivers apart: Beta's calls would show
// libdrvprobe_ml2.so. A symbolic link would not do for the second library, as the dynamic loader
// recognises the same file and hands back the one already loaded.
TEST_F(HostTest, OnlyTheLaterMainLoopDriverInListOrderGetsTheMainLoopCalls) {
  // A second main-loop library: a copy, so that it loads apart.
  fs::copy_file(DRVPROBE_ML_LIBRARY, library_path("libdrvprobe_ml2.so"));
  // List order: Beta (drvprobe_ml2), Alpha (drvprobe_ml), Plain.
  write_bundle({probe("Plain"), probe("Alpha", {{"Driver", "drvprobe_ml"}}), probe("Beta", {{"Driver", "drvprobe_ml2"}})});
  start();
  // Waits for the call with mode=0 and the start of the one with mode=1, which does not return
  // until the host is stopped.
  ASSERT_TRUE(eventually([&] { return calls("drv_mainloop").size() == 2; })) << output();
  EXPECT_EQ(calls("drv_mainloop"),
            (Calls{"drv_mainloop lib=libdrvprobe_ml.so mode=0", "drv_mainloop lib=libdrvprobe_ml.so mode=1"}));
  EXPECT_TRUE(logged("DEBUG", "Calling mainloop(ML_CALL_INIT) of driver " + library_path("libdrvprobe_ml.so")));
  EXPECT_EQ(stop(), 0);
  // The block returned once the message thread had released Alpha.
  EXPECT_EQ(calls("drv_mainloop").back(), "drv_mainloop lib=libdrvprobe_ml.so mode=1 end");
  EXPECT_TRUE(logged("DEBUG", "Returned from mainloop(ML_CALL_BLOCK)"));
}

}  // namespace
}  // namespace periph_test

// The monitor's tools in the test process against the fake hypervisor: the
// tools lock and its password dialog under each password type, the
// store-wide restart and the shutdown as the hypervisor receives them, and
// the two viewers started from the working folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QToolBar>

#include "monitor_fixture.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "switchyard/tokens.h"

namespace lookout_test {
namespace {

using namespace std::chrono_literals;

// Checks which dialogs the tools open, in which order, and what reaches the hypervisor or a
// started viewer as a result. The window reads a clock that the tests control, so a code can
// expire while its dialog is open. Scripted answers must exist before the call that opens a
// dialog, since that call blocks until the dialog closes; they also record the title and text of
// what they saw. The viewer tests work in a scratch folder with small scripts that write down how
// they were started.
constexpr std::time_t k1540 = 1797522000;  // 2026-12-17 15:40 UTC (the tests run with TZ=UTC)

// Fixture with a movable clock. build_at() is given the address of now_, so a later change to now_
// takes effect in the window without rebuilding it.
class ToolsLock : public MonitorTest {
 protected:
  // The code depends on the local hour, so the zone is fixed before the window is built.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Builds the window with the password keys, its clock at `now`, shown.
  void build_at(std::vector<quenzo_test::Key> keys, std::time_t* now) {
    keys.push_back({"ShowSplash", {"false"}});
    configure(keys);
    build();
    // Reads through the pointer on each call; a copy of the time would stay at the moment of
    // building.
    window().setClock([now] { return *now; });
    handshake();
    window().setVisible(true);
  }
  QAction* lock_action() { return window().findChild<QAction*>("actionLock"); }
  std::time_t now_ = k1540;
};

// The hour is taken on confirming, not on opening. At 15:59 the code is 6275; if the clock passes
// 16:00 before the confirmation, 6275 is refused and 6276 accepted.
TEST_F(ToolsLock, ThePasswordDialogTakesOnlyTheCodeOfTheHourOfConfirming) {
  build_at({}, &now_);
  // Where a code is refused, a second answer closes the message box that follows. The function
  // passed to type_and_confirm moves the clock from 15:59 to 16:00 while the dialog is open.
  const struct {
    const char* label;
    std::vector<ModalAnswers::Act> answers;
    bool unlocked;
    std::vector<std::string> seen;
  } cases[] = {
      {"wrong code", {type_and_confirm("1234"), press(QMessageBox::Ok)}, false,
       {"Unlock tools|Please enter the password", "Information|Wrong password, please try again."}},
      {"cancelled", {cancel()}, false, {"Unlock tools|Please enter the password"}},
      {"the code of the hour before", {type_and_confirm("6274"), press(QMessageBox::Ok)}, false,
       {"Unlock tools|Please enter the password", "Information|Wrong password, please try again."}},
      {"typed at 15:59, confirmed at 16:00 with the code of 15",
       {type_and_confirm("6275", [this] { now_ = k1540 + 20 * 60; }), press(QMessageBox::Ok)}, false,
       {"Unlock tools|Please enter the password", "Information|Wrong password, please try again."}},
      {"typed at 15:59, confirmed at 16:00 with the code of 16",
       {type_and_confirm("6276", [this] { now_ = k1540 + 20 * 60; })}, true,
       {"Unlock tools|Please enter the password"}},
      {"the code with a blank", {type_and_confirm("6275 "), press(QMessageBox::Ok)}, false,
       {"Unlock tools|Please enter the password", "Information|Wrong password, please try again."}},
      {"the right code", {type_and_confirm("6275")}, true, {"Unlock tools|Please enter the password"}},
  };
  for (const auto& c : cases) {
    // Set again for each case, because a case before may have moved the clock to 16:00.
    now_ = k1540 + 19 * 60;  // 15:59
    // A case that unlocked the tools would otherwise let the next one through without a dialog.
    window().lockTools(true);
    bool result = false;
    std::vector<std::string> seen;
    {
      ModalAnswers answers(c.answers);
      result = window().unlockTools();
      seen = answers.seen();
    }
    EXPECT_EQ(result, c.unlocked) << c.label;
    EXPECT_EQ(window().locked(), !c.unlocked) << c.label;
    EXPECT_EQ(seen, c.seen) << c.label;
    // The text names what a click will do, not the present state: "Lock" while unlocked.
    EXPECT_EQ(lock_action()->text(), c.unlocked ? "Lock" : "Unlock") << c.label;
    EXPECT_EQ(lock_action()->toolTip(), c.unlocked ? "Lock" : "Unlock") << c.label;
  }
  // Unlocked: the Lock action's look; no dialog while unlocked.
  EXPECT_EQ(lock_action()->icon().pixmap(16, 16).toImage(), QIcon(":/lookout/unlocked.png").pixmap(16, 16).toImage());
  // Already unlocked, so it returns true at once; no answer is prepared for a dialog.
  EXPECT_TRUE(window().unlockTools());
  // The Lock action locks, and unlocks through the dialog.
  lock_action()->trigger();
  EXPECT_TRUE(window().locked());
  EXPECT_EQ(lock_action()->icon().pixmap(16, 16).toImage(), QIcon(":/lookout/locked.png").pixmap(16, 16).toImage());
  now_ = k1540;
  {
    ModalAnswers answers({[&](QWidget* dialog) {
      grab("password");
      type_and_confirm("6275")(dialog);
    }});
    lock_action()->trigger();
  }
  EXPECT_FALSE(window().locked());
}

// Each row opens a new window on its own configuration. Type names ignore case, and the unknown
// type xyz behaves like YMDH rather than switching the lock off. At the same hour the key changes
// the code from 6275 to 3983, so each row uses the other code as the wrong one.
TEST_F(ToolsLock, EachPasswordTypeAndTheKey) {
  const struct {
    std::vector<quenzo_test::Key> keys;
    bool lock_action;
    const char* code;  // nullptr: no dialog at all
    const char* refused;
  } cases[] = {{{{"PasswordType", {"None"}}}, false, nullptr, nullptr},
               {{{"PasswordType", {"none"}}}, false, nullptr, nullptr},
               {{{"PasswordType", {"ymdh"}}}, true, "6275", "3983"},
               {{{"PasswordType", {"xyz"}}}, true, "6275", "3983"},
               {{{"PasswordType", {"YMDH"}}, {"PasswordKey", {"site-key"}}}, true, "3983", "6275"}};
  for (const auto& c : cases) {
    const std::string label = c.keys[0].values[0] + (c.keys.size() > 1 ? " with a key" : "");
    // The old window goes first, so the next one is built from the new keys and starts in its own
    // lock state.
    window_.reset();
    now_ = k1540;
    build_at(c.keys, &now_);
    const QList<QAction*> actions = window().findChild<QToolBar*>("toolBar")->actions();
    // With the type None the toolbar does not offer the action.
    EXPECT_EQ(actions.contains(lock_action()), c.lock_action) << label;
    if (!c.code) {
      EXPECT_FALSE(window().locked()) << label;
      // An empty script: it answers nothing and is there to show that no dialog appeared.
      ModalAnswers none({});
      EXPECT_TRUE(window().unlockTools()) << label;
      window().close();
      EXPECT_FALSE(window().locked()) << label << ": hiding locks nothing";
      EXPECT_TRUE(none.seen().empty()) << label;
      continue;
    }
    EXPECT_TRUE(window().locked()) << label;
    {
      // A wrong code leaves the tools locked but does not prevent the right one from being
      // accepted straight afterwards.
      ModalAnswers answers({type_and_confirm(c.refused), press(QMessageBox::Ok)});
      EXPECT_FALSE(window().unlockTools()) << label;
    }
    {
      ModalAnswers answers({type_and_confirm(c.code)});
      EXPECT_TRUE(window().unlockTools()) << label;
    }
  }
}

// Uses the lock fixture unchanged, under a name of its own for the commands sent to the
// hypervisor.
class HypervisorCommands : public ToolsLock {};

// Takes both commands through the same three steps on one window: right code then No, wrong code,
// and unlocked with Yes. Requests are counted by token, so the Restart already sent does not
// disturb the checks for Shutdown.
TEST_F(HypervisorCommands, RestartAndShutdownAreSentOnlyAfterYes) {
  const struct {
    const char* action;
    const char* question;
    int32_t token;
  } commands[] = {{"actionRestart", "Confirmation|Restart Orvanta Hypervisor?", TK_WARDEN_GLOBALRESTART},
                  {"actionShutdown", "Confirmation|Shutdown Orvanta Hypervisor?", TK_CMP_TERM_NOW}};
  build_at({}, &now_);
  for (const auto& command : commands) {
    QAction* action = window().findChild<QAction*>(command.action);
    ASSERT_NE(action, nullptr);
    // Locked: the code first, then No: nothing is sent.
    window().lockTools(true);
    {
      ModalAnswers answers({type_and_confirm("6275"), press(QMessageBox::No)});
      action->trigger();
      // The order matters: the code is asked for before the question.
      EXPECT_EQ(answers.seen(), (std::vector<std::string>{"Unlock tools|Please enter the password", command.question}));
    }
    EXPECT_EQ(hypervisor_.count(command.token), 0u) << command.action;
    // A wrong code: no question, nothing sent.
    window().lockTools(true);
    {
      ModalAnswers answers({type_and_confirm("0000"), press(QMessageBox::Ok)});
      action->trigger();
      // The password dialog and the message about the wrong code; a third entry would be the
      // question.
      EXPECT_EQ(answers.seen().size(), 2u);
    }
    EXPECT_EQ(hypervisor_.count(command.token), 0u) << command.action;
    // Unlocked, Yes: the token to the hypervisor, no data, format 0.
    window().lockTools(false);
    {
      ModalAnswers answers({press(QMessageBox::Yes)});
      action->trigger();
      EXPECT_EQ(answers.seen(), (std::vector<std::string>{command.question}));
    }
    // The request arrives asynchronously, so it is waited for. The counts above were 0, which
    // makes this the first request with the token.
    ASSERT_TRUE(hypervisor_.wait_for(command.token, 1)) << command.action;
    const quenzo_test::Request sent = hypervisor_.requests(command.token)[0];
    EXPECT_EQ(sent.payload, "");
    EXPECT_EQ(sent.format, 0);
  }
}

TEST_F(HypervisorCommands, WithTheLockOffShutdownAsksOnlyForTheConfirmation) {
  build_at({{"PasswordType", {"None"}}}, &now_);
  {
    ModalAnswers answers({press(QMessageBox::Yes)});
    // Called directly instead of through the action, so the lock check and the question belong to
    // shutdown() itself.
    window().shutdown();
    EXPECT_EQ(answers.seen(), (std::vector<std::string>{"Confirmation|Shutdown Orvanta Hypervisor?"}));
  }
  EXPECT_TRUE(hypervisor_.wait_for(TK_CMP_TERM_NOW, 1));
}

// The viewers: stand-ins in the working folder that write their name as
// started, their arguments and a variable of the monitor's environment.
class Viewers : public MonitorTest {
 protected:
  // The viewers are looked up in the working folder, so it is switched to the scratch folder. The
  // variable shows whether a viewer inherits the monitor's environment.
  void SetUp() override {
    folder_ = std::make_unique<quenzo_test::WorkingFolder>(work_.path());
    setenv("LOOKOUT_TEST_MARK", "from the monitor", 1);
  }
  void TearDown() override { unsetenv("LOOKOUT_TEST_MARK"); }
  // The script prints its own name, the number of arguments, each argument in brackets and the
  // variable. The brackets make an empty argument visible as []. It writes to a temporary name and
  // renames it at the end, so a reader never finds a half-written record.
  void stand_in(const std::string& name) {
    const std::string path = work_.write(
        name, "#!/bin/sh\n{ echo \"$0\"; echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; echo \"$LOOKOUT_TEST_MARK\"; } > " +
                  name + ".args.tmp && mv " + name + ".args.tmp " + name + ".args\n");
    // Without the execute permission the script could not be started as a program.
    chmod(path.c_str(), 0755);
  }
  // The viewer runs as a separate process, so its record is waited for.
  std::vector<std::string> arguments(const std::string& name) {
    return quenzo_test::wait_for_lines(work_.file(name + ".args"), 1);
  }
  quenzo_test::ScratchDir work_{"lookout-viewers"};
  // Declared after work_ and therefore destroyed before the scratch folder it refers to.
  std::unique_ptr<quenzo_test::WorkingFolder> folder_;
};

TEST_F(Viewers, StartedByTheirFileNamesWithTheLogFile) {
  stand_in("quillscope");
  stand_in("vellumscope");
  // Without a log file quillscope still gets one argument, an empty one, while vellumscope gets
  // none.
  const struct {
    std::optional<std::string> log_file;
    const char* action;
    std::vector<std::string> recorded;
  } cases[] = {
      {"/srv/store/log/warden.log", "actionLog",
       {"quillscope", "1", "[/srv/store/log/warden.log]", "from the monitor"}},
      {std::nullopt, "actionLog", {"quillscope", "1", "[]", "from the monitor"}},
      {std::nullopt, "actionAuditLog", {"vellumscope", "0", "from the monitor"}},
  };
  for (const auto& c : cases) {
    if (c.log_file)
      setenv("WARDENLOGFILE", c.log_file->c_str(), 1);
    else
      unsetenv("WARDENLOGFILE");
    window_.reset();
    build();
    handshake();
    const std::string name = c.recorded[0];
    // The first two cases use the same viewer; a record left from the first would be taken for the
    // second.
    std::remove(work_.file(name + ".args").c_str());
    // The viewers are not guarded by the lock.
    ASSERT_TRUE(window().locked());
    ModalAnswers none({});
    window().findChild<QAction*>(c.action)->trigger();
    EXPECT_EQ(arguments(name), c.recorded) << c.action;
    EXPECT_TRUE(none.seen().empty());
  }
  unsetenv("WARDENLOGFILE");
}

TEST_F(Viewers, OneThatCannotBeStartedIsLogged) {
  // Found on PATH is not enough: the file name is taken in the working folder.
  build();
  handshake();
  // Begins after the handshake, so the record covers the two launches and not the start of the
  // window.
  quenzo_test::LogCapture log;
  window().launchVellumscope();
  window().launchQuillscope();
  EXPECT_TRUE(log.contains("ERROR", "Error launching vellumscope process. res: ")) << log.text();
  EXPECT_TRUE(log.contains("ERROR", "Error launching quillscope process. res: ")) << log.text();
  // One entry for each failed start, both logged from the shared launch function.
  EXPECT_EQ(log.count("MainWindow::launchProgram"), 2u) << log.text();
}

}  // namespace
}  // namespace lookout_test

// scripts/setup.sh: with everything installed it makes no apt-get call;
// what is missing it names, installs and checks again; and every name it
// lists is a real package that dpkg reports, so the check can ever pass.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/scratch_dir.h"

namespace {

// Stand-ins for dpkg-query, apt-get and sudo on PATH: dpkg-query reports
// every package installed unless its name is a line of "missing"; apt-get
// records its arguments in "apt.log", and "install" takes the names it was
// given off "missing" unless "stays" says they stay missing, or fails when
// "fail" exists.
void write_standins(const quenzo_test::ScratchDir& dir) {
  dir.write("bin/dpkg-query",
            "#!/bin/sh\n"
            "for last; do :; done\n"
            "if grep -qx \"$last\" " + dir.file("missing") + " 2>/dev/null; then\n"
            "  printf 'unknown ok not-installed'; exit 1\n"
            "fi\n"
            "printf 'install ok installed'\n");
  dir.write("bin/apt-get",
            "#!/bin/sh\n"
            "echo \"$*\" >> " + dir.file("apt.log") + "\n"
            "[ \"$1\" = install ] || exit 0\n"
            "[ -e " + dir.file("fail") + " ] && exit 100\n"
            "[ -e " + dir.file("stays") + " ] || : > " + dir.file("missing") + "\n"
            "exit 0\n");
  dir.write("bin/sudo", "#!/bin/sh\nexec \"$@\"\n");
  for (const char* name : {"bin/dpkg-query", "bin/apt-get", "bin/sudo"}) ::chmod(dir.file(name).c_str(), 0755);
}

quenzo_test::ChildResult run_setup(const quenzo_test::ScratchDir& dir, const std::vector<std::string>& args = {}) {
  std::vector<std::string> command{"/bin/bash", SETUP_SCRIPT};
  command.insert(command.end(), args.begin(), args.end());
  quenzo_test::ChildOptions options;
  options.env["PATH"] = dir.file("bin") + ":/usr/bin:/bin";
  return quenzo_test::run_child(command, std::chrono::seconds(60), options);
}

struct SetupCase {
  const char* label;
  std::string missing;  // lines of names dpkg-query reports missing
  bool install_fails;
  bool stays_missing;
  int status;
  std::string output;   // text the output holds
  std::string apt_log;  // the apt-get calls, exactly
};

TEST(SetupScript, InstallsOnlyWhatIsMissingAndSaysWhatFailed) {
  const std::vector<SetupCase> cases{
      {"everything installed", "", false, false, 0, "setup: all packages present\n", ""},
      {"one package missing", "libarchive-dev\n", false, false, 0, "setup: installing libarchive-dev\n",
       "update -qq\ninstall -y -qq --no-install-recommends libarchive-dev\n"},
      {"the install fails", "libarchive-dev\nqt6-5compat-dev\n", true, false, 1,
       "setup: could not install qt6-5compat-dev libarchive-dev", "update -qq\n"
       "install -y -qq --no-install-recommends qt6-5compat-dev libarchive-dev\n"},
      {"a name that stays missing after the install", "qt6-5compat-dev\n", false, true, 1,
       "setup: qt6-5compat-dev still not installed after apt-get", "update -qq\n"
       "install -y -qq --no-install-recommends qt6-5compat-dev\n"},
  };
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.label);
    quenzo_test::ScratchDir dir("setup");
    write_standins(dir);
    dir.write("missing", c.missing);
    if (c.install_fails) dir.write("fail", "");
    if (c.stays_missing) dir.write("stays", "");

    const quenzo_test::ChildResult run = run_setup(dir);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
    EXPECT_EQ(dir.read("apt.log"), c.apt_log);
    if (c.status == 0 && c.missing.empty()) {
      EXPECT_EQ(run.output, c.output);  // one line, nothing else
    }
  }
}

TEST(SetupScript, CheckNamesWhatIsMissingAndInstallsNothing) {
  quenzo_test::ScratchDir dir("setup");
  write_standins(dir);
  dir.write("missing", "cmake\nlibarchive-dev\n");
  const quenzo_test::ChildResult run = run_setup(dir, {"--check"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "setup: missing cmake libarchive-dev\n");
  EXPECT_EQ(dir.read("apt.log"), "");
}

// Runs with the machine's own dpkg-query: the tests run after setup, so a
// listed name that dpkg does not report (a virtual package, a misspelling)
// is caught here rather than by the next user's every call.
TEST(SetupScript, EveryListedNameIsAPackageDpkgReportsInstalled) {
  if (!std::filesystem::exists("/usr/bin/dpkg-query")) GTEST_SKIP() << "no dpkg-query on this machine";
  const quenzo_test::ChildResult listed =
      quenzo_test::run_child({"/bin/bash", SETUP_SCRIPT, "--list"}, std::chrono::seconds(60));
  ASSERT_EQ(listed.status, 0);
  EXPECT_NE(listed.output.find("qt6-5compat-dev\n"), std::string::npos);
  const quenzo_test::ChildResult checked =
      quenzo_test::run_child({"/bin/bash", SETUP_SCRIPT, "--check"}, std::chrono::seconds(60));
  EXPECT_EQ(checked.status, 0) << checked.output;
}

}  // namespace

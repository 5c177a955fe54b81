// Path expansion, the environment check, finding programs and libraries, and
// temporary names. Each test runs in its own process, so environment changes
// and chdir stay inside it.
#include <apr_errno.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/sys_util.h"
#include "pathutil_internal.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using quenzo_test::ScratchDir;

// Writes a small file into the folder; its full path.
std::string touch(const ScratchDir& dir, const std::string& name) { return dir.write(name, "x"); }

// HOME gets a fixed value so the expected strings do not depend on the machine, and NOPE is
// removed so that its lookup is sure to fail.
class PathExpansion : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", "/home/x", 1);
    ::unsetenv("NOPE");
  }
  char out[256] = {};
};

TEST_F(PathExpansion, ReplacesEveryReferenceLeftToRight) {
  EXPECT_EQ(sys_parsefilepath(nullptr, "{HOME}/a/{HOME}", out, sizeof out), 0);
  EXPECT_STREQ(out, "/home/x/a/home/x");
}

// In "/data/{HOME}" the brace follows a slash and the value starts with one, so the slash before
// the brace is dropped and "/data" joins "/home/x". Just one is dropped, which is why "//{HOME}"
// keeps two.
TEST_F(PathExpansion, ASlashBeforeAValueStartingWithOneIsNotDoubled) {
  struct Case {
    const char* path;
    const char* expected;
  };
  ::setenv("REL", "rel/dir", 1);
  for (Case c : {Case{"{HOME}{HOME}", "/home/x/home/x"}, Case{"/data/{REL}", "/data/rel/dir"},
                 Case{"/data/{HOME}", "/data/home/x"}, Case{"//{HOME}", "//home/x"}}) {
    EXPECT_EQ(sys_parsefilepath(nullptr, c.path, out, sizeof out), 0);
    EXPECT_STREQ(out, c.expected) << c.path;
  }
}

// The closing brace is searched for only behind the first opening one, so in "close}{" the earlier
// "}" does not count and the text has no reference.
TEST_F(PathExpansion, TextWithoutReferencesIsCopied) {
  EXPECT_EQ(sys_parsefilepath(nullptr, "/plain/path", out, sizeof out), 0);
  EXPECT_STREQ(out, "/plain/path");
  EXPECT_EQ(sys_parsefilepath(nullptr, "open{only", out, sizeof out), 0);
  EXPECT_STREQ(out, "open{only");
  EXPECT_EQ(sys_parsefilepath(nullptr, "close}{", out, sizeof out), 0);
  EXPECT_STREQ(out, "close}{");
}

// When the first lookup fails nothing has been written yet, so the path is copied to the output
// before the status is returned.
TEST_F(PathExpansion, UnsetVariableReturnsTheLookupStatusAndKeepsThePath) {
  EXPECT_EQ(sys_parsefilepath(nullptr, "{NOPE}/a", out, sizeof out), APR_ENOENT);
  EXPECT_STREQ(out, "{NOPE}/a");
}

// The output is rewritten after each replacement, so a later failed lookup leaves the last
// intermediate text there.
TEST_F(PathExpansion, UnsetVariableAfterAReplacementLeavesWhatWasReplaced) {
  EXPECT_EQ(sys_parsefilepath(nullptr, "{HOME}/{NOPE}/b", out, sizeof out), APR_ENOENT);
  EXPECT_STREQ(out, "/home/x/{NOPE}/b");
}

// Each pass searches again from the start of the new text: "{OUTER}/db" becomes "{HOME}/data/db",
// then "/home/x/data/db".
TEST_F(PathExpansion, ReferencesInsideValuesAreExpanded) {
  ::setenv("OUTER", "{HOME}/data", 1);
  EXPECT_EQ(sys_parsefilepath(nullptr, "{OUTER}/db", out, sizeof out), 0);
  EXPECT_STREQ(out, "/home/x/data/db");
}

TEST_F(PathExpansion, AVariableReferringToItselfStopsWithAStatus) {
  ::setenv("LOOP", "{LOOP}", 1);
  {
    quenzo_test::LogCapture log;
    // Each pass turns "/x/{LOOP}" into itself, so only the replacement counter ends the loop. The
    // message quotes the path as passed in.
    EXPECT_EQ(sys_parsefilepath(nullptr, "/x/{LOOP}", out, sizeof out), SE_CYCLIC);
    EXPECT_TRUE(log.contains("Too many references expanded in path '/x/{LOOP}'"));
  }

  ::setenv("GROW", "a{GROW}", 1);  // grows until the limit or the cut ends it
  // The text is k + 6 characters long after k replacements. With 256 bytes the 250th would cut off
  // the closing brace and end with 0, while a lower limit gives SE_CYCLIC first, so both results
  // are accepted.
  int rc = sys_parsefilepath(nullptr, "{GROW}", out, sizeof out);
  EXPECT_TRUE(rc == SE_CYCLIC || rc == 0) << rc;
}

// Exactly as many references as the limit must still succeed, because the check for a remaining
// reference comes before the check of the counter.
TEST_F(PathExpansion, ManyDistinctReferencesStayWithinTheLimit) {
  std::string path;
  for (int i = 0; i < SYS_PARSEFILEPATH_MAXEXPAND; ++i) path += "{HOME}";
  std::string expect;
  for (int i = 0; i < SYS_PARSEFILEPATH_MAXEXPAND; ++i) expect += "/home/x";
  // Each value takes 7 characters, so this holds up to 146 of them; a higher limit needs a larger
  // buffer, or the result is cut.
  char big[1024];
  EXPECT_EQ(sys_parsefilepath(nullptr, path.c_str(), big, sizeof big), 0);
  EXPECT_EQ(std::string(big), expect);
}

// A cut is not reported: "/home/x/a" ends as "/home" in 6 bytes and the result is still 0.
TEST_F(PathExpansion, OutputIsCutToItsSize) {
  char small[6];
  EXPECT_EQ(sys_parsefilepath(nullptr, "{HOME}/a", small, sizeof small), 0);
  EXPECT_STREQ(small, "/home");
  EXPECT_EQ(sys_parsefilepath(nullptr, "abcdefgh", small, sizeof small), 0);
  EXPECT_STREQ(small, "abcde");
}

// A pool passed in is used instead of a temporary one and stays the caller's to destroy.
TEST_F(PathExpansion, UsesTheCallersPool) {
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(sys_temp_pool(&pool), 0);
  EXPECT_EQ(sys_parsefilepath(pool, "{HOME}", out, sizeof out), 0);
  EXPECT_STREQ(out, "/home/x");
  apr_pool_destroy(pool);
}

TEST_F(PathExpansion, BadArgumentsAreRefused) {
  EXPECT_EQ(sys_parsefilepath(nullptr, nullptr, out, sizeof out), SE_BADPARAM);
  EXPECT_EQ(sys_parsefilepath(nullptr, "a", nullptr, 10), SE_BADPARAM);
  EXPECT_EQ(sys_parsefilepath(nullptr, "a", out, 0), SE_BADPARAM);
}

// Starts from an environment that passes, so each test breaks just what it checks. Only existence
// is tested, so a folder and a file both serve as values.
class EnvCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WARDENDATADIR", dir.path().c_str(), 1);
    ::setenv("BUNDLEDIR", dir.path().c_str(), 1);
    ::setenv("LOADERCFG", touch(dir, "bundle.xml").c_str(), 1);
  }
  ScratchDir dir{"kitbag_paths"};
  quenzo_test::LogCapture log;
};

TEST_F(EnvCheck, AllPresentGivesZero) {
  EXPECT_EQ(sys_check_env_vars(), 0);
  EXPECT_EQ(log.text(), "");
}

// Variables are checked in a fixed order and the first failure ends the check. BUNDLEDIR is still
// unset at the second call, yet the empty WARDENDATADIR is reported because it comes first.
TEST_F(EnvCheck, MissingOrEmptyVariableIsNamed) {
  ::unsetenv("BUNDLEDIR");
  EXPECT_EQ(sys_check_env_vars(), 1);
  const std::string captured = log.text();
  EXPECT_NE(captured.find("<ERROR> "), std::string::npos);
  EXPECT_NE(captured.find("Missing required environment variable: BUNDLEDIR; ["), std::string::npos) << captured;
  EXPECT_NE(captured.find(" - sys_check_env_vars - "),
            std::string::npos)
      << captured;
  ::setenv("WARDENDATADIR", "", 1);
  EXPECT_EQ(sys_check_env_vars(), 1);
  EXPECT_TRUE(log.contains("Missing required environment variable: WARDENDATADIR;"));
}

TEST_F(EnvCheck, ValueNamingNothingIsInvalid) {
  std::string gone = dir.path() + "/gone.xml";
  ::setenv("LOADERCFG", gone.c_str(), 1);
  EXPECT_EQ(sys_check_env_vars(), 1);
  EXPECT_TRUE(log.contains("Invalid environment variable: LOADERCFG (" + gone + ")"));
}

class FindExe : public ::testing::Test {
 protected:
  ScratchDir work{"kitbag_paths"};
  ScratchDir bin{"kitbag_paths"};
  // Built from work.path(), so it must be declared after work; it is also destroyed before that
  // folder.
  quenzo_test::WorkingFolder inside{work.path()};
  char out[512] = {};
};

// The empty entry between the two colons is skipped and does not stand for the current directory.
TEST_F(FindExe, LooksAlongPath) {
  std::string tool = touch(bin, "kitbag_probe_tool");
  ::setenv("PATH", ("/nonexistent::" + bin.path()).c_str(), 1);
  EXPECT_EQ(sys_findexe("kitbag_probe_tool", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), tool);
}

// The first folder in PATH that has the name wins, so the expected path depends on whether
// /usr/bin holds sh.
TEST_F(FindExe, ShellFromUsrBinOrBin) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_EQ(sys_findexe("sh", out, sizeof out), 1);
  EXPECT_STREQ(out, fs::exists("/usr/bin/sh") ? "/usr/bin/sh" : "/bin/sh");
}

// The name is tried as given before PATH is read, and returned unchanged, not as a full path.
TEST_F(FindExe, ANameThatExistsIsTheAnswer) {
  touch(work, "local_tool");
  ::symlink("nowhere", (work.path() + "/dangling").c_str());
  EXPECT_EQ(sys_findexe("local_tool", out, sizeof out), 1);
  EXPECT_STREQ(out, "local_tool");
  EXPECT_EQ(sys_findexe("dangling", out, sizeof out), 1);  // a link counts as it is
}

TEST_F(FindExe, NotFoundEmptiesTheOutput) {
  ::setenv("PATH", bin.path().c_str(), 1);
  touch(bin, "only_in_path");
  // Old content shows that the output is emptied even when the name has a slash and the search
  // ends early.
  std::snprintf(out, sizeof out, "stale");
  EXPECT_EQ(sys_findexe("./nothere", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(sys_findexe("./only_in_path", out, sizeof out), 0);  // a path is not searched for
  EXPECT_EQ(sys_findexe("missing_tool", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  ::unsetenv("PATH");
  // An unset PATH is treated as an empty list.
  EXPECT_EQ(sys_findexe("only_in_path", out, sizeof out), 0);
}

TEST_F(FindExe, DirectoriesAreNotPrograms) {
  fs::create_directory(bin.path() + "/subdir");
  ::setenv("PATH", bin.path().c_str(), 1);
  EXPECT_EQ(sys_findexe("subdir", out, sizeof out), 0);
}

// "/kitbag_probe_tool" alone has 18 characters, so the match cannot fit in 10 bytes. It is passed
// over rather than cut, since a cut path would name something else.
TEST_F(FindExe, APathTooLongForTheOutputIsNotAnAnswer) {
  touch(bin, "kitbag_probe_tool");
  ::setenv("PATH", bin.path().c_str(), 1);
  char small[10];
  EXPECT_EQ(sys_findexe("kitbag_probe_tool", small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

TEST_F(FindExe, BadArgumentsGive22) {
  EXPECT_EQ(sys_findexe(nullptr, out, sizeof out), 22);
  EXPECT_EQ(sys_findexe("", out, sizeof out), 22);
  EXPECT_EQ(sys_findexe("sh", nullptr, 10), 22);
  EXPECT_EQ(sys_findexe("sh", out, 0), 22);
}

TEST_F(FindExe, FindLibTriesThePlatformNameFirst) {
  std::string lib = touch(bin, "libloader.so");
  touch(bin, "loader");
  EXPECT_EQ(sys_findlib(bin.path().c_str(), "loader", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), lib);
  // With libloader.so gone, the second candidate, the bare name, is found.
  fs::remove(lib);
  EXPECT_EQ(sys_findlib(bin.path().c_str(), "loader", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), bin.path() + "/loader");
  EXPECT_EQ(sys_findlib(bin.path().c_str(), "absent", out, sizeof out), 0);
  EXPECT_EQ(sys_findlib(bin.path().c_str(), "", out, sizeof out), 0);
  EXPECT_EQ(sys_findlib(bin.path().c_str(), nullptr, out, sizeof out), 0);
}

TEST_F(FindExe, FindLibDefaultsToTheCurrentDirectory) {
  touch(work, "libplugin.so");
  EXPECT_EQ(sys_findlib("", "plugin", out, sizeof out), 1);
  EXPECT_EQ(fs::path(out), fs::current_path() / "libplugin.so");
  // Without an output buffer the call only answers whether the library exists.
  EXPECT_EQ(sys_findlib(nullptr, "plugin", nullptr, 0), 1);
}

// The millisecond is written in hex without padding: 999 gives 3e7, 10 gives a. A slash is added
// only if the directory lacks one at its end.
TEST(TempName, FormatsDirectoryPrefixAndMillisecond) {
  char out[64];
  struct Case {
    const char* dir;
    int ms;
    const char* expected;
  };
  for (Case c : {Case{"/tmp/", 999, "/tmp/x3e7.tmp"}, Case{"/tmp", 999, "/tmp/x3e7.tmp"}, Case{"/tmp", 0, "/tmp/x0.tmp"},
                 Case{"", 10, "xa.tmp"}, Case{nullptr, 10, "xa.tmp"}}) {
    kitbag::format_tempname(c.dir, "x", c.ms, out, sizeof out);
    EXPECT_STREQ(out, c.expected);
  }
  // Eight bytes leave room for seven characters, so "/tmp/x3e7.tmp" is cut inside the number.
  char small[8];
  kitbag::format_tempname("/tmp/", "x", 999, small, sizeof small);
  EXPECT_STREQ(small, "/tmp/x3");
}

TEST(TempName, UsesTheCurrentMillisecond) {
  char out[64];
  EXPECT_EQ(sys_gettempname("/var/tmp", "db", out, sizeof out), 0);
  std::cmatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("/var/tmp/db([0-9a-f]{1,3})\\.tmp"))) << out;
  // Three hex digits could reach 4095, so the pattern alone does not prove the range 0 to 999.
  EXPECT_LT(std::stoi(m[1].str(), nullptr, 16), 1000);
  EXPECT_EQ(sys_gettempname("/tmp", "x", nullptr, 10), SE_BADPARAM);
}

}  // namespace

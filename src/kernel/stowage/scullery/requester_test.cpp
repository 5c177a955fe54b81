// Reading the requester of a pinned connection from COMPONENT, and the
// rules by which it counts as gone.
#include "requester.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace scullery {
namespace {

TEST(Requester, IsReadFromTheComponentTextAsTheDriverWritesIt) {
  const struct {
    const char* component;
    const char* name;
    pid_t pid;
  } cases[] = {
      {"tabulon2.(4242:0x7F3A)", "tabulon2", 4242},
      {"a.b.c.(17:0x1)", "a.b.c", 17},           // dots in the name: the last ".(" counts
      {".(17:0x1)", "", 17},                      // WARDENCOMPNAME unset
      {"odd.(x.(18:0x1)", "odd.(x", 18},
      {"tabulon2.(4242)", "tabulon2", 4242},      // no thread part
      {"tabulon2.(:0x1)", "tabulon2", 0},         // no process id
      {"tabulon2.(-5:0x1)", "tabulon2", 0},
      {"tabulon2.(12a:0x1)", "tabulon2", 0},
      {"tabulon2.(99999999999999:0x1)", "tabulon2", 0},
      {"tabulon2", "", 0},                        // no process part at all
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    const Requester r = read_requester(c.component, "local");
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(r.host, "local");
    EXPECT_TRUE(r.local());
  }
  EXPECT_FALSE(read_requester("x.(1:0x1)", "10.0.0.1").local());
  EXPECT_FALSE(read_requester("x.(1:0x1)", "").local());
}

TEST(Requester, OnThisMachineIsGoneOnlyOnceItsProcessHasEnded) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string ended = std::to_string(child);
  const std::string own = std::to_string(getpid());
  EXPECT_TRUE(local_requester_gone(read_requester("t.(" + ended + ":0x1)", "local")));
  EXPECT_FALSE(local_requester_gone(read_requester("t.(" + own + ":0x1)", "local")));
  // Elsewhere, or where it runs is not told: the number means nothing here.
  EXPECT_FALSE(local_requester_gone(read_requester("t.(" + ended + ":0x1)", "10.0.0.1")));
  EXPECT_FALSE(local_requester_gone(read_requester("t.(" + ended + ":0x1)", "")));
  EXPECT_FALSE(local_requester_gone(read_requester("t.(0:0x1)", "local")));
}

TEST(Requester, ElsewhereIsReplacedByAnotherProcessOfTheSameNameFromTheSameHost) {
  const Requester holder = read_requester("till.(100:0x1)", "10.0.0.1");
  const struct {
    const char* label;
    Requester newer;
    bool replaced;
  } cases[] = {
      {"another process", read_requester("till.(101:0x2)", "10.0.0.1"), true},
      {"the same process, another thread", read_requester("till.(100:0x2)", "10.0.0.1"), false},
      {"another host", read_requester("till.(101:0x1)", "10.0.0.2"), false},
      {"another name", read_requester("tally.(101:0x1)", "10.0.0.1"), false},
      {"no process id", read_requester("till.(x:0x1)", "10.0.0.1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(replaced_by(holder, c.newer), c.replaced) << c.label;
  // A holder on this machine, without a name or without a host is judged
  // by its process only.
  EXPECT_FALSE(replaced_by(read_requester("till.(100:0x1)", "local"), read_requester("till.(101:0x1)", "local")));
  EXPECT_FALSE(replaced_by(read_requester(".(100:0x1)", "10.0.0.1"), read_requester(".(101:0x1)", "10.0.0.1")));
  EXPECT_FALSE(replaced_by(read_requester("till.(100:0x1)", ""), read_requester("till.(101:0x1)", "")));
}

}  // namespace
}  // namespace scullery

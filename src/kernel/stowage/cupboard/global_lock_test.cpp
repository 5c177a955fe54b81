// The cross-process lock file: its name, attaching, and a second process
// that waits while the first holds the lock.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cupboard_fixture.h"

namespace {

// Checks the lock file through its whole life: created by initializeGlobalLock, opened by
// attachGlobalLock, locked, unlocked and closed. SetUp provides the three environment variables
// that the lock calls need, and lock_file() gives the path expected from them. The last test forks
// a child that reports its progress through marker files, since the two processes share no memory.
class GlobalLock : public CupboardTest {
 protected:
  void SetUp() override {
    CupboardTest::SetUp();
    std::filesystem::create_directories(path("bundles/tabulon"));
    setenv("BUNDLEDIR", "bundles/tabulon/", 1);
    setenv("CURNODEID", "N1", 1);
    setenv("WARDENCOMPNAME", "tabulon", 1);
  }
  std::string lock_file() const { return path("bundles/tabulon/N1_tabulon.flock"); }

  // Waits (bounded) until the file exists.
  static bool wait_for_file(const std::string& file) {
    // At most 500 waits of 10 ms, so about 5 seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(file)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(GlobalLock, NamedInTheAbsoluteBundleFolderAndLeftOnDisk) {
  apr_file_t* attached = nullptr;
  // Attaching does not create the file: before initialization it gives 20001 (APR_ENOSTAT).
  EXPECT_EQ(attachGlobalLock(pool_, &attached), 20001);
  apr_file_t* file = nullptr;
  ASSERT_EQ(initializeGlobalLock(pool_, &file), 0);
  struct stat info{};
  ASSERT_EQ(stat(lock_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(globalLock(file), 0);
  EXPECT_EQ(globalUnlock(file), 0);
  ASSERT_EQ(attachGlobalLock(pool_, &attached), 0);
  EXPECT_EQ(destroyGlobalLock(&attached), 0);
  EXPECT_EQ(attached, nullptr);
  EXPECT_EQ(destroyGlobalLock(&file), 0);
  EXPECT_TRUE(exists(lock_file()));

  // A second initialization replaces the file.
  write("bundles/tabulon/N1_tabulon.flock", "old");
  ASSERT_EQ(initializeGlobalLock(pool_, &file), 0);
  EXPECT_EQ(read_file(lock_file()), "");
  EXPECT_EQ(destroyGlobalLock(&file), 0);
}

TEST_F(GlobalLock, MissingEnvironmentGives12) {
  for (const char* name : {"CURNODEID", "WARDENCOMPNAME", "BUNDLEDIR"}) {
    // Copied before unsetenv, which may invalidate getenv's pointer; restoring it below leaves one
    // variable missing per pass.
    const std::string saved = getenv(name);
    unsetenv(name);
    apr_file_t* file = nullptr;
    EXPECT_EQ(initializeGlobalLock(pool_, &file), 12) << name;
    EXPECT_EQ(attachGlobalLock(pool_, &file), 12) << name;
    setenv(name, saved.c_str(), 1);
  }
}

TEST_F(GlobalLock, ASecondProcessWaitsUntilTheFirstUnlocks) {
  apr_file_t* file = nullptr;
  ASSERT_EQ(initializeGlobalLock(pool_, &file), 0);
  ASSERT_EQ(globalLock(file), 0);
  const std::string attached = path("attached"), got = path("got");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, nullptr);
    apr_file_t* mine = nullptr;
    if (attachGlobalLock(pool, &mine) != 0) _exit(2);
    // The temporary stream closes at the end of the statement, so the marker is on disk before the
    // child blocks in globalLock.
    std::ofstream(attached) << "1";
    if (globalLock(mine) != 0) _exit(3);
    std::ofstream(got) << "1";
    globalUnlock(mine);
    // _exit keeps the child from running the parent's test teardown and exit handlers.
    _exit(0);
  }
  ASSERT_TRUE(wait_for_file(attached));
  // Gives the child time to reach globalLock; without it, a missing marker would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(exists(got));
  ASSERT_EQ(globalUnlock(file), 0);
  int status = -1;
  for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // After about 10 seconds without an exit, status is still -1, which does not count as a normal
  // exit, so the child is killed and reaped.
  if (!WIFEXITED(status)) kill(child, SIGKILL), waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(exists(got));
  EXPECT_EQ(destroyGlobalLock(&file), 0);
}

}  // namespace

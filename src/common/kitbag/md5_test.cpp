// File MD5 as upper-case text (checked against md5sum) and HMAC-MD5 as
// lower-case text (RFC 2202 vectors, output size rules).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "kitbag/sys_digest.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

// Compares sys_file_md5 with a known digest and with the system's md5sum, and sys_hmac_md5 with
// published vectors, then covers the refused arguments of both. The file tests share a fixture
// with a pool and a scratch directory. The digest text is allocated from that pool, so it is valid
// only until TearDown destroys the pool. The HMAC tests need neither, because the caller supplies
// the output buffer.
class FileMd5 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sys_temp_pool(&pool_), 0); }
  void TearDown() override { apr_pool_destroy(pool_); }
  std::string write_file(const std::string& name, const std::string& bytes) { return scratch_.write(name, bytes); }
  apr_pool_t* pool_ = nullptr;
  quenzo_test::ScratchDir scratch_{"kitbag_md5"};
  // A reference into scratch_, which must therefore be declared first.
  const std::string& dir_ = scratch_.path();
};

std::string md5sum_of(const std::string& path) {
  quenzo_test::ChildOptions options;
  options.output = quenzo_test::ChildOptions::Output::pipe_stdout;
  const std::string line = quenzo_test::run_child({"/usr/bin/md5sum", path}, std::chrono::minutes(1), options).output;
  // md5sum prints the 32 digits first and the file name after them. Shorter output, as from a
  // failed run, becomes an empty string, which the caller's size check reports.
  std::string out = line.size() >= 32 ? line.substr(0, 32) : std::string();
  // md5sum writes lower case while sys_file_md5 writes upper case. The cast is needed because
  // toupper is undefined for negative char values.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST_F(FileMd5, EmptyFileGivesTheEmptyDigest) {
  char* hex = nullptr;
  ASSERT_EQ(sys_file_md5(write_file("empty", "").c_str(), &hex, pool_), 0);
  EXPECT_STREQ(hex, "D41D8CD98F00B204E9800998ECF8427E");
}

TEST_F(FileMd5, FileOfSeveralChunksMatchesMd5sum) {
  std::string bytes;
  // 3 * 4096 + 123 bytes make three full chunks and a short one. i * 131 alone repeats every 256
  // bytes, which would make all full chunks equal; the i / 7 term makes them differ, so chunks
  // read twice or in the wrong order change the digest.
  for (int i = 0; i < 3 * 4096 + 123; ++i) bytes.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  const std::string path = write_file("data.bin", bytes);
  char* hex = nullptr;
  ASSERT_EQ(sys_file_md5(path.c_str(), &hex, pool_), 0);
  const std::string expected = md5sum_of(path);
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(std::string(hex), expected);
}

TEST_F(FileMd5, MissingFileReturnsFileOpenAndLogs) {
  std::vector<std::string> captured;
  // A non-null start value shows that the function clears the result itself on failure.
  char* hex = reinterpret_cast<char*>(1);
  const std::string path = dir_ + "/missing";
  {
    quenzo_test::LogCapture log;
    EXPECT_EQ(sys_file_md5(path.c_str(), &hex, pool_), SE_APR_FILEOPEN);
    // Copied while the capture still exists; the checks after the block work on the copy.
    captured = log.lines();
  }
  EXPECT_EQ(hex, nullptr);
  ASSERT_EQ(captured.size(), 1u);
  // Finding the text at position 0 means that the line starts with it.
  EXPECT_EQ(captured[0].rfind("<ERROR>", 0), 0u) << captured[0];
  EXPECT_NE(captured[0].find("Error opening file for reading: " + path + ". rc: "), std::string::npos);
  EXPECT_NE(captured[0].find("calculate_md5"), std::string::npos);
}

TEST_F(FileMd5, DirectoryCannotBeReadAndReturnsFileOpen) {
  char* hex = nullptr;
  // On Linux a directory can be opened for reading but not read, so this reaches the read error,
  // which returns the same code as a failed open.
  EXPECT_EQ(sys_file_md5(dir_.c_str(), &hex, pool_), SE_APR_FILEOPEN);
  EXPECT_EQ(hex, nullptr);
}

TEST_F(FileMd5, NullArgumentsAreRefused) {
  char* hex = nullptr;
  // The arguments are checked before any file is opened, so "x" does not need to exist.
  EXPECT_EQ(sys_file_md5(nullptr, &hex, pool_), SE_BADPARAM);
  EXPECT_EQ(sys_file_md5("x", nullptr, pool_), SE_BADPARAM);
  EXPECT_EQ(sys_file_md5("x", &hex, nullptr), SE_BADPARAM);
}

struct HmacCase {
  std::string key;
  std::string message;
  const char* digest;
};

TEST(HmacMd5, Rfc2202Vectors) {
  // The 80-byte keys exceed the 64-byte block and are replaced by their digest first; the shorter
  // ones, from 4 to 25 bytes, are padded with zeros.
  const std::vector<HmacCase> cases = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    std::array<char, 33> out;
    // Filled so that the comparison below succeeds only if the function wrote the terminator too.
    out.fill('x');
    ASSERT_EQ(sys_hmac_md5(c.key.data(), c.key.size(), c.message.data(), c.message.size(), out.data(), out.size()),
              0);
    EXPECT_STREQ(out.data(), c.digest) << c.message;
  }
}

TEST(HmacMd5, OutputOf32BytesIsRefusedAndLeftZeroed) {
  std::array<char, 32> out;
  out.fill('x');
  // The text takes 32 characters plus a NUL, so 32 bytes are one too few. The buffer is cleared
  // before its size is checked, which is why a refused call still leaves zeros.
  EXPECT_EQ(sys_hmac_md5("k", 1, "m", 1, out.data(), out.size()), SE_BADPARAM);
  for (char c : out) EXPECT_EQ(c, '\0');
}

TEST(HmacMd5, OutputOf33BytesTakesTheTextAndItsNul) {
  std::array<char, 40> out;
  out.fill('x');
  // The buffer has 40 bytes but the call is told 33, so the bytes from index 33 on show whether it
  // keeps to the given size.
  ASSERT_EQ(sys_hmac_md5("Jefe", 4, "what do ya want for nothing?", 28, out.data(), 33), 0);
  EXPECT_STREQ(out.data(), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(out[33], 'x');  // nothing written past the given size
}

TEST(HmacMd5, NullOutputOrMissingBytesAreRefused) {
  std::array<char, 33> out{};
  EXPECT_EQ(sys_hmac_md5("k", 1, "m", 1, nullptr, 33), SE_BADPARAM);
  // A null pointer is refused only together with a non-zero length; with length 0, as in the last
  // call, it stands for empty input.
  EXPECT_EQ(sys_hmac_md5(nullptr, 3, "m", 1, out.data(), out.size()), SE_BADPARAM);
  EXPECT_EQ(sys_hmac_md5("k", 1, nullptr, 3, out.data(), out.size()), SE_BADPARAM);
  // Empty key and empty message are valid.
  EXPECT_EQ(sys_hmac_md5(nullptr, 0, nullptr, 0, out.data(), out.size()), 0);
  EXPECT_STREQ(out.data(), "74e6f7298a9c2d168935f58c001bad88");
}

}  // namespace

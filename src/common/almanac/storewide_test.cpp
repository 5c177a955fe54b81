// The reply of a store-wide request turned into one block of text pointers
// and texts: several values, a trailing NUL or not, empty values, an empty
// acknowledgement, refusals; the block comes from the given instance and one
// release frees it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "almanac/cfgeasy.h"
#include "almanac_internal.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_mem.h"
#include "support/fake_hypervisor.h"
#include "support/ports.h"
#include "support/tracked.h"
#include "switchyard/context.h"
#include "switchyard/easy.h"
#include "switchyard/params.h"
#include "switchyard/service.h"
#include "switchyard/tokens.h"

namespace {

// A reply as the bus hands it out: data followed by a NUL in memory.
struct Reply {
  // Value initialisation zeroes the fields the constructor doesn't set.
  MB_Message message{};
  std::vector<char> bytes;
  Reply(int32_t token, std::string_view data) : bytes(data.begin(), data.end()) {
    // The terminator lies outside the message: size is taken from data, so "a\0b" gives size 3
    // with four bytes in memory.
    bytes.push_back('\0');
    message.magic = MB_MAGIC;
    message.token = token;
    message.format = FM_PARAM;
    message.size = static_cast<int32_t>(data.size());
    // With no data the pointer is null and the size 0, the pair that storewide_reply takes as an
    // acknowledgement without a value. Otherwise it points into this object's own bytes, so a
    // copied Reply would still refer to the first one's buffer.
    message.data = data.empty() ? nullptr : bytes.data();
  }
};

// Also checks that the list ends in a null pointer at index count. That slot exists even when the
// data ends in a NUL: "a\0b\0" has two NULs, so the block holds four zeroed pointers, of which two
// are filled.
std::vector<std::string> texts(char** values, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(values[i]);
  EXPECT_EQ(values[count], nullptr);
  return out;
}

TEST(StoreWideReply, AcknowledgementBecomesOneBlockOfTexts) {
  using std::string_view_literals::operator""sv;
  struct Case {
    // Held as a view with its length, because the NULs inside the data are part of it; a
    // conversion from a plain literal would stop at the first one.
    std::string_view data;
    std::vector<std::string> expected;
  } cases[] = {
      {"a\0b"sv, {"a", "b"}},
      {"a\0b\0"sv, {"a", "b"}},
      {"single"sv, {"single"}},
      {"a\0\0b"sv, {"a", "", "b"}},
      {"192.168.0.10\0" "192.168.0.11\0" "192.168.0.12"sv, {"192.168.0.10", "192.168.0.11", "192.168.0.12"}},
  };
  // An instance of its own lets sys_memusage count just the blocks made here, so the zero expected
  // after each release isn't blurred by other allocations.
  sys_meminst* inst = sys_membegin(__FILE__, __LINE__);
  ASSERT_NE(inst, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data.size() << " bytes");
    Reply reply(TK_SYS_ACK, c.data);
    int count = -1;
    char** values = nullptr;
    EXPECT_EQ(almanac_detail::storewide_reply(&reply.message, inst, &count, &values, __FILE__, __LINE__),
              SE_SUCCESS);
    // Fatal on failure, since texts() reads through the pointer.
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(texts(values, count), c.expected);
    EXPECT_GT(sys_memusage(inst, __FILE__, __LINE__), 0);
    // The texts are copies: the reply may go.
    std::memset(reply.bytes.data(), 'x', reply.bytes.size());
    EXPECT_EQ(texts(values, count), c.expected);
    sys_memrelease(values, inst, __FILE__, __LINE__);
    // Back to zero after a single release: pointers and texts share one block, and values is its
    // start.
    EXPECT_EQ(sys_memusage(inst, __FILE__, __LINE__), 0);
  }
  sys_memdestroy(&inst);
}

// These outcomes must leave the caller's variables alone. A count of 42 and a pointer to a local
// array are values storewide_reply would never produce here, so a reset to 0 or null would show up
// as well as a real result.
TEST(StoreWideReply, RefusalsAndEmptyAcknowledgements) {
  struct Case {
    const char* name;
    int32_t token;
    std::string_view data;
    int status;
  } cases[] = {
      {"ack without data", TK_SYS_ACK, "", SE_SUCCESS},
      {"nak", TK_SYS_NAK, "", SE_CFGBADNAME},
      {"nak with data", TK_SYS_NAK, "a", SE_CFGBADNAME},
      {"service's own token", TK_OUTLETBOARD_GET, "a", SE_CFGBADNAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply(c.token, c.data);
    int count = 42;
    char* sentinel[1] = {nullptr};
    char** values = sentinel;
    // No instance is passed in this test, so the overall total of tracked bytes is compared
    // instead.
    const int64_t before = quenzo_test::tracked_bytes();
    EXPECT_EQ(almanac_detail::storewide_reply(&reply.message, nullptr, &count, &values, __FILE__, __LINE__),
              c.status);
    EXPECT_EQ(count, 42);
    EXPECT_EQ(values, sentinel);
    EXPECT_EQ(quenzo_test::tracked_bytes(), before);
  }
  int count = 0;
  char** values = nullptr;
  // A missing reply takes the same path as a refusal.
  EXPECT_EQ(almanac_detail::storewide_reply(nullptr, nullptr, &count, &values, __FILE__, __LINE__), SE_CFGBADNAME);
}

// The null handle is harmless because the argument check returns before anything is sent. The
// calls leave out key, count and values in turn.
TEST(StoreWideKey, MissingArgumentsAreRefused) {
  int count = 0;
  char** values = nullptr;
  EXPECT_EQ(cfgeasy_GetStoreWideKey(nullptr, nullptr, nullptr, &count, &values, __FILE__, __LINE__), SE_BADPARAM);
  EXPECT_EQ(cfgeasy_GetStoreWideKey(nullptr, "Key", nullptr, nullptr, &values, __FILE__, __LINE__), SE_BADPARAM);
  EXPECT_EQ(cfgeasy_GetStoreWideKey(nullptr, "Key", nullptr, &count, nullptr, __FILE__, __LINE__), SE_BADPARAM);
}

}  // namespace

namespace {

// A store configuration service on its own bus context: answers
// TK_OUTLETBOARD_GET for the published keys it is given, refuses the rest.
class FakeStoreWideConfig {
 public:
  // The service is created with port 0, and port() later reports the one found in the context. If
  // the context can't be made, no thread starts and port() stays 0.
  explicit FakeStoreWideConfig(std::map<std::string, std::string> published) : published_(std::move(published)) {
    MB_Service* where = MB_CreateService("127.0.0.1", 0, nullptr, __FILE__, __LINE__);
    int status = -1;
    context_ = MB_Initialize(where, "StoreWideConfig", &status, __FILE__, __LINE__);
    MB_ReleaseService(where);
    EXPECT_EQ(status, 0);
    // Started in the constructor body, when every member already exists; serve() uses the mutex
    // and the list, which are declared after the thread.
    if (context_) thread_ = std::thread([this] { serve(); });
  }
  // The order matters: serve() leaves its loop only when MB_GetMessage returns null, so the
  // shutdown comes before the join, and the context is finalized only once the thread no longer
  // uses it.
  ~FakeStoreWideConfig() {
    if (context_) MB_Shutdown(context_);
    if (thread_.joinable()) thread_.join();
    if (context_) MB_Finalize(context_);
  }
  FakeStoreWideConfig(const FakeStoreWideConfig&) = delete;
  FakeStoreWideConfig& operator=(const FakeStoreWideConfig&) = delete;

  int port() const { return context_ ? context_->port : 0; }
  // Returns a copy made under the lock, as the service thread may be appending.
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  void serve() {
    for (;;) {
      MB_Message* m = MB_GetMessage(context_, 0, 0, __FILE__, __LINE__);
      if (!m) return;
      // Built from the size, because the request carries the key without a terminator. A request
      // without data becomes the empty key.
      const std::string key = m->data ? std::string(m->data, static_cast<size_t>(m->size)) : std::string();
      {
        // The key is recorded before the reply goes out, so a caller that has its answer will find
        // its key in asked(). The lock ends with this block and isn't held during the reply.
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(key);
      }
      auto it = published_.find(key);
      if (m->token == TK_OUTLETBOARD_GET && m->format == FM_PARAM && it != published_.end()) {
        m->token = TK_SYS_ACK;
        // The size includes NULs between values, so the whole list travels as one parameter
        // buffer.
        MB_ReplyMessage(context_, m, static_cast<int32_t>(it->second.size()), FM_PARAM, it->second.data());
      } else {
        m->token = TK_SYS_NAK;
        MB_ReplyMessage(context_, m, 0, 0, nullptr);
      }
    }
  }

  std::map<std::string, std::string> published_;
  MB_Context* context_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Runs the whole path: the handle locates the service through the fake hypervisor, sends the key,
// and the answer becomes a block of texts.
TEST(StoreWideKey, ValuesComeFromTheStoreConfigurationServiceOverTheBus) {
  quenzo_test::FakeHypervisor hypervisor;
  // The explicit length keeps the inner NULs: 2 + 1 + 2 + 1 + 2 = 8 bytes. Without it the string
  // would end after "pt".
  FakeStoreWideConfig config({{"Store.Languages", std::string("pt\0en\0es", 8)}, {"Store.Name", "Lisboa"}});
  ASSERT_NE(config.port(), 0);
  hypervisor.locate("StoreWideConfig", "127.0.0.1", config.port());

  // The environment has to be in place before MB_EasyInitialize so that the handle reaches the
  // fake hypervisor.
  setenv("WARDENIP", "127.0.0.1", 1);
  setenv("WARDENPORT", std::to_string(hypervisor.port()).c_str(), 1);
  setenv("WARDENCOMPPORT", std::to_string(quenzo_test::unused_port()).c_str(), 1);
  unsetenv("WARDENPID");
  int status = -1;
  MB_EasyContext* handle = MB_EasyInitialize("AlmanacTest", &status, __FILE__, __LINE__);
  ASSERT_EQ(status, 0);
  ASSERT_NE(handle, nullptr);

  int count = 0;
  char** values = nullptr;
  ASSERT_EQ(cfgeasy_GetStoreWideKey(handle, "Store.Languages", nullptr, &count, &values, __FILE__, __LINE__), 0);
  // Fatal on a mismatch, since the next lines index up to values[2].
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(values[0], "pt");
  EXPECT_STREQ(values[1], "en");
  EXPECT_STREQ(values[2], "es");
  // Released before the next request overwrites the pointer, with the same null instance that was
  // given to the request.
  sys_memrelease(values, nullptr, __FILE__, __LINE__);

  ASSERT_EQ(cfgeasy_GetStoreWideKey(handle, "Store.Name", nullptr, &count, &values, __FILE__, __LINE__), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(values[0], "Lisboa");
  sys_memrelease(values, nullptr, __FILE__, __LINE__);

  // The old pointer is already released; null shows afterwards that the refusal stored nothing.
  values = nullptr;
  count = -1;
  EXPECT_EQ(cfgeasy_GetStoreWideKey(handle, "Store.Secret", nullptr, &count, &values, __FILE__, __LINE__),
            SE_CFGBADNAME);
  EXPECT_EQ(values, nullptr);
  // The unpublished key is in the list too, so its refusal came from the service and not from a
  // check on the caller's side.
  EXPECT_EQ(config.asked(), (std::vector<std::string>{"Store.Languages", "Store.Name", "Store.Secret"}));
  // One locate served every request through the handle's address cache.
  EXPECT_EQ(hypervisor.count(TK_WARDEN_FIND_SERVICE), 1u);
  // Finalized while the service and the hypervisor still run; both are locals destroyed after this
  // line.
  EXPECT_EQ(MB_EasyFinalize(handle), 0);
}

}  // namespace

// The C++ layer of kitbag: APR start-up and pools, the APR lock guard, list
// ranges, tracked pointers and copies, byte order, the C entry guard and the
// XML escape shared with the builder.
#include <apr_thread_mutex.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/c_entry.h"
#include "kitbag/cxx/endian.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_list.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "kitbag/xmlstr.h"
#include "support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each thread writes its own element of a vector sized beforehand, so the writes need no lock, and
// the joins come before the first read. The start value -1 differs from APR_SUCCESS, so a thread
// that stored nothing would fail the check.
TEST(EnsureApr, EveryThreadSeesTheOneInitialisation) {
  std::vector<int> seen(8, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = kitbag::ensure_apr(); });
  for (auto& t : threads) t.join();
  for (int status : seen) EXPECT_EQ(status, APR_SUCCESS);
  apr_pool_t* pool = nullptr;
  EXPECT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);  // APR is usable afterwards
  apr_pool_destroy(pool);
}

// Pool cleanup in the form APR calls back: the registered pointer comes in as `counter`, so one
// int counts the destructions of the pools it is registered with.
apr_status_t count_cleanup(void* counter) {
  ++*static_cast<int*>(counter);
  return APR_SUCCESS;
}

// The cleanup count shows when a pool dies: 1 after the inner scope ends, 2 after temp.reset().
// `destroyed` is declared after `root` and so ends its life first; a cleanup registered on `root`
// itself would write to a dead variable.
TEST(PoolPtr, DestroysItsPoolWithTheScopeAndRefusesANullParent) {
  kitbag::PoolPtr root = kitbag::make_root_pool();
  ASSERT_TRUE(root);
  int destroyed = 0;
  {
    kitbag::PoolPtr sub = kitbag::make_subpool(root.get());
    ASSERT_TRUE(sub);
    apr_pool_cleanup_register(sub.get(), &destroyed, count_cleanup, apr_pool_cleanup_null);
    EXPECT_EQ(apr_pool_parent_get(sub.get()), root.get());
  }
  EXPECT_EQ(destroyed, 1);
  // apr_pool_create takes a null parent as a request for a new root pool, so make_subpool has to
  // turn null away itself.
  EXPECT_FALSE(kitbag::make_subpool(nullptr));

  kitbag::PoolPtr temp = kitbag::make_temp_pool();
  ASSERT_TRUE(temp);
  apr_pool_cleanup_register(temp.get(), &destroyed, count_cleanup, apr_pool_cleanup_null);
  temp.reset();
  EXPECT_EQ(destroyed, 2);
}

// The trylock calls probe the mutex from the thread that already holds it. They can report
// APR_EBUSY only while the default mutex is not recursive; a nested one would let the same thread
// in again.
TEST(AprLockGuard, HoldsTheMutexForTheScopeAndCanStepOutOfIt) {
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  ASSERT_TRUE(pool);
  apr_thread_mutex_t* mutex = nullptr;
  ASSERT_EQ(apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, pool.get()), APR_SUCCESS);
  {
    kitbag::AprLockGuard guard(mutex);
    EXPECT_TRUE(guard.held());
    EXPECT_EQ(apr_thread_mutex_trylock(mutex), APR_EBUSY);
    guard.unlock();
    EXPECT_FALSE(guard.held());
    // A trylock that succeeds takes the mutex, so the probe must give it back before guard.lock(),
    // which would otherwise wait for its own thread.
    ASSERT_EQ(apr_thread_mutex_trylock(mutex), APR_SUCCESS);
    apr_thread_mutex_unlock(mutex);
    guard.lock();
    EXPECT_EQ(apr_thread_mutex_trylock(mutex), APR_EBUSY);
  }
  ASSERT_EQ(apr_thread_mutex_trylock(mutex), APR_SUCCESS);  // released at the end of the scope
  apr_thread_mutex_unlock(mutex);
  {
    // The guard goes out of scope while it holds nothing, so its destructor has to go by held()
    // and not by the mutex pointer alone.
    kitbag::AprLockGuard guard(mutex);
    guard.unlock();
  }  // not unlocked twice
  ASSERT_EQ(apr_thread_mutex_trylock(mutex), APR_SUCCESS);
  apr_thread_mutex_unlock(mutex);

  // A guard over no mutex is allowed: it reports that it holds nothing, and its destructor at the
  // end of the test has nothing to unlock.
  kitbag::AprLockGuard none(nullptr);
  EXPECT_FALSE(none.held());
}

// The node comes first, so an Item and its node share one address. The list calls below are given
// Item pointers without an offset, which depends on this order.
struct Item {
  ll_node links;
  int value;
};

// A tracked list of the values, in order.
Item* make_list(std::initializer_list<int> values) {
  Item* head = nullptr;
  for (int v : values) {
    auto* item = static_cast<Item*>(sys_calloc(sizeof(Item)));
    item->value = v;
    // The null position appends at the tail: {1, 2, 3, 4, 5} is read back in that order. The
    // zeroed block from sys_calloc gives the node empty links before it is inserted.
    ll_insert(&head, nullptr, item);
  }
  return head;
}

// Reads the list through the range under test, so a null head gives an empty vector.
std::vector<int> values_of(Item* head) {
  std::vector<int> out;
  for (Item* item : kitbag::ll_items<Item>(head)) out.push_back(item->value);
  return out;
}

TEST(LlItems, WalksHeadToTailAndAllowsRemovingTheCurrentElement) {
  EXPECT_THAT(values_of(nullptr), IsEmpty());
  Item* head = make_list({1, 2, 3, 4, 5});
  EXPECT_THAT(values_of(head), ElementsAre(1, 2, 3, 4, 5));

  // The range can also start from a const node pointer and then yields const items; 1 + 2 + 3 + 4
  // + 5 gives the 15 below.
  const ll_node* as_nodes = &head->links;
  int sum = 0;
  for (const Item* item : kitbag::ll_items<Item>(as_nodes)) sum += item->value;
  EXPECT_EQ(sum, 15);

  // The body removes the element the loop stands on. A range that looked up the next link after
  // the body would read it from a removed element.
  for (Item* item : kitbag::ll_items<Item>(head)) {
    if (item->value % 2 == 1) ll_delete(&head, item);  // the head, the middle and the tail
  }
  EXPECT_THAT(values_of(head), ElementsAre(2, 4));
  ll_kill(&head);
  EXPECT_EQ(head, nullptr);
}

TEST(Tracked, CopiesAndOwnedBlocksGiveTheirBytesBack) {
  // Usage is compared with this starting value, since other tracked blocks may be alive when the
  // test begins.
  const int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
  {
    using namespace std::string_view_literals;
    // The sv literal keeps the embedded NUL, and substr(0, 4) leaves a, NUL, b and a space. With
    // the terminator the copy takes 5 bytes, the amount checked below.
    kitbag::TrackedPtr<char> copy = kitbag::adopt_tracked(kitbag::tracked_strdup("a\0b c"sv.substr(0, 4)));
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::string(copy.get(), 5), std::string("a\0b \0", 5));
    EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__) - before, 5);

    // `line` must name the line of the tracked_strdup call, so that call has to stay directly
    // below this one.
    const int line = __LINE__ + 1;
    kitbag::TrackedPtr<char> empty = kitbag::adopt_tracked(kitbag::tracked_strdup(""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.get()[0], '\0');
    // The bookkeeping header lies directly before the block handed out, so stepping back by its
    // size reaches it.
    const auto* header = reinterpret_cast<const sys_memhdr*>(empty.get() - sizeof(sys_memhdr));
    EXPECT_STREQ(header->file, __FILE__);  // named after the caller
    EXPECT_EQ(header->line, line);

    kitbag::TrackedPtr<uint32_t> words = kitbag::tracked_calloc<uint32_t>(4);
    ASSERT_TRUE(words);
    EXPECT_EQ(words.get()[3], 0u);
    // 5 bytes for the first copy, 1 for the terminator of the empty one and 4 * 4 for the words.
    // The headers are not part of the count.
    EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__) - before, 5 + 1 + 16);
  }
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before);
}

TEST(Endian, LoadsAndStoresEachWidthInEachOrder) {
  const std::array<uint8_t, 8> bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(kitbag::load_le16(bytes), 0x2301u);
  EXPECT_EQ(kitbag::load_be16(bytes), 0x0123u);
  EXPECT_EQ(kitbag::load_le32(bytes), 0x67452301u);
  EXPECT_EQ(kitbag::load_be32(bytes), 0x01234567u);
  EXPECT_EQ(kitbag::load_le64(bytes), 0xEFCDAB8967452301u);
  EXPECT_EQ(kitbag::load_be64(bytes), 0x0123456789ABCDEFu);
  // Signed bytes (char) are read as their bit pattern.
  const char* text = "\xFF\xFE\x80\x01";
  // Where char is signed, \xFE is -2, and widening it directly would fill the upper bits with
  // ones. Each byte has to pass through an unsigned type first.
  EXPECT_EQ(kitbag::load_be32(text), 0xFFFE8001u);
  EXPECT_EQ(kitbag::load_le32(std::string_view(text, 4)), 0x0180FEFFu);

  std::array<uint8_t, 8> out{};
  kitbag::store_le64(out, 0x0123456789ABCDEFu);
  EXPECT_EQ(kitbag::load_le64(out), 0x0123456789ABCDEFu);
  EXPECT_EQ(out[0], 0xEF);
  kitbag::store_be64(out, 0x0123456789ABCDEFu);
  EXPECT_EQ(out, bytes);
  std::array<char, 6> chars{};
  // The two stores fill the six bytes without overlapping: the big-endian one puts BE EF at offset
  // 4, the little-endian one puts EF BE AD DE at offset 0 through a bare pointer.
  kitbag::store_be16(std::span(chars).subspan(4), 0xBEEF);
  kitbag::store_le32(chars.data(), 0xDEADBEEFu);
  EXPECT_EQ(std::string(chars.data(), chars.size()), std::string("\xEF\xBE\xAD\xDE\xBE\xEF", 6));
  std::array<std::byte, 2> raw{};
  kitbag::store_le16(raw, 0x1234);
  EXPECT_EQ(raw[0], std::byte{0x34});
  // Evaluated by the compiler, so load_be16 must stay usable in constant expressions.
  static_assert(kitbag::load_be16(std::array<uint8_t, 2>{0xAB, 0xCD}) == 0xABCD);
}

// GoogleTest builds a new fixture for each test, so the captured lines of one test do not reach
// the next.
class CEntry : public ::testing::Test {
 protected:
  quenzo_test::LogCapture log_;
};

// Differs from 0 and 5, the values the successful cases return, so a failure status cannot pass
// for a result.
constexpr int kNoMemory = 7;

// Covers a normal return and three kinds of throw: out of memory, another standard exception and a
// type outside std::exception. Its name, signature and namespace appear in the log text the next
// test expects, so changing them changes that text.
int entry_point(int what) {
  return kitbag::c_entry(kNoMemory, [&] {
    std::vector<int> v;
    if (what == 1) throw std::bad_alloc();
    if (what == 2) throw std::runtime_error("the reason");
    if (what == 3) throw 42;
    v.push_back(what);
    return v.back();
  });
}

TEST_F(CEntry, TurnsEveryExceptionIntoTheFailureStatusAndLogsTheUnexpectedOnes) {
  struct Case {
    int what;
    int result;
    const char* logged;  // nullptr: no line
  };
  const Case cases[] = {
      {0, 0, nullptr}, {5, 5, nullptr}, {1, kNoMemory, nullptr},
      {2, kNoMemory, "the reason"}, {3, kNoMemory, "unknown exception"},
  };
  for (const Case& c : cases) {
    // Without this the count of one line per case would include lines of earlier cases.
    log_.clear();
    EXPECT_EQ(entry_point(c.what), c.result) << c.what;
    if (!c.logged) {
      EXPECT_THAT(log_.lines(), IsEmpty()) << c.what;
    } else {
      ASSERT_EQ(log_.lines().size(), 1u) << c.what;
      EXPECT_THAT(log_.lines()[0], HasSubstr("ERROR"));
      // This is GCC's spelling of a function in an unnamed namespace.
      EXPECT_THAT(log_.lines()[0], HasSubstr("Unexpected exception in int {anonymous}::entry_point(int): "));
      EXPECT_THAT(log_.lines()[0], HasSubstr(c.logged));
    }
  }
}

TEST_F(CEntry, PointerAndVoidTwinsAndTheFailureHook) {
  int marker = 0;
  EXPECT_EQ(kitbag::c_entry_ptr([&] { return &marker; }), &marker);
  // The lambda needs its written return type, because a body that only throws would be deduced as
  // void.
  EXPECT_EQ(kitbag::c_entry_ptr([&]() -> int* { throw std::bad_alloc(); }), nullptr);

  int status = 0;
  EXPECT_EQ(kitbag::c_entry_ptr([&]() -> int* { throw std::length_error("long"); }, [&] { status = kNoMemory; }),
            nullptr);
  EXPECT_EQ(status, kNoMemory);
  // One line and not two: the length_error is logged, while the bad_alloc before it leaves no
  // trace.
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], HasSubstr("long"));

  status = 0;
  EXPECT_EQ(kitbag::c_entry(-1, [] { return 3; }, [&] { status = 1; }), 3);
  EXPECT_EQ(status, 0);  // no failure, no hook
  EXPECT_EQ(kitbag::c_entry(-1, []() -> int { throw std::bad_alloc(); }, [&] { status = 2; }), -1);
  EXPECT_EQ(status, 2);

  bool ran = false;
  kitbag::c_entry_void([&] { ran = true; });
  EXPECT_TRUE(ran);
  // The void form has no result to carry a failure, so the hook is how a caller learns of it.
  kitbag::c_entry_void([] { throw std::bad_alloc(); }, [&] { status = 3; });
  EXPECT_EQ(status, 3);
}

// `which` is a set of bits that choose the characters to replace. Each case goes through the
// returning, the appending and the C form, which must agree byte for byte.
TEST(XmlEscape, OneTableForEveryChoiceOfCharacters) {
  struct Case {
    std::string_view text;
    int which;
    std::string_view escaped;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", XMLSTR_ESCAPE_ALL, ""},
      {"plain text", XMLSTR_ESCAPE_ALL, "plain text"},
      {"a<b>&\"c'd", XMLSTR_ESCAPE_ALL, "a&lt;b&gt;&amp;&quot;c&apos;d"},
      {"a<b>&\"c'd", XMLSTR_ESCAPE_MARKUP, "a&lt;b&gt;&amp;\"c'd"},
      {"a<b>&\"c'd", XMLSTR_ESCAPE_MARKUP | XMLSTR_ESCAPE_QUOT, "a&lt;b&gt;&amp;&quot;c'd"},
      {"a<b>&\"c'd", XMLSTR_ESCAPE_MARKUP | XMLSTR_ESCAPE_APOS, "a&lt;b&gt;&amp;\"c&apos;d"},
      {"&&", XMLSTR_ESCAPE_MARKUP, "&amp;&amp;"},
      {"\xC3\xA9 x", XMLSTR_ESCAPE_ALL, "\xC3\xA9 x"},  // other bytes as they are
      {"a\tb\nc\rd", XMLSTR_ESCAPE_MARKUP, "a\tb\nc&#13;d"},  // text: only CR, which readers change
      {"a\tb\nc\rd", XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR, "a&#9;b&#10;c&#13;d"},  // attribute values
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kitbag::xml_escaped(c.text, c.which), c.escaped) << c.text;
    std::string appended = "x";
    EXPECT_TRUE(kitbag::xml_escape_append(appended, c.text, c.which));
    EXPECT_EQ(appended, "x" + std::string(c.escaped));

    // One byte more than the text, so the fit is exact. The '#' filling shows that the terminator
    // was really written; the returned length leaves it out.
    std::vector<char> out(c.escaped.size() + 1, '#');
    EXPECT_EQ(xmlstr_escape(out.data(), out.size(), c.text.data(), c.text.size(), c.which), c.escaped.size());
    EXPECT_EQ(std::string_view(out.data(), c.escaped.size()), c.escaped);
    EXPECT_EQ(out.back(), '\0');
  }
}

// A text XML cannot carry is refused by every form, and nothing of it is
// written.
TEST(XmlEscape, TextXmlCannotCarryIsRefusedByEveryForm) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    size_t offset;  // of the first byte XML cannot carry
  };
  // In "\xC3\xA9\xC3" the first two bytes form a whole character and the third starts one that
  // never ends, hence offset 2. The literal "\x1d" "0104" is split because a hex escape would
  // otherwise swallow the digits.
  const Case cases[] = {
      {"nul\0"sv, 3}, {"\x1d" "0104"sv, 0}, {"ok \x84"sv, 3}, {"\xC3\xA9\xC3"sv, 2}, {"a\xED\xBF\xBF"sv, 1},
      {"\xEF\xBF\xBF"sv, 0}, {"\xE0\x80\x80"sv, 0}, {"\xF0\x8F\xBF\xBF"sv, 0}, {"\xF8\x88\x80\x80\x80"sv, 0},
  };
  // Each form has its own sign of refusal: false with the target unchanged, an exception,
  // XMLSTR_ESCAPE_UNFIT with an empty buffer, and a null pointer from the pool form.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(kitbag::xml_unfit_at(c.text), c.offset);
    std::string out = "kept";
    EXPECT_FALSE(kitbag::xml_escape_append(out, c.text, XMLSTR_ESCAPE_ALL));
    EXPECT_EQ(out, "kept");
    EXPECT_THROW((void)kitbag::xml_escaped(c.text), kitbag::XmlTextError);
    std::array<char, 32> buffer;
    buffer.fill('#');
    EXPECT_EQ(xmlstr_escape(buffer.data(), buffer.size(), c.text.data(), c.text.size(), XMLSTR_ESCAPE_ALL),
              XMLSTR_ESCAPE_UNFIT);
    EXPECT_EQ(buffer[0], '\0');
    kitbag::PoolPtr pool = kitbag::make_root_pool();
    EXPECT_EQ(kitbag::xml_escaped(pool.get(), c.text), nullptr);
  }
  EXPECT_EQ(kitbag::xml_unfit_at("\t\n\r \x7F \xF4\x8F\xBF\xBD"), std::string_view::npos);
}

// The capacity includes the terminator. With 7 there is room for 6 characters, but "ab&amp;" needs
// 7, so the whole entity is dropped and "ab" stays; 8 is enough. The return value is the full
// length 9 in each case, which lets a caller notice the cut.
TEST(XmlEscape, TheCFormCutsOnlyBetweenEntities) {
  const std::string_view text = "ab&cd";  // escaped "ab&amp;cd", 9 bytes
  struct Case {
    size_t capacity;
    std::string_view kept;
  };
  const Case cases[] = {{1, ""}, {3, "ab"}, {7, "ab"}, {8, "ab&amp;"}, {9, "ab&amp;c"}, {10, "ab&amp;cd"}};
  for (const Case& c : cases) {
    std::vector<char> out(c.capacity, '#');
    EXPECT_EQ(xmlstr_escape(out.data(), out.size(), text.data(), text.size(), XMLSTR_ESCAPE_ALL), 9u);
    EXPECT_STREQ(out.data(), std::string(c.kept).c_str()) << c.capacity;
  }
  EXPECT_EQ(xmlstr_escape(nullptr, 0, text.data(), text.size(), XMLSTR_ESCAPE_ALL), 9u);  // size only
  EXPECT_EQ(xmlstr_escape(nullptr, 0, nullptr, 0, XMLSTR_ESCAPE_ALL), 0u);
}

// One value serves as attribute and as text. It holds no tab, newline or carriage return, where
// the two would be escaped differently, so a single escaped string can stand in both places. The
// text is copied into a std::string before the builder is destroyed.
TEST(XmlEscape, MatchesWhatTheBuilderWrites) {
  const char* value = "<x a='1' b=\"2\"> & more";
  xmlstr* b = xmlstr_new(nullptr, __FILE__, __LINE__);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(xmlstr_addTag(b, "e"), 0);
  ASSERT_EQ(xmlstr_addAttribute(b, "v", value), 0);
  ASSERT_EQ(xmlstr_addValue(b, value), 0);
  char* text = nullptr;
  ASSERT_EQ(xmlstr_getBuffer(b, &text, nullptr), 0);
  const std::string escaped = kitbag::xml_escaped(value);
  EXPECT_EQ(std::string(text), "<e v=\"" + escaped + "\">" + escaped + "</e>\n");
  xmlstr_destroy(b);
}

}  // namespace

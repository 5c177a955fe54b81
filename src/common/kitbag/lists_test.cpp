// Intrusive lists: insert, cut, delete, count, and the fixed order of ll_sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kitbag/sys_list.h"
#include "kitbag/sys_mem.h"

namespace {

// Exercises the intrusive list calls on small chains and reads the result back in two ways:
// names() follows the next links into a string, and links_consistent() checks the prev links on
// the same walk. The node is the first member of the element, so a pointer to one can be cast to
// the other, and the casts around ll_sort and e->link.next depend on that position. The ListTest
// fixture owns a head that TearDown releases, while the tests outside it kill their own lists. An
// element that has been cut belongs to the test, which must free it.
struct Item {
  ll_node link;
  int key;
  char name;
};

Item* make_item(int key, char name) {
  auto* it = static_cast<Item*>(sys_calloc(sizeof(Item)));
  it->key = key;
  it->name = name;
  return it;
}

std::string names(Item* head) {
  std::string out;
  for (auto* e = head; e; e = reinterpret_cast<Item*>(e->link.next)) out += e->name;
  return out;
}

// Walks the list checking that every prev link points at the element before.
bool links_consistent(Item* head) {
  // Starting from null also proves that the first element has no predecessor, which matters after
  // the head was cut or moved by a sort.
  ll_node* prev = nullptr;
  for (ll_node* e = &head->link; e; e = e->next) {
    if (e->prev != prev) return false;
    prev = e;
  }
  return true;
}

int by_key(const void* x, const void* y, void*) {
  // The subtraction cannot overflow here because the keys in these tests are small and never
  // negative; the largest possible is 334, from the 1000-element random list.
  return static_cast<const Item*>(x)->key - static_cast<const Item*>(y)->key;
}

int all_equal(const void*, const void*, void* user) {
  // The user pointer is dereferenced on every call, so a sort using this comparison must be given
  // a valid int.
  ++*static_cast<int*>(user);
  return 0;
}

class ListTest : public ::testing::Test {
 protected:
  // Also runs after tests that leave the list empty, so ll_kill has to accept a null head.
  void TearDown() override { ll_kill(&head); }

  Item* append(int key, char name) {
    Item* it = make_item(key, name);
    ll_insert(&head, nullptr, it);
    return it;
  }

  Item* head = nullptr;
};

TEST_F(ListTest, InsertWithoutAnchorAppendsAtTail) {
  append(1, 'a');
  append(2, 'b');
  append(3, 'c');
  EXPECT_EQ(names(head), "abc");
  EXPECT_EQ(ll_count(&head), 3);
  EXPECT_TRUE(links_consistent(head));
}

TEST_F(ListTest, InsertBehindAnElementAndResetLinks) {
  Item* a = append(1, 'a');
  append(3, 'c');
  Item* b = make_item(2, 'b');
  // An insert that kept either value would leave a link to address 1, and the walks below would
  // follow it or report it.
  b->link.prev = b->link.next = reinterpret_cast<ll_node*>(0x1);  // stale links are reset
  ll_insert(&head, a, b);
  EXPECT_EQ(names(head), "abc");
  EXPECT_TRUE(links_consistent(head));
}

TEST_F(ListTest, InsertBeforeTheHeadMakesANewHead) {
  Item* b = append(2, 'b');
  ll_insertbefore(&head, b, make_item(1, 'a'));
  EXPECT_EQ(names(head), "ab");
  // With "ab" in place, the anchor b now has a predecessor, so this takes the middle case: a's
  // next and b's prev must both change to x.
  ll_insertbefore(&head, b, make_item(3, 'x'));
  EXPECT_EQ(names(head), "axb");
  // Without an anchor the element goes to the tail, the same as ll_insert without one.
  ll_insertbefore(&head, nullptr, make_item(4, 'z'));
  EXPECT_EQ(names(head), "axbz");
  EXPECT_TRUE(links_consistent(head));
}

TEST_F(ListTest, CutOfTheOnlyElementEmptiesTheList) {
  Item* a = append(1, 'a');
  ll_cut(&head, a);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(ll_count(&head), 0);
  // The cut took the element off the list, so TearDown can no longer reach it and it has to be
  // freed here.
  sys_free(a);
}

TEST_F(ListTest, CutKeepsTheElementsOwnLinks) {
  Item* a = append(1, 'a');
  Item* b = append(2, 'b');
  Item* c = append(3, 'c');
  ll_cut(&head, b);
  EXPECT_EQ(names(head), "ac");
  // The neighbours a and c now point at each other, but b still points at both, so code holding a
  // cut element can still step on from it.
  EXPECT_EQ(b->link.prev, &a->link);
  EXPECT_EQ(b->link.next, &c->link);
  EXPECT_TRUE(links_consistent(head));
  // Cutting the first element must move head to c and clear c's prev link; links_consistent fails
  // if c still points back at a.
  ll_cut(&head, a);
  EXPECT_EQ(names(head), "c");
  EXPECT_TRUE(links_consistent(head));
  sys_free(a);
  sys_free(b);
}

TEST_F(ListTest, DeleteReleasesTheElement) {
  // Taken before the first element is allocated, so that later differences count only this test's
  // elements.
  int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
  append(1, 'a');
  Item* b = append(2, 'b');
  append(3, 'c');
  ll_delete(&head, b);
  EXPECT_EQ(names(head), "ac");
  // Three elements were allocated and one was released by ll_delete, which leaves exactly two
  // element sizes on the account.
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__) - before, static_cast<int32_t>(2 * sizeof(Item)));
  ll_kill(&head);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before);
}

TEST_F(ListTest, NullArgumentsDoNothing) {
  _ll_insert(nullptr, nullptr, nullptr);
  ll_insert(&head, nullptr, nullptr);
  ll_cut(&head, nullptr);
  EXPECT_EQ(_ll_count(nullptr), 0);
  EXPECT_EQ(head, nullptr);
}

// The order of equal elements is fixed by the algorithm; callers rely on it.
struct EqualOrderCase {
  std::string input;
  std::string sorted;
};

class SortEqualOrder : public ::testing::TestWithParam<EqualOrderCase> {};

TEST_P(SortEqualOrder, GivesThePinnedOrder) {
  Item* head = nullptr;
  for (char c : GetParam().input) ll_insert(&head, nullptr, make_item(0, c));
  // Needed even though its value is not checked here, because all_equal increments through this
  // pointer.
  int calls = 0;
  // A start value no sort can produce shows that ll_sort really wrote the count.
  int64_t count = -1;
  // The sort returns the new first node, and head must take it: for "wxy" the old head w ends up
  // last, so walking from it would yield only "w".
  head = reinterpret_cast<Item*>(ll_sort(&head->link, all_equal, &calls, &count));
  EXPECT_EQ(names(head), GetParam().sorted);
  EXPECT_EQ(count, static_cast<int64_t>(GetParam().input.size()));
  EXPECT_TRUE(links_consistent(head));
  ll_kill(&head);
}

// The order is neither kept nor simply reversed: "abcde" comes back as "edcba", but "abcdef" as
// the pairs "ef", "cd", "ab". The input doubles as the test name, so each one must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Orders, SortEqualOrder,
                         ::testing::Values(EqualOrderCase{"w", "w"}, EqualOrderCase{"wx", "wx"},
                                           EqualOrderCase{"wxy", "yxw"}, EqualOrderCase{"wxyz", "yzwx"},
                                           EqualOrderCase{"abcde", "edcba"},
                                           EqualOrderCase{"abcdef", "efcdab"}),
                         [](const ::testing::TestParamInfo<EqualOrderCase>& param_info) { return param_info.param.input; });

TEST(ListSort, EmptyListGivesNullAndZero) {
  int64_t count = -1;
  EXPECT_EQ(ll_sort(nullptr, by_key, nullptr, &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(ListTest, SortsKeysAndCounts) {
  append(3, 'c');
  append(1, 'a');
  append(2, 'b');
  int64_t count = 0;
  // Storing the result in the fixture's head lets TearDown release the whole reordered chain.
  head = reinterpret_cast<Item*>(ll_sort(&head->link, by_key, nullptr, &count));
  EXPECT_EQ(names(head), "abc");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(head->link.prev, nullptr);
  EXPECT_TRUE(links_consistent(head));
}

TEST(ListSort, RandomListsComeOutSortedWithPrevLinksRebuilt) {
  std::mt19937 rng(1234);
  for (int size : {2, 3, 7, 16, 33, 100, 257, 1000}) {
    Item* head = nullptr;
    std::vector<int> keys;
    // For size 1000 the keys run from 0 to 334, so at least some of them must repeat.
    std::uniform_int_distribution<int> key(0, size / 3 + 1);  // plenty of ties
    for (int i = 0; i < size; ++i) {
      keys.push_back(key(rng));
      ll_insert(&head, nullptr, make_item(keys.back(), 'k'));
    }
    int64_t count = 0;
    head = reinterpret_cast<Item*>(ll_sort(&head->link, by_key, nullptr, &count));
    ASSERT_EQ(count, size);
    ASSERT_EQ(ll_count(&head), size);
    ASSERT_TRUE(links_consistent(head));
    // Sorting the plain keys separately gives the expected sequence; comparing whole vectors also
    // catches a key that was lost or duplicated. The order among ties is not checked here, since
    // every element is named 'k'.
    std::sort(keys.begin(), keys.end());
    std::vector<int> got;
    for (auto* e = head; e; e = reinterpret_cast<Item*>(e->link.next)) got.push_back(e->key);
    EXPECT_EQ(got, keys) << "size " << size;
    ll_kill(&head);
  }
}

TEST(ListSort, CountMayBeOmittedAndCompareSeesUserPointer) {
  Item* head = nullptr;
  for (int i = 0; i < 5; ++i) ll_insert(&head, nullptr, make_item(i, 'a'));
  int calls = 0;
  head = reinterpret_cast<Item*>(ll_sort(&head->link, all_equal, &calls, nullptr));
  EXPECT_GT(calls, 0);
  EXPECT_EQ(ll_count(&head), 5);
  ll_kill(&head);
}

}  // namespace

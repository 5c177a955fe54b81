/*
 * Intrusive doubly linked lists (insert, cut, delete, count) and ll_sort, a
 * bottom-up merge sort over two pairs of run lists. The sort's order of
 * equal elements is part of its contract (start orders and load orders
 * depend on it), so the distribution into reversed run lists and the
 * alternating merge passes below must stay exactly as they are.
 */
#include "kitbag/sys_list.h"

#include "kitbag/sys_mem.h"

namespace {

ll_node* tail_of(ll_node* head) {
  if (!head) return nullptr;
  while (head->next) head = head->next;
  return head;
}

// A singly linked chain with a tail, used while sorting (next links only).
struct Chain {
  ll_node* first = nullptr;
  ll_node* last = nullptr;

  bool empty() const { return first == nullptr; }
  void push_front(ll_node* e) {
    e->next = first;
    first = e;
    if (!last) last = e;
  }
  void push_back(ll_node* e) {
    e->next = nullptr;
    if (last) {
      last->next = e;
    } else {
      first = e;
    }
    last = e;
  }
  ll_node* pop_front() {
    ll_node* e = first;
    first = e->next;
    if (!first) last = nullptr;
    return e;
  }
};

// Merges the next run of up to n elements of `a` with the next run of up to
// n elements of `b` onto the back of `out`. Ties go to a's element.
void merge_runs(Chain& a, Chain& b, uint64_t n, Chain& out, ll_compare_fn compare, void* user) {
  uint64_t left_a = n;
  uint64_t left_b = n;
  while (left_a > 0 && !a.empty() && left_b > 0 && !b.empty()) {
    if (compare(a.first, b.first, user) > 0) {
      out.push_back(b.pop_front());
      --left_b;
    } else {
      out.push_back(a.pop_front());
      --left_a;
    }
  }
  for (; left_a > 0 && !a.empty(); --left_a) out.push_back(a.pop_front());
  for (; left_b > 0 && !b.empty(); --left_b) out.push_back(b.pop_front());
}

}  // namespace

extern "C" void _ll_insert(ll_node** head, ll_node* after, ll_node* element) {
  if (!head || !element) return;
  element->prev = nullptr;
  element->next = nullptr;
  if (!after) after = tail_of(*head);
  if (!after) {
    *head = element;
    return;
  }
  element->prev = after;
  element->next = after->next;
  if (after->next) after->next->prev = element;
  after->next = element;
}

extern "C" void _ll_insertbefore(ll_node** head, ll_node* before, ll_node* element) {
  if (!head || !element) return;
  if (!before) {
    _ll_insert(head, nullptr, element);
    return;
  }
  element->next = before;
  element->prev = before->prev;
  if (before->prev) {
    before->prev->next = element;
  } else {
    *head = element;
  }
  before->prev = element;
}

extern "C" void _ll_cut(ll_node** head, ll_node* element) {
  if (!head || !element) return;
  if (element->prev) {
    element->prev->next = element->next;
  } else if (*head == element) {
    *head = element->next;
  }
  if (element->next) element->next->prev = element->prev;
}

extern "C" void _ll_delete(ll_node** head, ll_node* element) {
  if (!head || !element) return;
  _ll_cut(head, element);
  sys_memrelease(element, nullptr, __FILE__, __LINE__);
}

extern "C" void _ll_kill(ll_node** head) {
  if (!head) return;
  ll_node* e = *head;
  *head = nullptr;
  while (e) {
    ll_node* next = e->next;
    sys_memrelease(e, nullptr, __FILE__, __LINE__);
    e = next;
  }
}

extern "C" int32_t _ll_count(ll_node** head) {
  if (!head) return 0;
  int32_t n = 0;
  for (ll_node* e = *head; e; e = e->next) ++n;
  return n;
}

extern "C" ll_node* ll_sort(ll_node* head, ll_compare_fn compare, void* user, int64_t* count) {
  if (!head || !compare) {
    if (count) *count = head ? _ll_count(&head) : 0;
    return head;
  }

  // Distribution: odd elements onto the front of A, even ones onto B.
  Chain a;
  Chain b;
  bool to_a = true;
  for (ll_node* e = head; e;) {
    ll_node* next = e->next;
    (to_a ? a : b).push_front(e);
    to_a = !to_a;
    e = next;
  }

  Chain result;
  if (b.empty()) {
    result = a;
  } else {
    for (uint64_t n = 1;; n *= 2) {
      Chain p;
      Chain q;
      bool to_p = true;
      // A never holds fewer elements than B; the second test only keeps
      // every element should that ever change.
      while (!a.empty() || !b.empty()) {
        merge_runs(a, b, n, to_p ? p : q, compare, user);
        to_p = !to_p;
      }
      if (q.empty()) {
        result = p;
        break;
      }
      a = p;
      b = q;
    }
  }

  result.last->next = nullptr;
  int64_t n = 0;
  ll_node* prev = nullptr;
  for (ll_node* e = result.first; e; e = e->next) {
    e->prev = prev;
    prev = e;
    ++n;
  }
  if (count) *count = n;
  return result.first;
}

/*
 * C++ only: ranges over the intrusive lists of kitbag/sys_list.h.
 *
 *   for (ProcessEntry* e : kitbag::ll_items<ProcessEntry>(state->processes)) ...
 *
 * walks a list from its head to its tail. T is the record type, which begins
 * with its ll_node (the rule of sys_list.h), so a node address is the record
 * address. The iterator reads the next link before it hands out an element,
 * so the loop body may cut or delete the current element (ll_cut,
 * ll_delete); it must not remove the element after it. The range does not
 * lock: whoever owns the list guards it for the whole loop.
 */
#ifndef KITBAG_CXX_LIST_H
#define KITBAG_CXX_LIST_H

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "kitbag/sys_list.h"

namespace kitbag {

template <typename T>
class LlRange {
  static_assert(std::is_standard_layout_v<std::remove_const_t<T>>,
                "a list record is a standard-layout struct that begins with its ll_node");

 public:
  using Node = std::conditional_t<std::is_const_v<T>, const ll_node, ll_node>;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T**;
    using reference = T*;

    iterator() = default;
    explicit iterator(Node* node) : node_(node), next_(node ? node->next : nullptr) {}
    T* operator*() const { return reinterpret_cast<T*>(node_); }
    iterator& operator++() {
      node_ = next_;
      next_ = node_ ? node_->next : nullptr;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return node_ == other.node_; }

   private:
    Node* node_ = nullptr;
    Node* next_ = nullptr;
  };

  explicit LlRange(Node* head) : head_(head) {}
  iterator begin() const { return iterator(head_); }
  iterator end() const { return iterator(); }

 private:
  Node* head_;
};

// The elements of the list whose head (first element) is `head`; NULL is the
// empty list.
template <typename T>
LlRange<T> ll_items(T* head) {
  return LlRange<T>(reinterpret_cast<typename LlRange<T>::Node*>(head));
}
template <typename T>
LlRange<T> ll_items(ll_node* head) {
  return LlRange<T>(head);
}
template <typename T>
LlRange<const T> ll_items(const ll_node* head) {
  return LlRange<const T>(head);
}

}  // namespace kitbag

#endif

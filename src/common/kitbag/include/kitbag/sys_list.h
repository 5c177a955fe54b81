/*
 * Intrusive doubly linked lists and their merge sort.
 *
 * Every element begins with an ll_node; a list is a pointer to its first
 * element (NULL when empty). The first element's prev and the last element's
 * next are NULL. The functions take the address of that head pointer; the
 * macros without the leading underscore cast the caller's own record types.
 * Lists have no lock: whoever owns a list guards it.
 */
#ifndef KITBAG_SYS_LIST_H
#define KITBAG_SYS_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The link pair at the start of every list element. */
typedef struct ll_node {
  struct ll_node* prev;
  struct ll_node* next;
} ll_node;

/* The sort order: greater than 0 when x must come after y, otherwise x may
 * come first. Called with the elements and the user pointer given to ll_sort. */
typedef int (*ll_compare_fn)(const void* x, const void* y, void* user);

/* Resets the element's links and inserts it right behind `after`, or appends
 * it at the tail when `after` is NULL (it becomes the head of an empty list).
 * A NULL head address or element does nothing. */
void _ll_insert(ll_node** head, ll_node* after, ll_node* element);

/* Inserts the element right in front of `before` (becoming the head when
 * `before` was the head), or appends it at the tail when `before` is NULL.
 * A NULL head address or element does nothing. */
void _ll_insertbefore(ll_node** head, ll_node* before, ll_node* element);

/* Unlinks the element (moving the head on when it was first). The element's
 * own links are left as they were. The element must be in the list. */
void _ll_cut(ll_node** head, ll_node* element);

/* Cuts the element and releases it with sys_memrelease of the default
 * tracked-memory instance, so it must have come from sys_calloc. */
void _ll_delete(ll_node** head, ll_node* element);

/* Releases every element (as _ll_delete) and sets the head to NULL. */
void _ll_kill(ll_node** head);

/* Number of elements; 0 for a NULL head address. */
int32_t _ll_count(ll_node** head);

/* Sorts the list by `compare` with a bottom-up merge sort whose order of
 * equal elements is fixed (and is not the input order: all-equal elements
 * w, x, y come out y, x, w). Returns the new head with every prev link set
 * again; stores the number of elements through `count` when it is not NULL.
 * An empty list gives NULL and 0; a NULL compare leaves the list as it is. */
ll_node* ll_sort(ll_node* head, ll_compare_fn compare, void* user, int64_t* count);

#ifdef __cplusplus
}
#endif

#define ll_insert(head, after, element) _ll_insert((ll_node**)(head), (ll_node*)(after), (ll_node*)(element))
#define ll_insertbefore(head, before, element) \
  _ll_insertbefore((ll_node**)(head), (ll_node*)(before), (ll_node*)(element))
#define ll_cut(head, element) _ll_cut((ll_node**)(head), (ll_node*)(element))
#define ll_delete(head, element) _ll_delete((ll_node**)(head), (ll_node*)(element))
#define ll_kill(head) _ll_kill((ll_node**)(head))
#define ll_count(head) _ll_count((ll_node**)(head))

#endif

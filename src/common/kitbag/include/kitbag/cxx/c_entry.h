/*
 * C++ only: the guard every extern "C" entry point written in C++ goes
 * through, so that no exception leaves a C interface (in a database-driver
 * plug-in or an SQLite extension an escaping exception would end the
 * store's process).
 *
 *   extern "C" int almanac_Something(...) {
 *     return kitbag::c_entry(SE_MEMALLOC, [&] { ...; return SE_SUCCESS; });
 *   }
 *
 * c_entry runs the body and returns what it returns. When the body throws,
 * c_entry returns `failure` (converted to the body's return type), the
 * entry point's documented failure status: after std::bad_alloc silently
 * (memory is short, the caller sees the status), after any other exception
 * with one ERROR line "Unexpected exception in FUNCTION: WHAT" naming the
 * entry point. The optional `on_failure` runs
 * first (noexcept work only: set an out-status, free a half-built object).
 * c_entry_ptr is the twin for entry points that return a pointer (NULL on
 * failure); c_entry_void for those that return nothing. Any thread.
 */
#ifndef KITBAG_CXX_C_ENTRY_H
#define KITBAG_CXX_C_ENTRY_H

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "kitbag/cxx/source_location.h"
#include "kitbag/sys_log.h"

namespace kitbag {
namespace c_entry_detail {

inline void log_unexpected(const kitbag::source_location& where, const char* what) noexcept {
  sys_logimpl(SYS_LOG_ERROR, where.function_name(), where.file_name(), static_cast<int>(where.line()),
              "Unexpected exception in %s: %s", where.function_name(), what);
}

// Runs the body (storing its result unless it returns void); on an
// exception logs what the rule above says, runs on_failure and returns false.
template <typename Body, typename OnFailure, typename Store>
bool run(Body& body, OnFailure& on_failure, Store store, const kitbag::source_location& where) noexcept {
  try {
    store(body);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    log_unexpected(where, e.what());
  } catch (...) {
    log_unexpected(where, "unknown exception");
  }
  on_failure();
  return false;
}

struct Nothing {
  void operator()() const noexcept {}
};

}  // namespace c_entry_detail

// Returns the body's type; `failure` is converted to it (a status enum for
// a body that returns int, for example).
template <typename Failure, typename Body, typename OnFailure>
  requires std::is_invocable_v<OnFailure&>
auto c_entry(Failure failure, Body&& body, OnFailure&& on_failure,
             kitbag::source_location where = kitbag::source_location::current()) noexcept -> std::invoke_result_t<Body&> {
  using Status = std::invoke_result_t<Body&>;
  Status result = static_cast<Status>(failure);
  const bool ran = c_entry_detail::run(body, on_failure, [&](Body& b) { result = b(); }, where);
  return ran ? result : static_cast<Status>(failure);
}

template <typename Failure, typename Body>
auto c_entry(Failure failure, Body&& body, kitbag::source_location where = kitbag::source_location::current()) noexcept
    -> std::invoke_result_t<Body&> {
  return c_entry(failure, std::forward<Body>(body), c_entry_detail::Nothing{}, where);
}

template <typename Body, typename OnFailure = c_entry_detail::Nothing>
auto c_entry_ptr(Body&& body, OnFailure&& on_failure = {},
                 kitbag::source_location where = kitbag::source_location::current()) noexcept
    -> std::invoke_result_t<Body&> {
  using Pointer = std::invoke_result_t<Body&>;
  static_assert(std::is_pointer_v<Pointer>, "c_entry_ptr is for entry points that return a pointer");
  Pointer result = nullptr;
  if (!c_entry_detail::run(body, on_failure, [&](Body& b) { result = b(); }, where)) return nullptr;
  return result;
}

template <typename Body, typename OnFailure = c_entry_detail::Nothing>
void c_entry_void(Body&& body, OnFailure&& on_failure = {},
                  kitbag::source_location where = kitbag::source_location::current()) noexcept {
  c_entry_detail::run(body, on_failure, [](Body& b) { b(); }, where);
}

}  // namespace kitbag

#endif

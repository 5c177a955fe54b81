/*
 * The status-code table: built from the one list in sys_err.h, read without
 * a lock, changed only by sys_errset before other threads read it.
 */
#include "kitbag/sys_err.h"

#include <span>

namespace {

sys_errentry errlist[] = {
#define SYS_ERR_ROW(name, code, rest) {code, #name rest},
    SYS_ERRLIST(SYS_ERR_ROW)
#undef SYS_ERR_ROW
};

sys_errentry* find_entry(int32_t code) {
  for (auto& e : std::span(errlist)) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

extern "C" int sys_errcount(void) { return static_cast<int>(std::size(errlist)); }

extern "C" const char* sys_errget(int32_t code) {
  const sys_errentry* e = find_entry(code);
  return e ? e->text : "undefined";
}

extern "C" int sys_errset(int32_t code, const char* text) {
  sys_errentry* e = find_entry(code);
  if (!e) return SE_NOTFOUND;
  e->text = text;
  return SE_SUCCESS;
}

/*
 * The simulated payment terminal: its three texts and the payment result
 * element (see payment_terminal.h).
 */
#include "payment_terminal.h"

#include <algorithm>
#include <cstring>

#include "kitbag/cxx/xml.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"

namespace mirage {
namespace {

constexpr size_t kTextMax = 49;
constexpr int kMaxStrings = 20;
constexpr int kAmount = 2;  // the third string

// The first kTextMax bytes of the value, not ending inside a UTF-8
// character.
std::string cut(const char* value) {
  std::string text(value);
  if (text.size() <= kTextMax) return text;
  size_t end = kTextMax;
  // A continuation byte at the cut: back to the start of its character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

const char* shown(const char* text) { return text ? text : "(null)"; }

}  // namespace

EFTPeripheral::EFTPeripheral(const char* logical_name) : BasePeripheral(logical_name) {
  sys_log_debug("EFTPeripheral instance created");
}

EFTPeripheral::~EFTPeripheral() = default;

int EFTPeripheral::supports(int) { return 1; }

void EFTPeripheral::param_impl(int* ret, const char* name, const char* value, char* err, int errsize) {
  // The caller's text, read no further than its buffer.
  const std::string err_text = err && errsize > 0 ? std::string(err, strnlen(err, static_cast<size_t>(errsize))) : "";
  sys_log_debug("EFTPeripheral name=%s value=%s err=%s", shown(name), shown(value), err_text.c_str());
  *ret = 0;
  if (!name || !value) return;
  if (qstricmp(name, "status") == 0) {
    status_ = cut(value);
    sys_log_debug("name=%s value=%s status=%s", name, value, status_.c_str());
  } else if (qstricmp(name, "result") == 0) {
    result_ = cut(value);
    sys_log_debug("name=%s value=%s _result=%s", name, value, result_.c_str());
  } else if (qstricmp(name, "media") == 0) {
    media_ = cut(value);
    sys_log_debug("name=%s value=%s _media=%s", name, value, media_.c_str());
  }
}

void EFTPeripheral::start_impl(int* ret, char*, int) {
  sys_log_debug("EFTPeripheral started");
  *ret = 0;
}

void EFTPeripheral::command_impl(int* ret, int, void* in, int* sizein, void* out, int* sizeout) {
  // A missing amount is the text "(null)", as the C library writes a null
  // string.
  const InputStrings strings(in, sizein, kMaxStrings);
  const char* amount = strings.at(kAmount) ? strings.at(kAmount) : "(null)";

  std::string element = "<result ";
  // Appends name="text" and a blank; false for a text XML cannot carry.
  auto attribute = [&element](const char* name, std::string_view text) {
    element += name;
    element += "=\"";
    if (!kitbag::xml_escape_append(element, text, XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR)) return false;
    element += "\" ";
    return true;
  };
  if (!(attribute("TerminationStatus", status_) && attribute("Result", result_) && attribute("Media", media_) &&
        attribute("Amount", amount))) {
    write_answer(out, sizeout, {});
    *ret = SE_DRV_PARAMINVALID;
    return;
  }
  element += "CardNumber=\"1234\" />";
  write_answer(out, sizeout, element);
  *ret = 0;
}

void EFTPeripheral::stop_impl(int*) { sys_log_debug("EFTPeripheral stopped"); }

void EFTPeripheral::release_impl(int*) { sys_log_debug("EFTPeripheral released"); }

}  // namespace mirage

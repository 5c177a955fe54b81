/*
 * fiscalprinter: the sample interface library of fiscal printers.
 *
 *   TK_FISCAL_CMD   data: the driver command code in decimal or "0x"
 *                   hexadecimal, a NUL, then the command's input bytes;
 *                   the command is called with that input and answered
 *                   TK_SYS_ACK with its output, or TK_SYS_NAK with the
 *                   driver's text (a code that is not a number, or that
 *                   the driver does not support, TK_SYS_NAK with the
 *                   status text)
 *   anything else   relayed as by the relay library
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "device_interface.h"
#include "kitbag/sys_err.h"
#include "switchyard/tokens.h"

namespace periph_itf {
namespace {

// A command code in decimal or "0x" hexadecimal; -1 for anything else.
int32_t command_code(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty() || text.size() > 8) return -1;
  int32_t code = 0;
  for (char c : text) {
    if (base == 10 ? !std::isdigit(static_cast<unsigned char>(c)) : !std::isxdigit(static_cast<unsigned char>(c))) {
      return -1;
    }
    code = code * base + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    if (code > 0xFFFF) return -1;
  }
  return code;
}

class FiscalPrinter : public DeviceInterface {
 public:
  using DeviceInterface::DeviceInterface;

  Answer handle(const MB_Message& message) override {
    if (message.token != TK_FISCAL_CMD) return relay(message);
    const std::string_view data(message.data ? message.data : "", message.data ? static_cast<size_t>(message.size) : 0);
    const size_t end = data.find('\0');
    const int32_t code = command_code(data.substr(0, end));
    if (code < 0) {
      const std::string text = sys_errget(SE_DRV_PARAMINVALID);
      return Answer{TK_SYS_NAK, text, 0, text + " (TK_FISCAL_CMD without a command code)"};
    }
    if (!supports(code)) {
      const std::string text = sys_errget(SE_DRV_CMDUNSUPPORTED);
      return Answer{TK_SYS_NAK, text, 0, text + " (fiscal command " + std::to_string(code) + ")"};
    }
    const std::string_view input = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    std::string output;
    const int32_t rc =
        command(code, input.empty() ? nullptr : input.data(), static_cast<int32_t>(input.size()), &output);
    if (rc == 0) return Answer{TK_SYS_ACK, std::move(output), 0, {}};
    if (output.empty()) output = sys_errget(rc);
    return Answer{TK_SYS_NAK, output, rc, output};
  }
};

}  // namespace

std::unique_ptr<DeviceInterface> make_interface(MB_EasyContext* bus, const char* name, periph_drv_table* drivers) {
  return std::make_unique<FiscalPrinter>(bus, name, drivers);
}

}  // namespace periph_itf

/*
 * msr: the sample interface library of card-stripe readers. A card read
 * has no bus token of its own, so one rule asks for a swipe and waits
 * for it:
 *
 *   TK_MSR_REQUESTSWIPE   data: a time-out in milliseconds as decimal
 *                         text (negative: no limit). Asks the reader for a
 *                         swipe (DRV_CMD_MSR_REQUESTSWIPE "1": its window
 *                         on top), waits for it (DRV_CMD_MSR_READ with the
 *                         time-out), clears the stay-on-top state
 *                         (DRV_CMD_MSR_REQUESTSWIPE "0") and answers
 *                         TK_SYS_ACK with the swipe record, or TK_SYS_NAK
 *                         with "7006" when no card was swiped in time (not
 *                         logged: nobody swiping is no fault). A time-out
 *                         that is not a decimal number: TK_SYS_NAK with
 *                         the status text of SE_DRV_PARAMINVALID; a driver
 *                         failure: TK_SYS_NAK with its text.
 *   anything else         relayed as by the relay library
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device_interface.h"
#include "kitbag/sys_err.h"
#include "switchyard/tokens.h"

namespace periph_itf {
namespace {

// A decimal int32 up to the first NUL; false for anything else.
bool decimal_int32(std::string_view text, int32_t* value) {
  text = text.substr(0, text.find('\0'));
  if (text.empty() || text.size() > 11) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || !(copy[0] == '-' || (copy[0] >= '0' && copy[0] <= '9')) ||
      number < INT32_MIN || number > INT32_MAX) {
    return false;
  }
  *value = static_cast<int32_t>(number);
  return true;
}

class CardReader : public DeviceInterface {
 public:
  using DeviceInterface::DeviceInterface;

  Answer handle(const MB_Message& message) override {
    if (message.token != TK_MSR_REQUESTSWIPE) return relay(message);
    int32_t timeout = 0;
    if (!message.data || message.size <= 0 ||
        !decimal_int32(std::string_view(message.data, static_cast<size_t>(message.size)), &timeout)) {
      const std::string text = sys_errget(SE_DRV_PARAMINVALID);
      return Answer{TK_SYS_NAK, text, 0, text + " (TK_MSR_REQUESTSWIPE without a time-out in milliseconds)"};
    }
    std::string output;
    int32_t rc = command(DRV_CMD_MSR_REQUESTSWIPE, "1", 1, &output);
    if (rc == 0) {
      output.clear();
      rc = command(DRV_CMD_MSR_READ, &timeout, sizeof(timeout), &output);
      std::string ignored;
      command(DRV_CMD_MSR_REQUESTSWIPE, "0", 1, &ignored);
    }
    if (rc == 0) return Answer{TK_SYS_ACK, std::move(output), 0, {}};
    if (rc == SE_DRV_TIMEOUT) return Answer{TK_SYS_NAK, std::to_string(SE_DRV_TIMEOUT), 0, {}};
    if (output.empty()) output = sys_errget(rc);
    return Answer{TK_SYS_NAK, output, rc, output};
  }
};

}  // namespace

std::unique_ptr<DeviceInterface> make_interface(MB_EasyContext* bus, const char* name, periph_drv_table* drivers) {
  return std::make_unique<CardReader>(bus, name, drivers);
}

}  // namespace periph_itf

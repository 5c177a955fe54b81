/*
 * cashdrawer: the sample interface library of cash drawers.
 *
 *   TK_CDRAWER_OPEN       DRV_CMD_CDRAWER_OPEN: TK_SYS_ACK, or TK_SYS_NAK
 *                         with the driver's text
 *   TK_CDRAWER_GETSTATUS  DRV_CMD_CDRAWER_GETSTATUS: TK_SYS_ACK with "OPENED"
 *                         or "CLOSED" (what the POS controller reads), or
 *                         TK_SYS_NAK with the status text
 *   anything else         relayed as by the relay library
 *
 * From its start a watcher thread follows the drawer: with
 * DRV_CMD_CDRAWER_WAITSTATUS (half a second at a time) when the driver
 * supports it, else by asking DRV_CMD_CDRAWER_GETSTATUS every half second.
 * Every change, and only a change, is published as the event CASH_DRAWER
 *   <Event subject="CASH_DRAWER" type="CASH_DRAWER"><CashDrawer name="NAME" status="OPENED"/></Event>
 * on the queue "CASH_DRAWER_QUEUE", so that the changes arrive in order.
 */
#include <cstring>
#include <string>

#include "device_interface.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_err.h"
#include "switchyard/tokens.h"

namespace periph_itf {
namespace {

bool is_state(int32_t result) { return result == DRAWER_OPEN || result == DRAWER_CLOSED; }
const char* state_text(int32_t state) { return state == DRAWER_OPEN ? "OPENED" : "CLOSED"; }

class CashDrawer : public DeviceInterface {
 public:
  using DeviceInterface::DeviceInterface;

  int32_t start(char* text, int32_t size) override {
    const int32_t rc = DeviceInterface::start(text, size);
    if (rc != 0) return rc;
    const int32_t state = command(DRV_CMD_CDRAWER_GETSTATUS, nullptr, 0);
    known_ = is_state(state) ? state : DRAWER_CLOSED;
    waits_ = supports(DRV_CMD_CDRAWER_WAITSTATUS);
    watch([this] { follow(); });
    return 0;
  }

  Answer handle(const MB_Message& message) override {
    if (message.token != TK_CDRAWER_GETSTATUS) return relay(message);
    const int32_t state = command(DRV_CMD_CDRAWER_GETSTATUS, nullptr, 0);
    if (is_state(state)) return Answer{TK_SYS_ACK, state_text(state), 0, {}};
    const std::string text = sys_errget(state);
    return Answer{TK_SYS_NAK, text, state == 0 ? SE_DRV_ERROR : state, text};
  }

 private:
  // The watcher thread: publishes every change of the drawer's state.
  void follow() {
    while (!watcher().stopping()) {
      int32_t state = 0;
      if (waits_) {
        const int32_t input[2] = {known_, static_cast<int32_t>(kWatchPeriod.count())};
        state = command(DRV_CMD_CDRAWER_WAITSTATUS, input, sizeof(input));
        // A failure other than the time-out must not make the loop spin.
        if (!is_state(state) && state != SE_DRV_TIMEOUT && !watcher().pause(kWatchPeriod)) break;
      } else {
        if (!watcher().pause(kWatchPeriod)) break;
        state = command(DRV_CMD_CDRAWER_GETSTATUS, nullptr, 0);
      }
      if (watcher().stopping() || !is_state(state) || state == known_) continue;
      known_ = state;
      publish("CASH_DRAWER",
              "<Event subject=\"CASH_DRAWER\" type=\"CASH_DRAWER\"><CashDrawer name=\"" + kitbag::xml_escaped(name(), XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR) +
                  "\" status=\"" + state_text(state) + "\"/></Event>",
              "CASH_DRAWER_QUEUE");
    }
  }

  int32_t known_ = DRAWER_CLOSED;  // the watcher's
  bool waits_ = false;
};

}  // namespace

std::unique_ptr<DeviceInterface> make_interface(MB_EasyContext* bus, const char* name, periph_drv_table* drivers) {
  return std::make_unique<CashDrawer>(bus, name, drivers);
}

}  // namespace periph_itf

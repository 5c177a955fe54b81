/*
 * bumpbar: the sample interface library of bump bars (the keypads of the
 * kitchen displays). From its start a reader thread asks the driver for
 * the next key with DRV_CMD_BB_READ, half a second at a time, and
 * publishes every key as the event BUMP_BAR
 *   <Event subject="BUMP_BAR" type="BUMP_BAR"><BumpBar name="NAME" keycode="98"/></Event>
 * on the queue "BUMP_BAR_QUEUE", so that the keys arrive in order. A read
 * that the unload's stop wakes publishes nothing. Messages are relayed as
 * by the relay library.
 */
#include <cstring>
#include <string>

#include "device_interface.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_err.h"

namespace periph_itf {
namespace {

class BumpBar : public DeviceInterface {
 public:
  using DeviceInterface::DeviceInterface;

  int32_t start(char* text, int32_t size) override {
    const int32_t rc = DeviceInterface::start(text, size);
    if (rc == 0) watch([this] { read_keys(); });
    return rc;
  }

 private:
  void read_keys() {
    const auto timeout = static_cast<int32_t>(kWatchPeriod.count());
    while (!watcher().stopping()) {
      std::string output;
      const int32_t rc = command(DRV_CMD_BB_READ, &timeout, sizeof(timeout), &output);
      if (watcher().stopping()) break;
      if (rc == SE_DRV_TIMEOUT) continue;
      if (rc != 0 || output.size() < sizeof(uint32_t)) {
        if (!watcher().pause(kWatchPeriod)) break;
        continue;
      }
      uint32_t key = 0;
      std::memcpy(&key, output.data(), sizeof(key));
      publish("BUMP_BAR",
              "<Event subject=\"BUMP_BAR\" type=\"BUMP_BAR\"><BumpBar name=\"" + kitbag::xml_escaped(name(), XMLSTR_ESCAPE_ALL | XMLSTR_ESCAPE_ATTR) +
                  "\" keycode=\"" + std::to_string(key) + "\"/></Event>",
              "BUMP_BAR_QUEUE");
    }
  }
};

}  // namespace

std::unique_ptr<DeviceInterface> make_interface(MB_EasyContext* bus, const char* name, periph_drv_table* drivers) {
  return std::make_unique<BumpBar>(bus, name, drivers);
}

}  // namespace periph_itf

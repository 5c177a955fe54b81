/*
 * buzzer: the sample interface library of buzzers. TK_BUZZER_SOUND is
 * answered TK_SYS_ACK; a driver that supports its command code (0x0B01)
 * sounds it first, and then its result decides the answer. Every other
 * message is relayed as by the relay library.
 */
#include "device_interface.h"
#include "switchyard/tokens.h"

namespace periph_itf {
namespace {

class Buzzer : public DeviceInterface {
 public:
  using DeviceInterface::DeviceInterface;

  Answer handle(const MB_Message& message) override {
    if (message.token == TK_BUZZER_SOUND && !supports(DRV_CMD_OF_TOKEN(TK_BUZZER_SOUND))) {
      return Answer{TK_SYS_ACK, {}, 0, {}};
    }
    return relay(message);
  }
};

}  // namespace

std::unique_ptr<DeviceInterface> make_interface(MB_EasyContext* bus, const char* name, periph_drv_table* drivers) {
  return std::make_unique<Buzzer>(bus, name, drivers);
}

}  // namespace periph_itf

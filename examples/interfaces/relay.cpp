/*
 * relay: the generic sample interface library. Every device token becomes
 * the driver command of its low 16 bits (when the driver supports it) and
 * is answered TK_SYS_ACK with the driver's output, or TK_SYS_NAK with its
 * text; every key of the peripheral's group goes to the driver. Built
 * under the names of the device types that have no library of their own
 * (printer, linedisplay, eft, simpleinput, coin, controlunit,
 * imagecapture), so that the host finds it by type.
 */
#include "device_interface.h"

namespace periph_itf {

std::unique_ptr<DeviceInterface> make_interface(MB_EasyContext* bus, const char* name, periph_drv_table* drivers) {
  return std::make_unique<DeviceInterface>(bus, name, drivers);
}

}  // namespace periph_itf

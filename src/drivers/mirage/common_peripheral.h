/*
 * The device that accepts everything and does nothing: types "coin",
 * "controlunit" and "buzzer". It supports every command code, answers 0 to
 * every parameter, start and command (a command's output size stays as it
 * was), and has no window.
 */
#ifndef MIRAGE_COMMON_PERIPHERAL_H
#define MIRAGE_COMMON_PERIPHERAL_H

#include "base_peripheral.h"

namespace mirage {

class CommonPeripheral : public BasePeripheral {
  Q_OBJECT

 public:
  using BasePeripheral::BasePeripheral;

  int supports(int cmd) override;

 public slots:
  void param_impl(int* ret, const char* name, const char* value, char* err, int errsize) override;
  void start_impl(int* ret, char* err, int errsize) override;
  void command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;
  void stop_impl(int* ret) override;
  void release_impl(int* ret) override;
};

}  // namespace mirage

#endif

/*
 * The simulated payment terminal (types "eft" and "cashless"): no window.
 * It supports every command code and answers each with the payment result
 *   <result TerminationStatus="S" Result="R" Media="M" Amount="A" CardNumber="1234" />
 * where S, R and M are its parameters "status" (default "SUCCESS"),
 * "result" ("CAPTURED") and "media" ("VISA"), each cut to 49 bytes (never
 * inside a UTF-8 character), and A is the third of at most 20
 * NUL-separated strings of the command's input, or the text "(null)" when
 * the input holds fewer. Every text is escaped as the XML builder escapes
 * attribute values, so no text of a request changes the element's shape;
 * a text that XML cannot carry answers SE_DRV_PARAMINVALID with output
 * size 0. The element is written like snprintf: at most the capacity less
 * one bytes and a NUL; the output size is the bytes written.
 *
 * Every operation runs on the GUI thread (the default crossing), and each
 * logs at DEBUG ("EFTPeripheral started", ...).
 */
#ifndef MIRAGE_PAYMENT_TERMINAL_H
#define MIRAGE_PAYMENT_TERMINAL_H

#include <string>
#include <string_view>

#include "base_peripheral.h"

namespace mirage {

class EFTPeripheral : public BasePeripheral {
  Q_OBJECT

 public:
  explicit EFTPeripheral(const char* logical_name);
  ~EFTPeripheral() override;

  // 1 for every code.
  int supports(int cmd) override;

 public slots:
  void param_impl(int* ret, const char* name, const char* value, char* err, int errsize) override;
  void start_impl(int* ret, char* err, int errsize) override;
  void command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;
  void stop_impl(int* ret) override;
  void release_impl(int* ret) override;

 private:
  std::string status_ = "SUCCESS";
  std::string result_ = "CAPTURED";
  std::string media_ = "VISA";
};

}  // namespace mirage

#endif

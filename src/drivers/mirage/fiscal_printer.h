/*
 * The simulated fiscal printer (type "fiscalprinter"): answers the fiscal
 * commands 0x0601 to 0x0629 without any fiscal memory (fixed answers to
 * the information queries) and prints every printing command's input on
 * the paper of its window (paper.h), slowly when a person picks one of
 * the two slow entries of its status list.
 *
 * Every command, on the caller's thread, first takes the status step:
 * under the device's mutex (so it waits for a print in progress) the
 * picked status gives the slow mode (1 for "No Error (Slow-down)", 2 for
 * "No Error (Very slow)", else 0) and the result (0 for the slow entries,
 * else the status code). Then:
 *   0x0601             8 zero bytes, output size 8 (a capacity below 8:
 *                      SE_DRV_PARAMINVALID, nothing written)
 *   0x0602             output size 0
 *   0x0605             with no input: the local time "%Y-%m-%dT%H:%M:%S"
 *   0x0610             information query (fiscal_printer.cpp)
 *   printing commands  (0x0606-0x060F, 0x0611-0x061A, 0x061C-0x0622,
 *                      0x0628, 0x0629) with a result of 0: the input
 *                      printed (crosses to the GUI thread), output size 0;
 *                      otherwise nothing printed
 *   anything else      the status step only
 * Text answers are written like snprintf: at most the capacity less one
 * bytes, then a NUL; the output size is the bytes written before it.
 *
 * A slow print lets the GUI process its events between characters (the
 * window stays alive, other devices keep answering). So that a call of
 * this device is never served inside its own print, a caller holds the
 * device's call lock from the end of its status step until its crossing
 * has returned; a second print, and the release of drv_unload, wait for
 * it on their own threads.
 *
 * Parameters (any case): "encoding" as the printer's, "serialnumber".
 * Test hooks: save_paper(path), print_callers().
 */
#ifndef MIRAGE_FISCAL_PRINTER_H
#define MIRAGE_FISCAL_PRINTER_H

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <atomic>

#include "base_peripheral.h"
#include "paper.h"

namespace mirage {

class FPPeripheral : public BasePeripheral {
  Q_OBJECT

 public:
  explicit FPPeripheral(const char* logical_name);
  ~FPPeripheral() override;

  int supports(int cmd) override;
  void command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;
  // Waits for a print of this device in progress first.
  void release(int* ret) override;

  Q_INVOKABLE bool save_paper(const QString& path) { return paper_.save(path); }
  // Test hook: the callers of printing commands between the end of their
  // status step and the return of their crossing.
  Q_INVOKABLE int print_callers() const { return print_callers_.load(); }

 public slots:
  void param_impl(int* ret, const char* name, const char* value, char* err, int errsize) override;
  void start_impl(int* ret, char* err, int errsize) override;
  void command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;
  void stop_impl(int* ret) override;
  void release_impl(int* ret) override;

 private:
  // The information query's answer.
  void information(const void* in, int* sizein, void* out, int* sizeout);

  Paper paper_;
  QMutex calls_;           // held by a caller across its crossing
  QByteArray serial_;      // GUI thread (written) and callers: under the paper's mutex
  int slow_ = 0;           // under the paper's mutex
  std::atomic<int> print_callers_{0};
};

}  // namespace mirage

#endif

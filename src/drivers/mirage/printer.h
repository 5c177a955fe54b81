/*
 * The simulated receipt printer (type "printer"): prints into the paper of
 * its window (paper.h); a person picks a failure from its status list, and
 * every command answers the status picked.
 *
 *   every code       on the caller's thread: output size 0; the result is
 *                    the picked status (read under the device's mutex, so
 *                    it waits for a print in progress)
 *   DRV_CMD_PRN_PRINT with status 0: the input, decoded with the encoding,
 *                    appended to the paper as a new paragraph (crosses to
 *                    the GUI thread); result 0. Before the first start
 *                    (no paper) SE_DRV_ERROR.
 * drv_supports: DRV_CMD_PRN_PRINT, DRV_CMD_PRN_GETSTATUS, DRV_CMD_IOCTL.
 * Parameter "encoding" (any case): a codec name ("ucs2" is "utf-16"),
 * taken at the next start.
 *
 * Status list: "No Error" 0, "Disconnected" SE_DRV_NOTCONNECTED, "Out of
 * Paper" SE_DRV_OUTOFPAPER, "Error" SE_DRV_ERROR.
 *
 * Test hook: save_paper(path) saves the paper as "Save as..." does.
 */
#ifndef MIRAGE_PRINTER_H
#define MIRAGE_PRINTER_H

#include <QString>

#include "base_peripheral.h"
#include "paper.h"

namespace mirage {

class PRNPeripheral : public BasePeripheral {
  Q_OBJECT

 public:
  explicit PRNPeripheral(const char* logical_name);
  ~PRNPeripheral() override;

  int supports(int cmd) override;
  // Answered here; only a print with status 0 crosses.
  void command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;

  Q_INVOKABLE bool save_paper(const QString& path) { return paper_.save(path); }

 public slots:
  void param_impl(int* ret, const char* name, const char* value, char* err, int errsize) override;
  void start_impl(int* ret, char* err, int errsize) override;
  void command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;
  void stop_impl(int* ret) override;
  void release_impl(int* ret) override;

 private:
  Paper paper_;
};

}  // namespace mirage

#endif

/*
 * The simulated card-stripe reader (type "msr"): a window with three
 * editable track fields and a "Swipe" button. A swipe turns the three
 * tracks into one swipe record, which the reads waiting at that moment
 * return.
 *
 *   DRV_CMD_MSR_READ          input = int32 time-out in ms (-1: no limit);
 *                             waits on the caller's thread for a swipe made
 *                             while it waits, or a stop, then copies the
 *                             record stored last (see command_impl). A
 *                             time-out answers SE_DRV_TIMEOUT; an input
 *                             shorter than 4 bytes SE_DRV_PARAMINVALID at
 *                             once. Both leave output size 0.
 *   DRV_CMD_MSR_REQUESTSWIPE  input = a decimal number as text (none: 0):
 *                             not 0 keeps the window on top of the others,
 *                             0 clears that; the window is shown again;
 *                             output size 0. Before the first start (no
 *                             window) SE_DRV_ERROR.
 *   any other code            SE_DRV_ERROR
 *
 * Parameters (names in any case): "deftrack1" to "deftrack3", the texts
 * the fields get when the window is made (UTF-8, cut to 128 characters;
 * given after the first start they change nothing visible);
 * "alwaysvisible" ("true" in any case, else false), stored only.
 *
 * Swipe record: track 1, 0x00, track 2, 0x00, track 3, each track as
 * Latin-1 ("?" for a character Latin-1 lacks) with 0x10 before every byte
 * below 0x20 or above 0x7F; at most 512 bytes: once the record is full
 * the rest is dropped, so an escape that takes the last place stays and
 * its byte goes.
 *
 * Threads: the window, the default tracks and the record's replacement
 * are the GUI thread's; the record is read and written under the device's
 * mutex, where the reads wait for a counted swipe (ChangeWaiters).
 */
#ifndef MIRAGE_CARD_READER_H
#define MIRAGE_CARD_READER_H

#include <QByteArray>
#include <QFrame>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>

#include "base_peripheral.h"
#include "change_waiters.h"
#include "ui_msrframe.h"

namespace mirage {

// The swipe record of three tracks (see above).
QByteArray swipe_record(const QStringList& tracks);

class MSRPeripheral : public BasePeripheral {
  Q_OBJECT

 public:
  explicit MSRPeripheral(const char* logical_name);
  ~MSRPeripheral() override;

  // 1 for DRV_CMD_MSR_READ and DRV_CMD_MSR_REQUESTSWIPE.
  int supports(int cmd) override;
  // DRV_CMD_MSR_READ waits here; every other code crosses.
  void command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;

 public slots:
  void param_impl(int* ret, const char* name, const char* value, char* err, int errsize) override;
  void start_impl(int* ret, char* err, int errsize) override;
  // DRV_CMD_MSR_READ: the whole record and its length as output size when
  // it fits the capacity, else its first capacity bytes and the output
  // size left as it was; result 0.
  void command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;
  void stop_impl(int* ret) override;
  void release_impl(int* ret) override;
  // "Swipe" clicked: the record of the fields replaces the stored one and
  // every read in progress ends.
  void OnSwipe();

 protected:
  ChangeWaiters* waiters() override { return &waiters_; }

 private:
  std::unique_ptr<QFrame> window_;
  Ui::msrFrame form_;  // its widgets live while window_ does
  std::array<QString, 3> default_tracks_;
  bool always_visible_ = false;
  ChangeWaiters waiters_;
  QByteArray record_;  // under waiters_.mutex()
};

}  // namespace mirage

#endif

/*
 * The simulated bump bar (type "bumpbar"): a window of 17 coloured keys in
 * two rows whose presses a caller reads with DRV_CMD_BB_READ.
 *
 * Keys: titles, colours and codes in three parallel lists, 1 to 17 (table
 * in bump_bar.cpp), changed by the parameters "btntitle%1", "btncode%1"
 * and "btncolor%1" (any case). The window is built from the lists at the
 * first start; later parameters change the lists, not the buttons.
 *
 * A read waits on the caller's thread for a key pressed while it waits (a
 * key pressed earlier only changes the stored code), or for a stop, for at
 * most its time-out, and then crosses to the GUI thread to copy the last
 * key code. Before any key was pressed the stored code is 0. Every read
 * waiting when a key is pressed gets that key's code.
 *
 * Threads: the lists and the window are the GUI thread's; the last key
 * code is written on the GUI thread and read under the device's mutex.
 */
#ifndef MIRAGE_BUMP_BAR_H
#define MIRAGE_BUMP_BAR_H

#include <QFrame>
#include <QList>
#include <QStringList>
#include <QToolButton>
#include <memory>

#include "base_peripheral.h"
#include "change_waiters.h"

class QButtonGroup;

namespace mirage {

// One key: expands both ways, shows its title on its colour.
class Button : public QToolButton {
  Q_OBJECT

 public:
  Button(const QString& title, const QString& colour, int code, QWidget* parent);
  int code() const { return code_; }

 private:
  int code_;
};

// The keys in two rows (1 to 6, 7 to 17) of a vertical box, in one button
// group whose ids are the key codes; 520 by 100 pixels.
class BBFrame : public QFrame {
  Q_OBJECT

 public:
  BBFrame(const QStringList& titles, const QStringList& colours, const QList<int>& codes);

 signals:
  // A key was clicked: its code.
  void keyPressed(int code);

 private:
  QButtonGroup* group_;
};

class BBPeripheral : public BasePeripheral {
  Q_OBJECT

 public:
  explicit BBPeripheral(const char* logical_name);
  ~BBPeripheral() override;

  // 1 for DRV_CMD_BB_READ only.
  int supports(int cmd) override;
  // DRV_CMD_BB_READ waits here, on the caller's thread; every other code
  // crosses to command_impl. A read whose input holds fewer than 4 bytes,
  // or whose output capacity is below 4, answers SE_DRV_PARAMINVALID at
  // once; a time-out answers SE_DRV_TIMEOUT. Neither writes output (the
  // output size becomes 0).
  void command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;

 public slots:
  void param_impl(int* ret, const char* name, const char* value, char* err, int errsize) override;
  void start_impl(int* ret, char* err, int errsize) override;
  // DRV_CMD_BB_READ: the last key code as an int32 at the start of `out`,
  // result 0, the output size left as it was; any other code SE_DRV_ERROR.
  void command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) override;
  void stop_impl(int* ret) override;
  void release_impl(int* ret) override;
  // A key was pressed: stores its code and ends every read in progress.
  void onButtonClick(int code);

 protected:
  ChangeWaiters* waiters() override { return &waiters_; }

 private:
  std::unique_ptr<BBFrame> window_;
  ChangeWaiters waiters_;
  int last_key_ = 0;  // under waiters_.mutex()
  QStringList titles_;
  QStringList colours_;
  QList<int> codes_;
};

}  // namespace mirage

#endif

/*
 * The simulated bump bar: its key table and parameters, its window, and the
 * read that waits on the caller's thread (see bump_bar.h).
 */
#include "bump_bar.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QMutexLocker>
#include <QVBoxLayout>
#include <cstdint>
#include <cstring>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "window.h"

namespace mirage {
namespace {

constexpr int kKeys = 17;
constexpr int kFirstRow = 6;  // keys 1 to 6; the rest make the second row

struct Key {
  const char* title;  // an ampersand marks the keyboard accelerator
  const char* colour;
  int code;
};

// A row's place fixes the key number that parameters use: index 0 is key 1, so "0" is key 7 and
// "Enter" is key 17, with code 10. Moving a row would make existing parameters change a different
// key.
constexpr Key kDefaultKeys[kKeys] = {
    {"&Bump", "red", 'b'},           {"&Recall", "#FF8000", 'r'}, {"&Park", "#0080FF", 'p'},
    {"&Zoom", "#B90000", 'z'},       {"&Summary", "green", 's'},  {"Bump &Ticket", "#FFFF00", 't'},
    {"0", "silver", '0'},            {"1", "silver", '1'},        {"2", "silver", '2'},
    {"3", "silver", '3'},            {"4", "silver", '4'},        {"5", "silver", '5'},
    {"6", "silver", '6'},            {"7", "silver", '7'},        {"8", "silver", '8'},
    {"9", "silver", '9'},            {"Enter", "silver", 10},
};

enum class KeyField { title, code, colour };

// The key (1 to 17) and field a parameter name sets, compared without
// regard to case; false for any other name.
bool key_parameter(const QString& name, KeyField* field, int* key) {
  static const struct {
    const char* pattern;
    KeyField field;
  } kNames[] = {{"btntitle%1", KeyField::title}, {"btncode%1", KeyField::code}, {"btncolor%1", KeyField::colour}};
  // Each candidate name is built in full and compared whole, so "BTNCODE7" yields the code field
  // of key 7, while "btntitle18" and "btntitle07" match nothing. On false the two outputs keep
  // what the caller put there.
  for (const auto& row : kNames) {
    for (int n = 1; n <= kKeys; ++n) {
      if (name.compare(QString::fromLatin1(row.pattern).arg(n), Qt::CaseInsensitive) == 0) {
        *field = row.field;
        *key = n;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Button::Button(const QString& title, const QString& colour, int code, QWidget* parent)
    : QToolButton(parent), code_(code) {
  // A tool button doesn't grow by default; without this policy the keys would not share out the
  // row's width and height.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setText(title);
  setStyleSheet(QStringLiteral("background-color: %1").arg(colour));
}

BBFrame::BBFrame(const QStringList& titles, const QStringList& colours, const QList<int>& codes)
    : QFrame(nullptr), group_(new QButtonGroup(this)) {
  // Passing the frame installs the box as its layout, and the frame is also the parent of the
  // buttons and the group, so deleting the frame frees them all.
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(1, 1, 1, 1);
  box->setSpacing(0);
  QHBoxLayout* rows[2] = {new QHBoxLayout, new QHBoxLayout};
  for (QHBoxLayout* row : rows) {
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    box->addLayout(row);
  }
  // The three lists are indexed without a check, so each must hold at least 17 entries. Index 5
  // (key 6) is the last in the first row and index 6 (key 7) starts the second.
  for (int i = 0; i < kKeys; ++i) {
    auto* button = new Button(titles[i], colours[i], codes[i], this);
    rows[i < kFirstRow ? 0 : 1]->addWidget(button);
    group_->addButton(button, codes[i]);
  }
  // The code comes from the button itself: a group id of -1 would be
  // replaced by one the group makes up.
  connect(group_, &QButtonGroup::buttonClicked, this,
          [this](QAbstractButton* button) { emit keyPressed(static_cast<Button*>(button)->code()); });
  resize(520, 100);
}

BBPeripheral::BBPeripheral(const char* logical_name) : BasePeripheral(logical_name) {
  // Fills the lists to their full length here, because param_impl and BBFrame index them directly
  // and never append.
  for (const Key& key : kDefaultKeys) {
    titles_.append(QString::fromUtf8(key.title));
    colours_.append(QString::fromLatin1(key.colour));
    codes_.append(key.code);
  }
}

// The window is the device's: destroyed with it, on the GUI thread.
BBPeripheral::~BBPeripheral() = default;

// Uses no member, so a caller's thread needs no lock for it.
int BBPeripheral::supports(int cmd) { return cmd == DRV_CMD_BB_READ ? 1 : 0; }

void BBPeripheral::param_impl(int* ret, const char* name, const char* value, char* err, int errsize) {
  *ret = 0;
  KeyField field = KeyField::title;
  int key = 0;
  // Unknown names and null arguments are ignored with result 0, so they don't make the call fail.
  if (!name || !value || !key_parameter(QString::fromUtf8(name), &field, &key)) return;
  const QString text = QString::fromUtf8(value);
  // Keys count from 1 and the lists from 0: "btntitle7" replaces titles_[6]. Titles and colours
  // are stored unchecked.
  switch (field) {
    case KeyField::title:
      titles_[key - 1] = text;
      break;
    case KeyField::colour:
      colours_[key - 1] = text;
      break;
    case KeyField::code: {
      bool ok = false;
      // Base 10 only: "65" stores 65, while "0x41" or an empty text leaves ok false.
      const int code = text.toInt(&ok, 10);
      if (ok) {
        codes_[key - 1] = code;
      } else {
        // Kept as it was, with a warning for the log: a key that silently
        // reported 0 would be worse.
        write_text(err, errsize,
                   QStringLiteral("'%1' is not a decimal integer; key %2 keeps the code %3")
                       .arg(text)
                       .arg(key)
                       .arg(codes_[key - 1]));
      }
      break;
    }
  }
}

void BBPeripheral::start_impl(int* ret, char* err, int errsize) {
  // The window and its connection are made together, once. Connecting at every start would run
  // onButtonClick several times for one click.
  if (!window_) {
    if (!windows_available(err, errsize)) return;
    window_ = std::make_unique<BBFrame>(titles_, colours_, codes_);
    dress_window(window_.get(), logical_name(), picture("bumpbar.png"), Sizing::fixed);
    connect(window_.get(), &BBFrame::keyPressed, this, &BBPeripheral::onButtonClick);
  }
  window_->show();
  *ret = 0;
}

void BBPeripheral::command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) {
  if (cmd != DRV_CMD_BB_READ) {
    BasePeripheral::command(ret, cmd, in, sizein, out, sizeout);
    return;
  }
  // Checked before the wait, so that a malformed call returns at once instead of blocking until a
  // key press.
  if (!in || !sizein || *sizein < static_cast<int>(sizeof(int32_t)) || !out || !sizeout ||
      *sizeout < static_cast<int>(sizeof(int32_t))) {
    if (sizeout) *sizeout = 0;
    *ret = SE_DRV_PARAMINVALID;
    return;
  }
  int32_t timeout = 0;
  // Copied rather than read through a cast pointer, since the caller's buffer need not be aligned
  // for an int32_t.
  std::memcpy(&timeout, in, sizeof(timeout));
  {
    // The inner block drops the mutex before the call crosses. command_impl locks the same mutex
    // on the GUI thread while this thread is blocked, so holding it any longer would deadlock.
    QMutexLocker lock(&waiters_.mutex());
    if (waiters_.wait(timeout) == ChangeWaiters::Woken::timeout) {
      *sizeout = 0;
      *ret = SE_DRV_TIMEOUT;
      return;
    }
  }
  // A read ended by a stop comes through here too, and so returns the stored code with result 0,
  // just as after a key press.
  BasePeripheral::command(ret, cmd, in, sizein, out, sizeout);
}

void BBPeripheral::command_impl(int* ret, int cmd, void*, int*, void* out, int* sizeout) {
  // Codes that command passes straight on end here as errors.
  if (cmd != DRV_CMD_BB_READ || !out || !sizeout || *sizeout < static_cast<int>(sizeof(int32_t))) {
    *ret = SE_DRV_ERROR;
    return;
  }
  QMutexLocker lock(&waiters_.mutex());
  const int32_t code = last_key_;
  std::memcpy(out, &code, sizeof(code));
  *ret = 0;
}

void BBPeripheral::stop_impl(int*) {
  {
    // Waiting reads are released, but last_key_ is left alone: a read ended by the stop reports
    // the previous code, or 0 if no key was ever pressed.
    QMutexLocker lock(&waiters_.mutex());
    waiters_.stopped();
  }
  if (window_) window_->hide();
}

// Keeps the window, so a start after a release shows the same buttons, with the titles, colours
// and codes they were built with.
void BBPeripheral::release_impl(int*) {}

void BBPeripheral::onButtonClick(int code) {
  QMutexLocker lock(&waiters_.mutex());
  // Stored before the wake-up and under the same lock, so a woken read can't find the older code.
  last_key_ = code;
  waiters_.changed();
}

}  // namespace mirage

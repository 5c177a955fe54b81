/*
 * The simulated card-stripe reader: its parameters, its window, the swipe
 * record and the read that waits on the caller's thread (see
 * card_reader.h).
 */
#include "card_reader.h"

#include <QMutexLocker>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kitbag/sys_err.h"
#include "peripherals/driver.h"
#include "window.h"

namespace mirage {
namespace {

constexpr int kRecordMax = 512;
constexpr int kTrackMax = 128;  // characters of a default track
constexpr char kEscape = 0x10;

const char* const kDefaultTracks[3] = {"A1234567890123456789^TEST CARD^150800000000000",
                                       "1234567890123456789==00000000000", ""};

// The first `count` characters of the text (a character outside the
// basic plane is one, not two).
QString first_characters(const QString& text, int count) {
  // Counts characters in n but UTF-16 units in at. For a surrogate pair followed by "AB" and a
  // count of 2, at goes to 2 and then 3, so the pair and "A" are kept. A lone surrogate counts as
  // one.
  qsizetype at = 0;
  for (int n = 0; n < count && at < text.size(); ++n) {
    at += text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate() ? 2 : 1;
  }
  return text.left(at);
}

// The text as Latin-1 bytes, "?" for each character Latin-1 lacks.
QByteArray latin1(const QString& text) {
  QByteArray bytes;
  // Going through UCS-4 turns a surrogate pair into a single "?"; walking the QString would give
  // two.
  for (const char32_t c : text.toUcs4()) bytes.append(c <= 0xFF ? static_cast<char>(c) : '?');
  return bytes;
}

// Takes an unsigned byte because plain char may be signed, and 0xE9 would then compare as
// negative. 0x7F passes unescaped; 0x80 does not.
bool needs_escape(unsigned char byte) { return byte < 0x20 || byte > 0x7F; }

}  // namespace

QByteArray swipe_record(const QStringList& tracks) {
  QByteArray record;
  record.reserve(kRecordMax);
  // Appends a byte while there is room; false once the record is full.
  auto put = [&record](char byte) {
    if (record.size() >= kRecordMax) return false;
    record.append(byte);
    return true;
  };
  // Runs three times whatever the list's length, so both separators are there even for missing
  // tracks: {"AB"} gives 'A', 'B', 0, 0. A zero byte inside a track gets an escape before it,
  // which tells it from a separator.
  for (qsizetype t = 0; t < 3; ++t) {
    if (t > 0 && !put('\0')) return record;
    if (t >= tracks.size()) continue;
    for (const char byte : latin1(tracks[t])) {
      if (needs_escape(static_cast<unsigned char>(byte)) && !put(kEscape)) return record;
      if (!put(byte)) return record;
    }
  }
  return record;
}

MSRPeripheral::MSRPeripheral(const char* logical_name) : BasePeripheral(logical_name) {
  for (size_t t = 0; t < default_tracks_.size(); ++t) default_tracks_[t] = QString::fromUtf8(kDefaultTracks[t]);
}

// The window is the device's: destroyed with it, on the GUI thread.
MSRPeripheral::~MSRPeripheral() = default;

int MSRPeripheral::supports(int cmd) { return cmd == DRV_CMD_MSR_READ || cmd == DRV_CMD_MSR_REQUESTSWIPE ? 1 : 0; }

void MSRPeripheral::param_impl(int* ret, const char* name, const char* value, char*, int) {
  *ret = 0;
  if (!name || !value) return;
  static const char* const kTrackNames[3] = {"deftrack1", "deftrack2", "deftrack3"};
  for (size_t t = 0; t < default_tracks_.size(); ++t) {
    if (qstricmp(name, kTrackNames[t]) == 0) {
      // Cut after decoding, so the limit counts characters, not UTF-8 bytes, and can't split a
      // multi-byte sequence.
      default_tracks_[t] = first_characters(QString::fromUtf8(value), kTrackMax);
      return;
    }
  }
  // "TRUE" stores true; "1" or "yes" stores false. Other names are ignored with result 0.
  if (qstricmp(name, "alwaysvisible") == 0) always_visible_ = qstricmp(value, "true") == 0;
}

void MSRPeripheral::start_impl(int* ret, char* err, int errsize) {
  // Runs again after a release, which destroys the window; the new fields then take the default
  // tracks held at that moment. A mere stop and start keeps what was typed into them.
  if (!window_) {
    if (!windows_available(err, errsize)) return;
    window_ = std::make_unique<QFrame>();
    form_.setupUi(window_.get());
    form_.track1Edit->setText(default_tracks_[0]);
    form_.track2Edit->setText(default_tracks_[1]);
    form_.track3Edit->setText(default_tracks_[2]);
    dress_window(window_.get(), logical_name(), picture("msr.png"), Sizing::fixed);
    connect(form_.swipeButton, &QPushButton::clicked, this, &MSRPeripheral::OnSwipe);
  }
  // New flags also clear a stay-on-top state; they hide the window.
  window_->setWindowFlags(window_flags());
  window_->show();
  *ret = 0;
}

void MSRPeripheral::command(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) {
  if (cmd != DRV_CMD_MSR_READ) {
    BasePeripheral::command(ret, cmd, in, sizein, out, sizeout);
    return;
  }
  int32_t timeout = 0;
  // Only the input is checked here. A read without an output buffer still waits, and command_impl
  // treats it as capacity 0.
  if (!in || !sizein || *sizein < static_cast<int>(sizeof(timeout))) {
    if (sizeout) *sizeout = 0;
    *ret = SE_DRV_PARAMINVALID;
    return;
  }
  std::memcpy(&timeout, in, sizeof(timeout));
  {
    // The lock must end with this block: command_impl takes the same mutex on the GUI thread while
    // this caller is blocked.
    QMutexLocker lock(&waiters_.mutex());
    if (waiters_.wait(timeout) == ChangeWaiters::Woken::timeout) {
      if (sizeout) *sizeout = 0;
      *ret = SE_DRV_TIMEOUT;
      return;
    }
  }
  // A stop also leads here, so the read then returns the record of an earlier swipe, or an empty
  // one if there was none.
  BasePeripheral::command(ret, cmd, in, sizein, out, sizeout);
}

void MSRPeripheral::command_impl(int* ret, int cmd, void* in, int* sizein, void* out, int* sizeout) {
  switch (cmd) {
    case DRV_CMD_MSR_READ: {
      const int capacity = out && sizeout ? std::max(*sizeout, 0) : 0;
      QMutexLocker lock(&waiters_.mutex());
      // With a 10-byte record, capacity 10 copies it all and sets the size to 10; capacity 4
      // copies 4 bytes and *sizeout stays 4. An empty record fits even capacity 0, where out may
      // be null, hence the test before memcpy.
      if (capacity >= record_.size()) {
        if (!record_.isEmpty()) std::memcpy(out, record_.constData(), static_cast<size_t>(record_.size()));
        if (sizeout) *sizeout = static_cast<int>(record_.size());
      } else if (capacity > 0) {
        std::memcpy(out, record_.constData(), static_cast<size_t>(capacity));
      }
      *ret = 0;
      return;
    }
    case DRV_CMD_MSR_REQUESTSWIPE: {
      if (!window_) {
        *ret = SE_DRV_ERROR;
        return;
      }
      // The number as text, up to its first NUL; no input is "0".
      const int size = in && sizein ? std::max(*sizein, 0) : 0;
      // The copy supplies the terminating NUL that strtol needs and the caller's bytes may lack.
      // Text that doesn't start with a number counts as 0.
      const std::string text = size > 0 ? std::string(static_cast<const char*>(in), static_cast<size_t>(size)) : "0";
      const bool on_top = std::strtol(text.c_str(), nullptr, 10) != 0;
      window_->setWindowFlags(on_top ? window_flags() | Qt::WindowStaysOnTopHint : window_flags());
      window_->show();
      window_->raise();
      if (sizeout) *sizeout = 0;
      *ret = 0;
      return;
    }
    default:
      *ret = SE_DRV_ERROR;
      return;
  }
}

void MSRPeripheral::stop_impl(int*) {
  {
    QMutexLocker lock(&waiters_.mutex());
    // Only ends the waits; record_ stays for later reads.
    waiters_.stopped();
  }
  if (window_) window_->hide();
}

// Also deletes the widgets form_ points to, so form_ must not be used again until start_impl has
// set up a new window.
void MSRPeripheral::release_impl(int*) { window_.reset(); }

void MSRPeripheral::OnSwipe() {
  if (!window_) return;
  // Built before locking, so the mutex is held only for the swap and the wake-up. Storing the
  // record first means that woken reads find the new one.
  const QByteArray record =
      swipe_record({form_.track1Edit->text(), form_.track2Edit->text(), form_.track3Edit->text()});
  QMutexLocker lock(&waiters_.mutex());
  record_ = record;
  // Must stay under the lock and after the assignment, as the waiting reads take this as the sign
  // that record_ is ready.
  waiters_.changed();
}

}  // namespace mirage

/*
 * The paper of the simulated printers (see paper.h).
 */
#include "paper.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QPlainTextEdit>
#include <QTextCodec>
#include <QTextCursor>
#include <QTextDecoder>
#include <QThread>

#include "base_peripheral.h"
#include "kitbag/sys_log.h"
#include "window.h"

namespace mirage {
namespace {

// Compared with mibEnum() in print(), which recognises the codec whatever alias of its name was
// configured.
constexpr int kUtf16Mib = 1015;

bool starts_with_bom(const char* bytes, int size) {
  if (size < 2) return false;
  // Plain char may be signed, and 0xFF would then compare as -1.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  return (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF);
}

}  // namespace

Paper::Paper(std::span<const StatusEntry> statuses, Speaker speaker, const char* icon)
    : statuses_(statuses), speaker_(speaker), icon_(icon) {}

Paper::~Paper() = default;

void Paper::set_encoding(const char* value) {
  // Only the name is stored; start() looks up the codec, so a change takes effect at the next
  // start.
  encoding_ = qstricmp(value, "ucs2") == 0 ? QByteArray("utf-16") : QByteArray(value);
}

bool Paper::start(const QString& title, char* err, int errsize) {
  if (!window_) {
    if (!windows_available(err, errsize)) return false;
    window_ = std::make_unique<QWidget>();
    // The form's widgets are children of window_ and die with it, so form_ may be used only while
    // window_ is set.
    form_.setupUi(window_.get());
    form_.paper->setFont(QFont(QStringLiteral("Courier New"), 8));
    for (const StatusEntry& entry : statuses_) form_.statusList->addItem(QString::fromUtf8(entry.text), entry.code);
    dress_window(window_.get(), title, picture(icon_), Sizing::minimum);
    connect(form_.clearButton, &QPushButton::clicked, form_.paper, &QPlainTextEdit::clear);
    connect(form_.saveButton, &QPushButton::clicked, this, &Paper::onSaveAs);
    // Connected after the list is filled: adding the first entry makes it current and emits this
    // signal, which would otherwise overwrite selected_.
    connect(form_.statusList, &QComboBox::currentIndexChanged, this, &Paper::onChangeState);
  }
  window_->setWindowFlags(window_flags());
  window_->show();
  codec_ = QTextCodec::codecForName(encoding_);
  if (!codec_) {
    sys_log_debug(speaker_ == Speaker::fiscal_printer ? "Invalid encoding: %s. Setting utf-16"
                                                      : "invalid encoding:%s. Setting utf-16",
                  encoding_.constData());
    // The replacement name is kept, so later starts find the codec without logging again.
    encoding_ = "utf-16";
    codec_ = QTextCodec::codecForName(encoding_);
  }
  return true;
}

void Paper::hide() {
  if (window_) window_->hide();
}

void Paper::destroy() { window_.reset(); }

void Paper::print(const char* bytes, int size) {
  // Output before the first successful start, or after destroy(), is dropped.
  if (!window_ || !codec_) return;
  if (!bytes) size = 0;
  QTextCodec* codec = codec_;
  // UTF-16 without a byte-order mark is little-endian, whatever the host.
  if (codec->mibEnum() == kUtf16Mib && !starts_with_bom(bytes, size)) {
    // Only the local pointer changes, so the next call is judged by its own first bytes. Without a
    // mark, 0x42 0x30 reads as U+3042.
    codec = QTextCodec::codecForName("UTF-16LE");
  }
  // The decoder lives for one call, so a character split between two calls is not joined; pass
  // whole characters.
  std::unique_ptr<QTextDecoder> decoder(codec->makeDecoder());
  form_.paper->appendPlainText(decoder->toUnicode(bytes ? bytes : "", size));
}

void Paper::print_slowly(const char* bytes, int size, int pause_ms) {
  if (!window_) return;
  if (!bytes) size = 0;
  QPlainTextEdit* paper = form_.paper;
  paper->moveCursor(QTextCursor::End);
  paper->insertPlainText(QStringLiteral("\n"));
  for (int i = 0; i < size; ++i) {
    // The events processed below must not have taken the window away.
    if (!window_) return;
    paper->moveCursor(QTextCursor::End);
    // Bytes are taken as Latin-1 here, whatever codec start() chose: 0xE9 prints as U+00E9. The
    // cursor goes to the end first because a click handled in the previous round may have moved
    // it.
    paper->insertPlainText(QString(QChar::fromLatin1(bytes[i])));
    paper->moveCursor(QTextCursor::End);
    // Lets the new character appear before the sleep blocks this thread; 40 bytes at 50 ms take at
    // least two seconds.
    QCoreApplication::processEvents();
    QThread::msleep(static_cast<unsigned long>(pause_ms));
  }
}

bool Paper::save(const QString& path) const {
  if (!window_) return false;
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return false;
  file.write(form_.paper->toPlainText().toUtf8());
  return true;
}

void Paper::onChangeState(int index) {
  // Entries were added in the order of statuses_, so the list index is also the table index; -1
  // means no selection.
  if (index < 0 || static_cast<size_t>(index) >= statuses_.size()) return;
  selected_.store(statuses_[static_cast<size_t>(index)].code);
}

void Paper::onSaveAs() {
  if (!window_) return;
  const QString name = QFileDialog::getSaveFileName(window_.get(), QStringLiteral("Save..."), QStringLiteral("./"));
  // A cancelled dialog gives an empty name. save() tests window_ again, as the dialog runs events
  // of its own.
  if (!name.isEmpty()) save(name);
}

}  // namespace mirage

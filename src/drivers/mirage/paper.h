/*
 * The paper of the simulated printers (printer.h, fiscal_printer.h): the
 * window made from the form "Form" (the paper, "Clear", "Save as...",
 * "Status:" and the status list), the text encoding, the status a person
 * picked, and printing onto the paper.
 *
 * The device's mutex is here: a print holds it on the GUI thread, and a
 * caller reads the status under it, so a status query waits for a print
 * in progress. The status itself is atomic: the GUI thread stores a
 * person's choice without the mutex (a print on the same thread may hold
 * it).
 *
 * Encodings are looked up by name in Qt's codec registry at every start;
 * a name without a codec logs a DEBUG line (each printer its own) and
 * falls back to "utf-16". A print is decoded by itself with a
 * fresh decoder: a byte-order mark at its start is honoured, and with
 * "utf-16" a print without one is read little-endian.
 *
 * Threads: everything but the mutex, `selected` and `set_encoding` (the
 * latter from param_impl) runs on the GUI thread.
 */
#ifndef MIRAGE_PAPER_H
#define MIRAGE_PAPER_H

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWidget>
#include <atomic>
#include <memory>
#include <span>

#include "ui_paperform.h"

class QTextCodec;

namespace mirage {

// Whose words the DEBUG line about an unknown encoding has.
enum class Speaker { printer, fiscal_printer };

// One entry of a status list: its text and the code it selects.
struct StatusEntry {
  const char* text;
  int code;
};

class Paper : public QObject {
  Q_OBJECT

 public:
  Paper(std::span<const StatusEntry> statuses, Speaker speaker, const char* icon);
  ~Paper() override;

  // "encoding": "ucs2" (any case) is "utf-16"; takes effect at the next
  // start.
  void set_encoding(const char* value);
  // Makes the window at the first start (titled `title`), sets its flags,
  // shows it and looks the codec up. False, with a text, when no window
  // can be made.
  bool start(const QString& title, char* err, int errsize);
  void hide();
  void destroy();
  bool has_window() const { return window_ != nullptr; }

  QMutex& mutex() { return mutex_; }
  // The code of the status entry a person picked.
  int selected() const { return selected_.load(); }

  // With the mutex held by the caller (GUI thread): appends the bytes,
  // decoded, as a new paragraph.
  void print(const char* bytes, int size);
  // With the mutex held by the caller (GUI thread): a line feed, then each
  // byte as one Latin-1 character, the GUI's pending events processed and
  // `pause_ms` slept after each.
  void print_slowly(const char* bytes, int size, int pause_ms);

  // Writes the paper's text as UTF-8 into the file (created or emptied);
  // false when it cannot be opened.
  bool save(const QString& path) const;

 public slots:
  // A person picked the status entry `index`.
  void onChangeState(int index);
  // "Save as...": the file dialog, then save().
  void onSaveAs();

 private:
  std::span<const StatusEntry> statuses_;
  Speaker speaker_;
  const char* icon_;
  std::unique_ptr<QWidget> window_;
  Ui::Form form_;  // its widgets live while window_ does
  QMutex mutex_;
  QByteArray encoding_{"utf-16"};
  QTextCodec* codec_ = nullptr;
  std::atomic<int> selected_{0};
};

}  // namespace mirage

#endif

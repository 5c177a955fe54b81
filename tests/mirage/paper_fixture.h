/*
 * What the tests of the two simulated printers share: a started printer,
 * its paper's text, a status picked from its list with the keyboard (as a
 * person would), the save hook, and UTF-16 bytes of a text.
 */
#ifndef MIRAGE_TEST_PAPER_FIXTURE_H
#define MIRAGE_TEST_PAPER_FIXTURE_H

#include <QComboBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTest>
#include <string>
#include <utility>
#include <vector>

#include "stand_in.h"

namespace mirage_test {

// UTF-16 little-endian bytes of a UTF-8 text.
inline std::string utf16le(const std::string& utf8) {
  const QString text = QString::fromStdString(utf8);
  std::string bytes;
  for (QChar c : text) {
    bytes.push_back(static_cast<char>(c.unicode() & 0xFF));
    bytes.push_back(static_cast<char>(c.unicode() >> 8));
  }
  return bytes;
}

class PaperTest : public MirageTest {
 protected:
  // A device of the type, loaded (the loop started when it is the first),
  // given the parameters, started and on the screen.
  void* paper_device(const char* type, const char* name,
                     const std::vector<std::pair<std::string, std::string>>& params) {
    void* handle = load(type, name);
    if (!started_) {
      init();
      start_loop();
      started_ = true;
    }
    for (const auto& [key, value] : params) EXPECT_EQ(param(handle, key.c_str(), value.c_str()), 0) << key;
    EXPECT_EQ(start(handle), 0);
    EXPECT_TRUE(exposed(name));
    return handle;
  }
  // The paper's text.
  QString paper(const char* name) {
    return gui([&] {
      QWidget* w = window(QString::fromUtf8(name));
      auto* p = w ? w->findChild<QPlainTextEdit*>("paper") : nullptr;
      return p ? p->toPlainText() : QString("(no paper)");
    });
  }
  // Picks the status entry with the arrow keys on the list; false when
  // the list has no such entry.
  bool pick(const char* name, const QString& entry) {
    return gui([&] {
      QWidget* w = window(QString::fromUtf8(name));
      auto* list = w ? w->findChild<QComboBox*>("statusList") : nullptr;
      if (!list) return false;
      const int target = list->findText(entry);
      if (target < 0) return false;
      list->setFocus();
      for (int steps = 0; steps < 2 * list->count() && list->currentIndex() != target; ++steps) {
        QTest::keyClick(list, list->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
      }
      return list->currentIndex() == target;
    });
  }
  // The device's save hook (what "Save as..." calls with the chosen name).
  bool save(void* handle, const std::string& path) {
    return gui([&] {
      bool saved = false;
      QMetaObject::invokeMethod(static_cast<QObject*>(handle), "save_paper", Qt::DirectConnection,
                                Q_RETURN_ARG(bool, saved), Q_ARG(QString, QString::fromStdString(path)));
      return saved;
    });
  }

 private:
  bool started_ = false;
};

}  // namespace mirage_test

#endif

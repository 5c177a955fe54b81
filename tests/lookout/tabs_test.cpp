// The monitor's tabs in the test process against the fake hypervisor: the
// component table from its list with Start and Stop and the refresh
// schedule they set, the refresh thread's timing, the log view and the
// message console against an echo service.
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <atomic>
#include <mutex>
#include <thread>

#include "monitor_fixture.h"
#include "support/fake_service.h"
#include "switchyard/tokens.h"

namespace lookout_test {
namespace {

using namespace std::chrono_literals;
using quenzo_test::Reply;
using quenzo_test::Request;

// Runs the real window in the test process and checks its tabs by what the widgets show and what
// the fake hypervisor receives. The component list comes from a string that a test can swap
// between refreshes, so the same request can bring good, cut or empty answers. A test first sets
// up its answers and environment, then calls show(), which configures and builds the window,
// completes the handshake and makes it visible. Console tests add an echo service that the fake
// hypervisor locates by name. List and reply strings are shared with the fakes' handlers and
// therefore kept under locks.
constexpr const char* kList =
    "<compList>"
    "<component name=\"beta\" exename=\"/bin/beta\" status=\"1\" pid=\"300\" initialstate=\"2\" "
    "location=\"/data/bundles/beta/loader.cfg\" ip=\"127.0.0.1\" port=\"15001\" restartcount=\"0\">"
    "<service name=\"Zeta\" type=\"z\"/><service name=\"Alpha\" type=\"a\"/></component>"
    "<component name=\"alpha\" exename=\"/bin/alpha\" status=\"0\" pid=\"0\" initialstate=\"1\" "
    "location=\"/data/bundles/alpha/loader.cfg\"/>"
    "<component name=\"gamma\" exename=\"/bin/gamma\" status=\"1\" pid=\"200\" initialstate=\"5\" "
    "location=\"/data/bundles/g\xc3\xa4mma/loader.cfg\"><service name=\"Mid\" type=\"m\"/></component>"
    "</compList>";

// Fixture for the window with a replaceable component list. show() comes after any change to the
// environment or to located services, because it builds the window and triggers the first list
// request.
class Tabs : public MonitorTest {
 protected:
  // The time zone is fixed before a window exists, because the unlock code depends on the local
  // hour. The list handler is also in place by then, so the request made on first showing is
  // answered.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    hypervisor_.on(TK_WARDEN_COMPLIST, [this](const Request&) {
      // Held while list_ is read, since set_list() may replace it from the test.
      std::lock_guard<std::mutex> guard(list_lock_);
      // A second press of Refresh while this one waits for its list.
      if (press_again_.exchange(false)) QMetaObject::invokeMethod(press_again_button_, "click", Qt::QueuedConnection);
      return Reply{TK_SYS_ACK, FM_XML, list_};
    });
  }
  void set_list(const std::string& list) {
    std::lock_guard<std::mutex> guard(list_lock_);
    list_ = list;
  }
  // The default keys switch the tools lock off. A test that wants the lock passes {}, which leaves
  // PasswordType out and so makes Stop ask for the code. The clock is set before the window is
  // shown, so the code for that fixed hour is valid throughout.
  void show(std::vector<quenzo_test::Key> keys = {{"PasswordType", {"None"}}}) {
    keys.push_back({"ShowSplash", {"false"}});
    configure(keys);
    build();
    window().setClock([] { return std::time_t{1797522000}; });  // 2026-12-17 15:40: code 6275
    handshake();
    window().setVisible(true);
  }
  // Reads the model directly, so the result is in list order whatever sorting the view applies.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& row : window().componentModel()->rows()) out.push_back(row[lookout::kName]);
    return out;
  }
  // ASSERT_ macros need a void function, so a missing widget is reported here by its object name
  // and comes back as null.
  template <typename W>
  W* child(const char* name) {
    W* found = window().findChild<W*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Keeps the order of the combo box, so comparisons check the sorting as well as the contents.
  std::vector<std::string> destinations() {
    std::vector<std::string> out;
    auto* box = child<QComboBox>("comboBoxService");
    for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
    return out;
  }
  std::mutex list_lock_;
  std::string list_ = kList;
  // A one-shot flag: the test sets it and the list handler takes it back with exchange(), so a
  // second press is queued for one request only and cannot repeat itself.
  std::atomic<bool> press_again_{false};
  QPushButton* press_again_button_ = nullptr;
};

TEST_F(Tabs, TheComponentTableComesFromTheListWhenShownAndOnRefresh) {
  show();
  EXPECT_EQ(hypervisor_.count(TK_WARDEN_COMPLIST), 1u);
  // List order, not alphabetical: sorting is left to the view.
  EXPECT_EQ(names(), (std::vector<std::string>{"beta", "alpha", "gamma"}));
  const lookout::TableModel::Row& gamma = window().componentModel()->rows()[2];
  // The cells are pid, name, exename, status, initialstate and location. The two bytes c3 a4 in
  // the path are one UTF-8 letter and must come through unchanged.
  EXPECT_EQ(gamma, (lookout::TableModel::Row{"200", "gamma", "/bin/gamma", "1", "5", "/data/bundles/g\xc3\xa4mma/loader.cfg"}));
  // Services of different components are merged and sorted; in list order they would read Zeta,
  // Alpha, Mid.
  EXPECT_EQ(destinations(), (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
  // Filling the box must not choose a destination for the user.
  EXPECT_EQ(child<QComboBox>("comboBoxService")->currentText(), "");
  auto* view = child<QTableView>("tableComp");
  EXPECT_EQ(view->columnWidth(3), 250);
  EXPECT_FALSE(view->verticalHeader()->isVisible());
  grab("components");
  // Shown again without a refresh pending: no request.
  window().setVisible(true);
  EXPECT_EQ(hypervisor_.count(TK_WARDEN_COMPLIST), 1u);

  // Refresh pressed again while a refresh runs: one request (the second
  // press finds a refresh busy).
  auto* refresh = child<QPushButton>("buttonRefreshComp");
  // The button is stored before the flag is raised, because the handler uses the pointer as soon
  // as it sees the flag.
  press_again_button_ = refresh;
  press_again_ = true;
  refresh->click();
  // Runs the event loop so that the queued second click is delivered and a wrong extra request has
  // time to arrive.
  QTest::qWait(500);
  // Shows that the handler did queue the second press; otherwise the count below would prove
  // nothing.
  EXPECT_FALSE(press_again_);
  // One request from the first showing and one from the two presses.
  EXPECT_EQ(hypervisor_.count(TK_WARDEN_COMPLIST), 2u);

  // The cases run in order on one window, so each answer replaces the rows left by the one before.
  // The first keeps the number of rows at three, which catches a model that updates only when the
  // count changes. The cut list keeps its two complete components and drops the unfinished third.
  const struct {
    const char* label;
    std::string list;
    std::vector<std::string> names;
  } cases[] = {
      {"the same count, other cells",
       "<compList><component name=\"b2\"/><component name=\"a2\"/><component name=\"g2\"/></compList>",
       {"b2", "a2", "g2"}},
      {"cut in the middle",
       "<compList><component name=\"one\"/><component name=\"two\" pid=\"2\"/><component name=\"thr", {"one", "two"}},
      {"not XML", "no list", {}},
      {"empty", "", {}},
      // A repeated attribute is not well formed to the parser: nothing after it.
      {"repeated attribute", "<compList><component name=\"x\" name=\"y\"/></compList>", {}},
  };
  for (const auto& c : cases) {
    set_list(c.list);
    window().compRefresh();
    EXPECT_EQ(names(), c.names) << c.label;
  }
  // An empty answer empties the table and keeps the destinations.
  set_list(kList);
  // Fills the table again, because the cases above left it empty and the empty answer needs rows
  // to clear.
  window().compRefresh();
  set_list("");
  window().compRefresh();
  EXPECT_EQ(names(), std::vector<std::string>{});
  EXPECT_EQ(destinations(), (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
}

// Follows one window through Stop, Start and Stop again. The lock is opened by the first Stop and
// stays open, so the later presses show no dialog.
TEST_F(Tabs, StopAndStartActOnTheSelectedRowsInModelOrderAfterTheLock) {
  show({});
  ASSERT_EQ(names().size(), 3u);
  auto* view = child<QTableView>("tableComp");
  // Column 2 is the exename. Sorting it downwards makes screen order differ from model order, so
  // the test can tell which of them decides the order of sending.
  view->sortByColumn(2, Qt::DescendingOrder);  // gamma, beta, alpha on screen
  QItemSelectionModel* selection = view->selectionModel();
  for (int row : {0, 2}) {  // gamma and beta in the model
    // Maps model rows to sorted view rows: beta is model row 0 and screen row 1, gamma is model
    // row 2 and screen row 0.
    const QModelIndex at = view->model()->index(row == 0 ? 1 : 0, 0);
    selection->select(at, QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  {
    // Set up before the click, because click() does not return until the password dialog has been
    // closed.
    ModalAnswers answers({type_and_confirm("6275")});
    child<QPushButton>("buttonStopComp")->click();
    EXPECT_EQ(answers.seen(), (std::vector<std::string>{"Unlock tools|Please enter the password"}));
  }
  // One request per selected row; waiting for both avoids reading the record too early.
  ASSERT_TRUE(hypervisor_.wait_for(TK_WARDEN_COMPSTOP, 2));
  std::vector<std::string> stopped;
  for (const Request& r : hypervisor_.requests(TK_WARDEN_COMPSTOP)) {
    stopped.push_back(r.payload);
    EXPECT_EQ(r.format, FM_STRING);
  }
  // Screen order would give 200 before 300. The payload is the pid as text.
  EXPECT_EQ(stopped, (std::vector<std::string>{"300", "200"})) << "model order, no NUL";
  // Slot 0 is emptied once its delay has run out (on a loaded machine it
  // may have already).
  std::vector<int> after_stop = window().schedule();
  EXPECT_TRUE(after_stop[0] == 400 || after_stop[0] == -1) << after_stop[0];
  // Slot 0 has been checked by itself, so it is set to a known value and the whole schedule can be
  // compared at once. The four delays are followed by -1 in the unused slots.
  after_stop[0] = 400;
  EXPECT_EQ(after_stop, (std::vector<int>{400, 600, 2000, 2200, -1, -1, -1, -1, -1, -1}));

  selection->clearSelection();
  // The view is still sorted downwards, so its first row is gamma although gamma is last in the
  // model.
  selection->select(view->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);  // gamma
  child<QPushButton>("buttonStartComp")->click();  // unlocked now: no dialog
  ASSERT_TRUE(hypervisor_.wait_for(TK_WARDEN_COMPSTART, 1));
  const Request started = hypervisor_.requests(TK_WARDEN_COMPSTART)[0];
  // Start sends the location of the bundle file, where Stop sends the pid.
  EXPECT_EQ(started.payload, "/data/bundles/g\xc3\xa4mma/loader.cfg");
  EXPECT_EQ(started.format, FM_STRING);
  const std::vector<int> after_start = window().schedule();
  EXPECT_EQ(after_start[0] == 1000 || after_start[0] == -1, true);
  // Start fills just the first slot and clears the others, so 600, 2000 and 2200 from the Stop
  // before it are gone.
  EXPECT_EQ(std::vector<int>(after_start.begin() + 1, after_start.end()), std::vector<int>(9, -1));

  // A pid that is not a number is sent as 0.
  set_list("<compList><component name=\"odd\" pid=\"x1\"/></compList>");
  window().compRefresh();
  selection->select(view->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  child<QPushButton>("buttonStopComp")->click();
  // The count runs over the whole test: two Stop requests came from beta and gamma, so this one is
  // the third, at index 2.
  ASSERT_TRUE(hypervisor_.wait_for(TK_WARDEN_COMPSTOP, 3));
  EXPECT_EQ(hypervisor_.requests(TK_WARDEN_COMPSTOP)[2].payload, "0");
}

// Calls stop() and start() with no row selected: the schedule is set even when there is nothing to
// send.
TEST_F(Tabs, TheRefreshThreadFollowsTheScheduleAndDropsTheRestOnANewOne) {
  show();
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> signals_at;
  // A direct connection runs the lambda in the thread that emits, at the moment of the signal. A
  // queued one would add the delay of the test's event loop to the times. This is why the vector
  // needs its own lock.
  QObject::connect(window().refreshThread(), &lookout::RefreshCompThread::refreshCompSignal, window().refreshThread(),
                   [&] {
                     std::lock_guard<std::mutex> guard(lock);
                     signals_at.push_back(std::chrono::steady_clock::now());
                   }, Qt::DirectConnection);
  const auto count = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return signals_at.size();
  };
  // Taken before stop(), so the measured time can only be longer than the real delay and the lower
  // bounds hold on a slow machine.
  const auto stop_pressed = std::chrono::steady_clock::now();
  window().stop();
  EXPECT_TRUE(QTest::qWaitFor([&] { return count() >= 4; }, 30000));
  // Leaves time for a fifth signal that should not come.
  QTest::qWait(1500);
  ASSERT_EQ(count(), 4u) << "and then not again";
  // Each delay follows the one before: not earlier than 400, 1000, 3000
  // and 5200 ms after Stop.
  const int earliest[] = {400, 1000, 3000, 5200};
  for (int i = 0; i < 4; ++i) {
    // The 5 ms allow for timer rounding. There is no upper bound, since a loaded machine may be
    // late.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(signals_at[i] - stop_pressed).count(), earliest[i] - 5)
        << i;
  }
  int position = -1;
  // After the last signal the schedule is empty and its position is back at the first slot, ready
  // for the next press.
  EXPECT_EQ(window().schedule(&position)[0], -1);
  EXPECT_EQ(position, 0);

  // Start while a Stop schedule runs: one signal 1000 ms after Start.
  window().stop();
  // Waits for the first signal of the new Stop schedule, so Start arrives with 600, 2000 and 2200
  // still to run.
  EXPECT_TRUE(QTest::qWaitFor([&] { return count() >= 5; }, 30000));
  const auto start_pressed = std::chrono::steady_clock::now();
  window().start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return count() >= 6; }, 30000));
  // Longer than the 4800 ms that the dropped delays add up to, so a leftover signal would show in
  // the count.
  QTest::qWait(6000);
  ASSERT_EQ(count(), 6u) << "the rest of the Stop schedule is dropped";
  // The next Stop signal was due after about 600 ms; a sixth signal that early would mean the old
  // schedule went on.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(signals_at[5] - start_pressed).count(), 995);
}

// An echo service: answers with what the test says and records.
class Echo : public quenzo_test::FakeService {
 public:
  // The handler is set before start(), so no request can reach the service without it.
  Echo() : FakeService("Echo") {
    otherwise([this](const Request& r) {
      // Sleeps before taking the lock, so answer() is not held up by a slow request.
      if (r.token == TK_WARDEN_QUERY_BY_TYPE) std::this_thread::sleep_for(2s);  // the slow one
      std::lock_guard<std::mutex> guard(reply_lock_);
      return reply_;
    });
    start();
  }
  // Stops the service while the reply and its lock still exist, because the handler uses both.
  ~Echo() override { stop(); }
  // The reply stays in force for later requests until it is replaced.
  void answer(Reply reply) {
    std::lock_guard<std::mutex> guard(reply_lock_);
    reply_ = std::move(reply);
  }

 private:
  std::mutex reply_lock_;
  Reply reply_{TK_SYS_ACK, FM_STRING, "echo"};
};

// Fixture for the message console with a live echo service. Tests give its port to the hypervisor
// under the name Echo before they send.
class Console : public Tabs {
 protected:
  // Sets every input field on each call, so nothing carries over from the send before. The answers
  // for message boxes are in place before the click, since a refused message opens its box inside
  // click(). What the boxes said is kept in seen_, because the answers object ends with this
  // function.
  void send(const std::string& destination, const std::string& token, const std::string& format,
            const std::string& body, bool base64, bool replace, int timeout_ms = 10000,
            std::vector<ModalAnswers::Act> modal = {}) {
    child<QComboBox>("comboBoxService")->setEditText(QString::fromUtf8(destination.c_str()));
    child<QComboBox>("comboBoxToken")->setEditText(QString::fromUtf8(token.c_str()));
    auto* formats = child<QComboBox>("comboBoxFormat");
    // findText() gives -1 for a name not in the box, and that index would clear the choice.
    formats->setCurrentIndex(formats->findText(QString::fromUtf8(format.c_str())));
    child<QPlainTextEdit>("textEditMessage")->setPlainText(QString::fromUtf8(body.c_str()));
    child<QCheckBox>("checkBoxBase64")->setChecked(base64);
    child<QCheckBox>("checkBoxReplaceNull")->setChecked(replace);
    child<QSpinBox>("spinBoxTimeout")->setValue(timeout_ms);
    ModalAnswers answers(std::move(modal));
    child<QPushButton>("buttonMsgSend")->click();
    seen_ = answers.seen();
  }
  std::string field(const char* name) { return child<QLineEdit>(name)->text().toStdString(); }
  std::string response() { return child<QPlainTextEdit>("textEditResponse")->toPlainText().toStdString(); }
  Echo echo_;
  std::vector<std::string> seen_;
};

TEST_F(Console, SendsWhatTheFieldsSayAndShowsTheReply) {
  hypervisor_.locate("Echo", "127.0.0.1", echo_.port());
  show();
  // At start: FM_PARAM, empty token and destination.
  window().findChild<QTabWidget*>("tabWidget")->setCurrentIndex(2);
  EXPECT_EQ(child<QComboBox>("comboBoxFormat")->currentText(), "FM_PARAM");
  // This is the position in the box, not the value of the format: FM_PARAM is shown as 0x00000002
  // in the reply fields below.
  EXPECT_EQ(child<QComboBox>("comboBoxFormat")->currentIndex(), 6);
  EXPECT_EQ(child<QComboBox>("comboBoxToken")->currentText(), "");
  EXPECT_EQ(child<QSpinBox>("spinBoxTimeout")->value(), 10000);
  grab("console");

  // The first three rows write one token in three ways: 0x200003 is 2097155, the number of
  // TK_WARDEN_COMPLIST. With two backslashes the first is kept and the second forms the zero byte
  // with the 0, giving four bytes. The junk row becomes YWJj once blank, star and hyphen are
  // dropped, which decodes to abc.
  const struct {
    const char* label;
    std::string token;
    std::string body;
    bool base64, replace;
    std::string sent;
  } cases[] = {
      {"hexadecimal", "0x200003", "x", false, false, "x"},
      {"decimal", "2097155", "x", false, false, "x"},
      {"by name in any case", "tk_warden_complist", "x", false, false, "x"},
      {"backslash zero", "0x200003", "a\\0b", false, true, std::string("a\0b", 3)},
      {"two backslashes", "0x200003", "a\\\\0b", false, true, std::string("a\\\0b", 4)},
      {"base 64 with junk", "0x200003", "Y W*J-j", true, false, "abc"},
      {"both: only the replacement", "0x200003", "YQ==\\0", true, true, std::string("YQ==\0", 5)},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    // The blanks around the name must be trimmed, as the hypervisor knows the service only as
    // Echo.
    send(" Echo ", c.token, "FM_STRING", c.body, c.base64, c.replace);
    // Token 0 waits for requests of whatever token; the second argument is the running total.
    ASSERT_TRUE(echo_.wait_for(0, ++sent)) << c.label;
    const Request r = echo_.requests().back();
    EXPECT_EQ(r.token, TK_WARDEN_COMPLIST) << c.label;
    EXPECT_EQ(r.format, FM_STRING) << c.label;
    EXPECT_EQ(r.payload, c.sent) << c.label;
    EXPECT_EQ(field("editRespToken"), "TK_SYS_ACK") << c.label;
    EXPECT_EQ(field("editRespFormat"), "0x00000006") << c.label;
    EXPECT_EQ(response(), "echo") << c.label;
  }

  // Refused before sending.
  send("Echo", "TK_NO_SUCH_TOKEN", "FM_STRING", "x", false, false, 10000, {press(QMessageBox::Ok)});
  EXPECT_EQ(seen_, (std::vector<std::string>{"Invalid Token|Please enter a valid token number or string"}));
  send("   ", "TK_SYS_ACK", "FM_STRING", "x", false, false, 10000, {press(QMessageBox::Ok)});
  EXPECT_EQ(seen_, (std::vector<std::string>{"Invalid Service Name|Please enter a valid service name"}));
  // Neither refused message reached the service.
  EXPECT_EQ(echo_.count(), sent);

  // The reply fields.
  const struct {
    Reply reply;
    const char* token;
    const char* format;
  } replies[] = {{Reply{static_cast<int32_t>(0x80000001u), FM_XML, "<a/>"}, "0xffffffff80000001", "0x00000001"},
                 {Reply{0x00007ff1, FM_PARAM, std::string("one\0two", 7)}, "0x00007ff1", "0x00000002"}};
  // A token without a name is shown in hexadecimal, padded to eight digits. The negative one is
  // widened to 64 bits with its sign, hence the leading ffffffff.
  for (const auto& r : replies) {
    echo_.answer(r.reply);
    send("Echo", "TK_SYS_ACK", "FM_UNDEFINED", "", false, false);
    EXPECT_EQ(field("editRespToken"), r.token);
    EXPECT_EQ(field("editRespFormat"), r.format);
    // The length is given explicitly, because the second reply holds a zero byte and would
    // otherwise be compared only up to "one".
    EXPECT_EQ(child<QPlainTextEdit>("textEditResponse")->toPlainText(), QString::fromUtf8(r.reply.data.data(), r.reply.data.size()));
  }
  auto* view = child<QPlainTextEdit>("textEditResponse");
  EXPECT_EQ(view->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  // A reply of 501 characters turns wrapping off; the short replies before it left it on.
  echo_.answer(Reply{TK_SYS_ACK, FM_STRING, std::string(501, 'w')});
  send("Echo", "TK_SYS_ACK", "FM_STRING", "", false, false);
  EXPECT_EQ(view->lineWrapMode(), QPlainTextEdit::NoWrap);
  echo_.answer(Reply{TK_SYS_ACK, FM_STRING, "short"});
  send("Echo", "TK_SYS_ACK", "FM_STRING", "", false, false);
  EXPECT_EQ(view->lineWrapMode(), QPlainTextEdit::NoWrap) << "kept for good";
  EXPECT_EQ(response(), "short");

  // Without limit (-1): a reply after 2 s is taken.
  echo_.answer(Reply{TK_SYS_NAK, FM_STRING, "late"});
  // Echo waits 2 s on this token, so the send has to outlast the delay.
  send("Echo", "TK_WARDEN_QUERY_BY_TYPE", "FM_STRING", "", false, false, -1);
  EXPECT_EQ(field("editRespToken"), "TK_SYS_NAK");
  EXPECT_EQ(response(), "late");
  // No reply (a service nobody has): the fields stay.
  send("Nobody", "TK_SYS_ACK", "FM_STRING", "", false, false, 1000);
  EXPECT_EQ(response(), "late");
}

TEST_F(Tabs, TheLogTabShowsTheLogAsUtf8OrSaysWhyNot) {
  // The literal is split after \x9f because a hexadecimal escape would take the following e as
  // another digit.
  const std::string text = "<INFO > Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 from the hypervisor\n";
  setenv("WARDENLOGFILE", scratch_.write("warden.log", text).c_str(), 1);
  show();
  window().findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);
  auto* view = child<QPlainTextEdit>("textEditLog");
  // Trimmed on both sides, so the final line break does not matter.
  EXPECT_EQ(view->toPlainText().trimmed(), QString::fromUtf8(text.c_str()).trimmed());
  grab("log");
  unsetenv("WARDENLOGFILE");
  // Builds a second window after the variable is gone, so the log tab starts with no file and no
  // text from the first one.
  window_.reset();
  show();
  {
    // Ready before the tab is changed, because showing the tab reads the log and opens the box at
    // once.
    ModalAnswers answers({press(QMessageBox::Ok)});
    window().findChild<QTabWidget*>("tabWidget")->setCurrentIndex(1);
    EXPECT_EQ(answers.seen(), (std::vector<std::string>{"Unable to open file|No such file or directory"}));
  }
  EXPECT_EQ(child<QPlainTextEdit>("textEditLog")->toPlainText(), "");
  // A failed read must leave the button usable for another try.
  EXPECT_TRUE(child<QPushButton>("buttonRefreshLog")->isEnabled());
}

}  // namespace
}  // namespace lookout_test

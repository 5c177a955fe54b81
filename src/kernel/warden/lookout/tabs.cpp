/*
 * lookout's three tabs (see main_window.h): the component table with
 * Start, Stop and Refresh and the refresh schedule they set; the
 * hypervisor's log; the message console that sends any request to any
 * service. Everything here runs on the GUI thread; each request blocks it
 * until its reply or its time-out. Start, Stop and Send are tools: the
 * tools lock comes first.
 *
 * A refresh reads the component list (read_component_list) into rows
 * of its own and hands them to the model in one reset: the refresh
 * processes pending events after every element, and a Start or Stop
 * pressed meanwhile acts on the whole table shown before.
 */
#include <stdio.h>
#include <strings.h>

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMutexLocker>
#include <QSpacerItem>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "kitbag/sys_log.h"
#include "main_window.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/params.h"
#include "switchyard/tokens.h"

namespace lookout {

namespace {

// Builds the forms and answers their buttons with requests on bus_. The table shows sort_proxy_
// over comp_model_, so a row on screen and a row of the model differ once a header is clicked, and
// the handlers have to map between them. start and stop do not refresh the table themselves: they
// store delays through setSchedule, under schedule_mutex_, for whoever waits on
// schedule_condition_. compRefresh also fills the console's service list, so the console depends
// on a refresh for its suggestions. Time-outs passed to the bus have the scale of send, which
// multiplies the box's value by 1000.
constexpr int64_t kHypervisorTimeout = 5'000'000;

QSpacerItem* horizontal_spacer() { return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum); }

template <typename W>
W* named(W* widget, const char* name) {
  // Returns the widget with its own type, so that making, naming and storing it fit in one
  // expression.
  widget->setObjectName(QString::fromUtf8(name));
  return widget;
}

QFrame* sunken_line(const char* name) {
  auto* line = named(new QFrame(), name);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// "0x" and eight or more hexadecimal digits of the 32-bit value taken as
// signed and widened to 64 bits.
QString wide_hex(int32_t value) {
  char text[32];
  // The sign is extended before the value is made unsigned: -1 shows as 0xffffffffffffffff, while
  // 0x200003 shows as 0x00200003. The longest text has 18 characters, which the buffer holds with
  // room to spare.
  std::snprintf(text, sizeof text, "0x%.8" PRIx64, static_cast<uint64_t>(static_cast<int64_t>(value)));
  return QString::fromUtf8(text);
}

}  // namespace

// ---- forms ----

void MainWindow::buildComponentsTab(QWidget* tab) {
  auto* grid = named(new QGridLayout(tab), "gridLayoutComp");
  table_comp_ = named(new QTableView(tab), "tableComp");
  // Whole rows are selected, which is what lets start and stop ask about column 0 alone.
  table_comp_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_comp_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_comp_->verticalHeader()->setVisible(false);
  table_comp_->verticalHeader()->setDefaultSectionSize(20);
  table_comp_->setSortingEnabled(true);
  grid->addWidget(table_comp_, 0, 0, 1, 5);
  auto* start_button = named(new QPushButton(QStringLiteral("Start"), tab), "buttonStartComp");
  auto* stop_button = named(new QPushButton(QStringLiteral("Stop"), tab), "buttonStopComp");
  auto* refresh_button = named(new QPushButton(QStringLiteral("Refresh"), tab), "buttonRefreshComp");
  grid->addWidget(start_button, 1, 0);
  grid->addWidget(stop_button, 1, 1);
  grid->addItem(horizontal_spacer(), 1, 2);
  grid->addWidget(refresh_button, 1, 3, 1, 2);

  comp_model_ = new TableModelComp(this);
  sort_proxy_ = new QSortFilterProxyModel(this);
  sort_proxy_->setSourceModel(comp_model_);
  // The view gets the proxy, so its selection model speaks in proxy indexes, not in those of
  // comp_model_.
  table_comp_->setModel(sort_proxy_);
  table_comp_->sortByColumn(-1, Qt::AscendingOrder);  // model order until a header is clicked
  // Column widths can be set only once the view has a model with these columns.
  for (int i = 0; i < comp_model_->columnCount(); ++i) table_comp_->setColumnWidth(i, comp_model_->column(i).width);

  connect(refresh_button, &QPushButton::clicked, this, &MainWindow::compRefresh);
  connect(stop_button, &QPushButton::clicked, this, &MainWindow::stop);
  connect(start_button, &QPushButton::clicked, this, &MainWindow::start);
}

void MainWindow::buildLogTab(QWidget* tab) {
  auto* grid = named(new QGridLayout(tab), "gridLayoutLog");
  text_edit_log_ = named(new QPlainTextEdit(tab), "textEditLog");
  text_edit_log_->setReadOnly(true);
  text_edit_log_->setLineWrapMode(QPlainTextEdit::NoWrap);
  grid->addWidget(text_edit_log_, 0, 0, 1, 2);
  grid->addItem(horizontal_spacer(), 1, 0);
  button_refresh_log_ = named(new QPushButton(QStringLiteral("Refresh"), tab), "buttonRefreshLog");
  grid->addWidget(button_refresh_log_, 1, 1);
  connect(button_refresh_log_, &QPushButton::clicked, this, &MainWindow::logRefresh);
}

void MainWindow::buildConsoleTab(QWidget* tab) {
  auto* grid = named(new QGridLayout(tab), "gridLayoutCmd");
  const auto label = [&](const char* name, const char* text) { return named(new QLabel(QString::fromUtf8(text), tab), name); };
  const auto combo = [&](const char* name) {
    auto* box = named(new QComboBox(tab), name);
    // Editable, so that a service or token missing from the list can still be typed; console_token
    // then decides whether a typed token is valid.
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::InsertAlphabetically);
    return box;
  };
  combo_service_ = combo("comboBoxService");
  combo_token_ = combo("comboBoxToken");
  combo_format_ = combo("comboBoxFormat");
  grid->addWidget(label("labelCmdDest", "Destination service"), 0, 0);
  grid->addWidget(combo_service_, 0, 1);
  grid->addWidget(label("labelCmdToken1", "Token"), 1, 0);
  grid->addWidget(combo_token_, 1, 1);
  grid->addWidget(label("labelCmdFormat1", "Format"), 1, 2);
  grid->addWidget(combo_format_, 1, 3);
  grid->addWidget(label("labelCmdTimeout", "Timeout"), 1, 4);
  spin_timeout_ = named(new QSpinBox(tab), "spinBoxTimeout");
  spin_timeout_->setRange(-1, 1000000);
  spin_timeout_->setValue(10000);
  grid->addWidget(spin_timeout_, 1, 5);
  grid->addWidget(label("labelCmdMessage", "Message contents"), 4, 0);
  text_edit_message_ = named(new QPlainTextEdit(tab), "textEditMessage");
  grid->addWidget(text_edit_message_, 5, 0, 1, 6);
  auto* row1 = named(new QHBoxLayout(), "horizontalLayoutCmd1");
  row1->addItem(horizontal_spacer());
  check_base64_ = named(new QCheckBox(QStringLiteral("Base 64"), tab), "checkBoxBase64");
  check_replace_null_ = named(new QCheckBox(QStringLiteral("Replace \\0"), tab), "checkBoxReplaceNull");
  row1->addWidget(check_base64_);
  row1->addWidget(check_replace_null_);
  grid->addLayout(row1, 6, 0, 1, 6);
  grid->addWidget(sunken_line("lineCmd1"), 7, 0, 1, 6);
  grid->addWidget(label("labelCmdResponse", "Response"), 8, 0);
  text_edit_response_ = named(new QPlainTextEdit(tab), "textEditResponse");
  text_edit_response_->setReadOnly(true);
  grid->addWidget(text_edit_response_, 9, 0, 1, 6);
  auto* row2 = named(new QHBoxLayout(), "horizontalLayoutCmd2");
  row2->addWidget(label("labelCmdToken2", "Token"));
  edit_resp_token_ = named(new QLineEdit(tab), "editRespToken");
  edit_resp_token_->setReadOnly(true);
  row2->addWidget(edit_resp_token_);
  row2->addWidget(label("labelCmdFormat2", "Format"));
  edit_resp_format_ = named(new QLineEdit(tab), "editRespFormat");
  edit_resp_format_->setReadOnly(true);
  row2->addWidget(edit_resp_format_);
  grid->addLayout(row2, 10, 0, 1, 6);
  grid->addWidget(sunken_line("lineCmd2"), 11, 0, 1, 6);
  auto* row3 = named(new QHBoxLayout(), "horizontalLayoutCmd3");
  row3->addItem(horizontal_spacer());
  auto* send_button = named(new QPushButton(QStringLiteral("Send"), tab), "buttonMsgSend");
  row3->addWidget(send_button);
  grid->addLayout(row3, 12, 0, 1, 6);
  connect(send_button, &QPushButton::clicked, this, &MainWindow::send);

  // The formats in code order, then sorted by name; FM_PARAM selected.
  const std::pair<const char*, int> formats[] = {
      {"FM_UNDEFINED", FM_UNDEFINED}, {"FM_XML", FM_XML},     {"FM_PARAM", FM_PARAM},
      {"FM_ADDR_PORT", FM_ADDR_PORT}, {"FM_INT32", FM_INT32}, {"FM_INT64", FM_INT64},
      {"FM_STRING", FM_STRING},       {"FM_STR_ARRAY_PIPE", FM_STR_ARRAY_PIPE},
      {"FM_IMG_JPG", FM_IMG_JPG},     {"FM_IMG_PNG", FM_IMG_PNG}, {"FM_IMG_GIF", FM_IMG_GIF},
      {"FM_PDF", FM_PDF}};
  // The code travels with the name as item data, so sorting by name keeps the pairs together and
  // send can read the code from the current entry.
  for (const auto& [name, code] : formats) combo_format_->addItem(QString::fromUtf8(name), code);
  combo_format_->model()->sort(0, Qt::AscendingOrder);
  // Looked up after the sort, because sorting changes the positions.
  combo_format_->setCurrentIndex(combo_format_->findText(QStringLiteral("FM_PARAM")));
  // Every token but the table's first row, from the last down; by name.
  for (int32_t i = MB_GetTokenCount() - 1; i >= 1; --i)
    combo_token_->addItem(QString::fromUtf8(MB_GetTokenNameByIndex(i)), MB_GetTokenByIndex(i));
  combo_token_->model()->sort(0, Qt::AscendingOrder);
  // Adding the first item to an empty combo box makes it current, so the text is cleared to start
  // without a chosen token.
  combo_token_->setEditText(QString());
  combo_service_->setEditText(QString());
}

// ---- component table ----

void MainWindow::compRefresh() {
  // The processEvents calls below can deliver another click on Refresh while this one is still
  // running; the flag makes that inner call return at once.
  if (refresh_busy_ || !bus_) return;
  refresh_busy_ = true;
  QCoreApplication::processEvents();
  int status = 0;
  switchyard::MessagePtr reply(MB_EasySendMessage(bus_, "Hypervisor", 0, TK_WARDEN_COMPLIST, 0, nullptr,
                                                  kHypervisorTimeout, &status, __FILE__, __LINE__));
  // The event handling during the reading would otherwise repaint the table halfway. It must be
  // switched on again on the way out, and no return stands between the two calls.
  table_comp_->setUpdatesEnabled(false);
  std::vector<TableModel::Row> rows;
  if (reply && status == 0 && reply->data && reply->size > 0) {
    // Cleared only for a usable answer: after a failed request the service list stays, while the
    // table is emptied because setRows gets no rows.
    combo_service_->clear();
    const ComponentListSink sink{
        [&](TableModel::Row row) { rows.push_back(std::move(row)); },
        [&](const std::string& name) {
          // The item is sorted in after each addition, since events run between the elements and
          // the user may open the list at that time. The text is cleared again because the first
          // item added becomes current.
          combo_service_->addItem(QString::fromStdString(name), 0);
          combo_service_->model()->sort(0, Qt::AscendingOrder);
          combo_service_->setEditText(QString());
        },
        [] { QCoreApplication::processEvents(); }};  // responsive during a long list
    if (!read_component_list(std::string_view(static_cast<const char*>(reply->data), reply->size), sink))
      sys_logimpl(SYS_LOG_FATAL, "MainWindow::compRefresh", kLogFile, __LINE__, "Out of memory");
  }
  // The rows hold their own copies of the texts, so the answer can go before they are shown.
  reply.reset();
  // The reset also drops the selection, so rows picked before a refresh are no longer picked after
  // it.
  comp_model_->setRows(std::move(rows));
  for (int i = 0; i < comp_model_->columnCount(); ++i) table_comp_->setColumnWidth(i, comp_model_->column(i).width);
  table_comp_->setUpdatesEnabled(true);
  refresh_busy_ = false;
}

// Replaces the whole schedule: the unused ones of the ten slots become -1, so nothing of a longer
// earlier one remains. The {1000} of start leaves nine slots at -1, the four delays of stop leave
// six.
void MainWindow::setSchedule(std::initializer_list<int> delays) {
  QMutexLocker guard(&schedule_mutex_);
  int slot = 0;
  for (int delay : delays) refresh_schedule_[slot++] = delay;
  while (slot < 10) refresh_schedule_[slot++] = -1;
  // Back to the first delay, in the same locked step as the new delays, so that a reader never
  // pairs new delays with an old position.
  schedule_position_ = 0;
  // A waiter may be sitting out a delay of the old schedule; waking it lets it see the new one.
  schedule_condition_.wakeAll();
}

// Hands out a copy made under the lock, so the caller can look at it without holding the mutex.
// The position belongs to the same moment and may be left out with a null pointer.
std::vector<int> MainWindow::schedule(int* position) {
  QMutexLocker guard(&schedule_mutex_);
  if (position) *position = schedule_position_;
  return std::vector<int>(refresh_schedule_, refresh_schedule_ + 10);
}

void MainWindow::stop() {
  // The connection is tested first, so without a bus unlockTools is not called at all.
  if (!bus_ || !unlockTools()) return;
  const QItemSelectionModel* selection = table_comp_->selectionModel();
  const std::vector<TableModel::Row>& rows = comp_model_->rows();
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    // The model row has to be translated to the proxy's row before the selection can be asked:
    // with the table sorted by PID, model row 0 may stand anywhere on screen.
    if (!selection->isSelected(sort_proxy_->mapFromSource(comp_model_->index(row, 0)))) continue;
    // Not a number: 0, which stops nothing.
    errno = 0;
    char* end = nullptr;
    long pid = std::strtol(rows[row][kPid].c_str(), &end, 10);
    if (errno != 0 || pid < INT32_MIN || pid > INT32_MAX) pid = 0;
    // The longest value, -2147483648, takes 11 characters and the terminator. The size sent is
    // that of the digits, without the terminator.
    char decimal[16];
    const int size = std::snprintf(decimal, sizeof decimal, "%d", static_cast<int>(pid));
    int status = 0;
    // Sent one way, so the loop waits for no answer between two components; start below waits for
    // a reply to each request.
    MB_SendOneWayMessage(bus_->context, bus_->hypervisor, size, TK_WARDEN_COMPSTOP, FM_STRING, decimal,
                         kHypervisorTimeout, &status, __FILE__, __LINE__);
  }
  // Several delays, so that the table is read again more than once after the requests have gone
  // out.
  setSchedule({400, 600, 2000, 2200});
}

void MainWindow::start() {
  if (!bus_ || !unlockTools()) return;
  const QItemSelectionModel* selection = table_comp_->selectionModel();
  // A copy, where stop uses a reference: location stays valid through each blocking request
  // whatever happens to the model's rows.
  const std::vector<TableModel::Row> rows = comp_model_->rows();
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    if (!selection->isSelected(sort_proxy_->mapFromSource(comp_model_->index(row, 0)))) continue;
    // The bundle is named by its location, not by its pid; the table does not show this text.
    const std::string& location = rows[row][kLocation];
    int status = 0;
    switchyard::MessagePtr reply(MB_EasySendMessage(bus_, "Hypervisor", static_cast<int32_t>(location.size()),
                                                    TK_WARDEN_COMPSTART, FM_STRING, location.data(),
                                                    kHypervisorTimeout, &status, __FILE__, __LINE__));
  }
  // Set even when nothing was selected, as the loop then just sends nothing.
  setSchedule({1000});
}

// ---- log ----

void MainWindow::logRefresh() {
  // The disabled button doubles as the busy mark: the message box below runs its own event loop,
  // and a second refresh must not start inside it.
  if (!button_refresh_log_->isEnabled()) return;
  button_refresh_log_->setEnabled(false);
  text_edit_log_->clear();
  // Opened in binary, so the bytes reach the UTF-8 conversion unchanged.
  if (FILE* file = std::fopen(log_file_.c_str(), "rb")) {
    // The whole file is gathered before it is converted: a character of several bytes may lie
    // across two chunks and would be broken if each were converted alone.
    QByteArray text;
    char chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, static_cast<qsizetype>(got));
    std::fclose(file);
    text_edit_log_->appendPlainText(QString::fromUtf8(text));
  } else {
    // Saved at once, because the calls that build the message box may change errno.
    const int error = errno;
    QMessageBox::information(this, QStringLiteral("Unable to open file"), QString::fromUtf8(std::strerror(error)),
                             QMessageBox::Ok);
  }
  button_refresh_log_->setEnabled(true);
}

// ---- message console ----

void MainWindow::send() {
  if (!bus_ || !unlockTools()) return;
  // The spaces around the name are trimmed first, so a name of blanks counts as empty and is
  // turned away below.
  const QByteArray destination = combo_service_->currentText().trimmed().toUtf8();
  if (destination.isEmpty()) {
    QMessageBox::information(this, QStringLiteral("Invalid Service Name"),
                             QStringLiteral("Please enter a valid service name"), QMessageBox::Ok);
    return;
  }
  // Nothing is sent for a token that cannot be read or does not fit 32 bits; the user gets a
  // message in place of a request with another token.
  const std::optional<int32_t> token = console_token(combo_token_->currentText().toStdString());
  if (!token) {
    QMessageBox::information(this, QStringLiteral("Invalid Token"),
                             QStringLiteral("Please enter a valid token number or string"), QMessageBox::Ok);
    return;
  }
  const QVariant format_data = combo_format_->currentData();
  // Without a current entry, or with one that carries no code, the format is 0.
  const int32_t format = combo_format_->currentIndex() >= 0 && format_data.isValid() ? format_data.toInt() : 0;
  // Widened before the multiplication: the box goes up to 1000000, which gives 1'000'000'000, and
  // its first value of 10000 gives 10'000'000.
  const int64_t timeout = static_cast<int64_t>(spin_timeout_->value()) * 1000;
  // The body may contain zero bytes after the replacement or the decoding, so its size is passed
  // along with the data.
  const std::string body = console_body(text_edit_message_->toPlainText().toStdString(),
                                        check_replace_null_->isChecked(), check_base64_->isChecked());
  int status = 0;
  switchyard::MessagePtr reply(MB_EasySendMessage(bus_, destination.constData(), static_cast<int32_t>(body.size()),
                                                  *token, format, body.data(), timeout, &status, __FILE__,
                                                  __LINE__));
  if (!reply) return;  // the fields keep what they showed
  const char* name = MB_GetTokenName(reply->token);
  // A token without a name of its own is shown as a number, so that the user still sees which one
  // came back.
  edit_resp_token_->setText(!name || strcasecmp(name, "undefined") == 0 ? wide_hex(reply->token)
                                                                         : QString::fromUtf8(name));
  edit_resp_format_->setText(wide_hex(reply->format));
  text_edit_response_->clear();
  if (reply->data && reply->size > 0) {
    if (reply->size > 500) text_edit_response_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The explicit size is needed because the data may hold zero bytes and need not end in one.
    text_edit_response_->insertPlainText(QString::fromUtf8(static_cast<const char*>(reply->data), reply->size));
  }
}

}  // namespace lookout

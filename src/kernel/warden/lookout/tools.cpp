/*
 * lookout's tools (see main_window.h): the tools lock with its password
 * dialog, the store-wide restart and the shutdown sent to the hypervisor,
 * and the two viewers started as outside programs. Everything here runs on
 * the GUI thread; the dialog and the message boxes are modal, and a
 * request blocks the thread until its reply or its time-out.
 *
 * The lock guards against a tool used by accident, not against an
 * operator who means harm: the bus itself has no authentication.
 */
#include <apr_thread_proc.h>
#include <sys/wait.h>

#include <QMessageBox>

#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"
#include "main_window.h"
#include "switchyard/cxx/handles.h"
#include "switchyard/tokens.h"

namespace lookout {

void MainWindow::lockTools(bool locked) {
  if (lock_off(config_.password_type)) {
    locked_ = false;
    return;
  }
  locked_ = locked;
  action_lock_->setIcon(icons_[locked ? 6 : 7]);
  const QString text = locked ? QStringLiteral("Unlock") : QStringLiteral("Lock");
  action_lock_->setText(text);
  action_lock_->setToolTip(text);
}

bool MainWindow::unlockTools() {
  if (!locked_) return true;
  password_dialog_->setTextValue(QString());
  if (password_dialog_->exec() != QDialog::Accepted) return false;
  // The code of the hour in which the operator confirmed.
  const std::string code = unlock_code(config_, clock_());
  if (password_dialog_->textValue().toUtf8() != QByteArray::fromStdString(code)) {
    QMessageBox::information(this, QStringLiteral("Information"), QStringLiteral("Wrong password, please try again."),
                             QMessageBox::Ok);
    return false;
  }
  lockTools(false);
  return true;
}

void MainWindow::toggleLockTools() {
  if (locked_)
    unlockTools();
  else
    lockTools(true);
}

void MainWindow::confirmAndSend(const char* question, int32_t token) {
  if (!bus_ || !unlockTools()) return;
  if (QMessageBox::warning(this, QStringLiteral("Confirmation"), QString::fromUtf8(question),
                           QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  int status = 0;
  // The reply is not looked at: nothing is shown when the request fails.
  switchyard::MessagePtr reply(
      MB_EasySendMessage(bus_, "Hypervisor", 0, token, 0, nullptr, 5'000'000, &status, __FILE__, __LINE__));
}

void MainWindow::restart() { confirmAndSend("Restart Orvanta Hypervisor?", TK_WARDEN_GLOBALRESTART); }

void MainWindow::shutdown() { confirmAndSend("Shutdown Orvanta Hypervisor?", TK_CMP_TERM_NOW); }

void MainWindow::launchQuillscope() { launchProgram("quillscope", {"quillscope", log_file_}); }

void MainWindow::launchVellumscope() { launchProgram("vellumscope", {"vellumscope"}); }

void MainWindow::launchProgram(const char* program, const std::vector<std::string>& arguments) {
  reap_viewers();
  apr_status_t rv = APR_ENOPOOL;
  kitbag::PoolPtr pool = pool_ ? kitbag::make_subpool(pool_) : nullptr;
  apr_procattr_t* attributes = nullptr;
  if (pool) rv = apr_procattr_create(&attributes, pool.get());
  if (rv != APR_SUCCESS) {
    sys_logimpl(SYS_LOG_ERROR, "MainWindow::launchProgram", kLogFile, __LINE__,
                "Error creating process attributes fro %s. res: %d", program, static_cast<int>(rv));
    return;
  }
  // By the file name as given (not searched on PATH), with our
  // environment; a program that cannot be run is reported here, not in a
  // child that silently ends.
  apr_procattr_cmdtype_set(attributes, APR_PROGRAM_ENV);
  apr_procattr_error_check_set(attributes, 1);
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  apr_proc_t process{};
  rv = apr_proc_create(&process, program, argv.data(), nullptr, attributes, pool.get());
  if (rv != APR_SUCCESS) {
    sys_logimpl(SYS_LOG_ERROR, "MainWindow::launchProgram", kLogFile, __LINE__, "Error launching %s process. res: %d",
                program, static_cast<int>(rv));
    return;
  }
  viewers_.push_back(process.pid);
}

void MainWindow::reap_viewers() {
  std::erase_if(viewers_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

}  // namespace lookout

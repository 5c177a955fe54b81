/*
 * What a POS shows, as the front end sets it: the current screen with its
 * back stack, the main screen, and the message line.
 *
 * The stack holds the screens to go back to, oldest first; it is emptied
 * whenever the main screen becomes the current one, and a push onto a full
 * stack drops its oldest entry. Each request passes the common check,
 * changes the model under the context's mutex and publishes its part. Only
 * the main screen can be stored (with the persist flag): its statement runs
 * before the model changes, so a refused statement changes nothing, and the
 * id reaches the statement only after it has been read as a decimal number.
 */
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database.h"
#include "dispatch.h"
#include "handlers.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "model.h"
#include "switchyard/tokens.h"
#include "tillmind.h"

namespace {

// A request value; "" for a missing one.
const char* value_of(const switchyard::ParamValues& params, size_t i) {
  return i < params.size() && params[i] ? params[i]->c_str() : "";
}

// A whole decimal number that fits an int (an optional sign, digits,
// nothing else).
bool read_decimal(const char* text, int* out) {
  const char* digits = text + (*text == '-' || *text == '+' ? 1 : 0);
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end || errno != 0 || value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

// Stores the main screen of the POS (NULL for 0). False, logged, when no
// connection can be had or the statement fails.
bool store_main_screen(controller_ctx* ctl, int posid, int screen) {
  dbinstance* db = controller_db(ctl);
  dbconn* conn = db ? getConn(db, ctl->bus, posid) : nullptr;
  if (!conn) return false;
  const std::string statement = "UPDATE tillmind.PosState SET MainScreenId=" +
                                (screen != 0 ? std::to_string(screen) : std::string("NULL")) +
                                " WHERE PosId=" + std::to_string(posid);
  dbresult* res = nullptr;
  const int rc = dbquery(conn, statement, &res);
  if (rc != 0) sys_log_warn("Error code %d executing database query: [%s]", rc, statement.c_str());
  dbfreequery(&res);
  releaseConn(&conn);
  return rc == 0;
}

// The model change of a request that passed the common check: `change`
// runs on the POS's model under its context's mutex and says whether the
// part changed, which is then published; the request is answered
// TK_SYS_ACK.
template <typename Change>
void change_part(controller_ctx* ctl, MB_Message* request, const poscheck& check, const char* part,
                 xmlmodel_writer writer, Change change) {
  {
    kitbag::AprLockGuard guard(check.ctx->mutex);
    if (change(check.ctx->model)) notify_model_change(ctl->bus, check.ctx, part, writer);
  }
  answer_request(ctl, request, TK_SYS_ACK);
}

}  // namespace

void handlemsg_setscreen(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 4, 2, &check)) return;
  const char* screen = value_of(check.params, 1);
  const bool to_main = strcasecmp(screen, "main") == 0;
  const int push_id = std::atoi(value_of(check.params, 2));
  change_part(ctl, request, check, "SCREEN", xmlmodel_screen, [&](posmodel* m) {
    int target = to_main ? m->main_screen : std::atoi(screen);
    if (!to_main && target < 0) {
      // Back n screens; further back than the stack goes is the main screen.
      const long long back = -static_cast<long long>(target);
      if (m->screen_depth < back) {
        target = m->main_screen;
        m->screen_depth = 0;
      } else {
        m->screen_depth -= static_cast<int>(back);
        target = m->screen_stack[m->screen_depth];
      }
    } else if (target != m->current_screen) {
      if (m->screen_depth >= TILLMIND_SCREEN_STACK) {
        std::memmove(m->screen_stack, m->screen_stack + 1, (TILLMIND_SCREEN_STACK - 1) * sizeof(int));
        m->screen_depth = TILLMIND_SCREEN_STACK - 1;
      }
      m->screen_stack[m->screen_depth++] = push_id != 0 ? push_id : m->current_screen;
    }
    if (target == m->main_screen) m->screen_depth = 0;
    m->current_screen = target;
    return true;
  });
}

void handlemsg_setmainscreen(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 4, 2, &check)) return;
  const char* screen = value_of(check.params, 1);
  int id = std::atoi(screen);
  if (strcasecmp(value_of(check.params, 2), "true") == 0) {
    if (!read_decimal(screen, &id)) {
      sys_log_warn("TK_POS_SETMAINSCREEN - not a screen id: [%s]", screen);
      answer_request(ctl, request, TK_SYS_NAK);
      return;
    }
    if (!store_main_screen(ctl, check.posid, id)) {
      answer_request(ctl, request, TK_SYS_NAK);
      return;
    }
  }
  change_part(ctl, request, check, "SCREEN", xmlmodel_screen, [&](posmodel* m) {
    const int main_screen = id != 0 ? id : ctl->default_main_screen;
    if (m->main_screen == main_screen) return false;
    m->main_screen = main_screen;
    return true;
  });
}

void handlemsg_setinfomsg(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 5, 2, &check)) return;
  const char* text = value_of(check.params, 1);
  const int timeout = std::max(0, std::atoi(value_of(check.params, 2)));
  const char* type = value_of(check.params, 3);
  char* text_copy = *text ? kitbag::tracked_strdup(text) : nullptr;
  char* type_copy = *type ? kitbag::tracked_strdup(type) : nullptr;
  if ((*text && !text_copy) || (*type && !type_copy)) {
    sys_log_error("Out of memory");
    sys_free(text_copy);
    sys_free(type_copy);
    answer_request(ctl, request, TK_SYS_NAK);
    return;
  }
  change_part(ctl, request, check, "INFO_MESSAGE", xmlmodel_infomessage, [&](posmodel* m) {
    sys_free(m->info_text);
    sys_free(m->info_type);
    m->info_text = text_copy;
    m->info_type = type_copy;
    m->info_timeout = timeout;
    m->info_expiry = timeout >= 1 ? info_clock_ms(ctl) + timeout : 0;
    return true;
  });
}

/*
 * The state and user queries (handlers.h): GETSTATE answers the POS's
 * compact state record, LISTUSERS the operator openings as a PosUsers
 * document. Each answers its request exactly once.
 *
 * GETSTATE's record is six values, each followed by a NUL (the last NUL
 * counted), in at most 512 bytes: a record that does not fit is cut and
 * still ends with a NUL.
 */
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "database.h"
#include "dispatch.h"
#include "handlers.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/xml_builder.h"
#include "kitbag/sys_log.h"
#include "model.h"
#include "state.h"
#include "state_ops.h"
#include "switchyard/cxx/reply.h"
#include "switchyard/tokens.h"

namespace {

constexpr size_t kStateCapacity = 512;

// A refusal carrying a code and its NUL.
void refuse_with(controller_ctx* ctl, MB_Message* request, char code) {
  switchyard::reply(ctl->bus->context, request, TK_SYS_NAK, FM_PARAM, std::string{code, '\0'});
}

}  // namespace

void handlemsg_getstate(controller_ctx* ctl, MB_Message* request) {
  if (request->size <= 0 || !request->data) {
    sys_log_warn("Received a TK_POS_GETSTATE with no data");
    refuse_with(ctl, request, '7');
    return;
  }
  const std::string posid(request->data, strnlen(request->data, static_cast<size_t>(request->size)));
  int number = 0;
  posctx* ctx = decimal_int(posid.c_str(), &number) ? find_posctx(ctl, number) : nullptr;
  if (!ctx) {
    sys_log_warn("Received a TK_POS_GETSTATE for an unknown POS id: %s", posid.c_str());
    refuse_with(ctl, request, '2');
    return;
  }
  char record[kStateCapacity];
  size_t length = 0;
  {
    kitbag::AprLockGuard guard(ctx->mutex);
    if (!ctx->loaded) {
      if (const int rc = read_dbctx(ctl, ctx, nullptr); rc != 0) {
        guard.unlock();
        sys_log_warn("error %d reading database", rc);
        answer_request(ctl, request, TK_SYS_NAK);
        return;
      }
    }
    const posmodel* m = ctx->model;
    const posoperator* oper = m->oper;
    const std::string session = session_id(ctx, oper);
    const int written = std::snprintf(record, sizeof record, "%d%c%d%c%d%c%d%c%d%c%s%c", m->business_period, '\0',
                                      m->state, '\0', oper ? oper->id : 0, '\0', oper ? oper->state : 0, '\0',
                                      oper ? oper->count : 0, '\0', session.c_str(), '\0');
    // A cut record keeps the NUL snprintf ends it with.
    length = written < 0 ? 0 : std::min(static_cast<size_t>(written), sizeof record);
  }
  switchyard::reply(ctl->bus->context, request, TK_SYS_ACK, FM_PARAM, std::string(record, length));
}

void handlemsg_listusers(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 2, 1, &check)) return;
  const bool open_only = check.params[1] && strcasecmp(check.params[1]->c_str(), "true") == 0;
  dbinstance* db = controller_db(ctl);
  dbconn* conn = db ? getConn(db, ctl->bus, check.posid) : nullptr;
  if (!conn) {
    sys_log_warn("Failed to get a new database connection");
    answer_request(ctl, request, TK_SYS_NAK);
    return;
  }
  std::string condition = "A.CloseTime is NULL";
  if (!open_only) {
    kitbag::AprLockGuard guard(check.ctx->mutex);
    condition = "A.BusinessPeriod=" + std::to_string(check.ctx->model->business_period);
  }
  dbresult* res = nullptr;
  if (const int rc = select_openings(conn, condition, &res); rc != 0) {
    sys_log_warn("Error reading from database. err: %d", rc);
    releaseConn(&conn);
    answer_request(ctl, request, TK_SYS_NAK);
    return;
  }
  std::string document;
  if (kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8")) {
    xmlstr_addTag(xml.get(), "PosUsers");
    const ll_node* rows = res->rows ? &res->rows->link : nullptr;
    for (const dbrow* row : kitbag::ll_items<dbrow>(rows)) {
      xmlstr_addTag(xml.get(), "User");
      const ll_node* cols = row->columns ? &row->columns->link : nullptr;
      for (const dbcolumn* col : kitbag::ll_items<dbcolumn>(cols))
        if (col->value) xmlstr_addAttribute(xml.get(), col->name, col->value);
      xmlstr_closeTag(xml.get());
    }
    xmlstr_closeTag(xml.get());
    char* text = nullptr;
    uint32_t size = 0;
    // A value XML cannot carry is left out (logged by the builder).
    if (const int rc = xmlstr_getBuffer(xml.get(), &text, &size); (rc == 0 || rc == 4) && text)
      document.assign(text, size);
  } else {
    sys_log_fatal("Out of memory");
  }
  dbfreequery(&res);
  releaseConn(&conn);
  if (document.empty()) {
    answer_request(ctl, request, TK_SYS_NAK);
    return;
  }
  switchyard::reply(ctl->bus->context, request, TK_SYS_ACK, FM_XML, document);
}

/*
 * The settings a front end changes at run time: custom properties, the
 * language, the pod type and POS function (the working mode), the default
 * service of a type, and the modifiers and recall data it parks in the
 * model. Each request passes the common check, changes the model under
 * the context's mutex and publishes the changed part.
 *
 * The custom properties, the language, the pod type and the POS function
 * are also stored, with one statement on a connection of the request's
 * own, before the model changes: a statement that fails (or a value the
 * driver cannot escape) refuses the request and changes nothing in memory.
 * Request texts reach the statement only as escaped literals.
 */
#include <strings.h>

#include <cstring>
#include <optional>
#include <string>

#include "database.h"
#include "dispatch.h"
#include "handlers.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "model.h"
#include "xmltext.h"
#include "switchyard/tokens.h"
#include "tillmind.h"

namespace {

// A request value; "" for a missing one.
const char* value_of(const switchyard::ParamValues& params, size_t i) {
  return i < params.size() && params[i] ? params[i]->c_str() : "";
}

// "false" in any letter case.
bool is_false(const char* text) { return strcasecmp(text, "false") == 0; }

// Replaces an owned text by a copy (NULL for NULL); false when the copy
// cannot be made (the text is left as it was).
bool replace_text(char*& field, const char* text) {
  char* copy = nullptr;
  if (text) {
    copy = kitbag::tracked_strdup(text);
    if (!copy) return false;
  }
  if (field) sys_free(field);
  field = copy;
  return true;
}

// A statement's text: numbers written by the caller, texts appended as
// literals. `ok` turns false when a literal cannot be made.
class Statement {
 public:
  explicit Statement(const dbconn* conn) : conn_(conn) {}
  Statement& sql(std::string_view text) {
    text_.append(text);
    return *this;
  }
  Statement& number(int value) {
    text_ += std::to_string(value);
    return *this;
  }
  Statement& literal(const char* text) {
    ok_ = ok_ && sql_literal(conn_, text, &text_);
    return *this;
  }
  bool ok() const { return ok_; }
  const std::string& text() const { return text_; }

 private:
  const dbconn* conn_;
  std::string text_;
  bool ok_ = true;
};

// Stores a setting of the POS with the statement `compose` writes, then,
// under the context's mutex, lets `change` change the model and publishes
// `part` as the change `type`. The request is answered on every path.
template <typename Compose, typename Change>
void stored_setting(controller_ctx* ctl, MB_Message* request, const poscheck& check, Compose compose,
                    Change change, const char* type, xmlmodel_writer part) {
  dbinstance* db = controller_db(ctl);
  dbconn* conn = db ? getConn(db, ctl->bus, check.posid) : nullptr;
  if (!conn) {
    answer_request(ctl, request, TK_SYS_NAK);
    return;
  }
  Statement statement(conn);
  compose(statement);
  dbresult* res = nullptr;
  const int rc = statement.ok() ? dbquery(conn, statement.text(), &res) : SE_DBQUERY;
  if (rc != 0) {
    sys_log_warn("Error code %d executing database query: [%s]", rc, statement.text().c_str());
    releaseConn(&conn);
    answer_request(ctl, request, TK_SYS_NAK);
    return;
  }
  posctx* ctx = check.ctx;
  {
    kitbag::AprLockGuard guard(ctx->mutex);
    if (change(ctx->model)) {
      notify_model_change(ctl->bus, ctx, type, part);
    } else {
      // Stored, but the model could not take the copy: the next load of the
      // context shows the stored value.
      sys_log_error("Out of memory");
      ctx->loaded = 0;
    }
  }
  answer_request(ctl, request, TK_SYS_ACK);
  dbfreequery(&res);
  releaseConn(&conn);
}

// The front end's XML blocks: the declaration removed; empty clears.
void front_end_data(controller_ctx* ctl, MB_Message* request, char* posmodel::*field, const char* type,
                    xmlmodel_writer part) {
  poscheck check;
  if (!common_poschecks(ctl, request, 3, 1, &check)) return;
  const char* xml = value_of(check.params, 1);
  char* copy = nullptr;
  if (*xml) {
    copy = kitbag::tracked_strdup(xml);
    if (!copy) {
      sys_log_error("Out of memory");
      answer_request(ctl, request, TK_SYS_NAK);
      return;
    }
    remove_xml_prolog(copy);
  }
  {
    kitbag::AprLockGuard guard(check.ctx->mutex);
    char*& stored = check.ctx->model->*field;
    if (stored) sys_free(stored);
    stored = copy;
    notify_model_change(ctl->bus, check.ctx, type, part);
  }
  answer_request(ctl, request, TK_SYS_ACK);
}

}  // namespace

void handlemsg_modelsetcustom(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 5, 3, &check)) return;
  const char* name = value_of(check.params, 1);
  const char* value = value_of(check.params, 2);
  const auto change = [&](posmodel* model) { return hashtable_set(model->custom, name, value) >= 0; };
  if (is_false(value_of(check.params, 3))) {
    {
      kitbag::AprLockGuard guard(check.ctx->mutex);
      if (!change(check.ctx->model)) {
        sys_log_error("Out of memory");
        guard.unlock();
        answer_request(ctl, request, TK_SYS_NAK);
        return;
      }
      notify_model_change(ctl->bus, check.ctx, "MODEL_CUSTOM", xmlmodel_custom);
    }
    answer_request(ctl, request, TK_SYS_ACK);
    return;
  }
  // An empty value removes the stored property; the model keeps it, empty,
  // until the context is loaded again.
  const auto compose = [&](Statement& s) {
    if (*value)
      s.sql("INSERT OR REPLACE INTO tillmind.CustomModel(PosId,PropName,PropValue) VALUES (")
          .number(check.posid)
          .sql(",")
          .literal(name)
          .sql(",")
          .literal(value)
          .sql(")");
    else
      s.sql("DELETE FROM tillmind.CustomModel WHERE PosId=").number(check.posid).sql(" AND PropName=").literal(name);
  };
  stored_setting(ctl, request, check, compose, change, "MODEL_CUSTOM", xmlmodel_custom);
}

void handlemsg_setlang(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 3, 2, &check)) return;
  const char* language = value_of(check.params, 1);
  stored_setting(
      ctl, request, check,
      [&](Statement& s) {
        s.sql("UPDATE tillmind.PosState SET LanguageName=").literal(language).sql(" WHERE PosId=").number(check.posid);
      },
      [&](posmodel* model) { return replace_text(model->language, language); }, "LANGUAGE", xmlmodel_language);
}

void handlemsg_setmode(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 3, 2, &check)) return;
  const bool pod = request->token == TK_POS_SETPOD;
  const char* column = pod ? "PodType" : "PosFunction";
  char* posmodel::*field = pod ? &posmodel::pod_type : &posmodel::pos_function;
  const char* text = value_of(check.params, 1);
  stored_setting(
      ctl, request, check,
      [&](Statement& s) {
        s.sql("UPDATE tillmind.PosState SET ")
            .sql(column)
            .sql("=")
            .literal(text)
            .sql(" WHERE PosId=")
            .number(check.posid);
      },
      [&](posmodel* model) { return replace_text(model->*field, text); }, "WORKING_MODE", xmlmodel_workingmode);
}

void handlemsg_setdefservice(controller_ctx* ctl, MB_Message* request) {
  poscheck check;
  if (!common_poschecks(ctl, request, 5, 3, &check)) return;
  const char* type = value_of(check.params, 1);
  const char* name = value_of(check.params, 2);
  const bool exclusive = !is_false(value_of(check.params, 3));
  bool found = false;
  {
    kitbag::AprLockGuard guard(check.ctx->mutex);
    posmodel* model = check.ctx->model;
    for (usedservice* s : kitbag::ll_items<usedservice>(model->usedservices))
      if (std::strcmp(s->type, type) == 0 && std::strcmp(s->name, name) == 0) found = true;
    if (found) {
      for (usedservice* s : kitbag::ll_items<usedservice>(model->usedservices)) {
        if (std::strcmp(s->type, type) != 0) continue;
        if (std::strcmp(s->name, name) == 0)
          s->is_default = 1;
        else if (exclusive)
          s->is_default = 0;
      }
      notify_model_change(ctl->bus, check.ctx, "USED_SERVICES", xmlmodel_usedservices);
    }
  }
  answer_request(ctl, request, found ? TK_SYS_ACK : TK_SYS_NAK);
}

void handlemsg_setmodifiersdata(controller_ctx* ctl, MB_Message* request) {
  front_end_data(ctl, request, &posmodel::modifiers_data, "MODIFIERS_DATA", xmlmodel_modifiersdata);
}

void handlemsg_setrecalldata(controller_ctx* ctl, MB_Message* request) {
  front_end_data(ctl, request, &posmodel::recall_data, "RECALL_DATA", xmlmodel_recalldata);
}

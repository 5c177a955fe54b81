/*
 * The writers of the PosModel parts and of the whole document, the state
 * names, the session id and the dialog and action records they read.
 *
 * Every writer runs with the context's mutex held by its caller and puts
 * its elements into the caller's builder, attributes in the order the
 * front end reads them; an attribute whose value is absent is left out
 * (the builder writes nothing for a NULL value) and attribute values are
 * escaped by the builder. Raw parts (the order picture, dialog XML,
 * modifiers and recall data, additional events) are inserted unchanged, as
 * they came from the front end, the sale control or an event.
 *
 * Three writers change the model: the info message is cleared once its
 * expiry has come, a dialog answered more than 10 s ago is removed and
 * destroyed, and a finished action is removed and destroyed once written.
 */
#include <apr_hash.h>
#include <apr_thread_cond.h>

#include <cstdio>
#include <cstring>

#include "kitbag/cxx/list.h"
#include "kitbag/sys_mem.h"
#include "model.h"

namespace {

// A dialog answered longer ago than this leaves the model (microseconds).
constexpr int64_t kAnsweredDialogLife = 9'999'999;

// Type 1 gives QSR and 2 gives TS; every other value, including the 0 that xmlmodel_workingmode
// passes when there is no controller, gives UNKNOWN.
const char* user_control_name(int type) {
  switch (type) {
    case 1:
      return "QSR";
    case 2:
      return "TS";
    default:
      return "UNKNOWN";
  }
}

// Shared by the current operator and the entries of the list, so both forms carry the same
// attributes in the same order.
void write_operator(xmlstr* xml, const posctx* ctx, const posoperator* oper) {
  char session[256];
  char floattext[TD_TEXT_SIZE];
  xmlstr_addTag(xml, "Operator");
  xmlstr_addAttributeInt(xml, "id", oper->id);
  // The builder leaves out only NULL values, so an empty name or level needs its own test here to
  // be left out too.
  if (oper->name && *oper->name) xmlstr_addAttribute(xml, "name", oper->name);
  xmlstr_addAttribute(xml, "state", oper_state_name(oper->state));
  xmlstr_addAttributeInt(xml, "stateCode", oper->state);
  // getsessionId returns the buffer it filled, so the call can stand as the argument. A stored id
  // longer than 255 characters is cut to fit.
  xmlstr_addAttribute(xml, "sessionId", getsessionId(sizeof session, session, ctx, oper));
  // When the conversion fails, truedec2str returns an empty text rather than NULL, so the
  // attribute is still written, with no value.
  xmlstr_addAttribute(xml, "initialFloat", truedec2str(floattext, &oper->initial_float));
  if (oper->level && *oper->level) xmlstr_addAttribute(xml, "level", oper->level);
  xmlstr_closeTag(xml);
}

// An element that holds a stored raw block, empty when none is stored.
void write_raw_block(xmlstr* xml, const char* name, const char* raw) {
  xmlstr_addTag(xml, name);
  if (raw && *raw) xmlstr_addRawXml(xml, raw);
  xmlstr_closeTag(xml);
}

}  // namespace

// Indexed by the numeric state code. The sizes 4 and 5 are repeated in the range checks of
// pos_state_name and oper_state_name, so a new state has to change both places.
const char* const PosStateStr[4] = {"UNDEFINED", "BLOCKED", "OPENED", "CLOSED"};
const char* const OperStateStr[5] = {"UNDEFINED", "OPENED", "LOGGEDIN", "PAUSED", "LOGGEDOUT"};

// Takes the time from the controller's own clock function if it has one, else from APR. Expiry and
// dialog age both go through here, which lets a test move time by hand.
apr_time_t controller_now(const controller_ctx* ctl) { return ctl && ctl->now ? ctl->now() : apr_time_now(); }

// Dividing before multiplying drops the fraction of a second: 1,000,000.4 s becomes 1,000,000,000
// ms. An expiry must be computed from this same clock, or it will not match the comparison in
// xmlmodel_infomessage.
int64_t info_clock_ms(const controller_ctx* ctl) { return controller_now(ctl) / APR_USEC_PER_SEC * 1000; }

// A code outside the table reads as UNDEFINED; the writers still put the raw number in stateCode,
// so 7 appears as state UNDEFINED with stateCode 7.
const char* pos_state_name(int state) { return state >= 0 && state < 4 ? PosStateStr[state] : PosStateStr[0]; }
const char* oper_state_name(int state) { return state >= 0 && state < 5 ? OperStateStr[state] : OperStateStr[0]; }

// A session id stored with the operator wins. Otherwise one is built from the ids, with 0 for a
// missing operator or model, for example "pos=3,user=5,count=1,period=0". The context itself must
// not be null on that path.
char* getsessionId(size_t size, char* buffer, const posctx* ctx, const posoperator* oper) {
  if (!buffer || size == 0) return buffer;
  if (oper && oper->session_id) {
    std::snprintf(buffer, size, "%s", oper->session_id);
    return buffer;
  }
  const int id = oper ? oper->id : 0;
  const int count = oper ? oper->count : 0;
  const int period = ctx->model ? ctx->model->business_period : 0;
  // Under type 2 the position is left out, so the same user, count and period give the same id on
  // every position.
  if (ctx->ctl && ctx->ctl->user_control_type == 2) {
    std::snprintf(buffer, size, "user=%d,count=%d,period=%d", id, count, period);
  } else {
    std::snprintf(buffer, size, "pos=%d,user=%d,count=%d,period=%d", ctx->posid, id, count, period);
  }
  return buffer;
}

// Writes into the caller's buffer and returns it. A missing value or a failed conversion leaves an
// empty string, so the result can be used as text without a check.
char* truedec2str(char* buffer, const true_decimal* value) {
  if (!buffer) return buffer;
  if (!value || true_decimal2string(buffer, value) != TD_OK) buffer[0] = '\0';
  return buffer;
}

// The caller must have cut the dialog from its list first, since the record itself is freed here.
void posdialog_destroy(posdialog* dialog) {
  if (!dialog) return;
  // The condition goes before the pool: APR allocates condition variables from a pool, and
  // destroying a pool releases what was allocated from it.
  if (dialog->cond) apr_thread_cond_destroy(dialog->cond);
  if (dialog->pool) apr_pool_destroy(dialog->pool);
  sys_free(dialog);
}

// The action owns its data, so both are freed together; as with dialogs, it must already be out of
// the list.
void posaction_destroy(posaction* action) {
  if (!action) return;
  sys_free(action->data);
  sys_free(action);
}

void xmlmodel_state(xmlstr* xml, posctx* ctx) {
  const posmodel* m = ctx->model;
  xmlstr_addTag(xml, "PosState");
  xmlstr_addAttributeInt(xml, "id", ctx->posid);
  xmlstr_addAttribute(xml, "state", pos_state_name(m->state));
  xmlstr_addAttributeInt(xml, "stateCode", m->state);
  xmlstr_addAttributeInt(xml, "period", m->business_period);
  xmlstr_addAttributeInt(xml, "booth", m->booth);
  xmlstr_addAttribute(xml, "version", ctx->version);
  xmlstr_addAttributeInt(xml, "actionsRunning", ctx->actions_running);
  xmlstr_addAttributeInt(xml, "storeId", ctx->store_id);
  xmlstr_closeTag(xml);
}

void xmlmodel_language(xmlstr* xml, posctx* ctx) {
  xmlstr_addTag(xml, "Language");
  xmlstr_addAttribute(xml, "name", ctx->model->language);
  xmlstr_closeTag(xml);
}

// The current operator stands alone before the list and appears again inside it if the list holds
// it too. Operators is written even when the list is empty.
void xmlmodel_operator(xmlstr* xml, posctx* ctx) {
  const posmodel* m = ctx->model;
  if (m->oper) write_operator(xml, ctx, m->oper);
  xmlstr_addTag(xml, "Operators");
  // The cast takes the address of a record as the address of its list node, so the link fields
  // must stay at the start of the record. The other list walks rely on the same layout.
  for (const posoperator* oper : kitbag::ll_items<const posoperator>(reinterpret_cast<const ll_node*>(m->operators))) {
    write_operator(xml, ctx, oper);
  }
  xmlstr_closeTag(xml);
}

void xmlmodel_screen(xmlstr* xml, posctx* ctx) {
  const posmodel* m = ctx->model;
  xmlstr_addTag(xml, "Screen");
  xmlstr_addAttributeInt(xml, "id", m->current_screen);
  xmlstr_addAttributeInt(xml, "mainId", m->main_screen);
  // Keeps the index within 0 to 255 whatever the stored depth says: -1 writes no entry and 300
  // writes 256.
  const int depth = m->screen_depth < 0 ? 0 : (m->screen_depth > 256 ? 256 : m->screen_depth);
  for (int i = 0; i < depth; ++i) {
    xmlstr_addTag(xml, "Stacked");
    xmlstr_addAttributeInt(xml, "id", m->screen_stack[i]);
    xmlstr_closeTag(xml);
  }
  xmlstr_closeTag(xml);
}

// One element per drawer, then a summary that is OPENED as soon as one drawer is open. With no
// drawers it is CLOSED.
void xmlmodel_drawers(xmlstr* xml, posctx* ctx) {
  bool any_open = false;
  for (const posdrawer* d : kitbag::ll_items<const posdrawer>(reinterpret_cast<const ll_node*>(ctx->model->drawers))) {
    xmlstr_addTag(xml, "CashDrawer");
    xmlstr_addAttribute(xml, "name", d->name);
    xmlstr_addAttribute(xml, "status", d->opened ? "OPENED" : "CLOSED");
    xmlstr_closeTag(xml);
    any_open = any_open || d->opened;
  }
  xmlstr_addValueTag(xml, "CashDrawerStatus", any_open ? "OPENED" : "CLOSED");
}

void xmlmodel_currorder(xmlstr* xml, posctx* ctx) {
  const posmodel* m = ctx->model;
  xmlstr_addTag(xml, "CurrentOrder");
  // The picture counts only together with a positive order id; one left in the model without an
  // order is not written.
  if (m->order_id > 0) {
    xmlstr_addAttributeInt64(xml, "id", m->order_id);
    if (m->order_picture) xmlstr_addRawXml(xml, m->order_picture);
  }
  xmlstr_closeTag(xml);
}

void xmlmodel_infomessage(xmlstr* xml, posctx* ctx) {
  posmodel* m = ctx->model;
  // An expiry of 0 means the message stays. The comparison includes the expiry itself, so with
  // expiry 1,000,005,000 the message is still written at 1,000,004,000 and gone at 1,000,005,000.
  if (m->info_expiry != 0 && info_clock_ms(ctx->ctl) >= m->info_expiry) {
    sys_free(m->info_text);
    sys_free(m->info_type);
    // The pointers are reset because the model lives on: the next write would otherwise read freed
    // text.
    m->info_text = nullptr;
    m->info_type = nullptr;
    m->info_timeout = 0;
    m->info_expiry = 0;
  }
  xmlstr_addTag(xml, "InfoMessage");
  if (m->info_text && *m->info_text) {
    xmlstr_addAttribute(xml, "msg", m->info_text);
    xmlstr_addAttribute(xml, "type", m->info_type);
    xmlstr_addAttributeInt(xml, "timeout", m->info_timeout);
  }
  xmlstr_closeTag(xml);
}

void xmlmodel_custom(xmlstr* xml, posctx* ctx) {
  apr_hash_t* custom = ctx->model->custom;
  if (!custom) return;
  // With a NULL pool APR uses the iterator stored in the table itself, so two walks over one table
  // must not overlap; the caller's mutex ensures that. The order of entries is not defined.
  for (apr_hash_index_t* i = apr_hash_first(nullptr, custom); i; i = apr_hash_next(i)) {
    const void* key = nullptr;
    void* value = nullptr;
    apr_hash_this(i, &key, nullptr, &value);
    xmlstr_addTag(xml, "Custom");
    xmlstr_addAttribute(xml, "name", static_cast<const char*>(key));
    xmlstr_addAttribute(xml, "value", static_cast<const char*>(value));
    xmlstr_closeTag(xml);
  }
}

void xmlmodel_dialogbox(xmlstr* xml, posctx* ctx) {
  posmodel* m = ctx->model;
  const int64_t now = controller_now(ctx->ctl);
  for (posdialog* d : kitbag::ll_items<posdialog>(reinterpret_cast<ll_node*>(m->dialogs))) {
    // An answered_at of 0 means not answered. The age is measured in microseconds, not on the
    // whole-second clock: 9,999,999 still stays and 10,000,000 leaves.
    if (d->answered_at != 0 && now - d->answered_at > kAnsweredDialogLife) {
      // Cut before destroying, while the links of the record are still readable. The loop
      // continues afterwards, so ll_items must have stepped past the node before the body runs.
      ll_cut(&m->dialogs, d);
      posdialog_destroy(d);
      continue;
    }
    // A closed dialog is reported by its id alone, in every write, for as long as it remains in
    // the list.
    if (d->closed) {
      xmlstr_addTag(xml, "CloseDialogBox");
      xmlstr_addAttributeInt(xml, "id", d->id);
    } else {
      xmlstr_addTag(xml, "PosDialog");
      xmlstr_addAttributeInt(xml, "id", d->id);
      xmlstr_addAttributeInt(xml, "timeout", d->timeout);
      if (d->asynch) xmlstr_addAttribute(xml, "asynch", "true");
      if (d->xml && *d->xml) xmlstr_addRawXml(xml, d->xml);
    }
    xmlstr_closeTag(xml);
  }
}

void xmlmodel_workingmode(xmlstr* xml, posctx* ctx) {
  const posmodel* m = ctx->model;
  xmlstr_addTag(xml, "WorkingMode");
  xmlstr_addAttribute(xml, "podType", m->pod_type);
  xmlstr_addAttribute(xml, "posFunction", m->pos_function);
  xmlstr_addAttribute(xml, "usrCtrlType", user_control_name(ctx->ctl ? ctx->ctl->user_control_type : 0));
  xmlstr_closeTag(xml);
}

void xmlmodel_usedservices(xmlstr* xml, posctx* ctx) {
  xmlstr_addTag(xml, "UsedServices");
  for (const usedservice* s :
       kitbag::ll_items<const usedservice>(reinterpret_cast<const ll_node*>(ctx->model->usedservices))) {
    xmlstr_addTag(xml, "Service");
    xmlstr_addAttribute(xml, "type", s->type);
    xmlstr_addAttribute(xml, "name", s->name);
    if (s->is_default) xmlstr_addAttribute(xml, "default", "true");
    xmlstr_closeTag(xml);
  }
  xmlstr_closeTag(xml);
}

void xmlmodel_modifiersdata(xmlstr* xml, posctx* ctx) {
  write_raw_block(xml, "ModifiersData", ctx->model->modifiers_data);
}

void xmlmodel_recalldata(xmlstr* xml, posctx* ctx) { write_raw_block(xml, "RecallData", ctx->model->recall_data); }

void xmlmodel_actions(xmlstr* xml, posctx* ctx) {
  posmodel* m = ctx->model;
  for (posaction* a : kitbag::ll_items<posaction>(reinterpret_cast<ll_node*>(m->actions))) {
    // Unfinished actions stay in the list and are looked at again on the next write.
    if (!a->done) continue;
    xmlstr_addTag(xml, "ActionResult");
    xmlstr_addAttributeInt(xml, "actionId", a->id);
    xmlstr_addAttributeInt(xml, "format", a->format);
    xmlstr_addAttribute(xml, "processed", a->processed ? "true" : "false");
    if (a->data && *a->data) xmlstr_addValue(xml, a->data);
    xmlstr_closeTag(xml);
    // Reported once: whichever document or event is written first.
    ll_cut(&m->actions, a);
    posaction_destroy(a);
  }
}

// The element is named after the current event. If the table has no body for that name, an empty
// element is written; with no table or no current event, nothing is.
void xmlmodel_addevent(xmlstr* xml, posctx* ctx) {
  const posmodel* m = ctx->model;
  if (!m->current_event || !*m->current_event || !m->additional_events) return;
  const char* body =
      static_cast<const char*>(apr_hash_get(m->additional_events, m->current_event, APR_HASH_KEY_STRING));
  xmlstr_addTag(xml, m->current_event);
  if (body && *body) xmlstr_addRawXml(xml, body);
  xmlstr_closeTag(xml);
}

void xmlmodel_full(xmlstr* xml, posctx* ctx) {
  // The array order is the order of the parts in the document, so moving an entry changes what the
  // front end receives.
  static constexpr xmlmodel_writer kParts[] = {
      xmlmodel_state,        xmlmodel_language,      xmlmodel_operator,   xmlmodel_screen,    xmlmodel_drawers,
      xmlmodel_currorder,    xmlmodel_infomessage,   xmlmodel_custom,     xmlmodel_dialogbox, xmlmodel_workingmode,
      xmlmodel_usedservices, xmlmodel_modifiersdata, xmlmodel_recalldata, xmlmodel_actions,
  };
  xmlstr_addTag(xml, "PosModel");
  xmlstr_addAttributeInt(xml, "posId", ctx->posid);
  for (xmlmodel_writer part : kParts) part(xml, ctx);
  posmodel* m = ctx->model;
  if (m->additional_events) {
    // xmlmodel_addevent takes its subject from the model, so each key is lent to current_event in
    // turn and the former value is put back after the loop.
    const char* before = m->current_event;
    for (apr_hash_index_t* i = apr_hash_first(nullptr, m->additional_events); i; i = apr_hash_next(i)) {
      const void* key = nullptr;
      apr_hash_this(i, &key, nullptr, nullptr);
      m->current_event = static_cast<const char*>(key);
      // The lookup inside this call does not touch the table's built-in iterator, so the
      // surrounding walk goes on undisturbed.
      xmlmodel_addevent(xml, ctx);
    }
    m->current_event = before;
  }
  xmlstr_closeTag(xml);
}

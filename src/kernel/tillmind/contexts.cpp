/*
 * The POS contexts: one per child group of POS, in file order, each with
 * its model, its used services and drawers and its bus service "POS%d" of
 * type POS; then the list is sorted by POS id and stays fixed for the life
 * of the process.
 *
 * A group without a name, or whose POS id is taken, is skipped with its
 * line. A context whose mutex, model or hash tables cannot be made ends the
 * reading of the groups (FATAL "Cannot create POS context for POS %d"), but
 * the start goes on with the contexts made so far; a refused registration
 * ends the start with its code.
 */
#include <apr_strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "almanac/cfgeasy.h"
#include "database.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/tracked.h"
#include "kitbag/sys_err.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "model.h"
#include "tillmind.h"

namespace {

constexpr const char* kPosGroup = "POS";

void free_text(char*& text) {
  if (text) sys_free(text);
  text = nullptr;
}

void free_operator(posoperator* oper) {
  if (!oper) return;
  free_text(oper->name);
  free_text(oper->level);
  free_text(oper->session_id);
  sys_free(oper);
}

// Frees every owned key and value of a hash table of owned texts.
void free_owned_texts(apr_hash_t* table) { hashtable_clear(nullptr, table); }

void destroy_model(posmodel* model) {
  if (!model) return;
  free_text(model->order_picture);
  free_text(model->info_text);
  free_text(model->info_type);
  free_operator(model->oper);
  for (posoperator* oper : kitbag::ll_items<posoperator>(model->operators)) {
    ll_cut(&model->operators, oper);
    free_operator(oper);
  }
  for (posdialog* dialog : kitbag::ll_items<posdialog>(model->dialogs)) {
    ll_cut(&model->dialogs, dialog);
    posdialog_destroy(dialog);
  }
  for (posaction* action : kitbag::ll_items<posaction>(model->actions)) {
    ll_cut(&model->actions, action);
    posaction_destroy(action);
  }
  for (posdrawer* drawer : kitbag::ll_items<posdrawer>(model->drawers)) {
    ll_cut(&model->drawers, drawer);
    free_text(drawer->name);
    sys_free(drawer);
  }
  for (usedservice* service : kitbag::ll_items<usedservice>(model->usedservices)) {
    ll_cut(&model->usedservices, service);
    free_text(service->type);
    free_text(service->name);
    sys_free(service);
  }
  free_text(model->language);
  free_text(model->pod_type);
  free_text(model->pos_function);
  free_text(model->modifiers_data);
  free_text(model->recall_data);
  free_owned_texts(model->custom);
  free_owned_texts(model->additional_events);
  sys_free(model);
}

// A new context with its model; NULL (logged) when its mutex, model or hash
// tables cannot be made.
posctx* make_context(controller_ctx* ctl, int posid) {
  auto* ctx = static_cast<posctx*>(sys_calloc(sizeof(posctx)));
  if (!ctx) return nullptr;
  ctx->posid = posid;
  ctx->store_id = -1;
  ctx->ctl = ctl;
  ctx->version = ctl->version;
  ctx->dialog_counter = posid * 10000;
  bool made = apr_pool_create(&ctx->pool, ctl->pool) == APR_SUCCESS;
  if (made) {
    const apr_status_t rv = apr_thread_mutex_create(&ctx->mutex, APR_THREAD_MUTEX_NESTED, ctx->pool);
    if (rv != APR_SUCCESS) {
      sys_log_error("Error calling apr_thread_mutex_create. rc: %d", rv);
      ctx->mutex = nullptr;
      made = false;
    }
  }
  if (made) {
    ctx->model = static_cast<posmodel*>(sys_calloc(sizeof(posmodel)));
    made = ctx->model != nullptr;
  }
  if (made) {
    ctx->model->custom = apr_hash_make(ctx->pool);
    ctx->model->additional_events = apr_hash_make(ctx->pool);
    made = ctx->model->custom && ctx->model->additional_events;
  }
  if (!made) {
    destroy_posctx(ctx);
    return nullptr;
  }
  return ctx;
}

// A tracked copy of the text, or NULL for NULL; false when memory is short.
bool copy_text(const char* text, char** out) {
  *out = nullptr;
  if (!text) return true;
  *out = kitbag::tracked_strdup(text);
  return *out != nullptr;
}

int number(almanac_group* group, const char* key, int fallback) {
  const char* text = almanac_GetKeyValueByName(group, key);
  if (!text) return fallback;
  const int64_t value = cfgeasy_ToNumber(text, fallback);
  return value > INT32_MAX || value < INT32_MIN ? fallback : static_cast<int>(value);
}

// Step 10: the UsedServices of one POS group, appended in file order.
void read_used_services(posctx* ctx, almanac_group* group) {
  almanac_group* used = almanac_GetGroupByName(group, "UsedServices");
  for (almanac_key* key = almanac_GetFirstKey(used); key; key = almanac_GetNextKey(key)) {
    const char* type = almanac_GetKeyName(key);
    if (!type || !*type) continue;
    const char* values[TILLMIND_MAX_SERVICE_VALUES] = {};
    const int count = almanac_GetKeyValues(key, TILLMIND_MAX_SERVICE_VALUES, values);
    for (int i = 0; i < count; ++i) {
      if (!values[i] || !*values[i]) continue;
      auto* service = static_cast<usedservice*>(sys_calloc(sizeof(usedservice)));
      if (service) {
        service->type = kitbag::tracked_strdup(type);
        service->name = kitbag::tracked_strdup(values[i]);
        service->is_default = i == 0 ? 1 : 0;
      }
      if (!service || !service->type || !service->name) {
        if (service) {
          free_text(service->type);
          free_text(service->name);
          sys_free(service);
        }
        sys_log_fatal("Out of memory");
        return;
      }
      ll_insert(&ctx->model->usedservices, nullptr, service);
      if (std::strcmp(type, "cashdrawer") != 0) continue;
      auto* drawer = static_cast<posdrawer*>(sys_calloc(sizeof(posdrawer)));
      if (drawer) drawer->name = kitbag::tracked_strdup(values[i]);
      if (!drawer || !drawer->name) {
        if (drawer) sys_free(drawer);
        sys_log_fatal("Out of memory");
        return;
      }
      ll_insert(&ctx->model->drawers, nullptr, drawer);
    }
  }
}

// Step 9's settings of one context; false when a text cannot be copied.
bool configure_context(controller_ctx* ctl, posctx* ctx, almanac_group* group) {
  posmodel* model = ctx->model;
  ctx->main_screen = number(group, "mainScreen", ctl->default_main_screen);
  model->main_screen = ctx->main_screen;
  model->current_screen = ctx->main_screen;
  model->booth = number(group, "booth", 0);
  const char* language = almanac_GetKeyValueByName(group, "language");
  if (!language) language = ctl->default_language;
  ctx->block_time = number(group, "blockTime", ctl->default_block_time);
  const char* pod = almanac_GetKeyValueByName(group, "pod");
  return copy_text(language, &ctx->language) && copy_text(language, &model->language) &&
         copy_text(pod ? pod : "FC", &model->pod_type) && copy_text("", &model->pos_function);
}

int compare_posid(const void* x, const void* y, void*) {
  const int a = static_cast<const posctx*>(x)->posid;
  const int b = static_cast<const posctx*>(y)->posid;
  return a > b ? 1 : 0;
}

}  // namespace

int posid_from_name(const char* name) {
  const char* p = name;
  while (*p && std::strchr("POSpos", *p)) ++p;
  return std::atoi(p);
}

posctx* find_posctx(controller_ctx* ctl, int posid) {
  for (posctx* ctx : kitbag::ll_items<posctx>(ctl->contexts))
    if (ctx->posid == posid) return ctx;
  return nullptr;
}

void destroy_posctx(posctx* ctx) {
  if (!ctx) return;
  destroy_model(ctx->model);
  ctx->model = nullptr;
  free_text(ctx->language);
  if (ctx->mutex) apr_thread_mutex_destroy(ctx->mutex);
  if (ctx->pool) apr_pool_destroy(ctx->pool);
  sys_free(ctx);
}

void destroy_contexts(controller_ctx* ctl) {
  for (posctx* ctx : kitbag::ll_items<posctx>(ctl->contexts)) {
    ll_cut(&ctl->contexts, ctx);
    destroy_posctx(ctx);
  }
}

int create_contexts(controller_ctx* ctl, almanac_config* config) {
  almanac_group* pos = almanac_GetGroupLevel1ByName(config, kPosGroup);
  int rc = 0;
  if (!pos) {
    sys_log_error("Configuration error, unable to find '%s' group", kPosGroup);
    rc = SE_CFGGROUP;
  }
  for (almanac_group* group = almanac_GetFirstChildGroup(pos); group && rc == 0; group = almanac_GetNextGroup(group)) {
    const char* name = almanac_GetGroupName(group);
    if (!name || !*name) {
      sys_log_warn("Configuration error, undefined name for '%s' item", kPosGroup);
      continue;
    }
    const int posid = posid_from_name(name);
    if (find_posctx(ctl, posid)) {
      sys_log_warn("Configuration error, duplicated entry for POS%d", posid);
      continue;
    }
    posctx* ctx = make_context(ctl, posid);
    if (!ctx) {
      sys_log_fatal("Cannot create POS context for POS %d", posid);
      break;
    }
    char service[32];
    std::snprintf(service, sizeof(service), "POS%d", posid);
    int status = 0;
    rc = MB_EasyRegisterService(ctl->bus, TILLMIND_POS_SERVICE_TYPE, service, &status);
    if (rc == 0) rc = status;
    if (rc != 0) {
      sys_log_fatal("Error registering service: %s", service);
      destroy_posctx(ctx);
      break;
    }
    if (!configure_context(ctl, ctx, group)) {
      sys_log_fatal("Cannot create POS context for POS %d", posid);
      destroy_posctx(ctx);
      break;
    }
    read_used_services(ctx, group);
    ll_insertbefore(&ctl->contexts, ctl->contexts, ctx);
    read_dbctx(ctl, ctx, nullptr);
  }
  if (rc != 0) {
    sys_log_error("Error executing create_contexts. rc: %d", rc);
    return rc;
  }
  ctl->contexts = reinterpret_cast<posctx*>(ll_sort(reinterpret_cast<ll_node*>(ctl->contexts), compare_posid, nullptr, nullptr));
  return 0;
}

/*
 * The statement list, literal quoting and procedure calls of the
 * calculators (calc/statements.h). The list is an APR array of texts in the
 * call's pool, so that a calculation's statements go with its pool.
 */
#include "calc/statements.h"

#include <apr_strings.h>

#include <cstring>

namespace calc {

Statements::Statements(apr_pool_t* pool, const calcconn* conn)
    : pool_(pool), conn_(conn), list_(apr_array_make(pool, 16, sizeof(const char*))) {}

std::optional<std::string> Statements::text(const char* value) const {
  if (!value) return std::string("NULL");
  const char* quoted = apr_dbd_escape(conn_->driver, pool_, value, conn_->handle);
  if (!quoted) return std::nullopt;
  std::string out;
  out.reserve(std::strlen(quoted) + 2);
  out.append("'").append(quoted).append("'");
  return out;
}

bool Statements::add(std::string_view statement) {
  char* copy = apr_pstrmemdup(pool_, statement.data(), statement.size());
  if (!copy) return false;
  APR_ARRAY_PUSH(list_, const char*) = copy;
  return true;
}

const char* Statements::script() const {
  size_t size = 1;
  for (int i = 0; i < list_->nelts; ++i) size += std::strlen(APR_ARRAY_IDX(list_, i, const char*)) + 1;
  auto* out = static_cast<char*>(apr_palloc(pool_, size));
  if (!out) return nullptr;
  char* p = out;
  for (int i = 0; i < list_->nelts; ++i) {
    const char* statement = APR_ARRAY_IDX(list_, i, const char*);
    const size_t n = std::strlen(statement) + 1;
    std::memcpy(p, statement, n);
    p += n;
  }
  *p = '\0';
  return out;
}

int prepare_procedure(apr_pool_t* pool, const calcconn* conn, const char* name, ProcedureCall* call) {
  return apr_dbd_prepare(conn->driver, pool, conn->handle, "", name, &call->statement);
}

const char* argument(apr_pool_t* pool, const char* name, const char* value) {
  return apr_pstrcat(pool, name, value ? value : "null", nullptr);
}

}  // namespace calc

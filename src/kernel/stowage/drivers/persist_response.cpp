/*
 * Reading Response documents with APR-util's XML parser: the rc, nRows and
 * redirect attributes, the failure text, the connection id of a CONNALLOC
 * answer, and for queries and procedures the result set (Header column
 * descriptions, one row per R, NULL cells) and the Output entries that
 * become pool user data. The document is parsed whole; a document that is
 * not well-formed or has another root fails without touching the outputs
 * beyond zeroing them.
 */
#include <apr_strings.h>
#include <apr_xml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kitbag/cxx/xml_read.h"
#include "persist_protocol.h"
#include "switchyard/tokens.h"

namespace persist {
namespace {

constexpr size_t kErrorTextMax = 4095;

std::string pieces(const apr_text_header& header) {
  std::string out;
  for (const apr_text* t = header.first; t; t = t->next) out += t->text ? t->text : "";
  return out;
}

// The element's own text and the text between and after its children.
std::string whole_text(const apr_xml_elem* elem) {
  std::string out = pieces(elem->first_cdata);
  for (const apr_xml_elem* child = elem->first_child; child; child = child->next) out += pieces(child->following_cdata);
  return out;
}

// A Response's attribute names are read in any case.
const char* attribute(const apr_xml_elem* elem, const char* name) {
  return kitbag::xml_attr(elem, name, kitbag::XmlNames::any_case);
}

int decimal(const char* text) { return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0; }

void set_text(char* error, size_t size, const char* text) {
  if (error && size) std::snprintf(error, size, "%s", text);
}

int build_results(apr_pool_t* pool, const apr_xml_elem* root, const ResponseOut& out, char* error, size_t size) {
  apr_dbd_results_t* res = dbd::results_new(pool, out.conn);
  if (!res) {
    set_text(error, size, "TK_PERSIST_QUERYEXEC: Memory allocation failure (apr_dbd_results_t)");
    return ENOMEM;
  }
  for (const apr_xml_elem* child = root->first_child; child; child = child->next) {
    if (kitbag::xml_name_is(child->name, kRow)) {
      int ncols = 0;
      for (const apr_xml_elem* c = child->first_child; c; c = c->next) ++ncols;
      apr_dbd_row_t* row = dbd::results_add_row(res, ncols);
      if (!row) {
        set_text(error, size, "TK_PERSIST_QUERYEXEC: Memory allocation failure (apr_dbd_row_t)");
        return ENOMEM;
      }
      for (const apr_xml_elem* c = child->first_child; c; c = c->next) {
        apr_dbd_column_t* cell = &APR_ARRAY_PUSH(row->columns, apr_dbd_column_t);
        const char* null = attribute(c, kNull);
        if (null && decimal(null) != 0) {
          cell->value = nullptr;
          cell->length = 0;
          continue;
        }
        const std::string text = kitbag::xml_text(c);
        cell->value = apr_pstrmemdup(pool, text.data(), text.size());
        cell->length = text.size();
      }
    } else if (kitbag::xml_name_is(child->name, kHeader)) {
      for (const apr_xml_elem* c = child->first_child; c; c = c->next) {
        apr_dbd_column_info_t* info = &APR_ARRAY_PUSH(res->columns, apr_dbd_column_info_t);
        const char* nm = attribute(c, kColumnName);
        info->name = apr_pstrdup(pool, nm ? nm : "");
        info->type = decimal(attribute(c, kColumnType));
      }
    } else if (kitbag::xml_name_is(child->name, kOutput)) {
      for (const apr_xml_elem* c = child->first_child; c; c = c->next) {
        const char* nm = attribute(c, kColumnName);
        if (!nm || !*nm) continue;
        const std::string text = kitbag::xml_text(c);
        apr_pool_userdata_setn(apr_pstrmemdup(pool, text.data(), text.size()), apr_pstrdup(pool, nm), nullptr,
                               pool);
      }
    }
  }
  *out.results = res;
  return 0;
}

}  // namespace

int read_response(apr_pool_t* pool, const char* data, size_t size, int token, const ResponseOut& out, char* error,
                  size_t error_size) {
  if (out.nrows) *out.nrows = 0;
  if (out.rc) *out.rc = 0;
  if (out.connid) out.connid[0] = '\0';
  if (out.redirect) *out.redirect = 0;
  if (out.results) *out.results = nullptr;
  if (error && error_size) error[0] = '\0';

  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool, std::string_view(data ? data : "", data ? size : 0));
  if (parsed.status == APR_ENOMEM) {
    set_text(error, error_size, "Failed to allocate a new XML parser");
    return ENOMEM;
  }
  if (!parsed.ok()) {
    set_text(error, error_size, parsed.error);
    return parsed.status;
  }
  const apr_xml_elem* root = parsed.root();
  if (!kitbag::xml_name_is(root->name, kResponse, kitbag::XmlNames::any_case)) {
    set_text(error, error_size, "Response tag not found !!!");
    return dbd::kGeneral;
  }
  int rc = 0;
  // Each attribute in any case; of two that match, the document's first
  // (APR lists them last first).
  for (const apr_xml_attr* a = root->attr; a; a = a->next) {
    if (!a->name) continue;
    if (kitbag::xml_name_is(a->name, kRc, kitbag::XmlNames::any_case))
      rc = decimal(a->value);
    else if (kitbag::xml_name_is(a->name, kRows, kitbag::XmlNames::any_case) && out.nrows)
      *out.nrows = decimal(a->value);
    else if (kitbag::xml_name_is(a->name, kRedirect, kitbag::XmlNames::any_case) && out.redirect)
      *out.redirect = decimal(a->value);
  }
  if (out.rc) *out.rc = rc;
  if (rc != 0) {
    std::string text = "Persistence Component error: " + whole_text(root);
    if (text.size() > kErrorTextMax) text.resize(kErrorTextMax);
    set_text(error, error_size, text.c_str());
    return 0;
  }
  if (token == TK_PERSIST_QUERYEXEC || token == TK_PERSIST_PROCEXEC) {
    if (out.results) return build_results(pool, root, out, error, error_size);
  } else if (token == TK_PERSIST_CONNALLOC && out.connid) {
    const std::string text = whole_text(root);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end - start == 36) {
        std::memcpy(out.connid, text.data() + start, 36);
        out.connid[36] = '\0';
        break;
      }
      start = end + 1;
    }
  }
  return 0;
}

}  // namespace persist

/*
 * The `Transaction` document: root `Transaction` with the attributes id and
 * commitId, one `Statement` element per captured statement and the
 * `Databases` element last, indented with tabs and without an XML
 * declaration; the XML text builder escapes attribute values and texts.
 *
 * The builder's text, once it can no longer grow, keeps only what came
 * before; a document whose builder failed once hands out nothing, since a
 * replica must never replay part of a transaction.
 */
#include "document.h"

namespace twinhook {

TransactionDocument::TransactionDocument(int id, uint64_t commit_id)
    : owner_(kitbag::make_xml_builder(nullptr)), builder_(owner_.get()) {
  if (!builder_) {
    failed_ = true;
    return;
  }
  // The commit id is unsigned and may use bit 63, so it goes in as text.
  const std::string commit = std::to_string(commit_id);
  failed_ = xmlstr_addTag(builder_, "Transaction") != 0 || xmlstr_addAttributeInt(builder_, "id", id) != 0 ||
            xmlstr_addAttribute(builder_, "commitId", commit.c_str()) != 0;
}

bool TransactionDocument::ok() const { return !failed_; }

bool TransactionDocument::write_value_tag(const char* name, const std::string& text) {
  if (failed_) return false;
  // The builder takes C strings: a NUL byte would cut the text short.
  if (text.find('\0') != std::string::npos || xmlstr_addValueTag(builder_, name, text.c_str()) != 0) failed_ = true;
  return !failed_;
}

bool TransactionDocument::statement(const std::string& sql) { return write_value_tag("Statement", sql); }

const char* TransactionDocument::finish(const std::string& databases) {
  if (!write_value_tag("Databases", databases)) return nullptr;
  char* text = nullptr;
  if (xmlstr_getBuffer(builder_, &text, nullptr) != 0) failed_ = true;
  return failed_ ? nullptr : text;
}

void add_database(std::string& list, std::string_view name) {
  if (list.find(name) != std::string::npos) return;
  if (!list.empty()) list += '|';
  list += name;
}

}  // namespace twinhook

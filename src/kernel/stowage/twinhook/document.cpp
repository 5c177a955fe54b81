/*
 * The `Transaction` document: root `Transaction` with the attributes id and
 * commitId, one `Statement` element per captured statement and the
 * `Databases` element last, indented with tabs and without an XML
 * declaration; attribute values and texts are escaped.
 */
#include "document.h"

#include <memory>

namespace twinhook {

namespace {

void escape_into(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

struct TransactionDocument::Impl {
  std::string text;
};

TransactionDocument::TransactionDocument(int id, uint64_t commit_id) : impl_(nullptr) {
  auto impl = std::make_unique<Impl>();
  impl->text = "<Transaction id=\"" + std::to_string(id) + "\" commitId=\"" + std::to_string(commit_id) + "\">\n";
  impl_ = impl.release();
}

TransactionDocument::~TransactionDocument() { std::unique_ptr<Impl> owned(impl_); }

bool TransactionDocument::ok() const { return impl_ != nullptr; }

void TransactionDocument::statement(std::string_view sql) {
  impl_->text += "\t<Statement>";
  escape_into(impl_->text, sql);
  impl_->text += "</Statement>\n";
}

const char* TransactionDocument::finish(std::string_view databases) {
  impl_->text += "\t<Databases>";
  escape_into(impl_->text, databases);
  impl_->text += "</Databases>\n</Transaction>\n";
  return impl_->text.c_str();
}

void add_database(std::string& list, std::string_view name) {
  if (list.find(name) != std::string::npos) return;
  if (!list.empty()) list += '|';
  list += name;
}

}  // namespace twinhook

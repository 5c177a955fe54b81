/*
 * Internal: the `Transaction` document of one captured commit, written with
 * kitbag's XML text builder.
 */
#ifndef TWINHOOK_DOCUMENT_H
#define TWINHOOK_DOCUMENT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "kitbag/cxx/xml_builder.h"
#include "kitbag/xmlstr.h"

namespace twinhook {

// Owns one builder for the life of the document. Any failure (no memory for
// the builder or for its text, a statement that a C string cannot carry)
// makes the document unusable: every later call reports failure, so that a
// half-written transaction is never handed out. Used by one thread.
class TransactionDocument {
 public:
  // Makes the builder and opens the root element with its id and commit id
  // (unsigned decimal). `ok()` tells whether that worked.
  TransactionDocument(int id, uint64_t commit_id);
  TransactionDocument(const TransactionDocument&) = delete;
  TransactionDocument& operator=(const TransactionDocument&) = delete;

  // True while nothing has failed.
  bool ok() const;
  // Adds one `Statement` element. False when the document has failed, or
  // fails now (no memory, or a NUL byte in the text).
  bool statement(const std::string& sql);
  // Adds the `Databases` element, closes the document and returns its text,
  // or NULL when the document has failed. The text belongs to the document:
  // valid until it is destroyed; call nothing else on it meanwhile.
  const char* finish(const std::string& databases);

 private:
  bool write_value_tag(const char* name, const std::string& text);

  kitbag::XmlBuilderPtr owner_;
  xmlstr* builder_ = nullptr;  // owner_'s builder
  bool failed_ = false;
};

// Appends a database name to a "|"-joined list unless the list already holds
// it as a substring (so "order" is not added after "orderdb").
void add_database(std::string& list, std::string_view name);

}  // namespace twinhook

#endif

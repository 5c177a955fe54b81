/*
 * Internal: the `Transaction` document of one captured commit.
 */
#ifndef TWINHOOK_DOCUMENT_H
#define TWINHOOK_DOCUMENT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace twinhook {

class TransactionDocument {
 public:
  // Opens the root element with its id and commit id. `ok()` tells whether
  // the builder could be made.
  TransactionDocument(int id, uint64_t commit_id);
  ~TransactionDocument();
  TransactionDocument(const TransactionDocument&) = delete;
  TransactionDocument& operator=(const TransactionDocument&) = delete;

  bool ok() const;
  // Adds one `Statement` element.
  void statement(std::string_view sql);
  // Adds the `Databases` element, closes the document and returns its text
  // (valid until the document is destroyed).
  const char* finish(std::string_view databases);

 private:
  struct Impl;
  Impl* impl_;
};

// Appends a database name to a "|"-joined list unless the list already holds
// it as a substring (so "order" is not added after "orderdb").
void add_database(std::string& list, std::string_view name);

}  // namespace twinhook

#endif

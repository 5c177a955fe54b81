/*
 * Test support: reading and checking audit files from outside the
 * component, with SQLite opened read-only and zlib's own CRC-32 and
 * inflate, so that nothing of the code under test checks itself.
 *
 * check_audit_file recomputes the chain from the `UUID` row and the
 * `EvtData` of every row in rowid order and compares it with
 * `user_version`; it also requires rowids 1, 2, 3 ... without a gap (rows
 * are never removed) and that every row marked encoded decodes (Base64,
 * then gunzip). The chain covers the UUID and the stored texts only: a
 * change to another column is not detected.
 */
#ifndef CHRONICLER_TEST_AUDIT_CHECK_H
#define CHRONICLER_TEST_AUDIT_CHECK_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audit_test {

struct ChainReport {
  bool readable = false;  // the file opened and its tables could be read
  bool intact = false;    // readable, chain equal, no gap, every encoded row decodes
  std::string reason;     // what is wrong; empty when intact
  int64_t rows = 0;
  int32_t stored = 0;     // user_version
  int32_t computed = 0;   // the chain recomputed
};

ChainReport check_audit_file(const std::string& path);

// One row as stored; absent values for SQL NULL.
struct StoredRow {
  int64_t rowid = 0;
  std::string pos_id;
  std::string period;
  std::string type;
  std::optional<std::string> evt_time;
  std::optional<std::string> order_id;
  std::optional<std::string> created_at;
  std::optional<std::string> session_id;
  int encoded = 0;
  std::string data;     // EvtData as stored
  std::string decoded;  // the text (data itself when not encoded; empty when it does not decode)
};

// Every row in rowid order (empty when the file cannot be read).
std::vector<StoredRow> read_rows(const std::string& path);
// The UUID value and user_version of a file.
std::optional<std::string> read_uuid(const std::string& path);
std::optional<int32_t> read_user_version(const std::string& path);

// Strict Base64 (standard alphabet, '=' padding, no other characters),
// then gunzip of one gzip stream; nullopt when either step fails.
std::optional<std::string> decode_evtdata(std::string_view base64);

// The register the files store after these texts: the one's complement of
// zlib's CRC-32 of their concatenation, as a signed value.
int32_t expected_chain(const std::vector<std::string>& texts);

// Opens the file read-write and reads its schema, as the next store's open
// does: a transaction that a killed process left half-done is rolled back.
// The SQLite error text, empty on success.
std::string recover(const std::string& path);

// The audit files of a folder ("quenzo_audit_*.log", no journals), sorted.
std::vector<std::string> audit_files(const std::string& folder);

// Runs SQL on the file (read-write) for a test that changes it; the
// SQLite error text, empty on success.
std::string exec_sql(const std::string& path, const std::string& sql);

// Today's business period in UTC ("YYYYMMDD").
std::string utc_period();

// The bundle of chronicler for a test node: started automatically,
// restarted when it ends, its files in the node's audit_data folder,
// stored texts encoded or not.
std::string chronicler_bundle(bool encoded);

// One CHRONICLER event as a subscriber received it.
struct Chronicle {
  std::string type;
  int64_t rowid = 0;
  std::string period;
  std::string encoded;
  std::string order_id;
  std::string evt_time;
  std::string content;  // unescaped: the stored text
};

// One event as a subscribing test component (test_component --record)
// recorded it.
struct RecordedEvent {
  std::string subject;
  std::string type;
  std::string data;
};
// The events of the subject in the record file, in the order received.
std::vector<RecordedEvent> recorded_events(const std::string& record_file, const std::string& subject);

// The CHRONICLER event of an event's text, or nullopt for another text.
std::optional<Chronicle> parse_chronicle(const std::string& data);
// Every CHRONICLER event in the record file of a subscribing test
// component (test_component --record), in the order received.
std::vector<Chronicle> recorded_chronicles(const std::string& record_file);

}  // namespace audit_test

#endif

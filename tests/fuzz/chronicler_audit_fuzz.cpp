/*
 * The audit log from the event to the file and back: the component's
 * event readers (the period, session, order and creation time of a kind's
 * element), the record appended to the audit file of its period, the
 * CHRONICLER event of the stored record, and the resync's reader of the
 * file.
 *   - What is stored is the event's fragment, byte for byte (decoded again
 *     when the store encodes).
 *   - The CHRONICLER event reads with a real parser (expat) into exactly
 *     the record's fields and stored text, or is refused exactly when a
 *     field holds what XML cannot carry.
 *   - The reader gives back every record of the file in order with the
 *     values stored; the file's checksum is the chain over its UUID and its
 *     stored texts.
 *
 * Input: a first byte (the low bit: the store encodes), then events of
 * three records separated by 0x1E: a kind byte followed by the type, the
 * POS id, the event's data.
 */
#include <apr_base64.h>
#include <apr_dbd.h>
#include <dirent.h>
#include <sys/stat.h>
#include <expat.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chronicler.h"
#include "chronicler/audit_file.h"
#include "fuzz_support.h"
#include "sqlite_support.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml.h"

namespace {



std::string g_dir;
apr_pool_t* g_pool = nullptr;
const apr_dbd_driver_t* g_sqlite3 = nullptr;

std::string private_dir() {
  const char* env = std::getenv("TMPDIR");
  const std::string base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : (env && *env ? env : "/tmp");
  std::string path = base + "/quenzo-fuzz-audit-XXXXXX";
  FUZZ_CHECK(mkdtemp(path.data()) != nullptr, "cannot make %s", path.c_str());
  return path;
}

std::vector<std::string> files() {
  std::vector<std::string> out;
  if (DIR* d = opendir(g_dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(g_dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

void remove_files() {
  for (const std::string& f : files()) std::remove(f.c_str());
}

void remove_dir() {
  remove_files();
  rmdir(g_dir.c_str());
}

// Whether XML 1.0 can carry the bytes as text: UTF-8 of characters it
// allows (tab, line feed, carriage return and U+0020 on, without the
// surrogates, U+FFFE and U+FFFF).
bool carriable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t n = 0;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF) return false;
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!allowed) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> decode(std::string_view base64) {
  const std::string text(base64);
  std::string packed(static_cast<size_t>(apr_base64_decode_len(text.c_str())), '\0');
  packed.resize(static_cast<size_t>(apr_base64_decode_binary(reinterpret_cast<unsigned char*>(packed.data()), text.c_str())));
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

// The CHRONICLER event as expat reads it.
struct Parsed {
  std::map<std::string, std::string> event;
  std::map<std::string, std::string> log;
  std::string content;
  int elements = 0;
  bool inside_log = false;
};

std::optional<Parsed> parse(const std::string& text) {
  Parsed parsed;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &parsed);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* p = static_cast<Parsed*>(data);
        ++p->elements;
        std::map<std::string, std::string>* into = nullptr;
        if (p->elements == 1 && std::strcmp(name, "Event") == 0) into = &p->event;
        if (p->elements == 2 && std::strcmp(name, "AuditLog") == 0) {
          into = &p->log;
          p->inside_log = true;
        }
        for (int i = 0; into && attrs[i]; i += 2) (*into)[attrs[i]] = attrs[i + 1];
      },
      [](void* data, const XML_Char*) { static_cast<Parsed*>(data)->inside_log = false; });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int len) {
    auto* p = static_cast<Parsed*>(data);
    if (p->inside_log) p->content.append(s, static_cast<size_t>(len));
  });
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  return parsed;
}

// One stored record as the test expects to read it back.
struct Expected {
  std::string path;
  int64_t rowid = 0;
  std::string type;
  std::string period;
  std::optional<std::string> order_id;
  std::optional<std::string> created_at;
  bool encoded = false;
  std::string stored;
};

std::optional<std::string> text_of(const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; }

// The file's chain: the one's complement of the CRC-32 of its UUID text
// and its stored texts in rowid order, against the header. Read on the
// connection `db` of the file that the reader is given too (a connection
// of its own would load the file's schema once more).
void check_chain(sqlite3* db, const std::string& path) {
  uLong crc = crc32(0L, Z_NULL, 0);
  int32_t header = 0;
  for (const char* sql : {"SELECT value FROM UUID", "SELECT EvtData FROM AuditLog ORDER BY rowid", "PRAGMA user_version"}) {
    sqlite3_stmt* st = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "%s", sql);
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (std::strncmp(sql, "PRAGMA", 6) == 0) {
        header = static_cast<int32_t>(sqlite3_column_int64(st, 0));
        continue;
      }
      const void* bytes = sqlite3_column_blob(st, 0);
      crc = crc32(crc, static_cast<const Bytef*>(bytes), static_cast<uInt>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
  }
  FUZZ_CHECK(header == static_cast<int32_t>(~static_cast<uint32_t>(crc)), "the chain of %s does not hold",
             path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenzo_fuzz::init_process();
  quenzo_fuzz::sqlite_without_memory_statistics();
  g_dir = private_dir();
  std::atexit(remove_dir);
  FUZZ_CHECK(apr_pool_create(&g_pool, nullptr) == APR_SUCCESS, "pool");
  FUZZ_CHECK(apr_dbd_init(g_pool) == APR_SUCCESS, "dbd");
  FUZZ_CHECK(apr_dbd_get_driver(g_pool, "sqlite3", &g_sqlite3) == APR_SUCCESS, "the sqlite3 driver");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<std::string> records;
  {
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t start = 0;
    while (start <= rest.size() && records.size() < 24) {
      const size_t end = rest.find('\x1e', start);
      records.emplace_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  kitbag::PoolPtr pool = kitbag::make_subpool(g_pool);
  AuditStore store;
  store.pool = pool.get();
  store.output_folder = g_dir;
  store.encode = (data[0] & 1) != 0;
  store.sqlite3 = g_sqlite3;

  std::vector<Expected> expected;
  for (size_t e = 0; e + 3 <= records.size(); e += 3) {
    const std::string& first = records[e];
    if (first.empty()) continue;
    const auto& kinds = chronicler::audit_kinds();
    const chronicler::AuditKind& kind = kinds[static_cast<unsigned char>(first[0]) % kinds.size()];
    // Each is a text of the bus event, which ends at a NUL.
    const auto bus_text = [](const std::string& t) { return t.substr(0, t.find('\0')); };
    const std::string type = bus_text(first.substr(1));
    const std::string value = bus_text(records[e + 1]);
    const std::string event = bus_text(records[e + 2]);
    // As the component takes an event of the kind.
    const chronicler::EventAttributes found =
        kind.id == chronicler::SALE ? chronicler::get_orderevent_data(event) : chronicler::get_posevent_data(kind, event);
    if (!found.period || !audit_period_usable(*found.period)) continue;
    AuditRecord record;
    record.pos_id = value;
    record.period = *found.period;
    record.type = type;
    if (found.order_id) record.order_id = *found.order_id;
    if (found.created_at) record.created_at = *found.created_at;
    if (found.session_id) record.session_id = *found.session_id;
    record.fragment = chronicler::audit_fragment(kind, event);
    FUZZ_CHECK(event.find(record.fragment) != std::string::npos, "the fragment is not the event's");

    std::optional<Expected> stored;
    const int rc = store_audit_record(store, nullptr, record, [&](const AuditStored& s) {
      Expected x;
      x.path = *audit_file_path(g_dir, record.period);
      x.rowid = s.rowid;
      x.type = type;
      x.period = std::string(record.period);
      if (record.order_id) x.order_id = std::string(*record.order_id);
      if (record.created_at) x.created_at = std::string(*record.created_at);
      x.encoded = s.encoded;
      x.stored = std::string(s.stored_text);
      stored = x;
    });
    FUZZ_CHECK(rc == 0, "storing failed with %d", rc);
    FUZZ_CHECK(stored.has_value(), "stored without its record");
    // The stored text is the fragment.
    if (stored->encoded) {
      FUZZ_CHECK(store.encode, "encoded by a store that does not encode");
      const std::optional<std::string> plain = decode(stored->stored);
      FUZZ_CHECK(plain && *plain == record.fragment, "the encoded text is not the fragment");
    } else {
      FUZZ_CHECK(stored->stored == record.fragment, "the stored text is not the fragment");
    }

    // Its CHRONICLER event, as the live publication writes it.
    const std::string rowid = std::to_string(stored->rowid);
    const std::string when = chronicler::live_event_time();
    const std::string order_id = stored->order_id.value_or("");
    const std::string created_at = stored->created_at.value_or("");
    const chronicler::ChronicleFields fields{type,     rowid,      stored->period, stored->encoded ? "1" : "0",
                                             order_id, created_at, when,           stored->stored};
    const bool all_carriable = carriable(fields.type) && carriable(fields.period) && carriable(fields.order_id) &&
                               carriable(fields.created_at) && carriable(fields.content);
    std::string text;
    try {
      text = chronicler::chronicle_event_data(fields);
    } catch (const kitbag::XmlTextError&) {
      FUZZ_CHECK(!all_carriable, "an event XML can carry was refused");
      expected.push_back(*stored);
      continue;
    }
    FUZZ_CHECK(all_carriable, "an event XML cannot carry was written");
    const std::optional<Parsed> parsed = parse(text);
    FUZZ_CHECK(parsed.has_value(), "the CHRONICLER event does not parse");
    FUZZ_CHECK(parsed->elements == 2, "%d elements", parsed->elements);
    const std::map<std::string, std::string> event_attributes = {{"subject", "CHRONICLER"}, {"type", type}};
    FUZZ_CHECK(parsed->event == event_attributes, "the Event element differs");
    const std::map<std::string, std::string> log_attributes = {
        {"rowId", rowid},
        {"period", stored->period},
        {"encoded", stored->encoded ? "1" : "0"},
        {"orderId", stored->order_id.value_or("")},
        {"createdAt", stored->created_at.value_or("")},
        {"evtTime", when}};
    FUZZ_CHECK(parsed->log == log_attributes, "the AuditLog attributes differ");
    FUZZ_CHECK(parsed->content == stored->stored, "the AuditLog text is not the stored text");
    expected.push_back(*stored);
  }

  // The resync's reader gives every record back, in order, as stored.
  std::set<std::string> paths;
  std::set<std::string> types;
  for (const Expected& x : expected) {
    paths.insert(x.path);
    types.insert(x.type);
  }
  const std::vector<std::string> type_list(types.begin(), types.end());
  for (const std::string& path : paths) {
    std::vector<Expected> want;
    for (const Expected& x : expected)
      if (x.path == path) want.push_back(x);
    kitbag::PoolPtr read_pool = kitbag::make_subpool(pool.get());
    apr_dbd_t* handle = open_audit_file(store, read_pool.get(), path.c_str());
    FUZZ_CHECK(handle != nullptr, "cannot open %s", path.c_str());
    check_chain(static_cast<sqlite3*>(apr_dbd_native_handle(g_sqlite3, handle)), path);
    size_t seen = 0;
    const int rc = read_audit_records(
        store, read_pool.get(), handle, type_list, std::nullopt,
        [&](const AuditRow& row) {
          FUZZ_CHECK(seen < want.size(), "more rows than records");
          const Expected& x = want[seen++];
          FUZZ_CHECK(text_of(row.rowid) == std::to_string(x.rowid), "row %zu: rowid", seen);
          FUZZ_CHECK(text_of(row.type) == x.type, "row %zu: type", seen);
          FUZZ_CHECK(text_of(row.period) == x.period, "row %zu: period", seen);
          FUZZ_CHECK(text_of(row.encoded) == std::string(x.encoded ? "1" : "0"), "row %zu: encoded", seen);
          FUZZ_CHECK(text_of(row.data) == x.stored, "row %zu: data", seen);
          FUZZ_CHECK(text_of(row.order_id) == x.order_id, "row %zu: order id [%s] read as [%s]", seen,
                     x.order_id.value_or("<none>").c_str(), row.order_id ? row.order_id : "<null>");
          FUZZ_CHECK(text_of(row.created_at) == x.created_at, "row %zu: creation time", seen);
        },
        nullptr, 2);
    close_audit_file(store, handle);
    FUZZ_CHECK(rc == 0, "reading failed with %d", rc);
    FUZZ_CHECK(seen == want.size(), "%zu rows for %zu records", seen, want.size());
  }
  // The files the records went to; when anything else is left (the folder
  // cannot be removed empty), every file in it.
  for (const std::string& path : paths) unlink(path.c_str());
  if (rmdir(g_dir.c_str()) != 0 || mkdir(g_dir.c_str(), 0700) != 0) {
    remove_files();
    mkdir(g_dir.c_str(), 0700);
  }
  return 0;
}

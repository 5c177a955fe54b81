/*
 * The resync: publishing again the stored records of chosen types from a
 * period on, file by file (oldest period first), each file in rowid order.
 *
 * Only files named with an eight-digit period are read. Periods compare
 * byte by byte over at most eight characters, so a shorter period selects
 * every file whose period it begins. The row limit applies to the first
 * file only, and only when that file has exactly the requested period.
 */
#include <apr_file_info.h>
#include <apr_strings.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "chronicler.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/sys_log.h"

namespace chronicler {
namespace {

constexpr std::string_view kPrefix = "quenzo_audit_";
constexpr std::string_view kSuffix = ".log";

// The period of a file name "quenzo_audit_DDDDDDDD.log", or empty.
std::string_view period_of(std::string_view name) {
  if (name.size() != kPrefix.size() + 8 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return {};
  const std::string_view digits = name.substr(kPrefix.size(), 8);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return digits;
}

}  // namespace

std::vector<std::string> split_type_list(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = list.find_first_of(",;.- |", start);
    const std::string_view piece = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

int64_t parse_resync_rowid(const char* text) {
  if (!text || !*text) return -1;
  const std::string_view digits(text);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return value;
}

ResyncFiles resync_files(const std::string& folder, std::string_view period) {
  ResyncFiles out;
  const kitbag::PoolPtr pool = kitbag::make_root_pool();
  apr_dir_t* dir = nullptr;
  if (!pool || apr_dir_open(&dir, folder.c_str(), pool.get()) != APR_SUCCESS) return out;
  const std::string wanted(period.substr(0, std::min<size_t>(period.size(), 8)));
  apr_finfo_t info;
  while (apr_dir_read(&info, APR_FINFO_NAME | APR_FINFO_TYPE, dir) == APR_SUCCESS) {
    if (info.filetype != APR_REG || !info.name) continue;
    const std::string_view found = period_of(info.name);
    if (found.empty()) continue;
    // strncmp compares as unsigned characters and stops at the request's
    // end, so a request shorter than eight characters sorts before every
    // period it begins.
    if (std::strncmp(std::string(found).c_str(), wanted.c_str(), 8) < 0) continue;
    if (found == period) out.exact = true;
    out.paths.push_back(folder + "/" + info.name);
  }
  apr_dir_close(dir);
  std::sort(out.paths.begin(), out.paths.end(),
            [](const std::string& a, const std::string& b) { return apr_strnatcasecmp(a.c_str(), b.c_str()) < 0; });
  return out;
}

void audit_log_resync(AuditStore& store, std::string_view period, int64_t rowid, std::string_view types) {
  const std::vector<std::string> wanted = split_type_list(types);
  if (period.empty() || wanted.empty()) return;

  char real[PATH_MAX];
  if (!realpath(store.output_folder.c_str(), real)) return;
  const ResyncFiles files = resync_files(real, period);

  bool first = true;
  for (const std::string& path : files.paths) {
    const kitbag::PoolPtr pool = kitbag::make_subpool(store.pool);
    if (!pool) return;
    apr_dbd_t* handle = open_audit_file(store, pool.get(), path.c_str());
    if (!handle) return;
    std::optional<int64_t> after;
    if (first && files.exact && rowid >= 0) after = rowid;
    first = false;
    const char* error = nullptr;
    const int rv = read_audit_records(
        store, pool.get(), handle, wanted, after,
        [&](const AuditRow& row) {
          publish_chronicle(store, ChronicleFields{row.type ? row.type : "", row.rowid ? row.rowid : "",
                                                   row.period ? row.period : "", row.encoded ? row.encoded : "",
                                                   row.order_id ? row.order_id : "",
                                                   row.created_at ? row.created_at : "",
                                                   row.evt_time ? row.evt_time : "", row.data ? row.data : ""});
        },
        &error);
    close_audit_file(store, handle);
    if (rv != 0) {
      sys_log_error("Resynchronization request error (%d): %s", rv, error ? error : "");
      return;
    }
  }
}

}  // namespace chronicler

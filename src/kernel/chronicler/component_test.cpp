// The component's pieces that need no bus: its configuration, the kinds'
// table, the resync's type list and row id, which files a resync reads in
// which order, and the CHRONICLER event's text.
#include <expat.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "chronicler.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml.h"
#include "kitbag/sys_err.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

using quenzo_test::LogCapture;
using quenzo_test::ScratchDir;

// Gives each test a scratch folder, an APR pool and the WARDENDATADIR that the default output
// folder refers to. A test calls configure to write a loader.cfg and point LOADERCFG at it, then
// runs read_config, which finds its input through the environment alone.
class ChroniclerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // APR has to be initialised before the first pool is made. A failed assertion here also keeps
    // the test body from running with a null pool.
    ASSERT_EQ(kitbag::ensure_apr(), APR_SUCCESS);
    pool_ = kitbag::make_root_pool();
    ASSERT_TRUE(pool_);
    // The default folder {WARDENDATADIR}/audit_data thus expands to data/audit_data inside the
    // scratch folder.
    setenv("WARDENDATADIR", (dir_.path() + "/data").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a value left set would lead a later test
    // into this fixture's folder.
    unsetenv("LOADERCFG");
    unsetenv("WARDENDATADIR");
  }

  // Writes a configuration with the Chronicler keys given (nullptr: absent)
  // and names it in LOADERCFG.
  void configure(const char* folder, const char* encode) {
    // A nullptr leaves the key out, while "" writes a key with an empty value, so the two cases
    // stay distinct. The texts are spliced in without escaping and must not contain < or &.
    std::string keys;
    if (folder) keys += "<key name=\"output_folder\"><string>" + std::string(folder) + "</string></key>";
    if (encode) keys += "<key name=\"encode\"><string>" + std::string(encode) + "</string></key>";
    const std::string path = dir_.write("loader.cfg", "<?xml version=\"1.0\"?>\n<config version=\"1.0\">"
                                                      "<group name=\"Chronicler\">" + keys + "</group></config>\n");
    setenv("LOADERCFG", path.c_str(), 1);
  }

  ScratchDir dir_;
  // Stores made by read_config keep this pool as a bare pointer, so it has to outlive them. The
  // tests hold their stores in locals, which are gone before the fixture is destroyed.
  kitbag::PoolPtr pool_;
};

TEST_F(ChroniclerConfigTest, FolderIsExpandedAndCreatedAndEncodingIsOffOnlyForFalse) {
  struct Case {
    const char* folder;
    const char* encode;
    std::string expected_folder;
    bool expected_encode;
  };
  // The first row uses both defaults. The second needs several folder levels created at once. The
  // rest vary only the flag: "FALSE" and "False" turn encoding off, while "no", "0" and an empty
  // value leave it on.
  const std::vector<Case> cases = {
      {nullptr, nullptr, dir_.path() + "/data/audit_data", true},
      {"{WARDENDATADIR}/a/b/c", "false", dir_.path() + "/data/a/b/c", false},
      {nullptr, "FALSE", dir_.path() + "/data/audit_data", false},
      {nullptr, "False", dir_.path() + "/data/audit_data", false},
      {nullptr, "true", dir_.path() + "/data/audit_data", true},
      {nullptr, "no", dir_.path() + "/data/audit_data", true},
      {nullptr, "0", dir_.path() + "/data/audit_data", true},
      {nullptr, "", dir_.path() + "/data/audit_data", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder ? c.folder : "(default)") + " / " + (c.encode ? c.encode : "(none)"));
    configure(c.folder, c.encode);
    std::unique_ptr<AuditStore> store;
    // The checks below dereference the store, so a failure has to end the test here.
    ASSERT_EQ(chronicler::read_config(pool_.get(), &store), 0);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->output_folder, c.expected_folder);
    EXPECT_EQ(store->encode, c.expected_encode);
    // The store must carry the caller's pool, not the working subpool that read_config releases on
    // return.
    EXPECT_EQ(store->pool, pool_.get());
    EXPECT_TRUE(std::filesystem::is_directory(c.expected_folder));
  }
}

TEST_F(ChroniclerConfigTest, FailuresGiveTheirStatusAndLine) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    // The value -1 stands for any status other than 0, for the case where the configuration reader
    // chooses the number.
    int status;
    const char* line;
  };
  // The last two cases share one status, so only the logged line tells a folder that cannot be
  // expanded from one that cannot be created. Creation fails in the last case because "plain" is a
  // regular file and cannot have a subfolder.
  const std::vector<Case> cases = {
      {"no LOADERCFG", [] { unsetenv("LOADERCFG"); }, SE_APR_ENVGET,
       "Error getting configuration file name from environment variable"},
      {"unreadable file", [] { setenv("LOADERCFG", "/nonexistent/loader.cfg", 1); }, -1,
       "loading config file: /nonexistent/loader.cfg"},
      {"unset variable", [this] { configure("{CHRONICLER_UNSET_VARIABLE}/x", nullptr); },
       chronicler::kOutputFolderStatus, "Error building output folder"},
      {"folder under a file", [this] {
         dir_.write("plain", "x");
         configure((dir_.path() + "/plain/audit").c_str(), nullptr);
       },
       chronicler::kOutputFolderStatus, "Error creating output folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a working configuration and then breaks one thing. This also sets
    // LOADERCFG again after the case that removes it.
    configure(nullptr, nullptr);
    c.setup();
    LogCapture log;
    std::unique_ptr<AuditStore> store;
    const int status = chronicler::read_config(pool_.get(), &store);
    if (c.status == -1) {
      EXPECT_NE(status, 0);
    } else {
      EXPECT_EQ(status, c.status);
    }
    // The result is assigned only at the very end of read_config, so a failure leaves the caller's
    // pointer empty.
    EXPECT_FALSE(store);
    EXPECT_TRUE(log.contains("ERROR", c.line));
  }
}

TEST(ChroniclerKinds, SubjectsNamesAndElementsFollowTheKindTable) {
  const std::vector<std::tuple<const char*, const char*, const char*>> expected = {
      {"SALE", "ORDER_MODIFIED", "Order"},
      {"POSSTATE", "POS_STATECHANGED", "POSState"},
      {"TRANSFER", "POS_ACCOUNT_TRANSFER", "POSTransfer"},
      {"GCACTIVITY", "POS_GCACTIVITY", "GiftCardActivity"},
      {"EFTACTIVITY", "POS_EFTACTIVITY", "EFTActivity"},
      {"TIMEPUNCH", "USER_PUNCH", "TimePunch"},
      {"CASHDRAWER", "POS_CASH_DRAWER", "POSCashDrawer"},
      {"HYPERVISOR", "WARDENAUDIT", "Hypervisor"},
      {"PRODUCTION", "PRODUCTION_ORDER_EVENT", "ProductionOrderEvent"},
      {"CUSTOM", "CUSTOM_EVENT", "CustomEvent"},
  };
  ASSERT_EQ(chronicler::audit_kinds().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const chronicler::AuditKind& k = chronicler::audit_kinds()[i];
    // Ids start at 1 and the table at index 0, so SALE (1) sits at index 0 and CUSTOM (10) at
    // index 9. audit_kind_name relies on this when it indexes with id - 1.
    EXPECT_EQ(k.id, static_cast<int>(i + 1));
    EXPECT_STREQ(k.name, std::get<0>(expected[i]));
    EXPECT_STREQ(k.subject, std::get<1>(expected[i]));
    EXPECT_STREQ(k.element, std::get<2>(expected[i]));
    // Compares addresses: the lookup has to return the table's own row, not an equal copy.
    EXPECT_EQ(chronicler::audit_kind_of_subject(k.subject), &k);
    EXPECT_STREQ(chronicler::audit_kind_name(k.id), k.name);
  }
  // Subjects match by exact case. The two ids after this, 0 and 11, lie just outside the valid
  // range of 1 to 10.
  EXPECT_EQ(chronicler::audit_kind_of_subject("order_modified"), nullptr);
  EXPECT_STREQ(chronicler::audit_kind_name(0), "UNDEFINED");
  EXPECT_STREQ(chronicler::audit_kind_name(11), "UNDEFINED");
}

TEST(ChroniclerResyncRequest, TypeListsAndRowIds) {
  using V = std::vector<std::string>;
  // Runs of separators and separators at either end give no empty pieces, so "A;;B" yields A and
  // B. The underscore does not separate, which keeps DO_SALE whole.
  const std::vector<std::pair<std::string, V>> lists = {
      {"", {}},          {",;.- |", {}},          {"A", {"A"}},           {"A,B", {"A", "B"}},
      {" A | B ", {"A", "B"}}, {"A;;B.C-D E|F", {"A", "B", "C", "D", "E", "F"}}, {"DO_SALE", {"DO_SALE"}},
  };
  for (const auto& [list, expected] : lists) EXPECT_EQ(chronicler::split_type_list(list), expected) << list;

  // The whole text has to be a decimal number: a leading blank, a trailing letter or a hex prefix
  // gives -1. So does 9223372036854775808, one above the 64-bit maximum. Negative numbers are
  // accepted, as "-5" shows.
  const std::vector<std::pair<const char*, int64_t>> rowids = {
      {nullptr, -1}, {"", -1}, {"10", 10}, {"0", 0}, {"-5", -5}, {"1x", -1}, {" 1", -1},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", -1}, {"0x10", -1},
  };
  for (const auto& [text, expected] : rowids)
    EXPECT_EQ(chronicler::parse_resync_rowid(text), expected) << (text ? text : "(none)");
}

TEST(ChroniclerResyncFiles, EightDigitFilesFromThePeriodOnInOrder) {
  ScratchDir dir;
  // Three valid files, created out of date order so that the result must be sorted. The others are
  // near misses: seven or nine digits, a letter among the digits, an extra suffix, another prefix
  // and an upper-case extension.
  for (const char* name : {"quenzo_audit_20240307.log", "quenzo_audit_20240304.log", "quenzo_audit_20240305.log",
                           "quenzo_audit_2024031.log", "quenzo_audit_202403050.log", "quenzo_audit_2024030a.log",
                           "quenzo_audit_20240306.log.bak", "other_20240306.log", "quenzo_audit_20240306.LOG"})
    dir.write(name, "");
  // A folder with a perfectly valid file name has to be skipped, which is why period 20240308
  // expects no files.
  std::filesystem::create_directory(dir.path() + "/quenzo_audit_20240308.log");
  // Reduces the paths to file names for comparison, after checking that each one starts with the
  // scratch folder.
  auto names = [&](const chronicler::ResyncFiles& files) {
    std::vector<std::string> out;
    for (const std::string& p : files.paths) {
      EXPECT_EQ(p.rfind(dir.path() + "/", 0), 0u) << p;
      out.push_back(std::filesystem::path(p).filename());
    }
    return out;
  };
  struct Case {
    const char* period;
    std::vector<std::string> expected;
    bool exact;
  };
  // A period without a file of its own starts at the next later one, so 20240306 gives only
  // 20240307. The short 2024030 sorts before all three files. With 20240305X the file of 20240305
  // is still read, but it does not count as exact. The byte 0xff ranks above every digit, so no
  // file follows it; compared as a signed char it would rank below them.
  const std::vector<Case> cases = {
      {"20240305", {"quenzo_audit_20240305.log", "quenzo_audit_20240307.log"}, true},
      {"20240306", {"quenzo_audit_20240307.log"}, false},
      {"2024030", {"quenzo_audit_20240304.log", "quenzo_audit_20240305.log", "quenzo_audit_20240307.log"}, false},
      {"20240305X", {"quenzo_audit_20240305.log", "quenzo_audit_20240307.log"}, false},
      {"20240308", {}, false},
      {"\xff", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    const chronicler::ResyncFiles files = chronicler::resync_files(dir.path(), c.period);
    EXPECT_EQ(names(files), c.expected);
    EXPECT_EQ(files.exact, c.exact);
  }
  EXPECT_TRUE(chronicler::resync_files(dir.path() + "/missing", "2024").paths.empty());
}

// What a reader makes of a CHRONICLER event: the attributes of AuditLog
// and its text, or nothing for a document that is not well-formed.
struct ReadEvent {
  std::map<std::string, std::string> attributes;
  std::string content;
};

// Parses the text with expat, independently of the code that wrote it, so an escaping mistake
// shows up as a changed value or a refused document.
std::optional<ReadEvent> read_event(const std::string& document) {
  // The handlers are plain C callbacks that cannot capture, so they reach their results through
  // this record, passed as user data.
  struct State {
    ReadEvent event;
    bool inside = false;
  } state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* user, const XML_Char* name, const XML_Char** attributes) {
        auto* s = static_cast<State*>(user);
        if (std::string_view(name) != "AuditLog") return;
        s->inside = true;
        // Expat passes names and values alternately in one array that ends with a null pointer.
        for (const XML_Char** a = attributes; *a; a += 2) s->event.attributes[a[0]] = a[1];
      },
      [](void* user, const XML_Char* name) {
        if (std::string_view(name) == "AuditLog") static_cast<State*>(user)->inside = false;
      });
  XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char* text, int length) {
    auto* s = static_cast<State*>(user);
    // Expat may deliver one text in several calls, for instance around character references, so
    // the pieces are appended.
    if (s->inside) s->event.content.append(text, static_cast<size_t>(length));
  });
  // The final flag tells expat that the document is complete, so an element left open is an error
  // too.
  const bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  return state.event;
}

TEST(ChroniclerEvent, EveryFieldReadsBackAsStoredOrTheEventIsRefused) {
  struct Case {
    const char* what;
    std::string type;
    std::string period;
    std::string content;
    bool carried;
  };
  // An XML parser turns a raw CR LF into LF, and raw tabs and line breaks in attributes into
  // blanks, so these survive only as character references. The split literals such as "\x01" "DER"
  // end the hex escape, which would otherwise take in the D and E.
  const std::vector<Case> cases = {
      {"plain", "ORDER", "20240305", "<Order id=\"1\"/>", true},
      {"markup and quotes", "A&B \"q\" 'a' <x>", "p<1>", "a & b < c > d \"e\" 'f'", true},
      {"carriage returns, tabs and line feeds", "t\tu\nv\rw", "1\r\n2", "line 1\r\nline 2\r\tend\n", true},
      {"UTF-8 text", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8d\x94 caf\xc3\xa9", true},
      {"a control byte in the content", "ORDER", "20240305", "code\x1d" "0123", false},
      {"a control byte in an attribute", "OR\x01" "DER", "20240305", "x", false},
      {"Latin-1 content", "ORDER", "20240305", "Caf\x84\xe9", false},
      {"a lone continuation byte in an attribute", "ORDER", "2024\x80", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const chronicler::ChronicleFields fields{c.type, "17", c.period, "0", "order-1", "2024-03-05T10:00:00",
                                             "2024-03-05T10:00:01.000", c.content};
    if (!c.carried) {
      EXPECT_THROW(chronicler::chronicle_event_data(fields), kitbag::XmlTextError);
      // The record stays stored; only its event is not sent.
      LogCapture log;
      // This store has no bus handle, so the refusal has to come before any attempt to send.
      AuditStore store;
      EXPECT_EQ(chronicler::publish_chronicle(store, fields), SE_BADXML);
      EXPECT_TRUE(log.contains("<ERROR>")) << log.text();
      EXPECT_TRUE(log.contains("The record of period [")) << log.text();
      continue;
    }
    const std::string text = chronicler::chronicle_event_data(fields);
    const std::optional<ReadEvent> read = read_event(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->attributes.at("period"), c.period) << text;
    EXPECT_EQ(read->attributes.at("rowId"), "17");
    EXPECT_EQ(read->content, c.content) << text;
    // Cuts out the first type attribute and reads it in an AuditLog element of its own, because
    // read_event collects attributes from that element only. The 7 skips the characters of the
    // search text, up to and including the opening quote. A quote left unescaped in the value
    // would end the cut early and fail the comparison.
    const size_t type_at = text.find(" type=\"");
    ASSERT_NE(type_at, std::string::npos);
    std::string type_document = "<AuditLog" + text.substr(type_at, text.find('"', type_at + 7) + 1 - type_at) + "/>";
    const std::optional<ReadEvent> typed = read_event(type_document);
    ASSERT_TRUE(typed) << type_document;
    EXPECT_EQ(typed->attributes.at("type"), c.type) << text;
  }
}

}  // namespace

// The in-process entry points as the sale control component uses them:
// librebater.so and liblevier.so loaded by their bare file names, each
// exporting its one entry point and nothing else of ours, called with the
// in-process driver "stowlocal" over the sample deployment's databases and
// procedures (the POS 9 bundle, from larder.zip). A fake driver shows what
// never reaches a driver.
#include <apr_dso.h>
#include <apr_strings.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "calc/calcconn.h"
#include "deployment_fixture.h"
#include "fake_dbd.h"
#include "sample_order.h"
#include "stowage/stowlocal.h"

namespace {

using calc_test::event;
using calc_test::kDiscountAnswer;
using calc_test::kOrder;
using deployment_test::DeploymentTest;

// The answer text split at its first NUL.
struct Answer {
  int rc = -1;
  std::string code;
  std::string document;
  int32_t length = -1;
  bool nul_at_length = false;
};

class Embedded : public DeploymentTest {
 protected:
  void SetUp() override {
    DeploymentTest::SetUp();
    install_zip();
    almanac_config* config = bundle("tabulon9");
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(loadConfiguredDatabaseList(pool_, &defs_, config, 0, 0), 3);
    getPersistenceProcedures(pool_, config, &procs_);
    ASSERT_EQ(initializeConfiguredDatabases(pool_, nullptr, procs_, config, defs_, 0, 0, nullptr), 0);
    ASSERT_EQ(apr_dbd_init(pool_), APR_SUCCESS);
    ASSERT_EQ(apr_dbd_get_driver(pool_, STOWLOCAL_DRIVER_NAME, &driver_), APR_SUCCESS);
    params_.procedures = procs_;
    params_.databases = defs_;
    params_.tempddl = "salectrltempdb.ddl";
    ASSERT_EQ(apr_dbd_open_ex(driver_, pool_, reinterpret_cast<const char*>(&params_), &handle_, nullptr),
              APR_SUCCESS);
    rebater_ = load(CALC_REBATER_LIBRARY, CALC_REBATER_ENTRY);
    levier_ = load(CALC_LEVIER_LIBRARY, CALC_LEVIER_ENTRY);
    ASSERT_NE(rebater_, nullptr);
    ASSERT_NE(levier_, nullptr);
  }
  void TearDown() override {
    if (handle_) apr_dbd_close(driver_, handle_);
    DeploymentTest::TearDown();
  }

  // By the bare file name, as the sale control component opens them.
  calc_embedded_fn load(const char* file, const char* entry) {
    apr_dso_handle_t* dso = nullptr;
    char text[256];
    if (apr_dso_load(&dso, file, pool_) != APR_SUCCESS) {
      ADD_FAILURE() << file << ": " << apr_dso_error(dso, text, sizeof(text));
      return nullptr;
    }
    apr_dso_handle_sym_t symbol = nullptr;
    if (apr_dso_sym(&symbol, dso, entry) != APR_SUCCESS) return nullptr;
    return reinterpret_cast<calc_embedded_fn>(symbol);
  }

  Answer call(calc_embedded_fn entry, const std::string& document, apr_pool_t* pool = nullptr,
              const apr_dbd_driver_t* driver = nullptr, apr_dbd_t* handle = nullptr) {
    Answer out;
    char* result = nullptr;
    out.rc = entry(pool ? pool : pool_, driver ? driver : driver_, handle ? handle : handle_, document.c_str(),
                   &result, &out.length);
    if (result) {
      out.code = result;
      if (out.length > static_cast<int32_t>(out.code.size())) out.document = result + out.code.size() + 1;
      out.nul_at_length = result[out.length] == '\0';
    }
    return out;
  }

  DBDef* defs_ = nullptr;
  SqlDBProcedure* procs_ = nullptr;
  const apr_dbd_driver_t* driver_ = nullptr;
  StowlocalParams params_{};
  apr_dbd_t* handle_ = nullptr;
  calc_embedded_fn rebater_ = nullptr;
  calc_embedded_fn levier_ = nullptr;
};

TEST_F(Embedded, DiscountsOfASampleOrderComeBackAsExactTexts) {
  const Answer a = call(rebater_, event("REBATER", kOrder));
  ASSERT_EQ(a.rc, 0) << a.code;
  EXPECT_EQ(a.code, "0");
  EXPECT_EQ(a.document, kDiscountAnswer);
  // "0", NUL, the document, NUL: the length counts all but the last NUL.
  EXPECT_EQ(a.length, static_cast<int32_t>(2 + a.document.size()));
  EXPECT_TRUE(a.nul_at_length);
}

TEST_F(Embedded, TaxesOfTheDiscountedOrderComeBackAsExactTexts) {
  const Answer discounts = call(rebater_, event("REBATER", kOrder));
  ASSERT_EQ(discounts.rc, 0);
  // The sale control component hands the discount answer on to the tax.
  const Answer a = call(levier_, event("LEVIER", discounts.document));
  ASSERT_EQ(a.rc, 0) << a.code;
  EXPECT_EQ(a.document,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Order posId=\"9\" orderId=\"9001\">\n"
            "\t<TaxItem lineNumber=\"1\" level=\"0\" itemId=\"1001\" partCode=\"1001\" taxRuleId=\"1\" taxIndex=\"A\""
            " baseAmountBD=\"6.50\" taxAmountBD=\"0.59\" baseAmountAD=\"5.50\" taxAmountAD=\"0.50\" taxIncluded=\"1\""
            " taxRate=\"10.00\" taxAmount=\"0.50\"/>\n"
            "\t<TaxItem lineNumber=\"1\" level=\"1\" itemId=\"1001.1001\" partCode=\"2001\" taxRuleId=\"1\""
            " taxIndex=\"A\" baseAmountBD=\"0.50\" taxAmountBD=\"0.05\" baseAmountAD=\"0.50\" taxAmountAD=\"0.05\""
            " taxIncluded=\"1\" taxRate=\"10.00\" taxAmount=\"0.05\"/>\n"
            "\t<TaxItem lineNumber=\"2\" level=\"0\" itemId=\"5001\" partCode=\"5001\" taxRuleId=\"2\" taxIndex=\"B\""
            " baseAmountBD=\"2.20\" taxAmountBD=\"0.37\" baseAmountAD=\"2.20\" taxAmountAD=\"0.37\" taxIncluded=\"1\""
            " taxRate=\"20.00\" taxAmount=\"0.37\"/>\n"
            "\t<TaxItem lineNumber=\"0\" level=\"0\" taxRuleId=\"1\" taxIndex=\"A\" baseAmountBD=\"7.00\""
            " taxAmountBD=\"0.64\" baseAmountAD=\"6.00\" taxAmountAD=\"0.55\" taxIncluded=\"1\" taxRate=\"10.00\""
            " taxAmount=\"0.55\"/>\n"
            "\t<TaxItem lineNumber=\"0\" level=\"0\" taxRuleId=\"2\" taxIndex=\"B\" baseAmountBD=\"2.20\""
            " taxAmountBD=\"0.37\" baseAmountAD=\"2.20\" taxAmountAD=\"0.37\" taxIncluded=\"1\" taxRate=\"20.00\""
            " taxAmount=\"0.37\"/>\n"
            "</Order>\n");
  EXPECT_EQ(a.length, static_cast<int32_t>(2 + a.document.size()));
  EXPECT_TRUE(a.nul_at_length);
}

TEST_F(Embedded, ARefusedDocumentGivesTheCodeAlone) {
  for (calc_embedded_fn entry : {rebater_, levier_}) {
    const Answer a = call(entry, "<Event><Header/></Event>");
    EXPECT_EQ(a.rc, 22);
    EXPECT_EQ(a.code, "22");
    EXPECT_EQ(a.length, 2);
    EXPECT_TRUE(a.nul_at_length);
  }
}

TEST_F(Embedded, ADatabaseFailureGivesTheDriversCodeAlone) {
  // The script refers to a table this connection lacks once it is dropped.
  int n = 0;
  ASSERT_EQ(apr_dbd_query(driver_, handle_, &n, "DROP TABLE temp.OrderDiscountItem\0\0"), 0);
  const Answer a = call(rebater_, event("REBATER", kOrder));
  EXPECT_NE(a.rc, 0);
  EXPECT_NE(a.rc, 22);
  EXPECT_EQ(a.code, std::to_string(a.rc));
  EXPECT_EQ(a.length, static_cast<int32_t>(a.code.size()));
}

// The process's mapped memory. APR's allocator maps its pool blocks
// itself, so pool memory shows here and not in the heap's figures.
size_t mapped_bytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f) {
    if (fscanf(f, "%lu", &pages) != 1) pages = 0;
    fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(Embedded, TheCallersPoolKeepsOnlyTheResults) {
  // A caller pool whose allocator gives freed blocks back at once, so that
  // a sub-pool destroyed by the call shows as unmapped memory.
  apr_allocator_t* allocator = nullptr;
  ASSERT_EQ(apr_allocator_create(&allocator), APR_SUCCESS);
  apr_allocator_max_free_set(allocator, 1);
  apr_pool_t* caller = nullptr;
  ASSERT_EQ(apr_pool_create_ex(&caller, nullptr, nullptr, allocator), APR_SUCCESS);
  apr_allocator_owner_set(allocator, caller);

  std::string lines;
  for (int i = 1; i <= 200; ++i)
    lines += "<SaleLine lineNumber=\"" + std::to_string(i) + R"(" level="0" itemId="5001" partCode="5001")"
             R"( multipliedQty="1" qty="1" itemPrice="2.20" discountsApplied="902:0.10,903:0.10"/>)";
  const std::string document =
      event("REBATER", R"(<Order posId="9" orderId="1" businessPeriod="20240510" totalAmount="440.00">)" + lines +
                           "</Order>");
  ASSERT_EQ(call(rebater_, document, caller).rc, 0);  // the connection's own caches settle

  const size_t before = mapped_bytes();
  size_t results = 0;
  constexpr int kCalls = 3;
  for (int i = 0; i < kCalls; ++i) {
    const Answer a = call(rebater_, document, caller);
    ASSERT_EQ(a.rc, 0);
    results += static_cast<size_t>(a.length) + 1;
  }
  const size_t grown = mapped_bytes() - before;
  // The results, each in a pool block of its own, and no working memory:
  // one call's parsed order and statements alone take far more.
  EXPECT_LT(grown, results + kCalls * 16384 + 65536) << "results " << results;
  apr_pool_destroy(caller);
}

TEST_F(Embedded, NoSubPoolLeavesTheOutputsUntouched) {
  calc_test::FakeDb db;
  for (calc_embedded_fn entry : {rebater_, levier_}) {
    char* result = const_cast<char*>("untouched");
    int32_t length = 77;
    EXPECT_EQ(entry(nullptr, db.driver(), db.handle(), event("REBATER", kOrder).c_str(), &result, &length), 12);
    EXPECT_STREQ(result, "untouched");
    EXPECT_EQ(length, 77);
  }
  EXPECT_TRUE(db.calls.empty());
}

TEST_F(Embedded, NoTransactionCallReachesTheDriver) {
  calc_test::FakeDb db;
  db.rows["getCalculateDiscounts"] = {{"1", "0", "1001", "1001", "1.00", "902:1.00", "5.50"}};
  db.rows["getDiscountTotals"] = {{"1.00", "8.20"}};
  EXPECT_EQ(call(rebater_, event("REBATER", kOrder), pool_, db.driver(), db.handle()).rc, 0);
  EXPECT_EQ(call(levier_, event("LEVIER", kOrder), pool_, db.driver(), db.handle()).rc, 0);
  EXPECT_EQ(db.transaction_calls, 0);
  EXPECT_EQ(db.scripts.size(), 2u);
  // A tax whose first step fails prepares nothing.
  calc_test::FakeDb failing;
  failing.query_status = 20014;
  const Answer a = call(levier_, event("LEVIER", kOrder), pool_, failing.driver(), failing.handle());
  EXPECT_EQ(a.rc, 20014);
  EXPECT_EQ(a.code, "20014");
  EXPECT_TRUE(failing.prepared.empty());
}

TEST(CalculatorLibraries, ExportTheirEntryPointAndNothingElse) {
  for (const auto& [file, entry] : {std::pair{"librebater.so", "embedded_rebater"},
                                    std::pair{"liblevier.so", "embedded_levier"}}) {
    SCOPED_TRACE(file);
    const std::string command = std::string("nm -D --defined-only ") + CALC_LIBRARY_DIR + "/" + file;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    ASSERT_EQ(pclose(pipe), 0) << out;
    // "<address> T <name>", one line.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.substr(out.find(' ')), std::string(" T ") + entry + "\n");
  }
}

}  // namespace

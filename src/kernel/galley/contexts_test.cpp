// The display contexts read from small configuration files: one table of
// configurations, each with the displays it gives (in list order, the
// fields that matter for the case) and the lines it logs; and every
// tracked allocation of a rich configuration failing in turn.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "galley.h"
#include "kitbag/cxx/alloc_failures.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/sys_err.h"
#include "support/config_text.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/tracked.h"

namespace {

using quenzo_test::Group;
using quenzo_test::Key;
using Fields = std::map<std::string, std::string>;

std::string flag(bool value) { return value ? "true" : "false"; }
std::string text(const char* value) { return value ? value : "<none>"; }

std::string table_text(const galley::KdsTable* table) {
  if (!table) return "<none>";
  std::string out;
  for (const galley::KdsEntry* e : kitbag::ll_items(table->first)) {
    if (!out.empty()) out += ",";
    out += e->name ? std::string(e->name) + "=" + text(e->value) : text(e->value);
  }
  return out;
}

// Every field of a display as text, for the cases to pick from.
Fields snapshot(const galley::kdsctx* d) {
  // The keys set here are the vocabulary of the case table: a case can only check a field that is
  // stored under the same spelling. Everything is copied into strings, so the result stays usable
  // after the display itself is released.
  Fields f;
  f["kdsId"] = std::to_string(d->kdsId);
  f["view"] = text(d->view);
  f["language"] = text(d->language);
  f["title"] = text(d->title);
  f["configuredTitle"] = text(d->configuredTitle);
  f["effects"] = text(d->effects);
  f["carousel"] = text(d->carousel);
  f["cellHeader"] = text(d->cellHeader);
  f["cellFooter"] = text(d->cellFooter);
  f["showCellItems"] = flag(d->showCellItems);
  f["showVoidOrders"] = flag(d->showVoidOrders);
  f["simulateBumpBar"] = flag(d->simulateBumpBar);
  f["simulateBuzzer"] = flag(d->simulateBuzzer);
  f["printer"] = text(d->printer);
  f["report"] = text(d->report);
  f["selectableIds"] = text(d->selectableIds);
  f["enableTagging"] = flag(d->enableTagging);
  f["cellActions"] = table_text(d->cellActions);
  f["showIdTabs"] = flag(d->showIdTabs);
  f["displayOn"] = table_text(d->displayOn);
  f["cellDoubleClick"] = text(d->cellDoubleClick);
  f["showOrderCounter"] = flag(d->showOrderCounter);
  f["showMultipliedQuantity"] = flag(d->showMultipliedQuantity);
  f["displayTimeGoal"] = text(d->displayTimeGoal);
  f["showHeader"] = flag(d->showHeader);
  f["colors"] = table_text(d->colors);
  f["modifierPrefixes"] = table_text(d->modifierPrefixes);
  std::string levels;
  // One level is its name, a colon, then cols, rows, hold, total, lines, fontsize and imageLines
  // in that order; levels are separated by semicolons. "c:2,1,7,-1,21,-1,2" therefore means 2
  // columns, 1 row, hold 7, total -1, 21 lines, font size -1 and 2 image lines.
  for (const galley::ZoomLevel* z : kitbag::ll_items(d->zoomLevels)) {
    if (!levels.empty()) levels += ";";
    levels += std::string(z->name) + ":" + std::to_string(z->cols) + "," + std::to_string(z->rows) + "," +
              std::to_string(z->hold) + "," + std::to_string(z->total) + "," + std::to_string(z->lines) + "," +
              std::to_string(z->fontsize) + "," + std::to_string(z->imageLines);
  }
  f["zoomLevels"] = levels;
  // Compared by name, so a case shows which level is current without depending on pointers.
  f["currentZoom"] = d->currentZoom ? d->currentZoom->name : "<none>";
  std::string thresholds;
  // The slot index is printed with its text, and empty slots are skipped. Slots 5 and 99 holding
  // "55" and "9" give "5=55,99=9", so a value landing in the wrong slot shows up as a difference.
  for (int n = 0; n < galley::kThresholdSlots; ++n) {
    if (!d->thresholds[n]) continue;
    if (!thresholds.empty()) thresholds += ",";
    thresholds += std::to_string(n) + "=" + d->thresholds[n];
  }
  f["thresholds"] = thresholds;
  std::string bars;
  // Each bar carries its own command table in braces, in list order, so both the order of the bars
  // and the owner of each command are checked by one string, such as
  // "BB2{Next=3};BB1{Bump=1.2,Zoom=0x10}".
  for (const galley::BumpBar* b : kitbag::ll_items(d->bumpBars)) {
    if (!bars.empty()) bars += ";";
    bars += std::string(b->name) + "{" + table_text(b->commands) + "}";
  }
  f["bumpBars"] = bars;
  std::string buzzers;
  for (const galley::Buzzer* b : kitbag::ll_items(d->buzzers)) {
    if (!buzzers.empty()) buzzers += ";";
    buzzers += std::string(b->name) + "{" + table_text(b->parameters) + "}";
  }
  f["buzzers"] = buzzers;
  f["enabled"] = flag(d->enabled);
  f["replacementId"] = std::to_string(d->replacementId);
  f["statistics"] = std::to_string(d->servedQty) + "," + std::to_string(d->servedTimeAverage) + "," +
                    std::to_string(d->taggedQty) + "," + std::to_string(d->taggedTimeAverage);
  return f;
}

// What a display named 12 with only View set to GRILL must give. It names every field that
// snapshot() stores, so the first case checks them all; a field added to snapshot() goes unchecked
// for defaults until it is added here too.
const Fields kDefaults = {
    {"kdsId", "12"},
    {"view", "GRILL"},
    {"language", "en"},
    {"title", ""},
    {"configuredTitle", ""},
    {"effects", "on"},
    {"carousel", "true"},
    {"cellHeader", "POS#{posid%0100} - #{major%0100}/#{minor} - #{time}"},
    {"cellFooter", "#{status} (#{total})"},
    {"showCellItems", "true"},
    {"showVoidOrders", "true"},
    {"simulateBumpBar", "false"},
    {"simulateBuzzer", "false"},
    {"printer", "printer1"},
    {"report", "pick_list"},
    {"selectableIds", ""},
    {"enableTagging", "false"},
    {"cellActions", "<none>"},
    {"showIdTabs", "false"},
    {"displayOn", "NORMAL,HELD"},
    {"cellDoubleClick", "SERVED"},
    {"showOrderCounter", "false"},
    {"showMultipliedQuantity", "true"},
    {"displayTimeGoal", "<none>"},
    {"showHeader", "false"},
    {"colors", "<none>"},
    {"modifierPrefixes", "<none>"},
    {"zoomLevels", "1:8,2,-1,-1,21,-1,0;2:4,2,-1,-1,16,-1,0"},
    {"currentZoom", "1"},
    {"thresholds", ""},
    {"bumpBars", ""},
    {"buzzers", ""},
    {"enabled", "true"},
    {"replacementId", "-1"},
    {"statistics", "0,0,0,0"},
};

// The group's name is where the display id comes from, so it is passed as text: cases also use "",
// "x" and "7b". Settings go in keys; nested parts such as ZoomLevels or BumpBars go in groups.
Group display(const std::string& name, std::vector<Key> keys, std::vector<Group> groups = {}) {
  return Group{name, std::move(keys), std::move(groups)};
}

// One row of the table. The number and order of displays must match exactly, but within a display
// only the fields listed are compared. Lines are required to appear in the log; their order is not
// checked. An empty list of lines is itself a check: no WARN and no ERROR.
struct Case {
  const char* label;
  std::vector<Group> config;            // the whole file
  int status;
  std::vector<Fields> displays;         // in list order; the fields checked
  std::vector<std::pair<std::string, std::string>> lines;  // level, text
};

// googletest finds this overload through the namespace of Case and prints the label in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

std::vector<Group> kds(std::vector<Group> displays) { return {Group{"KDS", {}, std::move(displays)}}; }

// Order matters in the expectations. Displays come out last first, so 1 then 2 in the file is
// listed as 2, 1; bump bars and buzzers are reversed likewise, while zoom levels and table entries
// keep file order. Ids use leading digits: "7b" gives 7 and "x" gives 0. Zoom level b, with Rows
// but no Cols, is dropped with an ERROR while a and c stay; when no valid level remains, the
// default ones apply. Labels must still differ once reduced to letters and digits, because test
// names are built from them.
std::vector<Case> cases() {
  return {
      {"only View: every default", kds({display("12", {{"View", {"GRILL"}}})}), 0, {kDefaults}, {}},
      {"Title absent, CellHeader empty",
       kds({display("3", {{"View", {"FRY"}}, {"CellHeader", {""}}, {"Language", {""}}})}),
       0,
       {{{"title", ""}, {"configuredTitle", ""}, {"cellHeader", ""}, {"language", "en"}}},
       {}},
      {"configured title, flags in capitals",
       kds({display("3", {{"View", {"FRY"}}, {"Title", {"Fryer"}}, {"ShowCellItems", {"FALSE"}},
                          {"ShowHeader", {"TRUE"}}, {"SimulateBuzzer", {"True"}}})}),
       0,
       {{{"title", "Fryer"}, {"configuredTitle", "Fryer"}, {"showCellItems", "false"}, {"showHeader", "true"},
         {"simulateBuzzer", "true"}}},
       {}},
      {"flags neither true nor false",
       kds({display("3", {{"View", {"FRY"}}, {"ShowCellItems", {"no"}}, {"ShowHeader", {"yes"}},
                          {"ShowMultipliedQuantity", {"false"}}})}),
       0,
       {{{"showCellItems", "true"}, {"showHeader", "false"}, {"showMultipliedQuantity", "false"}}},
       {}},
      {"the only zoom level has Rows 0",
       kds({display("4", {{"View", {"FRY"}}}, {Group{"ZoomLevels", {}, {Group{"big", {{"Cols", {"3"}}, {"Rows", {"0"}}}, {}}}}})}),
       0,
       {{{"zoomLevels", kDefaults.at("zoomLevels")}, {"currentZoom", "1"}}},
       {{"ERROR", "[kds] Invalid zoom level for big"}}},
      {"zoom levels in order, numbers from leading digits",
       kds({display("4", {{"View", {"FRY"}}},
                    {Group{"ZoomLevels",
                           {},
                           {Group{"a", {{"Cols", {"4x"}}, {"Rows", {"2"}}, {"Lines", {"16"}}, {"FontSize", {"12"}}}, {}},
                            Group{"b", {{"Rows", {"1"}}}, {}},
                            Group{"c", {{"Cols", {"2"}}, {"Rows", {"1"}}, {"HoldCellStart", {"7"}}, {"ImageLines", {"2"}}}, {}}}}})}),
       0,
       {{{"zoomLevels", "a:4,2,-1,-1,16,12,0;c:2,1,7,-1,21,-1,2"}, {"currentZoom", "a"}}},
       {{"ERROR", "[kds] Invalid zoom level for b"}}},
      {"Threshold5 is not read, Threshold05 is",
       kds({display("4", {{"View", {"FRY"}}, {"Threshold5", {"50"}}, {"Threshold05", {"55"}}, {"Threshold99", {"9"}}})}),
       0,
       {{{"thresholds", "5=55,99=9"}}},
       {}},
      {"View empty: left out",
       kds({display("6", {{"View", {""}}}), display("7", {{"View", {"FRY"}}})}),
       0,
       {{{"kdsId", "7"}}},
       {{"ERROR", "[kds] Undefined view name for KDS 6"}}},
      {"View missing: left out", kds({display("6", {{"Title", {"x"}}})}), 0, {}, {{"ERROR", "[kds] Undefined view name for KDS 6"}}},
      {"a group without name is skipped",
       kds({display("", {{"View", {"FRY"}}}), display("2", {{"View", {"FRY"}}})}),
       0,
       {{{"kdsId", "2"}}},
       {{"WARN", "[kds] Configuration error, undefined name for 'KDS' item"}}},
      {"displays 1 and 2 are listed 2, 1",
       kds({display("1", {{"View", {"GRILL"}}}), display("2", {{"View", {"GRILL"}}})}),
       0,
       {{{"kdsId", "2"}}, {{"kdsId", "1"}}},
       {}},
      {"an id from the leading digits of the name",
       kds({display("7b", {{"View", {"GRILL"}}}), display("x", {{"View", {"FRY"}}})}),
       0,
       {{{"kdsId", "0"}, {"view", "FRY"}}, {{"kdsId", "7"}}},
       {}},
      {"bump bars, buzzers and tables as read",
       kds({display("5",
                    {{"View", {"EXPO"}},
                     {"CellActions", {"SERVED", "HOLD"}, true},
                     {"DisplayOn", {"NORMAL"}, true},
                     {"displayTimeGoal", {"90"}},
                     {"SelectableIds", {""}}},
                    {Group{"BumpBars",
                           {},
                           {Group{"BB1", {{"Bump", {"1.2"}}, {"Zoom", {"0x10"}}}, {}}, Group{"BB2", {{"Next", {"3"}}}, {}}}},
                     Group{"Buzzers", {}, {Group{"BZ1", {{"Duration", {"300"}}}, {}}, Group{"BZ2", {}, {}}}},
                     Group{"Colors", {{"Background", {"#1E1E1E"}}, {"Threshold01", {"#E0C000"}}}, {}},
                     Group{"ModifierPrefixes", {{"NO", {"- "}}}, {}}})}),
       0,
       {{{"bumpBars", "BB2{Next=3};BB1{Bump=1.2,Zoom=0x10}"},
         {"buzzers", "BZ2{};BZ1{Duration=300}"},
         {"cellActions", "SERVED,HOLD"},
         {"displayOn", "NORMAL"},
         {"displayTimeGoal", "90"},
         {"selectableIds", ""},
         {"colors", "Background=#1E1E1E,Threshold01=#E0C000"},
         {"modifierPrefixes", "NO=- "}}},
       {{"DEBUG", "[kds][5] action:SERVED"},
        {"DEBUG", "[kds][5] action:HOLD"},
        {"DEBUG", "[kds][5] prod_state:NORMAL"},
        {"DEBUG", "[kds][5] Getting Colors group"}}},
      {"no colours and no prefixes are logged",
       kds({display("8", {{"View", {"EXPO"}}})}),
       0,
       {{{"colors", "<none>"}}},
       {{"DEBUG", "[kds][8] Colors group not found"}, {"DEBUG", "[kds][8] ModifierPrefixes group not found"}}},
      {"a KDS group without displays", kds({}), 0, {}, {}},
      {"no KDS group",
       {Group{"Other", {{"View", {"GRILL"}}}, {}}},
       SE_CFGGROUP,
       {},
       {{"ERROR", "[kds] Configuration error, unable to find 'KDS' group"}}},
  };
}

// The controller parts the contexts need: the pool and the list lock.
class Contexts : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs create_contexts without a pool
    // or a lock. TearDown still runs.
    ASSERT_TRUE(pool_);
    controller_.pool = pool_.get();
    ASSERT_EQ(apr_thread_rwlock_create(&controller_.listLock, controller_.pool), APR_SUCCESS);
  }
  // Runs after the test body but before the members are destroyed, so the displays go while the
  // pool and its lock still exist. The allocation test has already released its displays by then,
  // so releasing an empty controller has to be harmless.
  void TearDown() override { galley::release_contexts(controller_); }

  // Writes the groups out as a real file and reads it back, so the cases go through the
  // configuration parser too. The caller owns the result and must pass it to almanac_Release.
  almanac_config* read(const std::vector<Group>& groups) {
    const std::string file = scratch_.write("loader.cfg", quenzo_test::config_text(groups));
    int status = 0;
    almanac_config* config = almanac_Read(file.c_str(), &status);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    // Callers therefore assert on the returned pointer themselves before using it.
    EXPECT_NE(config, nullptr) << status;
    return config;
  }

  // Copies the displays into text in list order. The list is walked without taking listLock, which
  // is fine only while the test's own thread is the one touching the controller.
  std::vector<Fields> listed() const {
    std::vector<Fields> out;
    for (const galley::kdsctx* d : kitbag::ll_items(controller_.displays))
      out.push_back(snapshot(d));
    return out;
  }

  quenzo_test::ScratchDir scratch_{"galley-contexts"};
  kitbag::PoolPtr pool_ = kitbag::make_root_pool();
  galley::KdsController controller_{};
};

// Adds the parameter to the shared fixture in a separate class, so that the allocation test can
// use Contexts directly with TEST_F, without a table row.
class ContextTable : public Contexts, public testing::WithParamInterface<Case> {};

TEST_P(ContextTable, ConfigurationGivesTheDisplays) {
  const Case& c = GetParam();
  // Set up before the file is read and the contexts are made, so that the lines both steps log can
  // be checked below.
  quenzo_test::LogCapture log;
  almanac_config* config = read(c.config);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(galley::create_contexts(controller_, config), c.status);
  // Released before the displays are looked at, on purpose: every field compared below must
  // survive the configuration it was read from.
  almanac_Release(config);
  const std::vector<Fields> displays = listed();
  // Has to be fatal, since the loop below indexes c.displays with positions taken from the actual
  // list.
  ASSERT_EQ(displays.size(), c.displays.size());
  for (size_t i = 0; i < displays.size(); ++i) {
    // at() throws for a name snapshot() does not store, so a misspelled field in the table fails
    // its case instead of passing unnoticed.
    for (const auto& [field, value] : c.displays[i]) EXPECT_EQ(displays[i].at(field), value) << "display " << i << " " << field;
  }
  for (const auto& [level, line] : c.lines) EXPECT_TRUE(log.contains(level, line)) << level << " " << line << "\n" << log.text();
  // Left out or kept, nothing else is complained about.
  if (c.lines.empty()) {
    // Applies only to rows that expect no lines. The row with flags "no" and "yes" thereby also
    // demands that such values fall back to the default without a complaint.
    EXPECT_FALSE(log.contains("WARN", "")) << log.text();
    EXPECT_FALSE(log.contains("ERROR", "")) << log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(Galley, ContextTable, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& row) {
                           // googletest accepts only letters, digits and underscores in a
                           // parameter name, so the rest is dropped: "View empty: left out"
                           // becomes "Viewemptyleftout".
                           std::string name;
                           for (const char* p = row.param.label; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

#ifdef KITBAG_ALLOC_FAILURES
// Every tracked allocation of a display with every part fails in turn: the
// call still succeeds, each failure is logged as an ERROR, and releasing
// what was made gives back every byte.
TEST_F(Contexts, EachFailedAllocationIsLoggedAndLeaksNothing) {
  almanac_config* config = read(kds(
      {display("1", {{"View", {"GRILL"}}, {"Title", {"Grill"}}, {"CellActions", {"A", "B"}, true}, {"Threshold02", {"9"}},
                     {"displayTimeGoal", {"90"}}},
               {Group{"BumpBars", {}, {Group{"BB1", {{"Bump", {"1"}}}, {}}}},
                Group{"Buzzers", {}, {Group{"BZ1", {{"Duration", {"3"}}}, {}}}},
                Group{"ZoomLevels", {}, {Group{"z", {{"Cols", {"2"}}, {"Rows", {"2"}}}, {}}}},
                Group{"Colors", {{"Background", {"#000"}}}, {}},
                Group{"ModifierPrefixes", {{"NO", {"-"}}}, {}}}),
       display("2", {{"View", {"FRY"}}})}));
  ASSERT_NE(config, nullptr);
  // Taken after the configuration is read, so whatever that holds belongs to the baseline. The
  // configuration stays alive through all rounds and is released only after the last comparison.
  const int64_t before = quenzo_test::tracked_bytes();
  // A first run without failures, to learn how many allocations there are to fail. It also
  // releases its displays, so the rounds below start from an empty controller.
  const int64_t count = kitbag::tracked_allocations_of([&] {
    EXPECT_EQ(galley::create_contexts(controller_, config), 0);
    EXPECT_EQ(listed().size(), 2u);
    galley::release_contexts(controller_);
  });
  // Guards the loop: with a count of zero no round would run and the test would pass without
  // having checked anything. The rich display is expected to need well over 20 allocations.
  ASSERT_GT(count, 20);
  // Counts from 1 up to and including count, so the last allocation of the successful run gets its
  // turn as well.
  for (int64_t i = 1; i <= count; ++i) {
    SCOPED_TRACE(i);
    // Fresh in each round, so an ERROR logged for an earlier failure cannot satisfy the check for
    // this one.
    quenzo_test::LogCapture log;
    {
      // Lives only for the inner block, around create_contexts. The snapshots, the release and the
      // byte count that follow run with the failure no longer armed.
      kitbag::FailingAllocation fail(i);
      EXPECT_EQ(galley::create_contexts(controller_, config), 0);
    }
    EXPECT_TRUE(log.contains("ERROR", "[kds]")) << log.text();
    // Two displays are configured and one allocation fails, so at most one display may be lost;
    // the other must still be listed.
    EXPECT_GE(listed().size(), 1u);
    // Must come before the byte comparison, and also empties the list so that the next round does
    // not add to the displays of this one.
    galley::release_contexts(controller_);
    EXPECT_EQ(quenzo_test::tracked_bytes(), before);
  }
  almanac_Release(config);
}
#endif

}  // namespace

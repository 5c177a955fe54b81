// The settings requests of the POS controller, the controller in this
// process against the test persistence service over the sample databases:
// what each request stores, what it changes in the model and the change
// event it publishes; a refused statement changes nothing; request texts
// are stored verbatim, never read as SQL.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "kitbag/cxx/lock.h"
#include "sample_persistence.h"
#include "support/params.h"
#include "switchyard/cxx/params.h"

namespace tillmind_test {
namespace {

// Requests with format FM_PARAM carry these texts as their data. Put the POS id first: the table
// test below reads it back from the start of the data to choose the POS it addresses.
std::string params(std::initializer_list<std::string> texts) {
  switchyard::ParamList list;
  for (const std::string& t : texts) list.add(t);
  return list.terminated();
}

// Fixture that runs the controller over a fresh sample database for each test. The base class must
// be set up first, because the persistence service is built on its hypervisor_, and the service
// must exist before start().
class Settings : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    db_ = std::make_unique<SamplePersistence>(hypervisor_);
    // The two drawers under one key let the default service cases tell an exclusive choice from a
    // shared one, and the printer shows that other service types are left alone. The language "en"
    // is what the last check of the table test expects to find unchanged.
    configure({Key{"userControlType", {"QSR"}}},
              {pos_group("POS1", {Key{"language", {"en"}}},
                         {Group{"UsedServices", {Key{"cashdrawer", {"CD1", "CD2"}, true}, Key{"printer", {"P1"}}}, {}}}),
               pos_group("POS2")});
    ASSERT_EQ(start(), 0) << log_.text();
  }
  // Takes things down in the reverse order of SetUp: the controller stops while its database
  // service still exists, and the service goes before the hypervisor it was built on.
  void TearDown() override {
    stop();
    db_.reset();
    ControllerTest::TearDown();
  }

  // The change events published since `from` (their seven values).
  std::vector<std::vector<std::string>> events_since(size_t from) const {
    // `from` is a count taken earlier, which is also the index of the first later event: with 3
    // events counted before and 4 now, only all[3] is returned. If nothing arrived since, the
    // result is empty.
    std::vector<std::vector<std::string>> out;
    const std::vector<quenzo_test::Request> all = hypervisor_.requests(TK_EVT_EVENT);
    for (size_t i = from; i < all.size(); ++i) out.push_back(quenzo_test::split_params(all[i].payload));
    return out;
  }
  std::string language_of(int pos) {
    posctx* ctx = context(pos);
    kitbag::AprLockGuard guard(ctx->mutex);
    return ctx->model->language ? ctx->model->language : "<none>";
  }

  std::unique_ptr<SamplePersistence> db_;
};

// One request and what must follow from it. An empty query skips the database check, whereas a
// query with empty rows demands that nothing is stored. A null change means that no event may be
// published, and then both part lists are ignored.
struct Case {
  const char* label;
  int32_t token;
  std::string data;
  int32_t format;
  int32_t answer;
  std::string query;              // rows that must be stored afterwards
  std::vector<std::string> rows;
  const char* change;             // the change type published, or none
  std::vector<std::string> part;  // texts the published part holds
  std::vector<std::string> not_in_part;
};

// Pasted unescaped into a quoted SQL literal, the quote after O would end the literal and the rest
// would run as a second statement. Finding the whole text in the row shows that it was stored as a
// value.
const std::string kHostile = "O'Brien'); DELETE FROM PosState; --";
// Limited to POS 1 and sorted by name, so that the expected rows have a fixed order. A row comes
// back with its columns joined by a bar, as in "tray|x".
const std::string kCustom = "SELECT PropName,PropValue FROM tillmind.CustomModel WHERE PosId=1 ORDER BY PropName";

// All cases run against one controller and one database, so each starts from what the earlier ones
// left. Moving or removing a case can break a later one: the POS function case expects the "DT" of
// the pod type case, and the language case for POS 2 still expects "fr" on POS 1.
TEST_F(Settings, EachRequestStoresChangesAndPublishes) {
  // The drawer cases build on each other: choosing CD2 exclusively takes the default mark from CD1
  // but leaves P1, then choosing CD1 with "false" leaves both drawers marked. Likewise "tray" is
  // stored, then deleted, and "mem" never reaches the table, so "note" is the only custom row at
  // the end.
  const Case cases[] = {
      {"a custom property", TK_POS_MODELSETCUSTOM, params({"1", "tray", "x"}), FM_PARAM, TK_SYS_ACK, kCustom, {"tray|x"},
       "MODEL_CUSTOM", {R"(<Custom name="tray" value="x"/>)"}, {}},
      {"an empty custom value deletes the row and stays empty in the model", TK_POS_MODELSETCUSTOM,
       params({"1", "tray", ""}), FM_PARAM, TK_SYS_ACK, kCustom, {}, "MODEL_CUSTOM", {R"(<Custom name="tray" value=""/>)"}, {}},
      {"a custom property not to persist", TK_POS_MODELSETCUSTOM, params({"1", "mem", "y", "FALSE"}), FM_PARAM, TK_SYS_ACK,
       kCustom, {}, "MODEL_CUSTOM", {R"(<Custom name="mem" value="y"/>)"}, {}},
      {"the language", TK_POS_SETLANG, params({"1", "fr"}), FM_PARAM, TK_SYS_ACK,
       "SELECT LanguageName FROM tillmind.PosState WHERE PosId=1", {"fr"}, "LANGUAGE", {R"(<Language name="fr"/>)"},
       {}},
      {"the pod type", TK_POS_SETPOD, params({"1", "DT"}), FM_PARAM, TK_SYS_ACK,
       "SELECT PodType FROM tillmind.PosState WHERE PosId=1", {"DT"}, "WORKING_MODE", {R"(podType="DT")"}, {}},
      {"the POS function", TK_POS_SETFUNCTION, params({"1", "ORB"}), FM_PARAM, TK_SYS_ACK,
       "SELECT PodType,PosFunction FROM tillmind.PosState WHERE PosId=1", {"DT|ORB"}, "WORKING_MODE",
       {R"(podType="DT")", R"(posFunction="ORB")"}, {}},
      {"a default service, exclusive", TK_POS_SETDEFSERVICE, params({"1", "cashdrawer", "CD2"}), FM_PARAM, TK_SYS_ACK, "", {},
       "USED_SERVICES", {R"(name="CD2" default="true")", R"(name="P1" default="true")"},
       {R"(name="CD1" default="true")"}},
      {"a default service, not exclusive", TK_POS_SETDEFSERVICE, params({"1", "cashdrawer", "CD1", "false"}),
       FM_PARAM, TK_SYS_ACK, "", {}, "USED_SERVICES", {R"(name="CD1" default="true")", R"(name="CD2" default="true")"}, {}},
      {"a service not configured", TK_POS_SETDEFSERVICE, params({"1", "cashdrawer", "CD9"}), FM_PARAM, TK_SYS_NAK, "", {},
       nullptr, {}, {}},
      {"modifiers data without its declaration", TK_POS_SETMODIFIERSDATA,
       params({"1", R"(<?xml version="1.0"?><Mods a="1"/>)"}), FM_PARAM, TK_SYS_ACK, "", {}, "MODIFIERS_DATA",
       {R"(<Mods a="1"/>)"}, {"<?xml"}},
      {"recall data with only the POS id", TK_POS_SETRECALLDATA, params({"1"}), FM_PARAM, TK_SYS_ACK, "", {}, "RECALL_DATA",
       {"<RecallData"}, {"</RecallData>"}},
      {"a language holding quotes and SQL", TK_POS_SETLANG, params({"2", kHostile}), FM_PARAM, TK_SYS_ACK,
       "SELECT PosId,LanguageName FROM tillmind.PosState ORDER BY PosId",
       {"1|fr", "2|" + kHostile, "9|<null>"}, "LANGUAGE", {"O&apos;Brien&apos;); DELETE FROM PosState; --"}, {}},
      {"a custom value holding quotes and SQL", TK_POS_MODELSETCUSTOM, params({"1", "note", kHostile}), FM_PARAM, TK_SYS_ACK,
       kCustom, {"note|" + kHostile}, "MODEL_CUSTOM", {R"(name="note")"}, {}},
      {"too few values", TK_POS_SETLANG, params({"1"}), FM_PARAM, TK_SYS_NAK, "", {}, nullptr, {}, {}},
      {"an unknown POS", TK_POS_SETPOD, params({"5", "DT"}), FM_PARAM, TK_SYS_NAK, "", {}, nullptr, {}, {}},
      {"the wrong format", TK_POS_SETFUNCTION, "1", FM_STRING, TK_SYS_NAK, "", {}, nullptr, {}, {}},
  };
  // Counts are compared with this starting value, so events published during the start do not
  // disturb them.
  const size_t first = hypervisor_.count(TK_EVT_EVENT);
  size_t published = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = hypervisor_.count(TK_EVT_EVENT);
    // atoi stops at the end of the first value, so the data for "1" and "fr" gives 1. The case in
    // the wrong format is the bare text "1" and works the same way.
    const int pos = std::atoi(c.data.c_str());
    const Answer a = ask_pos(pos, c.token, c.data, c.format);
    EXPECT_EQ(a.token, c.answer);
    EXPECT_TRUE(a.data.empty());
    if (!c.query.empty()) {
      EXPECT_EQ(db_->stored(c.query), c.rows);
    }
    // This immediate comparison cannot notice an event that arrives a little later; the total
    // after the loop is there for that.
    if (!c.change) {
      EXPECT_EQ(hypervisor_.count(TK_EVT_EVENT), before);
      continue;
    }
    ++published;
    // The hypervisor takes a one-way event after acknowledging it.
    EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, before + 1));
    const std::vector<std::vector<std::string>> events = events_since(before);
    // Stops the test unless there is exactly one event, since events[0] is read next and a second
    // event would mean a change was published twice.
    ASSERT_EQ(events.size(), 1u);
    const std::vector<std::string>& e = events[0];
    ASSERT_GE(e.size(), 7u);
    const std::string subject = "POS" + std::to_string(pos);
    EXPECT_EQ(e[1], subject);
    EXPECT_EQ(e[2], c.change);
    EXPECT_EQ(e[6], subject + "_MODEL_QUEUE");
    // The texts are looked for as they stand in the XML, so an apostrophe is expected as &apos;
    // here although the database row holds it plain.
    for (const std::string& text : c.part) EXPECT_NE(e[0].find(text), std::string::npos) << text << "\n" << e[0];
    for (const std::string& text : c.not_in_part) EXPECT_EQ(e[0].find(text), std::string::npos) << text << "\n" << e[0];
  }
  // No refused request published anything later either.
  EXPECT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, first + published));
  // Twelve of the sixteen cases name a change, so the total must have grown by exactly 12.
  EXPECT_EQ(hypervisor_.count(TK_EVT_EVENT), first + published);
  // SETLANG changed the model's language only; the configured one stays.
  posctx* ctx = context(1);
  kitbag::AprLockGuard guard(ctx->mutex);
  EXPECT_STREQ(ctx->language, "en");
  EXPECT_STREQ(ctx->model->language, "fr");
}

TEST_F(Settings, ARefusedStatementChangesNothing) {
  // The count as it will be once the event of the first SETLANG has arrived: with 4 events so far
  // this is 5, and a sixth would come from the refused request.
  const size_t before = hypervisor_.count(TK_EVT_EVENT) + 1;
  ASSERT_EQ(ask_pos(1, TK_POS_SETLANG, params({"1", "fr"})).token, TK_SYS_ACK);
  ASSERT_TRUE(hypervisor_.wait_for(TK_EVT_EVENT, before));
  // Arms a failure for the next statement, which is the update to "de". The log line checked below
  // carries 3005, not the 5 given here.
  db_->service().fail_next(TK_PERSIST_QUERYEXEC, 5, "database is locked");
  EXPECT_EQ(ask_pos(1, TK_POS_SETLANG, params({"1", "de"})).token, TK_SYS_NAK);
  EXPECT_EQ(language_of(1), "fr");
  EXPECT_EQ(db_->stored("SELECT LanguageName FROM tillmind.PosState WHERE PosId=1"),
            std::vector<std::string>{"fr"});
  // This wait is meant to run out: it gives a wrongly published event half a second to show up.
  EXPECT_FALSE(hypervisor_.wait_for(TK_EVT_EVENT, before + 1, std::chrono::milliseconds(500)));
  EXPECT_TRUE(log_.contains(
      "WARN", "Error code 3005 executing database query: [UPDATE tillmind.PosState SET LanguageName='de' WHERE PosId=1]"))
      << log_.text();

  // No connection at all: the same.
  db_->service().refuse(1);
  EXPECT_EQ(ask_pos(1, TK_POS_MODELSETCUSTOM, params({"1", "tray", "x"})).token, TK_SYS_NAK);
  EXPECT_EQ(db_->stored(kCustom), std::vector<std::string>{});
  EXPECT_EQ(hypervisor_.count(TK_EVT_EVENT), before);
  EXPECT_EQ(ask_pos(1, TK_POS_GETMODEL, "1", FM_STRING).data.find(R"(name="tray")"), std::string::npos);
}

TEST_F(Settings, AFailedLoadRefusesTheModelAndTheNextRequestLoadsAgain) {
  // The row is written behind the controller's back, so it can get into the model only by a new
  // load.
  ASSERT_EQ(db_->script("INSERT INTO tillmind.CustomModel(PosId,PropName,PropValue) VALUES(1,'tray','x')"), 0);
  {
    posctx* ctx = context(1);
    kitbag::AprLockGuard guard(ctx->mutex);
    // Clearing the flag makes the next request load the POS again. The enclosing braces release
    // the mutex before that request is sent.
    ctx->loaded = 0;
  }
  // The load's third select (the custom properties) fails once.
  int selects = 0;
  // Returning nullopt leaves the request to the normal service. The counter runs on past 3, so the
  // second load, starting at the fourth select, meets no failure.
  db_->service().script([&](const quenzo_test::Request& r) -> std::optional<quenzo_test::Reply> {
    if (r.token != TK_PERSIST_QUERYEXEC || ++selects != 3) return std::nullopt;
    return quenzo_test::Reply::nak();
  });
  // A load that fails partway must give a refusal, not a model lacking its custom properties, and
  // must leave the POS unloaded so that the next request tries again.
  EXPECT_EQ(ask_pos(1, TK_POS_GETMODEL, "1", FM_STRING).token, TK_SYS_NAK);
  EXPECT_TRUE(log_.contains("WARN", "error 3005 reading database")) << log_.text();
  const std::string model = ask_pos(1, TK_POS_GETMODEL, "1", FM_STRING).data;
  EXPECT_NE(model.find(R"(<Custom name="tray" value="x"/>)"), std::string::npos) << model;
  // The script refers to the local counter, so it is removed before that goes out of scope.
  db_->service().script({});
}

TEST_F(Settings, AnEmptyCustomValueIsGoneAfterTheNextLoad) {
  ASSERT_EQ(ask_pos(1, TK_POS_MODELSETCUSTOM, params({"1", "tray", "x"})).token, TK_SYS_ACK);
  ASSERT_EQ(ask_pos(1, TK_POS_MODELSETCUSTOM, params({"1", "tray", ""})).token, TK_SYS_ACK);
  EXPECT_NE(ask_pos(1, TK_POS_GETMODEL, "1", FM_STRING).data.find(R"(<Custom name="tray" value=""/>)"),
            std::string::npos);
  {
    posctx* ctx = context(1);
    kitbag::AprLockGuard guard(ctx->mutex);
    ctx->loaded = 0;
  }
  const std::string model = ask_pos(1, TK_POS_GETMODEL, "1", FM_STRING).data;
  // Makes sure a model came back at all; a refusal with empty data would also pass the check for
  // the missing property.
  EXPECT_NE(model.find("<PosModel"), std::string::npos) << model;
  EXPECT_EQ(model.find(R"(name="tray")"), std::string::npos) << model;
}

}  // namespace
}  // namespace tillmind_test

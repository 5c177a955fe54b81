// The POS controller's configuration, through its real start in this
// process: the POS groups in file order (their services registered in that
// order, the contexts sorted by POS id), the groups skipped, the used
// services and drawers of a POS, the PosController defaults and the user
// control type.
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/lock.h"

namespace tillmind_test {
namespace {

// One table row: the POS groups as the file lists them, and what the start must make of them.
// Registration order and list order are separate fields because they differ: POS2, pos1, 3
// registers as POS2, POS1, POS3 but lists as 1, 2, 3.
struct GroupsCase {
  const char* label;
  std::vector<Group> pos;
  std::vector<std::string> registered;  // the services, in the order they were registered
  std::vector<int> ids;                 // the contexts, in list order
  const char* warning;                  // a WARN line of the start, or nullptr
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GroupsCase; failures then print the label.
void PrintTo(const GroupsCase& c, std::ostream* os) { *os << c.label; }

class PosGroups : public ControllerTest, public ::testing::WithParamInterface<GroupsCase> {};

TEST_P(PosGroups, RegisterInFileOrderAndSortById) {
  const GroupsCase& c = GetParam();
  configure({}, c.pos);
  ASSERT_EQ(start(), 0) << log_.text();
  std::vector<std::string> registered;
  // start() returns only once the start has ended, so the recorded requests are complete here. The
  // size check guards the two indexed reads below.
  for (const quenzo_test::Request& r : hypervisor_.requests(TK_CMP_REGSERVICE)) {
    const std::vector<std::string> texts = r.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "POS");
    registered.push_back(texts[1]);
  }
  EXPECT_EQ(registered, c.registered);
  EXPECT_EQ(context_ids(), c.ids);
  if (c.warning) {
    EXPECT_TRUE(log_.contains("WARN", c.warning)) << log_.text();
  }
  // Checks the stop's code; the stop() in TearDown then finds no joinable thread and merely
  // returns that code again.
  EXPECT_EQ(stop(), 0);
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PosGroups,
    ::testing::Values(
        GroupsCase{"AnyPrefixCase", {pos_group("POS2"), pos_group("pos1"), pos_group("3")}, {"POS2", "POS1", "POS3"},
                   {1, 2, 3}, nullptr},
        GroupsCase{"DuplicateId", {pos_group("POS1"), pos_group("1")}, {"POS1"}, {1},
                   "Configuration error, duplicated entry for POS1"},
        GroupsCase{"EmptyName", {pos_group(""), pos_group("POS4")}, {"POS4"}, {4},
                   "Configuration error, undefined name for 'POS' item"}),
    [](const ::testing::TestParamInfo<GroupsCase>& param) { return std::string(param.param.label); });

// The default mark goes by position in the key's list: CD1 and P1 are first and get it, while S1
// stands second after an empty value, which is dropped without passing the mark on. The key with
// an empty name adds nothing.
TEST_F(ControllerTest, CashDrawerServicesAreUsedServicesAndClosedDrawers) {
  configure({}, {pos_group("POS1", {}, {Group{"UsedServices",
                                             {Key{"cashdrawer", {"CD1", "CD2"}, true}, Key{"printer", {"P1"}},
                                              Key{"", {"Nameless"}}, Key{"scale", {"", "S1"}, true}},
                                             {}}})});
  ASSERT_EQ(start(), 0) << log_.text();
  posctx* ctx = context(1);
  ASSERT_NE(ctx, nullptr);
  // The controller's loop is running on its own thread, so the model's lists are read under the
  // context's mutex.
  kitbag::AprLockGuard guard(ctx->mutex);
  std::vector<std::string> services;
  for (usedservice* s : kitbag::ll_items<usedservice>(ctx->model->usedservices))
    services.push_back(std::string(s->type) + ":" + s->name + (s->is_default ? "*" : ""));
  EXPECT_EQ(services, (std::vector<std::string>{"cashdrawer:CD1*", "cashdrawer:CD2", "printer:P1*", "scale:S1"}));
  std::vector<std::string> drawers;
  for (posdrawer* d : kitbag::ll_items<posdrawer>(ctx->model->drawers))
    drawers.push_back(std::string(d->name) + (d->opened ? ":OPENED" : ":CLOSED"));
  EXPECT_EQ(drawers, (std::vector<std::string>{"CD1:CLOSED", "CD2:CLOSED"}));
}

// POS1 sets each key itself; POS2 sets none and takes 5, "pt" and 4 from the PosController group,
// while booth 0 and pod "FC" apply without any key.
TEST_F(ControllerTest, PosGroupSettingsAndTheirDefaults) {
  configure({Key{"defaultMainScreen", {"5"}}, Key{"defaultLanguage", {"pt"}}, Key{"defaultBlockTime", {"4"}},
             Key{"additionalEvents", {"TICK", "TOCK"}, true}},
            {pos_group("POS1", {Key{"mainScreen", {"7"}}, Key{"booth", {"3"}}, Key{"language", {"de"}},
                                Key{"blockTime", {"2"}}, Key{"pod", {"DT"}}}),
             pos_group("POS2")});
  ASSERT_EQ(start(), 0) << log_.text();
  struct Expected {
    int pos, main_screen, booth, block_time;
    const char *language, *pod;
  };
  for (const Expected& e : {Expected{1, 7, 3, 2, "de", "DT"}, Expected{2, 5, 0, 4, "pt", "FC"}}) {
    SCOPED_TRACE("POS" + std::to_string(e.pos));
    posctx* ctx = context(e.pos);
    ASSERT_NE(ctx, nullptr);
    // Scoped to one pass, so the first context's mutex is released before the second is taken.
    kitbag::AprLockGuard guard(ctx->mutex);
    EXPECT_EQ(ctx->main_screen, e.main_screen);
    EXPECT_EQ(ctx->model->main_screen, e.main_screen);
    EXPECT_EQ(ctx->model->current_screen, e.main_screen);
    EXPECT_EQ(ctx->model->booth, e.booth);
    EXPECT_EQ(ctx->block_time, e.block_time);
    EXPECT_STREQ(ctx->language, e.language);
    EXPECT_STREQ(ctx->model->language, e.language);
    // Compares addresses, where the STREQ checks above compare text.
    EXPECT_NE(ctx->language, ctx->model->language);  // each its own copy
    EXPECT_STREQ(ctx->model->pod_type, e.pod);
    EXPECT_STREQ(ctx->model->pos_function, "");
    // POS 1 counts from 10000 and POS 2 from 20000.
    EXPECT_EQ(ctx->dialog_counter, e.pos * 10000);
    EXPECT_EQ(ctx->action_counter, 0);
    EXPECT_STREQ(ctx->version, "7.1.0");
  }
  std::vector<std::string> subjects;
  for (const quenzo_test::Request& r : hypervisor_.requests(TK_EVT_SUBSCRIBE)) subjects.push_back(r.texts().at(0));
  // Three subjects are subscribed without being configured; the additionalEvents follow in their
  // configured order.
  EXPECT_EQ(subjects, (std::vector<std::string>{"CASH_DRAWER", "ORDER_MODIFIED", "POS_SYNC_STATE", "TICK", "TOCK"}));
}

// "TS" and "2" give 2, any other tested value gives 1, even the lowercase "ts"; 0 appears only
// when the whole group is absent.
TEST_F(ControllerTest, UserControlTypeIsComparedExactly) {
  struct Case {
    const char* value;  // nullptr: no PosController group at all
    int type;
  };
  for (const Case& c : {Case{"TS", 2}, Case{"2", 2}, Case{"ts", 1}, Case{"5", 1}, Case{"QSR", 1}, Case{nullptr, 0}}) {
    SCOPED_TRACE(c.value ? c.value : "no PosController group");
    // One fixture serves all the starts, so lines of an earlier pass could otherwise satisfy this
    // pass's log checks.
    log_.clear();
    if (c.value) {
      configure({Key{"userControlType", {c.value}}}, {pos_group("POS1")});
    } else {
      configure({Group{"POS", {}, {pos_group("POS1")}}});
    }
    ASSERT_EQ(start(), 0) << log_.text();
    controller_ctx* ctl = ctl_;
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(ctl->user_control_type, c.type);
    if (!c.value) {
      EXPECT_TRUE(log_.contains("WARN", "Could not find group 'PosController' on configuration file."));
      EXPECT_EQ(ctl->default_main_screen, 0);
      EXPECT_EQ(ctl->default_language, nullptr);
      // Unlike the screen, which falls back to 0, the block time falls back to -1, and the context
      // takes that value over.
      EXPECT_EQ(ctl->default_block_time, -1);
      EXPECT_EQ(ctl->event_count, 0);
      posctx* ctx = context(1);
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(ctx->model->main_screen, 0);
      EXPECT_EQ(ctx->model->language, nullptr);
      EXPECT_EQ(ctx->block_time, -1);
    } else {
      EXPECT_TRUE(log_.contains(std::string("PosController.userControlType == [") + c.value + "]"));
    }
    // Joins the thread before the next pass: start() assigns a new one, and assigning over a
    // joinable std::thread terminates the process.
    EXPECT_EQ(stop(), 0);
  }
}

}  // namespace
}  // namespace tillmind_test

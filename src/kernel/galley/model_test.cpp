// The KdsModel document written from small configurations, compared whole:
// a display showing another display's view takes that display's
// appearance and keeps its own parts; a replacement naming no display; a
// display without the optional tables; thresholds in ascending id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "galley.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/list.h"
#include "kitbag/cxx/xml_builder.h"
#include "support/config_text.h"
#include "support/scratch_dir.h"

namespace {

using quenzo_test::Group;

// Runs create_contexts and write_model on a controller that the test owns itself. A test calls
// configure once, then show and model as often as it needs: the displays stay in controller_
// between the calls, so what one case sets remains until the next show overwrites it. TearDown
// releases them before the members are destroyed, while the pool still exists.
class Model : public testing::Test {
 protected:
  // The pool is checked before its pointer is used, because the list lock is allocated from it. A
  // fatal failure here skips the test body, but gtest still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(pool_);
    controller_.pool = pool_.get();
    ASSERT_EQ(apr_thread_rwlock_create(&controller_.listLock, controller_.pool), APR_SUCCESS);
  }
  void TearDown() override { galley::release_contexts(controller_); }

  // Puts the displays as subgroups under one top group, KDS, and sends them through a file and
  // almanac_Read, so the contexts are built from parsed text and not from the Group objects.
  void configure(const std::vector<Group>& displays) {
    const std::string file = scratch_.write("loader.cfg", quenzo_test::config_text({Group{"KDS", {}, displays}}));
    int status = 0;
    almanac_config* config = almanac_Read(file.c_str(), &status);
    ASSERT_NE(config, nullptr) << status;
    ASSERT_EQ(galley::create_contexts(controller_, config), 0);
    // The configuration is released before any display is used. Whatever write_model prints later
    // must therefore be held by the contexts, not reached through pointers into config.
    almanac_Release(config);
  }

  // Gives null when no display has the id. show and model use the result unchecked, so they may
  // only be called with ids present in the configuration.
  galley::kdsctx* display(int32_t id) {
    for (galley::kdsctx* d : kitbag::ll_items(controller_.displays))
      if (d->kdsId == id) return d;
    return nullptr;
  }

  // What the display shows as `replacement`'s view.
  void show(int32_t id, int32_t replacement, const char* view) {
    // Only id has to be a configured display. The replacement is stored as given, so 99 reaches
    // write_model, which has to cope with finding no display under it.
    display(id)->replacementId = replacement;
    display(id)->replacementView = view;
  }

  // Gives the whole document as text, from the XML declaration to the newline after the closing
  // tag, so a comparison also covers element order and tab indentation.
  std::string model(int32_t id) {
    kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
    galley::write_model(xml.get(), controller_, display(id));
    char* text = nullptr;
    // No length is asked for, so the text is read up to its NUL. The returned string is built
    // while xml is still alive.
    xmlstr_getBuffer(xml.get(), &text, nullptr);
    return text;
  }

  quenzo_test::ScratchDir scratch_{"galley-model"};
  // Declared before controller_, and so destroyed after it; the list lock created in SetUp lives
  // in this pool.
  kitbag::PoolPtr pool_ = kitbag::make_root_pool();
  galley::KdsController controller_{};
};

// The order here is deliberately not that of the output: display 7 stands before 3 and Threshold10
// before Threshold03, while the documents list KDS 3 before 7 and threshold 3 (180) before 10
// (600). Display 7 also has a printer, a buzzer and a modifier prefix of its own, which must not
// appear when display 3 shows its view. The title of display 3 is written with entities and must
// come out with the same ones, not escaped a second time. Values its zoom level leaves out appear
// as hold, total and fontsize -1.
const std::vector<Group> kConfiguration = {Group{"7",
                   {{"View", {"FRY"}}, {"Language", {"fr"}}, {"Title", {"Fryer"}}, {"Effects", {"off"}},
                    {"Carousel", {"false"}}, {"CellHeader", {"H7"}}, {"CellFooter", {"F7"}}, {"ShowCellItems", {"false"}},
                    {"EnableTagging", {"true"}}, {"CellActions", {"SERVED", "HOLD"}, true}, {"DisplayOn", {"HELD"}, true},
                    {"CellDoubleClick", {"HOLD"}}, {"ShowOrderCounter", {"true"}}, {"ShowHeader", {"true"}},
                    {"displayTimeGoal", {"90"}}, {"Threshold10", {"600"}}, {"Threshold03", {"180"}}, {"Printer", {"p7"}}},
                   {Group{"Colors", {{"Background", {"#000"}}, {"Text", {"#fff"}}}, {}},
                    Group{"ModifierPrefixes", {{"NO", {"no "}}}, {}},
                    Group{"Buzzers", {}, {Group{"BZ7", {{"Duration", {"1"}}}, {}}}}}},
             Group{"3",
                   {{"View", {"GRILL"}}, {"Title", {"Grill &amp; &lt;3&gt;"}}, {"SelectableIds", {"1,2"}}, {"ShowIdTabs", {"true"}},
                    {"SimulateBuzzer", {"true"}}, {"Report", {"r3"}}},
                   {Group{"BumpBars", {}, {Group{"BB3", {{"Bump", {"1.2"}}, {"Zoom", {"0x10"}}}, {}}}},
                    Group{"Buzzers", {}, {Group{"BZ3", {{"Volume", {"5"}}}, {}}}},
                    Group{"ModifierPrefixes", {{"EXTRA", {"+ "}}}, {}},
                    Group{"ZoomLevels", {}, {Group{"big", {{"Cols", {"2"}}, {"Rows", {"1"}}, {"Lines", {"30"}}}, {}}}}}}};

struct Case {
  const char* label;
  // The id given to show; -1 stands for no replacement, and the document then has no ReplacementId
  // element. With 99 the element is written although no such display exists, and it is the only
  // difference from the document of the display's own view.
  int32_t replacement;
  const char* view;
  // Compared byte for byte, so a new attribute or element in write_model has to be added to each
  // of the three documents. In the first, Title is display 7's "Fryer", but the KDSs list still
  // names display 3 by its own title.
  const char* document;
};

// Display 7 has every appearance part; display 3 its own zoom level,
// buzzer, bump bar, selectable ids and modifier prefix, and no colours,
// thresholds or cell actions.
const Case kCases[] = {
    {"display 3 showing display 7's view", 7, "FRY", R"doc(<?xml version="1.0" encoding="UTF-8"?>
<KdsModel kdsId="3">
	<Printer id="printer1" report="r3"/>
	<Layout cols="2" rows="1" hold="-1" total="-1" lines="30" fontsize="-1" imageLines="0">
		<Colors>
			<Color name="Background" value="#000"/>
			<Color name="Text" value="#fff"/>
		</Colors>
		<DisplayOn>
			<Status>HELD</Status>
		</DisplayOn>
		<Settings>
			<Setting name="cellDoubleClick" value="HOLD"/>
			<Setting name="showOrderCounter" value="true"/>
			<Setting name="showMultipliedQty" value="true"/>
			<Setting name="showHeader" value="true"/>
		</Settings>
	</Layout>
	<Thresholds>
		<Threshold id="3" value="180"/>
		<Threshold id="10" value="600"/>
	</Thresholds>
	<Language name="fr"/>
	<Title desc="Fryer"/>
	<CellFormat header="H7" footer="F7" showItems="false" showVoidOrders="true"/>
	<Effects state="off"/>
	<Carousel state="false"/>
	<Buzzers simulate="true">
		<Buzzer name="BZ3">
			<Parameter name="Volume" value="5"/>
		</Buzzer>
	</Buzzers>
	<BumpBars simulate="false">
		<BumpBar name="BB3">
			<Command name="Bump" value="1.2"/>
			<Command name="Zoom" value="0x10"/>
		</BumpBar>
	</BumpBars>
	<SelectableIds value="1,2" showTabs="true"/>
	<ReplacementId id="7"/>
	<KDSs>
		<KDS id="3" desc="Grill &amp; &lt;3&gt;"/>
		<KDS id="7" desc="Fryer"/>
	</KDSs>
	<EnableTagging value="true"/>
	<CellActions>
		<Action>SERVED</Action>
		<Action>HOLD</Action>
	</CellActions>
	<ModifierPrefixes>
		<Prefix name="EXTRA" value="+ "/>
	</ModifierPrefixes>
	<Statistics servedQty="0" servedTimeAverage="0" taggedQty="0" taggedTimeAverage="0" displayTimeGoal="90"/>
</KdsModel>
)doc"},
    {"a replacement naming no display", 99, "X", R"doc(<?xml version="1.0" encoding="UTF-8"?>
<KdsModel kdsId="3">
	<Printer id="printer1" report="r3"/>
	<Layout cols="2" rows="1" hold="-1" total="-1" lines="30" fontsize="-1" imageLines="0">
		<DisplayOn>
			<Status>NORMAL</Status>
			<Status>HELD</Status>
		</DisplayOn>
		<Settings>
			<Setting name="cellDoubleClick" value="SERVED"/>
			<Setting name="showOrderCounter" value="false"/>
			<Setting name="showMultipliedQty" value="true"/>
			<Setting name="showHeader" value="false"/>
		</Settings>
	</Layout>
	<Thresholds/>
	<Language name="en"/>
	<Title desc="Grill &amp; &lt;3&gt;"/>
	<CellFormat header="POS#{posid%0100} - #{major%0100}/#{minor} - #{time}" footer="#{status} (#{total})" showItems="true" showVoidOrders="true"/>
	<Effects state="on"/>
	<Carousel state="true"/>
	<Buzzers simulate="true">
		<Buzzer name="BZ3">
			<Parameter name="Volume" value="5"/>
		</Buzzer>
	</Buzzers>
	<BumpBars simulate="false">
		<BumpBar name="BB3">
			<Command name="Bump" value="1.2"/>
			<Command name="Zoom" value="0x10"/>
		</BumpBar>
	</BumpBars>
	<SelectableIds value="1,2" showTabs="true"/>
	<ReplacementId id="99"/>
	<KDSs>
		<KDS id="3" desc="Grill &amp; &lt;3&gt;"/>
		<KDS id="7" desc="Fryer"/>
	</KDSs>
	<EnableTagging value="false"/>
	<ModifierPrefixes>
		<Prefix name="EXTRA" value="+ "/>
	</ModifierPrefixes>
	<Statistics servedQty="0" servedTimeAverage="0" taggedQty="0" taggedTimeAverage="0"/>
</KdsModel>
)doc"},
    {"its own view", -1, nullptr, R"doc(<?xml version="1.0" encoding="UTF-8"?>
<KdsModel kdsId="3">
	<Printer id="printer1" report="r3"/>
	<Layout cols="2" rows="1" hold="-1" total="-1" lines="30" fontsize="-1" imageLines="0">
		<DisplayOn>
			<Status>NORMAL</Status>
			<Status>HELD</Status>
		</DisplayOn>
		<Settings>
			<Setting name="cellDoubleClick" value="SERVED"/>
			<Setting name="showOrderCounter" value="false"/>
			<Setting name="showMultipliedQty" value="true"/>
			<Setting name="showHeader" value="false"/>
		</Settings>
	</Layout>
	<Thresholds/>
	<Language name="en"/>
	<Title desc="Grill &amp; &lt;3&gt;"/>
	<CellFormat header="POS#{posid%0100} - #{major%0100}/#{minor} - #{time}" footer="#{status} (#{total})" showItems="true" showVoidOrders="true"/>
	<Effects state="on"/>
	<Carousel state="true"/>
	<Buzzers simulate="true">
		<Buzzer name="BZ3">
			<Parameter name="Volume" value="5"/>
		</Buzzer>
	</Buzzers>
	<BumpBars simulate="false">
		<BumpBar name="BB3">
			<Command name="Bump" value="1.2"/>
			<Command name="Zoom" value="0x10"/>
		</BumpBar>
	</BumpBars>
	<SelectableIds value="1,2" showTabs="true"/>
	<KDSs>
		<KDS id="3" desc="Grill &amp; &lt;3&gt;"/>
		<KDS id="7" desc="Fryer"/>
	</KDSs>
	<EnableTagging value="false"/>
	<ModifierPrefixes>
		<Prefix name="EXTRA" value="+ "/>
	</ModifierPrefixes>
	<Statistics servedQty="0" servedTimeAverage="0" taggedQty="0" taggedTimeAverage="0"/>
</KdsModel>
)doc"},
};

// The displays are configured once and the three cases run on the same contexts. The last case
// sets the replacement back to -1 and so also shows that the earlier replacements left nothing
// behind in display 3.
TEST_F(Model, TheDocumentTakesTheAppearanceOfTheDisplayWhoseViewItShows) {
  configure(kConfiguration);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    show(3, c.replacement, c.view);
    EXPECT_EQ(model(3), c.document);
  }
}

}  // namespace

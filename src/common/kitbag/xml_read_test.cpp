// The XML reading layer: a document parsed whole or in chunks with the
// parser's status and text, an attribute, an element's text and its
// children looked up under one name rule, and the builder's owner.
#include "kitbag/cxx/xml_read.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_builder.h"
#include "support/tracked.h"

namespace {

struct Pool : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(kitbag::ensure_apr(), APR_SUCCESS);
    pool = kitbag::make_root_pool();
    ASSERT_TRUE(pool);
  }
  kitbag::PoolPtr pool;
};

using XmlParse = Pool;

// Each document is parsed whole and fed one byte at a time: both give the
// same status, root and error text.
TEST_F(XmlParse, StatusRootAndErrorTextOfWellFormedAndMalformedDocuments) {
  struct Case {
    std::string_view label;
    std::string_view text;
    apr_status_t status;
    std::string_view root;   // the root's name when parsed
    std::string_view error;  // the parser's text when not
  };
  const Case cases[] = {
      {"one element", "<a/>", APR_SUCCESS, "a", ""},
      {"declaration and children", "<?xml version=\"1.0\"?>\n<Event><Order id=\"1\"/></Event>", APR_SUCCESS, "Event",
       ""},
      {"mismatched tag", "<a><b></a>", APR_EGENERAL, "", "XML parser error code: mismatched tag (7)"},
      {"repeated attribute", "<a x='1' x='2'/>", APR_EGENERAL, "", "XML parser error code: duplicate attribute (8)"},
      {"unclosed", "<a>", APR_EGENERAL, "", "XML parser error code: no element found (3)"},
      {"empty", "", APR_EGENERAL, "", "XML parser error code: no element found (3)"},
      {"two roots", "<a/><b/>", APR_EGENERAL, "", "XML parser error code: junk after document element (9)"},
      {"bad character", "<a>\x01</a>", APR_EGENERAL, "", "XML parser error code: not well-formed (invalid token) (4)"},
      {"unknown entity", "<a>&bogus;</a>", APR_EGENERAL, "", "XML parser error code: undefined entity (11)"},
      {"undeclared prefix", "<p:a/>", APR_EGENERAL, "", "An undefined namespace prefix was used."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    const kitbag::XmlDocument whole = kitbag::xml_parse(pool.get(), c.text);
    kitbag::XmlParser chunked(pool.get());
    ASSERT_TRUE(chunked.created());
    for (char byte : c.text) chunked.feed(&byte, 1);
    const kitbag::XmlDocument fed = chunked.finish();
    for (const kitbag::XmlDocument* parsed : {&whole, &fed}) {
      EXPECT_EQ(parsed->status, c.status);
      EXPECT_EQ(parsed->ok(), c.status == APR_SUCCESS);
      EXPECT_EQ(std::string_view(parsed->error), c.error);
      if (c.status == APR_SUCCESS) {
        ASSERT_NE(parsed->root(), nullptr);
        EXPECT_EQ(std::string_view(parsed->root()->name), c.root);
      } else {
        EXPECT_EQ(parsed->root(), nullptr);
      }
    }
  }
  // Without a pool there is no parser.
  const kitbag::XmlDocument none = kitbag::xml_parse(nullptr, "<a/>");
  EXPECT_EQ(none.status, APR_ENOMEM);
  EXPECT_EQ(none.root(), nullptr);
  EXPECT_STREQ(none.error, "");
  kitbag::XmlParser absent(nullptr);
  EXPECT_FALSE(absent.created());
  EXPECT_EQ(absent.feed("<a/>", 4), APR_ENOMEM);
  // A failed feed stops the parser; the first failure is the one reported.
  kitbag::XmlParser stopped(pool.get());
  EXPECT_EQ(stopped.feed("<a></b>", 7), APR_EGENERAL);
  EXPECT_EQ(stopped.feed("</a>", 4), APR_EGENERAL);
  EXPECT_STREQ(stopped.finish().error, "XML parser error code: mismatched tag (7)");
}

using XmlLookup = Pool;

// Attributes, texts and children of one document: a missing attribute,
// the name rules, the last of two matching attributes, text in pieces
// (entities, CDATA) and children nested two deep.
TEST_F(XmlLookup, AttributesTextsAndChildrenUnderOneNameRule) {
  const kitbag::XmlDocument parsed = kitbag::xml_parse(pool.get(),
                                                       "<Order id=\"7\" Name=\"first\" NAME=\"last\">"
                                                       "head &amp; <![CDATA[<raw>]]> tail"
                                                       "<Line n=\"1\"><Item code=\"A\"/><Item code=\"B\"/></Line>"
                                                       "between"
                                                       "<line n=\"x\"/>"
                                                       "<Line n=\"2\">two</Line>"
                                                       "<Empty/>"
                                                       "</Order>");
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  const apr_xml_elem* order = parsed.root();

  struct Attribute {
    std::string_view name;
    kitbag::XmlNames rule;
    const char* value;  // NULL: not found
  };
  const Attribute attributes[] = {
      {"id", kitbag::XmlNames::exact, "7"},
      {"ID", kitbag::XmlNames::exact, nullptr},
      {"ID", kitbag::XmlNames::any_case, "7"},
      {"missing", kitbag::XmlNames::exact, nullptr},
      {"missing", kitbag::XmlNames::any_case, nullptr},
      {"i", kitbag::XmlNames::any_case, nullptr},    // a prefix is not the name
      {"idx", kitbag::XmlNames::any_case, nullptr},  // nor a longer one
      {"Name", kitbag::XmlNames::exact, "first"},
      {"name", kitbag::XmlNames::any_case, "last"},  // two match: the document's last
  };
  for (const Attribute& a : attributes) {
    SCOPED_TRACE(std::string(a.name));
    const char* value = kitbag::xml_attr(order, a.name, a.rule);
    if (!a.value) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, a.value);
    }
  }
  EXPECT_EQ(kitbag::xml_attr(nullptr, "id"), nullptr);

  // The text before the first child, its pieces joined, entities decoded.
  EXPECT_EQ(kitbag::xml_text(order), "head & <raw> tail");
  EXPECT_STREQ(kitbag::xml_text(pool.get(), order), "head & <raw> tail");
  const apr_xml_elem* empty = kitbag::xml_child(order, "Empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(kitbag::xml_text(empty), "");
  EXPECT_EQ(kitbag::xml_text(pool.get(), empty), nullptr);
  EXPECT_EQ(kitbag::xml_text(nullptr), "");

  struct Children {
    std::string_view label;
    const apr_xml_elem* parent;
    std::string_view name;  // empty: every child
    kitbag::XmlNames rule;
    std::vector<std::string> seen;  // name:n of each child, or name alone
  };
  const apr_xml_elem* first_line = kitbag::xml_child(order, "Line");
  ASSERT_NE(first_line, nullptr);
  const Children children[] = {
      {"all", order, "", kitbag::XmlNames::exact, {"Line:1", "line:x", "Line:2", "Empty"}},
      {"exact", order, "Line", kitbag::XmlNames::exact, {"Line:1", "Line:2"}},
      {"any case", order, "LINE", kitbag::XmlNames::any_case, {"Line:1", "line:x", "Line:2"}},
      {"none so named", order, "Item", kitbag::XmlNames::exact, {}},
      {"nested", first_line, "Item", kitbag::XmlNames::exact, {"Item:A", "Item:B"}},
      {"leaf", empty, "", kitbag::XmlNames::exact, {}},
      {"no parent", nullptr, "", kitbag::XmlNames::exact, {}},
  };
  for (const Children& c : children) {
    SCOPED_TRACE(std::string(c.label));
    const auto range = c.name.empty() ? kitbag::xml_children(c.parent) : kitbag::xml_children(c.parent, c.name, c.rule);
    std::vector<std::string> seen;
    for (const apr_xml_elem* child : range) {
      const char* tag = kitbag::xml_attr(child, "n");
      if (!tag) tag = kitbag::xml_attr(child, "code");
      seen.push_back(std::string(child->name) + (tag ? std::string(":") + tag : ""));
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(range.empty(), c.seen.empty());
    EXPECT_EQ(range.first() != nullptr, !c.seen.empty());
  }
}

TEST(XmlBuilderPtr, OwnsTheBuilderForItsScope) {
  const int64_t before = quenzo_test::tracked_bytes();
  {
    kitbag::XmlBuilderPtr xml = kitbag::make_xml_builder("UTF-8");
    ASSERT_TRUE(xml);
    ASSERT_EQ(xmlstr_addValueTag(xml.get(), "a", "x&y"), 0);
    char* text = nullptr;
    ASSERT_EQ(xmlstr_getBuffer(xml.get(), &text, nullptr), 0);
    EXPECT_STREQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>x&amp;y</a>\n");
    EXPECT_GT(quenzo_test::tracked_bytes(), before);
  }
  EXPECT_EQ(quenzo_test::tracked_bytes(), before);
}

}  // namespace

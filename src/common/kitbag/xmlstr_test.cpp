// The XML text builder: the documented example byte for byte, state rules
// and their codes, nesting limit, escaping, the CDATA and comment mends
// (checked with an XML parser), buffer growth and the out-of-memory paths
// (every tracked allocation of a document failing in turn).
#include "kitbag/xmlstr.h"

#include <apr_xml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kitbag/cxx/alloc_failures.h"
#include "kitbag/sys_log.h"
#include "kitbag/sys_mem.h"
#include "support/log_capture.h"
#include "support/tracked.h"

namespace {

// A builder for one test, destroyed at the end.
class Builder {
 public:
  // The builder records this line as its place of creation, so a log line about any of these
  // builders names the wrapper rather than the test. xmlstr_new can return nullptr, and tests that
  // depend on the builder check get() first. The destructor copes with that case too, because
  // xmlstr_destroy answers null with 1.
  explicit Builder(const char* encoding = nullptr) : b_(xmlstr_new(encoding, __FILE__, __LINE__)) {}
  ~Builder() { xmlstr_destroy(b_); }
  // Copying is ruled out because two wrappers would destroy the same builder.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  xmlstr* get() const { return b_; }
  // The text so far, without closing anything.
  std::string peek() const { return std::string(b_->buffer, b_->length); }
  // The final text through xmlstr_getBuffer.
  std::string text() const {
    // xmlstr_getBuffer closes the elements that are still open, so this call changes the builder
    // and ends the document. Use peek() to compare states in the middle of a test. The length
    // leaves out the terminator, which is why t[n] must be the zero byte. EXPECT is used because
    // ASSERT cannot return from a function with a result.
    char* t = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(xmlstr_getBuffer(b_, &t, &n), 0);
    EXPECT_EQ(t[n], '\0');
    return std::string(t, n);
  }

 private:
  xmlstr* b_;
};

TEST(XmlStr, DocumentedExampleByteForByte) {
  Builder x("UTF-8");
  auto* b = x.get();
  ASSERT_NE(b, nullptr);
  // A start tag stays without its bracket until something follows it, which is what lets the
  // attribute go in. Adding "b" then writes ">", a newline and one tab before "<b". The value
  // writes the next ">", so closing gives "</b>" on the same line. "c" and "a" are still open at
  // the end: the final call writes "/>" for the empty one and "</a>" for the other.
  EXPECT_EQ(xmlstr_addTag(b, "a"), 0);
  EXPECT_EQ(xmlstr_addAttribute(b, "x", "1"), 0);
  EXPECT_EQ(xmlstr_addTag(b, "b"), 0);
  EXPECT_EQ(xmlstr_addValue(b, "t&"), 0);
  EXPECT_EQ(xmlstr_closeTag(b), 0);
  EXPECT_EQ(xmlstr_addTag(b, "c"), 0);
  EXPECT_EQ(x.text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<a x=\"1\">\n"
            "\t<b>t&amp;</b>\n"
            "\t<c/>\n"
            "</a>\n");
}

TEST(XmlStr, NoEncodingWritesNoDeclaration) {
  Builder x;
  xmlstr_addTag(x.get(), "root");
  EXPECT_EQ(x.text(), "<root/>\n");
}

TEST(XmlStr, EncodingIsEscapedInTheDeclaration) {
  Builder x("a\"b");
  // A quote left as it is would end the encoding attribute early, so the name goes through the
  // same escaping as attribute values. No element is needed for the declaration to be handed out.
  EXPECT_EQ(x.text(), "<?xml version=\"1.0\" encoding=\"a&quot;b\"?>\n");
}

TEST(XmlStr, AttributeAfterContentIsRefusedAndWritesNothing) {
  Builder x;
  auto* b = x.get();
  xmlstr_addTag(b, "a");
  xmlstr_addValue(b, "v");
  // The snapshot shows that a refused call leaves no half-written attribute behind. Code 2 is not
  // remembered either: text() below expects 0 from xmlstr_getBuffer, whereas codes 3 and 4 come
  // back from it once they have occurred.
  const std::string before = x.peek();
  EXPECT_EQ(xmlstr_addAttribute(b, "late", "1"), 2);
  EXPECT_EQ(xmlstr_addAttributeInt(b, "late", 1), 2);
  EXPECT_EQ(x.peek(), before);
  EXPECT_EQ(x.text(), "<a>v</a>\n");
}

TEST(XmlStr, OperationsWithoutCurrentElementAreRefused) {
  Builder x;
  auto* b = x.get();
  EXPECT_EQ(xmlstr_addAttribute(b, "a", "1"), 2);
  EXPECT_EQ(xmlstr_addValue(b, "v"), 2);
  EXPECT_EQ(xmlstr_addCdataValue(b, "v"), 2);
  // Opening and closing the sole element brings the builder back to having no current element, so
  // an attribute is refused just as it was before the first tag.
  xmlstr_addTag(b, "a");
  xmlstr_closeTag(b);
  EXPECT_EQ(xmlstr_addAttribute(b, "a", "1"), 2);
  EXPECT_EQ(xmlstr_closeTag(b), 0);  // nothing open: nothing happens
  EXPECT_EQ(x.text(), "<a/>\n");
}

TEST(XmlStr, NullArgumentsReturnOne) {
  Builder x;
  auto* b = x.get();
  // The open element makes the null argument the one reason for refusal in the calls on this
  // builder; without it, attributes and values would give code 2 instead. The final text shows
  // that none of these calls wrote anything or even ended the start tag.
  xmlstr_addTag(b, "a");
  EXPECT_EQ(xmlstr_destroy(nullptr), 1);
  EXPECT_EQ(xmlstr_setIdentation(nullptr, " "), 1);
  EXPECT_EQ(xmlstr_setIdentation(b, nullptr), 1);
  EXPECT_EQ(xmlstr_addTag(b, nullptr), 1);
  EXPECT_EQ(xmlstr_addAttribute(b, nullptr, "v"), 1);
  EXPECT_EQ(xmlstr_addAttribute(b, "n", nullptr), 1);
  EXPECT_EQ(xmlstr_addAttributeInt(b, nullptr, 1), 1);
  EXPECT_EQ(xmlstr_addValue(b, nullptr), 1);
  EXPECT_EQ(xmlstr_addCdataValue(b, nullptr), 1);
  EXPECT_EQ(xmlstr_addComment(b, nullptr), 1);
  EXPECT_EQ(xmlstr_addRawXml(b, nullptr), 1);
  EXPECT_EQ(xmlstr_addRawData(b, nullptr, 3), 1);
  EXPECT_EQ(xmlstr_addValueTag(b, nullptr, "t"), 1);
  EXPECT_EQ(xmlstr_closeTag(nullptr), 0);  // nothing to close
  EXPECT_EQ(xmlstr_closeAllTags(nullptr), 0);
  char* text = nullptr;
  EXPECT_EQ(xmlstr_getBuffer(nullptr, &text, nullptr), 1);  // nothing to hand out
  // The caller's pointer is left as it was when there is no builder.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(xmlstr_getBuffer(b, nullptr, nullptr), 1);
  EXPECT_EQ(x.text(), "<a/>\n");
}

TEST(XmlStr, NestingBeyond256EnclosingElementsIsRefusedWithOutputUnchanged) {
  Builder x;
  auto* b = x.get();
  ASSERT_EQ(xmlstr_addTag(b, "root"), 0);
  // The root is at depth 0, so 256 further elements bring the depth to 256, the highest accepted.
  // ASSERT stops at the first failing level, as the expected text below would otherwise be wrong
  // throughout.
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(xmlstr_addTag(b, "n"), 0) << i;  // 256 nested levels
  EXPECT_EQ(b->depth, 256);
  const std::string before = x.peek();
  EXPECT_EQ(xmlstr_addTag(b, "n"), 2);  // the 257th nested element
  // A comment is also content inside the innermost element, so it meets the same limit. It must be
  // refused before the pending start tag gets its bracket, or the snapshot would differ.
  EXPECT_EQ(xmlstr_addComment(b, "c"), 2);
  EXPECT_EQ(x.peek(), before);
  const std::string text = x.text();
  std::string expected = "<root";
  // Each nested tag first ends the one before it with ">" and a newline, then indents by its own
  // depth. The element at depth 256 is empty and ends in "/>", so the closing tags start at 255
  // and run down to 1, and the root's has no tab.
  for (int i = 1; i <= 256; ++i) expected += ">\n" + std::string(static_cast<size_t>(i), '\t') + "<n";
  expected += "/>\n";
  for (int d = 255; d >= 1; --d) expected += std::string(static_cast<size_t>(d), '\t') + "</n>\n";
  expected += "</root>\n";
  EXPECT_EQ(text, expected);
}

TEST(XmlStr, EmptyElementClosesShort) {
  Builder x;
  auto* b = x.get();
  xmlstr_addTag(b, "e");
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, so the
  // plain literal with a minus sign would have a wider type.
  xmlstr_addAttributeInt(b, "n", -2147483647 - 1);
  xmlstr_addAttributeInt64(b, "m", INT64_MAX);
  EXPECT_EQ(x.text(), "<e n=\"-2147483648\" m=\"9223372036854775807\"/>\n");
}

TEST(XmlStr, SpecialCharactersBecomeEntitiesAndHighBytesPassUnchanged) {
  Builder x;
  auto* b = x.get();
  const char* special = "&<>\"'";
  // The space after each UTF-8 sequence also ends the hexadecimal escape, which would otherwise
  // take in any hex digits that follow. DEL is a control character that XML allows, so it passes
  // unchanged like the high bytes.
  const char* high = "caf\xc3\xa9 \xf0\x9f\x8d\x94 \x7f";  // UTF-8 of two and four bytes, DEL
  xmlstr_addTag(b, "e");
  xmlstr_addAttribute(b, "a", special);
  xmlstr_addAttribute(b, "h", high);
  xmlstr_addValue(b, special);
  xmlstr_addValue(b, high);
  EXPECT_EQ(x.text(),
            "<e a=\"&amp;&lt;&gt;&quot;&apos;\" h=\"caf\xc3\xa9 \xf0\x9f\x8d\x94 \x7f\">"
            "&amp;&lt;&gt;&quot;&apos;caf\xc3\xa9 \xf0\x9f\x8d\x94 \x7f</e>\n");
}

TEST(XmlStr, TagAfterValueWritesNoSecondBracketAndTakesAttributes) {
  Builder x;
  auto* b = x.get();
  xmlstr_addTag(b, "a");
  xmlstr_addValue(b, "x");
  // The value has already written the bracket of "a", so the new tag adds just its indentation and
  // "<b", with no newline after the "x". The new element has its own pending start tag and takes
  // attributes although its parent no longer does.
  EXPECT_EQ(xmlstr_addTag(b, "b"), 0);
  EXPECT_EQ(xmlstr_addAttribute(b, "y", "1"), 0);
  EXPECT_EQ(x.text(), "<a>x\t<b y=\"1\"/>\n</a>\n");
}

TEST(XmlStr, CommentsRawXmlAndValueTags) {
  Builder x;
  auto* b = x.get();
  // The indentation string is repeated once per level, so two blanks replace the default tab for
  // everything written after this call.
  EXPECT_EQ(xmlstr_setIdentation(b, "  "), 0);
  xmlstr_addTag(b, "a");
  EXPECT_EQ(xmlstr_addComment(b, "note <1>"), 0);
  EXPECT_EQ(xmlstr_addValueTag(b, "v", "t"), 0);
  // A null text is allowed here, unlike a null name: the element is written empty, as "<w/>".
  EXPECT_EQ(xmlstr_addValueTag(b, "w", nullptr), 0);
  xmlstr_addTag(b, "r");
  // The first raw piece ends the pending start tag with ">" and a newline; the second follows
  // directly. Raw XML counts as content, so the later attribute is refused. The newline before
  // "</r>" is the one passed to xmlstr_addRawData, and that closing tag gets no indentation.
  EXPECT_EQ(xmlstr_addRawXml(b, "<x/>"), 0);
  EXPECT_EQ(xmlstr_addRawXml(b, "<y/>"), 0);
  EXPECT_EQ(xmlstr_addAttribute(b, "late", "1"), 2);
  EXPECT_EQ(xmlstr_addRawData(b, "\n", 1), 0);
  EXPECT_EQ(x.text(),
            "<a>\n"
            "  <!--note &lt;1&gt;-->\n"
            "  <v>t</v>\n"
            "  <w/>\n"
            "  <r>\n<x/><y/>\n</r>\n"
            "</a>\n");
}

TEST(XmlStr, ValueTagFailureLeavesTheElementOpen) {
  Builder x;
  auto* b = x.get();
  // A value tag closes itself, so the next element starts at depth 0 again and 256 more fill the
  // nesting exactly.
  EXPECT_EQ(xmlstr_addValueTag(b, "v", "ok"), 0);
  xmlstr_addTag(b, "root");
  for (int i = 0; i < 256; ++i) xmlstr_addTag(b, "n");
  EXPECT_EQ(xmlstr_addValueTag(b, "deep", "t"), 2);
  // The refused value tag must not run its closing step. That would close the innermost "n", which
  // belongs to the caller, and the depth would drop to 255.
  EXPECT_EQ(b->depth, 256);
}

// Parses the text with APR's XML parser; returns the root's direct text.
bool parse(const std::string& text, std::string* root_text) {
  // The parser and its document live in this pool, so the text is copied out before the pool is
  // destroyed. A document cut short fails in apr_xml_parser_done, not necessarily in the feed.
  apr_pool_t* pool = nullptr;
  if (sys_temp_pool(&pool) != 0) return false;
  apr_xml_parser* parser = apr_xml_parser_create(pool);
  apr_xml_doc* doc = nullptr;
  bool ok = apr_xml_parser_feed(parser, text.data(), text.size()) == APR_SUCCESS &&
            apr_xml_parser_done(parser, &doc) == APR_SUCCESS && doc && doc->root;
  if (ok && root_text) {
    root_text->clear();
    // The parser may deliver one text in several pieces, for instance around entities and CDATA
    // sections, so the pieces are joined. first_cdata holds what comes before the first child
    // element, which is the whole text for the single-element documents compared here.
    for (const apr_text* t = doc->root->first_cdata.first; t; t = t->next) *root_text += t->text;
  }
  apr_pool_destroy(pool);
  return ok;
}

// What APR's XML parser (expat) reads back from one element.
struct ReadBack {
  // Stays false when no pool can be had or the parser refuses the document, so a caller checks it
  // before reading the other two fields.
  bool ok = false;
  std::string attribute;  // of the root's attribute "v"
  std::string text;       // the root's direct text
};

ReadBack read_back(const std::string& document) {
  ReadBack back;
  apr_pool_t* pool = nullptr;
  if (sys_temp_pool(&pool) != 0) return back;
  apr_xml_parser* parser = apr_xml_parser_create(pool);
  apr_xml_doc* doc = nullptr;
  back.ok = apr_xml_parser_feed(parser, document.data(), document.size()) == APR_SUCCESS &&
            apr_xml_parser_done(parser, &doc) == APR_SUCCESS && doc && doc->root;
  if (back.ok) {
    for (const apr_xml_attr* a = doc->root->attr; a; a = a->next) {
      if (std::string(a->name) == "v") back.attribute = a->value;
    }
    for (const apr_text* t = doc->root->first_cdata.first; t; t = t->next) back.text += t->text;
  }
  apr_pool_destroy(pool);
  return back;
}

// Every text a store may hand the builder comes back from the reader with
// the same bytes, in an attribute, as text and as CDATA; a text that XML
// cannot carry is refused (4, ERROR line, nothing written, and the document
// stays well-formed and says so at the end). Ordinary text is written as
// it always was.
TEST(XmlStr, HostileTextReadsBackByteForByteOrIsRefused) {
  struct Case {
    const char* text;
    const char* attribute;  // as written; nullptr: refused
    const char* content;
  };
  // Parsers turn a raw tab or newline in an attribute into a blank, and a raw carriage return into
  // a newline everywhere. Hence all three become references in attributes, but just the carriage
  // return in text: "a\r\nb" is written "a&#13;&#10;b" and "a&#13;\nb". The split literal in the
  // barcode case keeps the digits "0104" out of the hexadecimal escape.
  const Case cases[] = {
      {"plain text", "plain text", "plain text"},
      {"tab\there", "tab&#9;here", "tab\there"},
      {"line\nfeed", "line&#10;feed", "line\nfeed"},
      {"carriage\rreturn", "carriage&#13;return", "carriage&#13;return"},
      {"a\r\nb\n\rc", "a&#13;&#10;b&#10;&#13;c", "a&#13;\nb\n&#13;c"},
      {"  blanks  ", "  blanks  ", "  blanks  "},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;", "&amp;&lt;&gt;&quot;&apos;"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbd", "caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbd",
       "caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbd"},
      {"]]>\r]]", "]]&gt;&#13;]]", "]]&gt;&#13;]]"},
      {"gs1\x1d" "0104", nullptr, nullptr},        // GS in barcode data
      {"bell\x07", nullptr, nullptr},
      {"\x7f\x1f", nullptr, nullptr},
      {"Caf\x84\xe9", nullptr, nullptr},             // Latin-1
      {"cut \xc3", nullptr, nullptr},                 // sequence cut short
      {"over\xc0\xaf", nullptr, nullptr},            // overlong "/"
      {"\xed\xa0\x80 surrogate", nullptr, nullptr},
      {"\xef\xbf\xbe", nullptr, nullptr},            // U+FFFE
      {"\xf4\x90\x80\x80", nullptr, nullptr},        // beyond U+10FFFF
      {"\xfe\xff", nullptr, nullptr},
  };
  quenzo_test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log.clear();
    Builder x;
    auto* b = x.get();
    ASSERT_EQ(xmlstr_addTag(b, "e"), 0);
    const int expected = c.attribute ? 0 : XMLSTR_REFUSED;
    EXPECT_EQ(xmlstr_addAttribute(b, "v", c.text), expected);
    EXPECT_EQ(xmlstr_addValue(b, c.text), expected);
    char* text = nullptr;
    // Code 4 is remembered, so the caller learns at the end that something was left out. The text
    // is still handed out, complete and closed.
    ASSERT_EQ(xmlstr_getBuffer(b, &text, nullptr), expected);
    const std::string document = text;
    const ReadBack back = read_back(document);
    ASSERT_TRUE(back.ok) << document;
    if (c.attribute) {
      EXPECT_EQ(document, std::string("<e v=\"") + c.attribute + "\">" + c.content + "</e>\n");
      EXPECT_EQ(back.attribute, c.text);
      EXPECT_EQ(back.text, c.text);
      EXPECT_FALSE(log.contains("ERROR", "Text refused"));
    } else {
      EXPECT_EQ(document, "<e/>\n");
      // One line comes from the attribute and one from the value, so each refusal is logged
      // separately; the log was cleared at the start of this case.
      EXPECT_EQ(log.count("cannot be carried by XML"), 2u) << log.text();
      EXPECT_TRUE(log.contains("ERROR", "xmlstr_addAttribute"));
    }

    Builder cdata;
    ASSERT_EQ(xmlstr_addTag(cdata.get(), "e"), 0);
    // The written form is not compared here, just what is read back. A reference is not recognised
    // inside a CDATA section, so the cases with a carriage return show that it reaches the reader
    // in another way.
    EXPECT_EQ(xmlstr_addCdataValue(cdata.get(), c.text), expected);
    ASSERT_EQ(xmlstr_getBuffer(cdata.get(), &text, nullptr), expected);
    const ReadBack from_cdata = read_back(text);
    ASSERT_TRUE(from_cdata.ok) << text;
    if (c.attribute) {
      EXPECT_EQ(from_cdata.text, c.text) << text;
    }

    Builder comment;
    ASSERT_EQ(xmlstr_addTag(comment.get(), "e"), 0);
    EXPECT_EQ(xmlstr_addComment(comment.get(), c.text), expected);
    ASSERT_EQ(xmlstr_getBuffer(comment.get(), &text, nullptr), expected);
    // Comments are altered where XML demands it, so their text is not compared. The check is that
    // the document still parses, whether the comment was written or refused.
    EXPECT_TRUE(read_back(text).ok) << text;
  }
}

TEST(XmlStr, AnEncodingXmlCannotCarryMakesNoBuilder) {
  quenzo_test::LogCapture log;
  // The literal is split so that the "8" does not become part of the hexadecimal escape. The
  // declaration is written on creation, so an unusable encoding has to fail here instead of at the
  // end.
  EXPECT_EQ(xmlstr_new("UTF\x01" "8", __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(log.contains("ERROR", "cannot be carried by XML"));
}

TEST(XmlStr, CdataWithItsEndMarkerIsSplitAndReadsBackWhole) {
  // The texts cover the marker alone, repeated, at the end, and after an extra bracket, where
  // "]]]>" contains it from the second bracket on. Brackets without ">" and the empty text need no
  // split.
  const std::vector<std::string> texts = {"a]]>b", "]]>", "x]]]>y]]>]]>", "plain <&> text", "]]", ""};
  for (const auto& t : texts) {
    Builder x;
    xmlstr_addTag(x.get(), "c");
    ASSERT_EQ(xmlstr_addCdataValue(x.get(), t.c_str()), 0);
    const std::string out = x.text();
    std::string back;
    ASSERT_TRUE(parse(out, &back)) << out;
    EXPECT_EQ(back, t) << out;
  }
  Builder x;
  xmlstr_addTag(x.get(), "c");
  xmlstr_addCdataValue(x.get(), "a]]>b");
  xmlstr_addCdataValue(x.get(), "ordinary");
  // The split falls inside the marker: the first section ends after "a]]" and the next begins with
  // ">b", so neither holds "]]>" and the reader joins them to "a]]>b".
  EXPECT_EQ(x.text(), "<c><![CDATA[a]]]]><![CDATA[>b]]><![CDATA[ordinary]]></c>\n");
}

TEST(XmlStr, CommentWithDoubleHyphensStaysWellFormed) {
  struct Case {
    const char* text;
    const char* written;
  };
  // XML forbids two hyphens in a row inside a comment and a hyphen right before its end. A blank
  // therefore follows each hyphen that has another hyphen or the end after it: "---" becomes "- -
  // - ". A leading or single hyphen stays as it is.
  const Case cases[] = {
      {"a--b", "<!--a- -b-->"},        {"---", "<!--- - - -->"},     {"end-", "<!--end- -->"},
      {"-start", "<!---start-->"},     {"plain - text", "<!--plain - text-->"},
  };
  for (const auto& c : cases) {
    Builder x;
    xmlstr_addTag(x.get(), "r");
    ASSERT_EQ(xmlstr_addComment(x.get(), c.text), 0);
    const std::string out = x.text();
    EXPECT_NE(out.find(std::string("\t") + c.written + "\n"), std::string::npos) << out;
    EXPECT_TRUE(parse(out, nullptr)) << out;
  }
}

TEST(XmlStr, GetBufferOnAFullBufferGrowsAndTerminates) {
  Builder x;
  auto* b = x.get();
  // The fill takes every byte of the first buffer, leaving no room for the terminator. Handing out
  // the text must therefore grow the buffer, here to twice the old capacity plus one, while the
  // reported length stays the same.
  const std::string fill(XMLSTR_INITIAL_CAPACITY, 'z');
  ASSERT_EQ(xmlstr_addRawData(b, fill.data(), fill.size()), 0);
  ASSERT_EQ(b->length, b->capacity);
  char* t = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(xmlstr_getBuffer(b, &t, &n), 0);
  EXPECT_EQ(n, XMLSTR_INITIAL_CAPACITY);
  EXPECT_EQ(b->capacity, 2u * XMLSTR_INITIAL_CAPACITY + 1);
  EXPECT_EQ(t[n], '\0');
  EXPECT_EQ(std::string(t), fill);
}

TEST(XmlStr, LargeDocumentGrowsAndMatchesTheExpectedText) {
  Builder x("UTF-8");
  auto* b = x.get();
  std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order>\n";
  xmlstr_addTag(b, "Order");
  for (int i = 0; i < 3000; ++i) {
    xmlstr_addTag(b, "SaleLine");
    xmlstr_addAttributeInt(b, "id", i);
    xmlstr_addAttribute(b, "desc", "Fish & Chips");
    xmlstr_addTag(b, "Comment");
    xmlstr_addValue(b, "no salt");
    // These two calls close "Comment" and then "SaleLine", so the depth is the same at the start
    // of each round. "Order" is left for xmlstr_getBuffer to close. At 85 bytes or more a round,
    // the text passes 255,000 bytes.
    xmlstr_closeTag(b);
    xmlstr_closeTag(b);
    expected += "\t<SaleLine id=\"" + std::to_string(i) +
                "\" desc=\"Fish &amp; Chips\">\n\t\t<Comment>no salt</Comment>\n\t</SaleLine>\n";
  }
  expected += "</Order>\n";
  EXPECT_EQ(x.text(), expected);
  EXPECT_TRUE(parse(expected, nullptr));
}

TEST(XmlStr, WritesAcrossTheGrowthBoundaryComeOutTheSame) {
  // Every split of the same writes around the first growth of the buffer.
  for (size_t room = 0; room <= 80; ++room) {
    Builder x;
    auto* b = x.get();
    // The text after the fill is 71 bytes long. Room 0 to 70 therefore puts the old end of the
    // buffer at each position within it, including inside entities; 71 leaves no space for the
    // terminator, and from 72 on everything fits.
    const std::string fill(XMLSTR_INITIAL_CAPACITY - room, 'z');
    xmlstr_addRawData(b, fill.data(), fill.size());
    xmlstr_addTag(b, "outer");
    xmlstr_addTag(b, "e");
    xmlstr_addAttribute(b, "a", "<&>'\"x");
    xmlstr_addAttributeInt64(b, "n", -5);
    xmlstr_addValue(b, "a&b");
    EXPECT_EQ(x.text(), fill + "<outer>\n\t<e a=\"&lt;&amp;&gt;&apos;&quot;x\" n=\"-5\">a&amp;b</e>\n</outer>\n")
        << room;
  }
}

TEST(XmlStr, TextThatCannotGrowLogsOnceAndStopsWriting) {
  quenzo_test::LogCapture log;
  // The file and line are made up so that the log text can be checked for them. The wrapper would
  // pass its own place.
  xmlstr* b = xmlstr_new(nullptr, "maker.c", 77);
  ASSERT_NE(b, nullptr);
  xmlstr_addTag(b, "a");
  xmlstr_addValue(b, "kept");
  const char small[4] = {'x', 'y', 'z', 'w'};
  // A count past the 32-bit text limit cannot be appended (nothing is read).
  EXPECT_EQ(xmlstr_addRawData(b, small, SIZE_MAX / 2), 3);
  // After the failed append each later call returns 3 without writing, even though these small
  // texts would fit. This keeps the text a plain beginning of the document, with no gap in it.
  EXPECT_EQ(xmlstr_addTag(b, "b"), 3);
  EXPECT_EQ(xmlstr_addValue(b, "more"), 3);
  EXPECT_EQ(xmlstr_closeTag(b), 3);
  char* t = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(xmlstr_getBuffer(b, &t, &n), 3);
  // The open element is not closed after such a failure, but the text is still terminated and its
  // length is right.
  EXPECT_EQ(std::string(t, n), "<a>kept");
  EXPECT_EQ(t[n], '\0');
  xmlstr_destroy(b);
  const std::vector<std::string> captured = log.lines();
  // Five calls returned 3, yet the failure is logged once.
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].rfind("<FATAL>", 0), 0u) << captured[0];
  EXPECT_TRUE(log.contains("FATAL", " - OUT OF MEMORY appending to XML string created by [maker.c:77]; "))
      << captured[0];
  EXPECT_NE(captured[0].find(" - ensure_capacity - "), std::string::npos) << captured[0];
}

TEST(XmlStr, BuilderMemoryIsTrackedAndReleased) {
  const int32_t before = sys_memusage(nullptr, __FILE__, __LINE__);
  xmlstr* b = xmlstr_new("UTF-8", __FILE__, __LINE__);
  ASSERT_NE(b, nullptr);
  EXPECT_GT(sys_memusage(nullptr, __FILE__, __LINE__), before);
  // The elements are left open on purpose: their names stay on the stack, so xmlstr_destroy has to
  // release the names as well as the grown text.
  for (int i = 0; i < 100; ++i) xmlstr_addTag(b, "a-rather-long-element-name-to-grow-the-name-stack");
  EXPECT_EQ(xmlstr_destroy(b), 0);
  EXPECT_EQ(sys_memusage(nullptr, __FILE__, __LINE__), before);
}

#ifdef KITBAG_ALLOC_FAILURES
// Builds a document that grows both the text and the element-name stack,
// stopping at the first failing operation as a careful caller does. Returns
// that operation's code (-1 when no builder could be made) and the text
// handed out.
int build_document(std::string* text) {
  text->clear();
  xmlstr* b = xmlstr_new("UTF-8", __FILE__, __LINE__);
  if (!b) return -1;
  const std::string name(120, 'n');
  const std::string value(3000, 'v');
  int rc = xmlstr_addTag(b, "root");
  if (rc == 0) rc = xmlstr_addAttribute(b, "kind", "a<b & \"c\"");
  for (int depth = 0; rc == 0 && depth < 6; ++depth) rc = xmlstr_addTag(b, (name + std::to_string(depth)).c_str());
  for (int i = 0; rc == 0 && i < 4; ++i) rc = xmlstr_addValueTag(b, "item", value.c_str());
  char* out = nullptr;
  uint32_t length = 0;
  // Called after a failure too, since it hands out what was written up to then.
  const int final = xmlstr_getBuffer(b, &out, &length);
  if (out) text->assign(out, length);
  xmlstr_destroy(b);
  // The first failing operation decides the result. The code of the final call counts when all
  // before it succeeded, so a failure while closing the elements is not lost.
  return rc != 0 ? rc : final;
}

TEST(XmlStr, EveryFailingAllocationEndsInCodeThreeWithTheTextWrittenBefore) {
  std::string full;
  // The first run counts the allocations and keeps the complete text, against which the failing
  // runs are compared.
  const int64_t allocations = kitbag::tracked_allocations_of([&] { ASSERT_EQ(build_document(&full), 0); });
  ASSERT_GE(allocations, 5);  // builder, text, names, text growth, name growth
  for (int64_t nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE(nth);
    const int64_t before = quenzo_test::tracked_bytes();
    std::string text;
    int rc;
    {
      // The failure is limited to this block, so the parser and the checks below run with normal
      // allocation.
      kitbag::FailingAllocation fail(nth);
      rc = build_document(&text);
    }
    // A builder that cannot get all three blocks is not returned at all. The byte count at the end
    // of the loop shows that the blocks it did get are released again.
    if (nth <= 3) {
      EXPECT_EQ(rc, -1);  // the builder's own three blocks
    } else {
      // Text that could not grow stops where it was; a name that could not
      // be copied leaves the text whole, and the builder closes what is open.
      EXPECT_EQ(rc, 3);
      std::string root_text;
      const bool prefix = text.size() < full.size() && full.compare(0, text.size(), text) == 0;
      EXPECT_TRUE(prefix || parse(text, &root_text)) << text.substr(0, 200);
    }
    EXPECT_EQ(quenzo_test::tracked_bytes(), before);
  }
}
#endif

}  // namespace

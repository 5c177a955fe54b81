// Reading request buffers: the split, the token name and the elements of
// the Request document, without SQL.
#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <string>

#include "request.h"
#include "switchyard/tokens.h"

namespace scullery {
namespace {

// Each test assembles NUL-separated bytes with texts or buffer, passes them to read, and checks
// the result code and then the fields of request_. The read helper keeps the bytes in bytes_
// because the views in request_ point into them, so the next read invalidates views taken from the
// one before. One test can read several buffers in turn, since read_request_buffer resets its
// output first. The APR pool lives for one test and serves all of that test's parses.
class RequestBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(apr_initialize(), APR_SUCCESS);
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
  }
  void TearDown() override {
    // The pool goes first: apr_terminate frees APR's global pool and its children, so destroying
    // pool_ afterwards would touch freed memory.
    apr_pool_destroy(pool_);
    apr_terminate();
  }

  // The texts, each followed by a NUL.
  static std::string texts(std::initializer_list<std::string> list) {
    std::string out;
    // The NUL is added as a char; as a string literal it would count as empty and add nothing.
    // {"1", "2"} gives four bytes.
    for (const std::string& text : list) out += text + '\0';
    return out;
  }
  // A buffer as larder builds it, with its terminating NUL.
  static std::string buffer(const std::string& token, const std::string& document) {
    return texts({"7", token, "1700000000", "42", document});
  }

  // Reads a copy of the bytes kept by the fixture (the views point into it).
  ReadResult read(const std::string& bytes) {
    // Callers pass temporaries, so views into the argument would dangle once the call's statement
    // ends.
    bytes_ = bytes;
    return read_request_buffer(pool_, std::span<const char>(bytes_.data(), bytes_.size()), request_);
  }

  apr_pool_t* pool_ = nullptr;
  std::string bytes_;
  ReadRequest request_;
};

TEST_F(RequestBuffer, SplitsTheFiveTextsAndLooksTheTokenUp) {
  ASSERT_EQ(read(buffer("TK_PERSIST_PROCEXEC", "<Request/>")), ReadResult::ok);
  EXPECT_EQ(request_.texts, 5);
  EXPECT_EQ(request_.id, "7");
  EXPECT_EQ(request_.token_name, "TK_PERSIST_PROCEXEC");
  EXPECT_EQ(request_.seconds, "1700000000");
  EXPECT_EQ(request_.milliseconds, "42");
  EXPECT_EQ(request_.document, "<Request/>");
  EXPECT_EQ(request_.token, TK_PERSIST_PROCEXEC);

  // An unknown token name is no read failure: the result stays ok and only the number is 0.
  ASSERT_EQ(read(buffer("TK_NO_SUCH_TOKEN", "<Request/>")), ReadResult::ok);
  EXPECT_EQ(request_.token, 0);
}

TEST_F(RequestBuffer, BuffersThatCannotBeAnswered) {
  struct Case {
    const char* label;
    std::string bytes;
    int texts;
  };
  // Four terminated texts, one short of the five needed. Cutting the last NUL still leaves four,
  // as an unterminated last text counts.
  const std::string four = texts({"1", "TK_PERSIST_QUERYEXEC", "1", "2"});
  const Case cases[] = {
      {"empty", std::string(), 0},
      {"four texts", four, 4},
      {"four texts without the last NUL", four.substr(0, four.size() - 1), 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.bytes), ReadResult::too_few_texts) << c.label;
    EXPECT_EQ(request_.texts, c.texts) << c.label;
  }
}

TEST_F(RequestBuffer, ADocumentWithoutItsNulEndsAtTheBufferAndExtraTextsAreCounted) {
  std::string bytes = buffer("TK_PERSIST_QUERYEXEC", "<Request><STMT>SELECT 1</STMT></Request>");
  bytes.pop_back();
  ASSERT_EQ(read(bytes), ReadResult::ok);
  EXPECT_EQ(request_.statements, std::vector<std::string>{"SELECT 1"});

  std::string many = buffer("TK_PERSIST_QUERYEXEC", "<Request/>");
  // Five texts plus twelve make 17, more than the split returns, so the count stops at the limit.
  for (int i = 0; i < 12; ++i) many += std::string("x") + '\0';
  ASSERT_EQ(read(many), ReadResult::ok);
  EXPECT_EQ(request_.texts, kMaxBufferTexts);
}

TEST_F(RequestBuffer, MalformedDocumentsGiveTheParsersStatusAndText) {
  // The empty document still counts as the fifth text because its NUL follows, so it reaches the
  // parser and fails there, not as too_few_texts.
  for (const char* document : {"<Request><STMT>x</Request>", "", "not xml at all", "<Request>&bogus;</Request>"}) {
    ASSERT_EQ(read(buffer("TK_PERSIST_QUERYEXEC", document)), ReadResult::bad_document) << document;
    EXPECT_NE(request_.parse_status, 0) << document;
  }
  // Read again because request_ now holds the loop's last case.
  read(buffer("TK_PERSIST_QUERYEXEC", "<Request><STMT>x</Request>"));
  EXPECT_NE(request_.parse_error.find("XML parser error"), std::string::npos) << request_.parse_error;
  EXPECT_LE(request_.parse_error.size(), kParserErrorMax);
}

TEST_F(RequestBuffer, ReadsOnlyTheRootsDirectChildrenByExactName) {
  ASSERT_EQ(read(buffer("TK_PERSIST_SCRIPTEXEC",
                        "<Request>"
                        "<STMT>INSERT INTO t VALUES(1)</STMT><STMT></STMT><STMT>a &lt; b &amp; c</STMT>"
                        "<stmt>lower case</stmt><Other><STMT>nested</STMT></Other>"
                        "<CONNID></CONNID><CONNID>second</CONNID>"
                        "<COMPONENT>tabulon.(12:0xAB)</COMPONENT><TIMEOUT>10000</TIMEOUT>"
                        "<PROCNAME>first</PROCNAME><PROCNAME>second</PROCNAME>"
                        "</Request>")),
            ReadResult::ok);
  // The empty STMT is dropped, the entities arrive decoded, and neither the lower-case nor the
  // nested element matches.
  EXPECT_EQ(request_.statements, (std::vector<std::string>{"INSERT INTO t VALUES(1)", "a < b & c"}));
  EXPECT_FALSE(request_.connid) << "the first CONNID counts, and it has no text";
  EXPECT_EQ(request_.component, "tabulon.(12:0xAB)");
  EXPECT_EQ(request_.timeout, "10000");
  EXPECT_EQ(request_.procname, "first");
}

TEST_F(RequestBuffer, ProcedureParameters) {
  ASSERT_EQ(read(buffer("TK_PERSIST_PROCEXEC",
                        "<Request><PROCNAME>p</PROCNAME>"
                        "<PROCPARAM name=\"a\">1</PROCPARAM>"
                        "<PROCPARAM NAME=\"b\">two</PROCPARAM>"
                        "<PROCPARAM Name=\"a\">3</PROCPARAM>"
                        "<PROCPARAM name=\"empty\"></PROCPARAM>"
                        "<PROCPARAM name=\"\">nameless</PROCPARAM>"
                        "<PROCPARAM>no name</PROCPARAM>"
                        "<PROCPARAM name=\"c\" NAME=\"d\">first attribute</PROCPARAM>"
                        "</Request>")),
            ReadResult::ok);
  // The later "a" replaces 1 with 3. Entries with an empty text, an empty name or no name are left
  // out. XML treats name and NAME as two attributes, and the first in the document, "c", wins.
  const ProcedureParams expected{{"a", "3"}, {"b", "two"}, {"c", "first attribute"}};
  EXPECT_EQ(request_.params, expected);
}

}  // namespace
}  // namespace scullery

// The model, configuration and POS-list queries, each answered on the
// controller's own bus handle: GETMODEL refusals and a document that a
// strict parser reads back; GETCONFIG of a file, an empty file, a folder
// and a missing file; GETPOSLIST from a fake hypervisor that answers with
// the request's token, that sends more names than fit, and that does not
// answer.
#include <apr_pools.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "bus_fixture.h"
#include "handlers.h"
#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "support/bus_request.h"
#include "support/params.h"
#include "support/scratch_dir.h"

namespace tillmind_test {
namespace {

using Handler = void (*)(controller_ctx*, MB_Message*);

// Plays both ends of a request: the test thread is the client on the loopback port, and a second
// thread takes the message from the controller's handle and runs the handler, as a pool thread
// would.
class Queries : public BusTest {
 protected:
  // Sends the request to the controller's handle and lets the handler
  // answer it there.
  quenzo_test::Answer serve(Handler handler, int32_t token, int32_t format, const std::string& data) {
    // The receiver needs its own thread because the request below blocks until it is answered. It
    // captures by reference, so it must be joined before this function returns.
    std::thread server([&] {
      MB_Message* m = MB_EasyGetMessage(bus_, __FILE__, __LINE__);
      if (m) handler(&pos_.ctrl, m);
    });
    quenzo_test::Answer a = quenzo_test::ask("127.0.0.1", bus_->context->port, token, data, format);
    if (!a.arrived) {
      // The handler never got it: closing the handle ends the wait.
      MB_EasyFinalize(bus_);
      // The handle is closed for good, so the fixture must not keep a pointer to it.
      bus_ = nullptr;
    }
    // Once joined, the handler has finished, so a test can read the log and the model without
    // racing it.
    server.join();
    return a;
  }
};

// ---- GETMODEL ----

struct ModelRefusal {
  // Also becomes the test's name, so it may hold only letters, digits and underscores and must be
  // unique in the table.
  const char* label;
  int32_t format;
  std::string data;
  const char* warning;
};

// Found by GoogleTest through the argument's type; a failure then shows the label instead of the
// raw bytes of the struct.
void PrintTo(const ModelRefusal& c, std::ostream* out) { *out << c.label; }

class GetModelRefusals : public Queries, public ::testing::WithParamInterface<ModelRefusal> {};

TEST_P(GetModelRefusals, AreAnsweredNakWithoutData) {
  const ModelRefusal& c = GetParam();
  // Marked loaded so that the database cannot be the cause of a refusal: only the format check or
  // the POS lookup can give the NAK.
  pos_.ctx->loaded = 1;
  const quenzo_test::Answer a = serve(handlemsg_getmodel, TK_POS_GETMODEL, c.format, c.data);
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.token, TK_SYS_NAK);
  EXPECT_EQ(a.data, "");
  EXPECT_TRUE(log_.contains("WARN", c.warning)) << log_.text();
}

// The first row names the POS that the fixture has, so only its format is wrong. The last row
// gives its length explicitly, since the string would otherwise end before the NUL.
const ModelRefusal kModelRefusals[] = {
    {"XmlFormat", FM_XML, "3", "Received TK_POS_GETMODEL with unknown format: 0x00000001."},
    {"NoData", FM_PARAM, "", "TK_POS_GETMODEL - could not find context for posid: "},
    {"UnknownPos", FM_STRING, "99", "TK_POS_GETMODEL - could not find context for posid: 99"},
    {"NotANumber", FM_PARAM, std::string("x3\0", 3), "TK_POS_GETMODEL - could not find context for posid: x3"},
};

INSTANTIATE_TEST_SUITE_P(Queries, GetModelRefusals, ::testing::ValuesIn(kModelRefusals),
                         [](const ::testing::TestParamInfo<ModelRefusal>& c) { return std::string(c.param.label); });

// The format is accepted and POS 3 is found, so the handler reaches read_dbctx and must answer
// after its error, with the context's mutex released.
TEST_F(Queries, GetModelRefusesAPosWhoseLoadFails) {
  // Not loaded, and no persistence service to load it from.
  const quenzo_test::Answer a = serve(handlemsg_getmodel, TK_POS_GETMODEL, FM_PARAM, std::string("3\0", 2));
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.token, TK_SYS_NAK);
  EXPECT_EQ(a.data, "");
  EXPECT_TRUE(log_.contains("WARN", "reading database")) << log_.text();
}

TEST_F(Queries, GetModelAnswersTheWholeDocumentThatAStrictParserReads) {
  pos_.ctx->loaded = 1;
  // The model owns its texts and the setters release them with sys_free, so a literal has to be
  // copied first.
  pos_.model()->language = dup("en");
  // Holds characters that XML must escape; the parsed attribute further down has to equal this
  // text again.
  pos_.model()->info_text = dup("a < b & \"c\"");
  pos_.add_drawer("CD1", true);
  const quenzo_test::Answer a = serve(handlemsg_getmodel, TK_POS_GETMODEL, FM_PARAM, std::string("3\0", 2));
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.format, FM_XML);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(a.data.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << a.data;

  // Declared before the document so that it outlives the elements read from it.
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  const kitbag::XmlDocument doc = kitbag::xml_parse(pool.get(), a.data);
  ASSERT_TRUE(doc.ok()) << doc.error;
  EXPECT_STREQ(doc.root()->name, "PosModel");
  EXPECT_STREQ(kitbag::xml_attr(doc.root(), "posId"), "3");
  const apr_xml_elem* info = kitbag::xml_child(doc.root(), "InfoMessage");
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(kitbag::xml_attr(info, "msg"), "a < b & \"c\"");
  EXPECT_EQ(kitbag::xml_text(kitbag::xml_child(doc.root(), "CashDrawerStatus")), "OPENED");
}

// ---- GETCONFIG ----

class GetConfig : public Queries {
 protected:
  // The controller gets a bare pointer into path_, so the path is kept in the fixture for as long
  // as the handler may read it. The request's data plays no part in the answer.
  quenzo_test::Answer ask_config(const std::string& path) {
    path_ = path;
    pos_.ctrl.config_file = path_.data();
    return serve(handlemsg_getconfig, TK_POS_GETCONFIG, FM_PARAM, "ignored");
  }
  quenzo_test::ScratchDir dir_;
  std::string path_;
};

TEST_F(GetConfig, AnswersTheFileBytes) {
  const std::string content = "<?xml version=\"1.0\"?>\n<config version=\"1.0\">\0<x/></config>\n";
  const quenzo_test::Answer a = ask_config(dir_.write("loader.cfg", std::string(content.data(), content.size())));
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.format, FM_XML);
  EXPECT_EQ(a.data, content);
}

// With a size of 0 the handler skips the read, so an end-of-file status cannot turn the answer
// into a NAK.
TEST_F(GetConfig, AnswersAnEmptyFileWithoutData) {
  const quenzo_test::Answer a = ask_config(dir_.write("empty.cfg", ""));
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.data, "");
}

// Relies on a folder that opens for reading and reports a size above 0, so the failure comes at
// the read, as the expected log text shows.
TEST_F(GetConfig, RefusesAFileThatCannotBeRead) {
  const quenzo_test::Answer folder = ask_config(dir_.path());
  ASSERT_TRUE(folder.arrived);
  EXPECT_EQ(folder.token, TK_SYS_NAK);
  EXPECT_TRUE(log_.contains("ERROR", "Error reading file contents: " + dir_.path() + ". rc: ")) << log_.text();
}

TEST_F(GetConfig, RefusesAMissingFile) {
  const quenzo_test::Answer missing = ask_config(dir_.file("none.cfg"));
  ASSERT_TRUE(missing.arrived);
  EXPECT_EQ(missing.token, TK_SYS_NAK);
  EXPECT_EQ(missing.data, "");
  EXPECT_TRUE(log_.contains("ERROR", "Error opening file for reading: " + dir_.file("none.cfg") + ". rc: "));
}

// ---- GETPOSLIST ----

class GetPosList : public Queries {
 protected:
  // The hypervisor answers the query with the request's own token.
  void answer_names(const std::string& names) {
    // Captures the names by value because the script runs after this function has returned.
    hypervisor_.script([names](const quenzo_test::Request& r) -> std::optional<quenzo_test::Reply> {
      if (r.token != TK_WARDEN_QUERY_BY_TYPE) return std::nullopt;
      return quenzo_test::Reply{TK_WARDEN_QUERY_BY_TYPE, FM_PARAM, names};
    });
  }
};

TEST_F(GetPosList, KeepsTheNumbersOfPosServices) {
  // The prefix is compared with its case, which drops PosController; POS-1 and POSx have no digit
  // where the number should start.
  answer_names(quenzo_test::params({"POS1", "POS2", "PosController", "POS-1", "POSx"}));
  const quenzo_test::Answer a = serve(handlemsg_getposlist, TK_POS_GETPOSLIST, FM_STRING, "");
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.format, FM_PARAM);
  // The escape takes three octal digits, so this is '1', NUL, '2'. The NUL after the last number
  // is removed before the reply.
  EXPECT_EQ(a.data, std::string("1\0002", 3));
  const std::vector<quenzo_test::Request> asked = hypervisor_.requests(TK_WARDEN_QUERY_BY_TYPE);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].format, FM_STRING);
  EXPECT_EQ(asked[0].payload, "POS");
}

TEST_F(GetPosList, NeverWritesPastItsBuffer) {
  std::vector<std::string> names;
  // Each number takes 8 bytes with its NUL, so 600 of them need 4800. The 513th would reach 4104
  // and ends the loop, which keeps the first 512.
  for (int i = 0; i < 600; ++i) names.push_back("POS" + std::to_string(1'000'000 + i));
  answer_names(quenzo_test::params(names));
  const quenzo_test::Answer a = serve(handlemsg_getposlist, TK_POS_GETPOSLIST, FM_STRING, "");
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.token, TK_SYS_ACK);
  // 512 numbers of seven digits with their NULs fill the 4096 bytes.
  EXPECT_EQ(a.data.size(), 4095u);
  const std::vector<std::string> kept = quenzo_test::split_params(a.data);
  ASSERT_EQ(kept.size(), 512u);
  EXPECT_EQ(kept.back(), "1000511");
}

// The list stays empty, so there is no last NUL to remove, and having no POS is still an ACK.
TEST_F(GetPosList, AnswersNoPosWithoutData) {
  answer_names(quenzo_test::params({"PosController"}));
  const quenzo_test::Answer a = serve(handlemsg_getposlist, TK_POS_GETPOSLIST, FM_STRING, "");
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.token, TK_SYS_ACK);
  EXPECT_EQ(a.data, "");
}

TEST_F(GetPosList, RefusesWhenTheHypervisorDoesNotAnswer) {
  hypervisor_.script([](const quenzo_test::Request& r) -> std::optional<quenzo_test::Reply> {
    if (r.token == TK_WARDEN_QUERY_BY_TYPE) return quenzo_test::Reply::no_answer();
    return std::nullopt;
  });
  const quenzo_test::Answer a = serve(handlemsg_getposlist, TK_POS_GETPOSLIST, FM_STRING, "");
  ASSERT_TRUE(a.arrived);
  EXPECT_EQ(a.token, TK_SYS_NAK);
  // This refusal names a format, unlike those of GETMODEL, which leave it undefined.
  EXPECT_EQ(a.format, FM_PARAM);
  EXPECT_EQ(a.data, "");
  EXPECT_TRUE(log_.contains("ERROR", "Could not query for POS services. rc: 4.")) << log_.text();
}

}  // namespace
}  // namespace tillmind_test

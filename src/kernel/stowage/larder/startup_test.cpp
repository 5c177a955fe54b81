// The DATAFILE_MODIFIED event of a file the start created: the node id and
// the file name read back from the event as they were, whatever they hold.
#include <gtest/gtest.h>

#include <string>

#include "kitbag/cxx/apr.h"
#include "kitbag/cxx/xml_read.h"
#include "larder.h"

namespace larder {
namespace {

TEST(ModifiedEvent, TheNodeAndTheFileNameReadBackAsTheyWere) {
  ASSERT_EQ(kitbag::ensure_apr(), APR_SUCCESS);
  kitbag::PoolPtr pool = kitbag::make_root_pool();
  ASSERT_TRUE(pool);
  struct Case {
    const char* node;
    const char* file;
  };
  const Case cases[] = {
      {"store1", "/data/orders.db"},
      {"store&1", "/data/a&b.db"},
      {"<node>", "/data/x<y>.db"},
      {"\"quoted\"", "/data/it's \"here\".db"},
      {"tab\tnode", "/data/line\nfeed.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string event = modified_event(c.node, c.file);
    const kitbag::XmlDocument parsed = kitbag::xml_parse(pool.get(), event);
    ASSERT_TRUE(parsed.ok()) << parsed.error << "\n" << event;
    EXPECT_STREQ(kitbag::xml_attr(parsed.root(), "subject"), "DATAFILE_MODIFIED");
    EXPECT_STREQ(kitbag::xml_attr(parsed.root(), "type"), "DATAFILE_MODIFIED");
    const apr_xml_elem* file = kitbag::xml_child(parsed.root(), "DataFile");
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(kitbag::xml_attr(file, "node"), c.node);
    EXPECT_STREQ(kitbag::xml_attr(file, "name"), c.file);
  }
  // A plain name is written as it always was.
  EXPECT_EQ(modified_event("store1", "/data/orders.db"),
            "<Event subject=\"DATAFILE_MODIFIED\" type=\"DATAFILE_MODIFIED\">"
            "<DataFile node=\"store1\" name=\"/data/orders.db\"/></Event>");
  // Bytes XML cannot carry make no event.
  EXPECT_EQ(modified_event("store1", "/data/\x01.db"), "");
  EXPECT_EQ(modified_event("store\xff", "/data/orders.db"), "");
}

}  // namespace
}  // namespace larder

// The file list builder over repositories that the tests make: which
// sections and entries a node gets, links from ".symlink" files and real
// links, the attributes of a file the test made (digest, size, permission
// bits, time), the failures, and the time stamp for a fixed clock.
// Entries are compared as sets, since the order within a folder is the
// file system's; the order of the sections is checked on its own.
#include "sprout/filelist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "kitbag/sys_err.h"
#include "kitbag/xmlstr.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::LogCapture;
using quenzo_test::ScratchDir;

constexpr const char* kPlatform = "linux-redhat-x86_64";

void fixed_clock(sprout_clock_time* now, void*) { *now = {2024, 3, 5, 7, 8, 9, 12}; }

struct Built {
  int status = -1;
  std::string text;
};

Built build(const std::string& root, const std::string& node, int digests = 1,
            const std::string& platform = kPlatform) {
  xmlstr* xml = xmlstr_new("UTF-8", __FILE__, __LINE__);
  Built built;
  built.status =
      build_sprout_filelist(root.c_str(), node.c_str(), platform.c_str(), digests, xml, fixed_clock, nullptr);
  char* text = nullptr;
  uint32_t length = 0;
  if (xmlstr_getBuffer(xml, &text, &length) == 0) built.text.assign(text, length);
  xmlstr_destroy(xml);
  return built;
}

// One entry as "File <type> <name> <serverpath>" or "Link <type> <name>
// <serverpath> -> <target>".
std::string describe(const pugi::xml_node& e) {
  const std::string kind = std::string(e.name()) == "SproutLink" ? "Link" : "File";
  std::string out = kind + " " + e.attribute("type").value() + " " + e.attribute("name").value() + " " +
                    e.attribute("serverpath").value();
  if (kind == "Link") out += std::string(" -> ") + e.attribute("link").value();
  return out;
}

struct Parsed {
  std::set<std::string> entries;
  std::vector<std::string> types;  // in document order
  std::map<std::string, pugi::xml_node> by_name;
  std::string timestamp;
  pugi::xml_document doc;
};

void parse(const std::string& text, Parsed* out) {
  ASSERT_TRUE(out->doc.load_string(text.c_str())) << text;
  const pugi::xml_node root = out->doc.child("SproutFileList");
  ASSERT_TRUE(root) << text;
  for (const pugi::xml_node& e : root.children()) {
    if (std::string(e.name()) == "ServerInfo") {
      out->timestamp = e.attribute("timestamp").value();
      EXPECT_FALSE(e.next_sibling()) << "ServerInfo comes last";
      continue;
    }
    out->entries.insert(describe(e));
    out->types.push_back(e.attribute("type").value());
    out->by_name[e.attribute("serverpath").value()] = e;
  }
}

class Repository : public testing::Test {
 protected:
  std::string add(const std::string& path, const std::string& content = "x") { return repo_.write(path, content); }
  void folder(const std::string& path) { fs::create_directories(repo_.file(path)); }
  void link(const std::string& path, const std::string& target) {
    fs::create_directories(fs::path(repo_.file(path)).parent_path());
    fs::create_symlink(target, repo_.file(path));
  }
  const std::string& root() const { return repo_.path(); }

  ScratchDir repo_{"sprout-repo"};
};

// A small repository of every section; which sections and entries each
// request gets.
TEST_F(Repository, EachNodeGetsTheSectionsOfItsPlatformAndItsOwnData) {
  const std::string bin = std::string("bin/") + kPlatform + "/";
  add(bin + "warden");
  add(bin + "lib/libx.so.1");
  add(bin + "lib/libx.so.symlink", "libx.so.1");
  add(bin + "lib/LIBY.SO.SYMLINK", "liby.so.2");
  add(bin + ".symlink", "not a link: the name is only the suffix");
  add("bin/other-platform/warden");
  add("data/store1/bundles/loader.cfg");
  add("data/server/loader.cfg");
  add("data/store2/loader.cfg");
  add("src/tool.c");
  add(std::string("python/") + kPlatform + "/lib/site.py");
  folder("apache/other-platform");
  add(std::string("pgsql/") + kPlatform + "/bin/psql");
  add(".sproutversion", "7");
  link(bin + "current", "warden");

  struct Case {
    const char* label;
    std::string node;
    std::set<std::string> expected;
  };
  const std::set<std::string> platform_files = {
      "File bin warden " + bin + "warden",
      "File bin lib/libx.so.1 " + bin + "lib/libx.so.1",
      "Link bin lib/libx.so " + bin + "lib/libx.so -> libx.so.1",
      "Link bin lib/LIBY.SO " + bin + "lib/LIBY.SO -> liby.so.2",
      "File bin .symlink " + bin + ".symlink",
      "Link bin current " + bin + "current -> warden",
      std::string("File python lib/site.py python/") + kPlatform + "/lib/site.py",
      std::string("File pgsql bin/psql pgsql/") + kPlatform + "/bin/psql",
  };
  auto with = [&](std::set<std::string> more) {
    more.insert(platform_files.begin(), platform_files.end());
    return more;
  };
  const std::vector<Case> cases = {
      {"a store node: its data, no src", "store1",
       with({"File data bundles/loader.cfg data/store1/bundles/loader.cfg"})},
      {"the node \"server\" gets src", "server",
       with({"File data loader.cfg data/server/loader.cfg", "File src tool.c src/tool.c"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Built built = build(root(), c.node);
    ASSERT_EQ(built.status, 0);
    Parsed parsed;
    parse(built.text, &parsed);
    EXPECT_EQ(parsed.entries, c.expected);
    // Sections in their order: bin, data, apache, chrome, python, src, pgsql.
    const std::vector<std::string> order = {"bin", "data", "apache", "chrome", "python", "src", "pgsql"};
    size_t last = 0;
    for (const std::string& type : parsed.types) {
      const size_t at = static_cast<size_t>(std::find(order.begin(), order.end(), type) - order.begin());
      EXPECT_GE(at, last) << type << " out of section order";
      last = at;
    }
    EXPECT_EQ(parsed.doc.child("SproutFileList").attribute("node").value(), c.node);
    EXPECT_STREQ(parsed.doc.child("SproutFileList").attribute("platform").value(), kPlatform);
  }
}

TEST_F(Repository, ARepositoryWithoutOptionalSectionsListsBinAndDataThenServerInfo) {
  add(std::string("bin/") + kPlatform + "/warden");
  add("data/store1/a.cfg");
  add("src/tool.c");  // not for store1
  const Built built = build(root(), "store1");
  ASSERT_EQ(built.status, 0);
  Parsed parsed;
  parse(built.text, &parsed);
  EXPECT_EQ(parsed.entries, (std::set<std::string>{std::string("File bin warden bin/") + kPlatform + "/warden",
                                                   "File data a.cfg data/store1/a.cfg"}));
  EXPECT_EQ(parsed.timestamp, "20240305070809012");
  EXPECT_EQ(built.text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << built.text;
}

// The attributes of a file the test made, exactly and in their order, with
// and without digests, and a link's permissions.
TEST_F(Repository, AFileCarriesItsDigestSizePermissionBitsAndTime) {
  const std::string bin = std::string("bin/") + kPlatform + "/";
  const std::string program = add(bin + "run", "hello");
  const std::string table = add("data/store1/a&b.cfg", "");
  chmod(program.c_str(), 0755);
  chmod(table.c_str(), 0644);
  const timeval times[2] = {{1700000000, 123456}, {1700000000, 123456}};
  ASSERT_EQ(utimes(program.c_str(), times), 0);
  const std::string link_file = add(bin + "now.symlink", "run");
  chmod(link_file.c_str(), 0640);

  const Built with_digests = build(root(), "store1", 1);
  ASSERT_EQ(with_digests.status, 0);
  const std::string program_line =
      "\t<SproutFile name=\"run\" type=\"bin\" hash=\"5D41402ABC4B2A76B9719D911017C592\" "
      "serverpath=\"" +
      bin + "run\" size=\"5\" permissions=\"1877\" " + "mtime=\"1700000000123456\"/>\n";
  EXPECT_NE(with_digests.text.find(program_line), std::string::npos) << with_digests.text;
  EXPECT_NE(with_digests.text.find("\t<SproutFile name=\"a&amp;b.cfg\" type=\"data\" "
                                   "hash=\"D41D8CD98F00B204E9800998ECF8427E\" serverpath=\"data/store1/a&amp;b.cfg\" "
                                   "size=\"0\" permissions=\"1604\" mtime=\""),
            std::string::npos)
      << with_digests.text;
  // A link from a ".symlink" file carries that file's permission bits.
  EXPECT_NE(with_digests.text.find("\t<SproutLink name=\"now\" type=\"bin\" serverpath=\"" + bin +
                                   "now\" link=\"run\" permissions=\"1600\"/>\n"),
            std::string::npos)
      << with_digests.text;

  const Built without = build(root(), "store1", 0);
  ASSERT_EQ(without.status, 0);
  EXPECT_EQ(without.text.find("hash="), std::string::npos) << without.text;
  EXPECT_NE(without.text.find("<SproutFile name=\"run\" type=\"bin\" serverpath=\"" + bin + "run\" size=\"5\""),
            std::string::npos)
      << without.text;
}

TEST_F(Repository, AnEmptyLinkFileIsSkippedWithAWarningAndTheListIsStillMade) {
  const std::string bin = std::string("bin/") + kPlatform + "/";
  add(bin + "warden");
  const std::string empty = add(bin + "lib/gone.so.symlink", "");
  add("data/store1/a.cfg");
  LogCapture log;
  const Built built = build(root(), "store1");
  ASSERT_EQ(built.status, 0);
  EXPECT_TRUE(log.contains("WARN", "Error reading link: " + empty)) << log.text();
  Parsed parsed;
  parse(built.text, &parsed);
  EXPECT_EQ(parsed.entries.size(), 2u) << built.text;
  EXPECT_EQ(built.text.find("gone"), std::string::npos);
}

// A name or link target XML cannot carry (not UTF-8, a control byte) is
// left out with a WARN naming it; the rest of the list is still made, so
// one such file never stops the updates of every node.
TEST_F(Repository, AnEntryWhoseNameXmlCannotCarryIsSkippedWithAWarning) {
  struct Case {
    const char* label;
    std::string path;    // below the root
    std::string target;  // a real link's target; empty: a file
    std::string warned;  // in the WARN line
  };
  const std::string bin = std::string("bin/") + kPlatform + "/";
  const std::vector<Case> cases = {
      {"Latin-1 file name", bin + "caf\xE9.txt", "", root() + "/" + bin + "caf\\xE9.txt"},
      {"file in a folder with a bad name", "data/store1/\xFF\xFE/a.cfg", "",
       root() + "/data/store1/\\xFF\\xFE/a.cfg"},
      {"control byte in the name", bin + "ctl\x01-x", "", root() + "/" + bin + "ctl\\x01-x"},
      {"link file with a bad target", bin + "bad.symlink", "", root() + "/" + bin + "bad -> lib\\xC3("},
      {"real link with a bad target", bin + "badlink", "lib\xC3(", root() + "/" + bin + "badlink -> lib\\xC3("},
  };
  add(bin + "warden");
  add("data/store1/a.cfg");
  for (const Case& c : cases) {
    if (!c.target.empty()) {
      link(c.path, c.target);
    } else {
      add(c.path, c.path.ends_with(".symlink") ? "lib\xC3(" : "x");
    }
  }
  LogCapture log;
  const Built built = build(root(), "store1");
  ASSERT_EQ(built.status, 0) << log.text();
  Parsed parsed;
  parse(built.text, &parsed);
  EXPECT_EQ(parsed.entries, (std::set<std::string>{"File bin warden " + bin + "warden",
                                                   "File data a.cfg data/store1/a.cfg"}))
      << built.text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(log.contains("WARN", c.warned)) << log.text();
  }
}

// A link file whose link would take the name of a file or a real link of
// its folder, or of an earlier link file, is left out with a WARN: the
// launcher must never be told to make two things of one path. Every path
// is listed once. One that takes a folder's name is listed (the launcher
// refuses to write through it).
TEST_F(Repository, ALinkFileWhoseLinkWouldTakeAnotherEntrysNameIsSkipped) {
  const std::string bin = std::string("bin/") + kPlatform + "/";
  add(bin + "a");
  const std::string over_file = add(bin + "a.symlink", "liba.so");
  add(bin + "d/inner");
  add(bin + "d.SYMLINK", "libd.so");
  link(bin + "l", "libl.so");
  const std::string over_link = add(bin + "l.symlink", "other.so");
  add(bin + "twice.symlink", "one.so");
  add(bin + "twice.Symlink", "two.so");
  add("data/store1/a.cfg");
  LogCapture log;
  const Built built = build(root(), "store1");
  ASSERT_EQ(built.status, 0) << log.text();
  Parsed parsed;
  parse(built.text, &parsed);
  std::multiset<std::string> paths;
  const pugi::xml_node list = parsed.doc.child("SproutFileList");
  for (const pugi::xml_node& e : list.children())
    if (std::string(e.name()) != "ServerInfo") paths.insert(e.attribute("serverpath").value());
  EXPECT_EQ(paths, (std::multiset<std::string>{bin + "a", bin + "d", bin + "d/inner", bin + "l", bin + "twice",
                                               "data/store1/a.cfg"}))
      << built.text;
  EXPECT_EQ(parsed.by_name[bin + "a"].name(), std::string("SproutFile"));
  EXPECT_EQ(std::string(parsed.by_name[bin + "l"].attribute("link").value()), "libl.so");
  const std::string twice = parsed.by_name[bin + "twice"].attribute("link").value();
  EXPECT_TRUE(twice == "one.so" || twice == "two.so") << twice;
  EXPECT_EQ(std::string(parsed.by_name[bin + "d"].attribute("link").value()), "libd.so");
  for (const std::string& skipped : {over_file, over_link})
    EXPECT_TRUE(log.contains("WARN", "Skipping fake symlink whose link would have the name of another entry of its "
                                     "folder: " + skipped))
        << skipped << "\n" << log.text();
  EXPECT_TRUE(log.contains("WARN", "Skipping fake symlink whose link would have the name of another entry of its "
                                   "folder: " + root() + "/" + bin + "twice."))
      << log.text();
}

// What makes the builder fail, with its status and line.
TEST_F(Repository, FailuresEndTheBuildWithTheirStatus) {
  struct Case {
    const char* label;
    std::string node;
    std::string platform;
    int status;
    std::string error;  // in an ERROR line; empty: none expected
  };
  add(std::string("bin/") + kPlatform + "/warden");
  add("data/store1/a.cfg");
  add(std::string("bin/") + kPlatform + "/locked.symlink", "x");
  const std::vector<Case> cases = {
      {"no data folder for the node", "store9", kPlatform, SE_APR_DIR,
       "Error opening directory: " + root() + "/data/store9/"},
      {"no bin folder for the platform", "store1", "other", SE_APR_DIR,
       "Error opening directory: " + root() + "/bin/other/"},
      {"a platform above the root", "store1", "../../x", SE_APR_PATHMERGE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    const Built built = build(root(), c.node, 1, c.platform);
    EXPECT_EQ(built.status, c.status);
    if (!c.error.empty()) {
      EXPECT_TRUE(log.contains("ERROR", c.error)) << log.text();
      EXPECT_TRUE(
          log.contains("ERROR", "TK_SPROUT_LISTFILES - Error " + std::to_string(c.status) + " building file list"))
          << log.text();
    }
  }
  if (geteuid() != 0) {
    // A ".symlink" file that cannot be read (digests off: its content is
    // the first read).
    chmod(repo_.file(std::string("bin/") + kPlatform + "/locked.symlink").c_str(), 0);
    LogCapture log;
    EXPECT_EQ(build(root(), "store1", 0).status, SE_APR_FILEOPEN);
    EXPECT_TRUE(log.contains("ERROR", "Error reading fake symlink: ")) << log.text();
  }
}

}  // namespace

// The archive operations: what they write is what the system's tar reads,
// and what they extract stays below the target whatever the archive holds.
#include "sprout/tgz.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "archive_test_support.h"
#include "kitbag/sys_err.h"
#include "support/child.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using quenzo_test::ScratchDir;
using sprout_test::EntrySpec;

// Checks the archive functions against the system's tar and against archives made to order,
// working in scratch folders. Round trips compare whole trees or entry maps, so a lost, added or
// altered entry shows. The extraction test runs a table of cases: a case may prepare the target,
// writes its archive, and then everything outside the target must be the same after untgz as
// before. An archive being written has to be closed before it is read back, since tgzclose writes
// its end.
quenzo_test::ChildResult run_tar(const std::vector<std::string>& args) {
  std::vector<std::string> command{"/usr/bin/tar"};
  command.insert(command.end(), args.begin(), args.end());
  return quenzo_test::run_child(command, std::chrono::seconds(60));
}

// A set, because the comparison is about which names are listed and not about their order.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// The fixed seed gives the same bytes in each run. Random content hardly compresses, so the
// archive stays about as large as its input.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(TgzArchive, WhatItStoresListsAndExtractsLikeTheSystemTar) {
  ScratchDir dir("tgz");
  // The entry name becomes 5 + 140 + 4 = 149 characters long, more than the 100 bytes of a tar
  // header's name field.
  const std::string long_folder(140, 'f');
  dir.write("src/warden", "program bytes\n");
  ::chmod(dir.file("src/warden").c_str(), 0755);
  dir.write("src/loader.cfg", "<config/>\n");
  ::chmod(dir.file("src/loader.cfg").c_str(), 0640);
  dir.write("src/empty", "");
  // Larger than the 64 KiB buffer, so append_file has to loop: four full blocks and 44 KiB.
  dir.write("src/big", random_bytes(300 * 1024, 7));
  // Nothing named libx.so.1 exists in src, so this can only be stored as a link, not by following
  // it.
  ASSERT_EQ(::symlink("libx.so.1", dir.file("src/libx.so").c_str()), 0);

  const std::vector<std::pair<std::string, std::string>> added{
      {"src/warden", "bin/warden"},   {"src/loader.cfg", "data/bundles/pos/loader.cfg"},
      {"src/empty", "bin/empty"},     {"src/big", "data/" + long_folder + "/big"},
      {"src/libx.so", "bin/libx.so"},
  };
  tgz_archive* tgz = tgzcreate(dir.file("a.tgz").c_str());
  ASSERT_NE(tgz, nullptr);
  for (const auto& [file, entry] : added) EXPECT_EQ(tgzappend(tgz, dir.file(file).c_str(), entry.c_str()), 0) << entry;
  ASSERT_EQ(tgzclose(tgz), 0);

  std::set<std::string> names;
  for (const auto& [file, entry] : added) names.insert(entry);
  const quenzo_test::ChildResult listed = run_tar({"-tzf", dir.file("a.tgz")});
  ASSERT_EQ(listed.status, 0) << listed.output;
  // Equal sets also show that no folder entries were added beside the five appended names.
  EXPECT_EQ(lines_of(listed.output), names);
  const quenzo_test::ChildResult verbose = run_tar({"-tvzf", dir.file("a.tgz")});
  EXPECT_NE(verbose.output.find("bin/libx.so -> libx.so.1"), std::string::npos) << verbose.output;

  // tar needs the folder given with -C to exist; untgz makes its target itself.
  fs::create_directories(dir.file("by_tar"));
  // With -p tar keeps the stored permission bits instead of applying the umask, as untgz has to.
  const quenzo_test::ChildResult extracted = run_tar({"-xpzf", dir.file("a.tgz"), "-C", dir.file("by_tar")});
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  ASSERT_EQ(untgz(dir.file("a.tgz").c_str(), dir.file("by_untgz").c_str(), 0, 0), 0);
  const auto tree = sprout_test::describe_tree(dir.file("by_untgz"));
  EXPECT_EQ(tree, sprout_test::describe_tree(dir.file("by_tar")));
  EXPECT_EQ(dir.read("by_untgz/data/" + long_folder + "/big"), dir.read("src/big"));
  // The mode is described in decimal: 0755 is 7*64 + 5*8 + 5 = 493, so the text begins with "493
  // ".
  EXPECT_EQ(tree.at("bin/warden").substr(0, 4), std::to_string(0755) + " ");
  EXPECT_EQ(tree.at("bin/libx.so").substr(tree.at("bin/libx.so").find(' ') + 1), "link libx.so.1");

  // And the other way round: an archive the system's tar made.
  const quenzo_test::ChildResult made = run_tar({"-czf", dir.file("sys.tgz"), "-C", dir.file("by_tar"), "."});
  // Archiving "." gives names that begin with "./" and entries for the folders, neither of which
  // tgzappend produced above.
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(untgz(dir.file("sys.tgz").c_str(), dir.file("from_sys").c_str(), 0, 0), 0);
  EXPECT_EQ(sprout_test::describe_tree(dir.file("from_sys")), sprout_test::describe_tree(dir.file("by_tar")));
}

// Copying one archive's entries into another keeps them as they are
// (content, link, permission bits), in their order, and only those the
// filter keeps; what cannot be copied fails with its status.
TEST(TgzArchive, CopiesTheEntriesAFilterKeepsAsTheyAre) {
  ScratchDir dir("tgzcopy");
  // One entry of each kind that matters: a folder, a file longer than the copy buffer (three
  // blocks of 64 KiB and 8 KiB), a link, an empty file and one for the filter to leave out.
  ASSERT_TRUE(sprout_test::write_archive(dir.file("from.tgz"), {{"bin", 'd'},
                                                                {"bin/warden", 'f', random_bytes(200 * 1024, 3)},
                                                                {"bin/libx.so", 'l', {}, "libx.so.1"},
                                                                {"data/a.cfg.sproutdelete", 'f', ""},
                                                                {"data/skip.cfg", 'f', "left out"}}));
  ::chmod(dir.write("own", "own bytes").c_str(), 0600);
  tgz_archive* tgz = tgzcreate(dir.file("to.tgz").c_str());
  ASSERT_NE(tgz, nullptr);
  // An entry of its own first, to show that tgzcopy adds to an archive already begun.
  ASSERT_EQ(tgzappend(tgz, dir.file("own").c_str(), "bin/own"), 0);
  std::vector<std::string> offered;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches the list
  // through user.
  const auto keep = [](const char* name, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(name);
    return std::string_view(name) == "data/skip.cfg" ? 0 : 1;
  };
  EXPECT_EQ(tgzcopy(tgz, dir.file("from.tgz").c_str(), keep, &offered), 0);
  ASSERT_EQ(tgzclose(tgz), 0);
  EXPECT_EQ(offered, (std::vector<std::string>{"bin/warden", "bin/libx.so", "data/a.cfg.sproutdelete", "data/skip.cfg"}))
      << "folders are passed over";
  auto from = sprout_test::read_archive(dir.file("from.tgz"));
  // The folder and the filtered file are the only expected differences, so they are taken out
  // before the maps are compared.
  from.erase("bin/");
  from.erase("data/skip.cfg");
  auto to = sprout_test::read_archive(dir.file("to.tgz"));
  // Looked up with count first, because operator[] would insert a missing entry.
  ASSERT_EQ(to.count("bin/own"), 1u);
  EXPECT_EQ(to["bin/own"].content, "own bytes");
  to.erase("bin/own");
  EXPECT_EQ(to, from);

  struct Case {
    const char* label;
    std::vector<EntrySpec> entries;  // empty: no archive at all
    int status;
  };
  const std::vector<Case> cases = {
      {"no archive", {}, SE_APR_FILEOPEN},
      {"an absolute name", {{"/etc/x", 'f', "x"}}, SE_BADPARAM},
      {"a \"..\" component", {{"bin/../../x", 'f', "x"}}, SE_BADPARAM},
      {"a hard link", {{"a", 'f', "x"}, {"b", 'h', {}, "a"}}, SE_NOTSUPPORTED},
      {"a device", {{"dev", 'c'}}, SE_NOTSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The position in the table makes the name, "bad-0.tgz" and so on, so an archive from one case
    // cannot serve another. The first case relies on its file not existing.
    const std::string from_path = dir.file(std::string("bad-") + std::to_string(&c - cases.data()) + ".tgz");
    if (!c.entries.empty()) {
      ASSERT_TRUE(sprout_test::write_archive(from_path, c.entries));
    }
    quenzo_test::LogCapture log;
    tgz_archive* out = tgzcreate(dir.file("out.tgz").c_str());
    ASSERT_NE(out, nullptr);
    // Without a filter each file or link is copied. In the hard link case "a" is therefore written
    // before "b" is refused.
    EXPECT_EQ(tgzcopy(out, from_path.c_str(), nullptr, nullptr), c.status);
    // The status is ignored: after a failed copy this archive is not whole anyway.
    tgzclose(out);
    EXPECT_TRUE(log.contains("ERROR", from_path)) << log.text();
  }
  // Not gzip-compressed.
  ASSERT_TRUE(sprout_test::write_archive(dir.file("plain.tar"), {{"a", 'f', "x"}}, false));
  tgz_archive* out = tgzcreate(dir.file("out.tgz").c_str());
  ASSERT_NE(out, nullptr);
  // libarchive could read this tar; it is the test for the gzip filter that refuses it.
  EXPECT_EQ(tgzcopy(out, dir.file("plain.tar").c_str(), nullptr, nullptr), SE_APR_FILEREAD);
  EXPECT_EQ(tgzcopy(nullptr, dir.file("from.tgz").c_str(), nullptr, nullptr), SE_BADPTR);
  EXPECT_EQ(tgzcopy(out, nullptr, nullptr, nullptr), SE_BADPTR);
  tgzclose(out);
}

// Everything below the scratch root but the target and the archive.
std::map<std::string, std::string> outside_of_target(const ScratchDir& dir) {
  std::map<std::string, std::string> all = sprout_test::describe_tree(dir.path());
  // The keys are paths relative to the scratch root.
  std::erase_if(all, [](const auto& item) { return item.first.starts_with("node/target") || item.first == "a.tgz"; });
  return all;
}

struct ExtractCase {
  // Names the case in failure messages.
  const char* label;
  // Writes the archive at the path, given the scratch root.
  std::function<void(const std::string& archive, const std::string& root)> make;
  // What untgz must return. Any value but 0 also requires an ERROR line with the archive's name.
  int status;
  // Checked below the target after a successful extraction.
  std::map<std::string, std::string> expect_inside = {};
  // Runs before make and before the first look at the surroundings, to put something into the
  // target beforehand.
  std::function<void(const std::string& target, const std::string& root)> prepare = {};
};

// A function of its own because ASSERT_TRUE returns from the function it stands in, which must
// therefore return void.
void entries(const std::string& archive, const std::vector<EntrySpec>& specs) {
  ASSERT_TRUE(sprout_test::write_archive(archive, specs));
}

TEST(TgzArchive, ExtractionStaysBelowTheTargetWhateverTheArchiveHolds) {
  const std::vector<ExtractCase> cases{
      {"a name that climbs",
       [](auto& a, auto&) {
         // Would land in "node", beside the target.
         entries(a, {{"../evil", 'f', "x"}});
       },
       SE_BADPARAM},
      {"a name that climbs inside",
       [](auto& a, auto&) {
         // Climbs out only after stepping into "bin", so a look at the start of the name would not
         // be enough.
         entries(a, {{"bin/../../evil", 'f', "x"}});
       },
       SE_BADPARAM},
      {"an absolute name",
       [](auto& a, auto& root) {
         // The path lies within the scratch root, so a file written there would show in the
         // comparison.
         entries(a, {{root + "/outside/abs", 'f', "x"}});
       },
       SE_BADPARAM},
      {"a link to outside, then an entry below the link",
       [](auto& a, auto&) {
         // Already the link is refused: it climbs two levels at depth 0. The entry below it is not
         // reached.
         entries(a, {{"lnk", 'l', "", "../../outside"}, {"lnk/evil", 'f', "x"}});
       },
       SE_BADPARAM},
      {"an absolute link",
       [](auto& a, auto& root) {
         entries(a, {{"lnk", 'l', "", root + "/outside"}});
       },
       SE_BADPARAM},
      {"an entry written through a link that stays inside",
       [](auto& a, auto&) {
         // The link itself is allowed, as it climbs nowhere. The refusal comes from
         // passes_through_link, which finds "lnk" on disk as a link on the way to "lnk/evil".
         entries(a, {{"sub", 'd'}, {"lnk", 'l', "", "sub"}, {"lnk/evil", 'f', "x"}});
       },
       SE_BADPARAM},
      {"a link that climbs through another link",
       [](auto& a, auto&) {
         // By its text the second target steps down twice and up twice. But "a" points to ".", so
         // "a/a" is still the target folder and "../.." from there reaches the scratch root.
         entries(a, {{"a", 'l', "", "."}, {"b", 'l', "", "a/a/../../outside"}});
       },
       SE_BADPARAM},
      {"a hard link to outside",
       [](auto& a, auto&) {
         // The name of a hard link's file follows the same rule as an entry name, so ".." is
         // refused.
         entries(a, {{"hl", 'h', "", "../../outside/victim"}});
       },
       SE_BADPARAM},
      {"an absolute hard link",
       [](auto& a, auto& root) {
         entries(a, {{"hl", 'h', "", root + "/outside/victim"}});
       },
       SE_BADPARAM},
      {"a hard link that moves a link to another depth",
       [](auto& a, auto&) {
         // At depth 2 the link may climb two levels and is written. As "h" it would stand at depth
         // 0 and lead two levels above the target, so the hard link is refused.
         entries(a, {{"a/b/c", 'l', "", "../../x"}, {"h", 'h', "", "a/b/c"}});
       },
       SE_BADPARAM},
      {"a device node",
       [](auto& a, auto&) {
         entries(a, {{"dev", 'c'}});
       },
       SE_NOTSUPPORTED},
      {"a truncated archive",
       [](auto& a, auto&) {
         // Random content keeps the compressed file near 256 KiB, so cutting it in half ends it in
         // the middle of the entry's data.
         entries(a, {{"big", 'f', random_bytes(256 * 1024, 3)}});
         fs::resize_file(a, fs::file_size(a) / 2);
       },
       SE_APR_FILEREAD},
      {"bytes that are not gzip",
       [](auto& a, auto&) { quenzo_test::write_text(a, std::string(4096, 'Q') + "not an archive"); }, SE_APR_FILEREAD},
      {"a tar that is not compressed",
       [](auto& a, auto&) {
         // The false writes the tar without gzip; its structure is valid, and only the missing
         // compression makes it fail.
         ASSERT_TRUE(sprout_test::write_archive(a, {{"plain", 'f', "x"}}, false));
       },
       SE_APR_FILEREAD},
      {"an empty file", [](auto& a, auto&) { quenzo_test::write_text(a, ""); }, SE_APR_FILEREAD},
      {"links and hard links that stay inside",
       [](auto& a, auto&) {
         // "data/x" climbs one level from depth 1, the highest allowed. The hard link comes after
         // its file, which must already be on disk to be linked.
         entries(a, {{"bin/libx.so.1", 'f', "lib"},
                     {"bin/libx.so", 'l', "", "libx.so.1"},
                     {"data/x", 'l', "", "../bin/libx.so.1"},
                     {"bin/again", 'h', "", "bin/libx.so.1"}});
       },
       0,
       {{"bin/libx.so.1", "lib"}, {"bin/again", "lib"}, {"data/x", "lib"}, {"bin/libx.so", "lib"}}},
      {"an entry in the place of an existing link is written in place of the link",
       [](auto& a, auto&) {
         entries(a, {{"bin/x", 'f', "new"}});
       },
       0,
       {{"bin/x", "new"}},
       [](const std::string& target, const std::string& root) {
         fs::create_directories(target + "/bin");
         // Writing through this link would put "new" into the victim file, which is compared after
         // each case.
         fs::create_symlink(root + "/outside/victim", target + "/bin/x");
       }},
  };

  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each case, so nothing extracted earlier can influence the next.
    ScratchDir dir("untgz");
    dir.write("outside/victim", "victim");
    const std::string archive = dir.file("a.tgz");
    // Two levels below the scratch root, so that "../../outside" in the cases names the folder
    // made above.
    const std::string target = dir.file("node/target");
    fs::create_directories(target);
    if (c.prepare) c.prepare(target, dir.path());
    c.make(archive, dir.path());
    // Taken after prepare and make, so any difference found later comes from untgz.
    const auto before = outside_of_target(dir);

    quenzo_test::LogCapture log;
    EXPECT_EQ(untgz(archive.c_str(), target.c_str(), 0, 0), c.status);
    EXPECT_EQ(outside_of_target(dir), before);
    EXPECT_EQ(dir.read("outside/victim"), "victim");
    if (c.status != 0) {
      EXPECT_TRUE(log.contains("ERROR", "a.tgz")) << log.text();
    }
    // Links are followed when reading, so "data/x" giving "lib" shows that its target is found.
    for (const auto& [name, content] : c.expect_inside)
      EXPECT_EQ(quenzo_test::read_text(target + "/" + name), content) << name;
    // Only the last case has a prepare step; its link must have given way to a regular file.
    if (c.prepare) {
      EXPECT_FALSE(fs::is_symlink(target + "/bin/x"));
    }
  }
}

TEST(TgzArchive, RefusesBadArgumentsAndFilesWithAStatus) {
  ScratchDir dir("tgzargs");
  dir.write("file", "x");
  fs::create_directories(dir.file("folder"));
  // Opening the archive creates a file but no folders, so a missing parent means no handle.
  EXPECT_EQ(tgzcreate(dir.file("missing/a.tgz").c_str()), nullptr);

  tgz_archive* tgz = tgzcreate(dir.file("a.tgz").c_str());
  ASSERT_NE(tgz, nullptr);
  const struct {
    const char* file;
    const char* entry;
    int status;
  } appends[] = {
      {"file", "../x", SE_BADPARAM},      {"file", "/x", SE_BADPARAM},       {"file", "", SE_BADPARAM},
      {"file", "a/../../x", SE_BADPARAM}, {"missing", "x", SE_APR_FILEOPEN}, {"folder", "x", SE_NOTSUPPORTED},
  };
  // Each of these fails before a header is written, so the same handle stays usable for the good
  // entry below.
  for (const auto& a : appends)
    EXPECT_EQ(tgzappend(tgz, dir.file(a.file).c_str(), a.entry), a.status) << a.file << " as " << a.entry;
  EXPECT_EQ(tgzappend(nullptr, dir.file("file").c_str(), "x"), SE_BADPTR);
  EXPECT_EQ(tgzappend(tgz, dir.file("file").c_str(), "ok"), 0);
  ASSERT_EQ(tgzclose(tgz), 0);
  EXPECT_EQ(sprout_test::read_archive(dir.file("a.tgz")).size(), 1u);  // refused names left nothing behind

  quenzo_test::LogCapture log;
  EXPECT_EQ(untgz(dir.file("none.tgz").c_str(), dir.file("t").c_str(), 0, 0), SE_APR_FILEOPEN);
  // The archive is a good one, so the status can only come from the flags.
  EXPECT_EQ(untgz(dir.file("a.tgz").c_str(), dir.file("t").c_str(), 1, 0), SE_BADPARAM);
  // The target is an existing regular file: no folder can be made there, and the stat check turns
  // that into the status.
  EXPECT_EQ(untgz(dir.file("a.tgz").c_str(), dir.file("file").c_str(), 0, 0), SE_APR_FILEOPEN);
  EXPECT_EQ(untgz(nullptr, dir.file("t").c_str(), 0, 0), SE_BADPTR);
  EXPECT_EQ(tgzclose(nullptr), 0);
}

}  // namespace

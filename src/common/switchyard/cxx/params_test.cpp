// Parameter lists: what a payload reads as, and what the appender writes.
#include "switchyard/cxx/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

using switchyard::ParamList;
using switchyard::ParamValues;
using switchyard::param_count;
using switchyard::read_buffer_params;
using switchyard::read_params;
using namespace std::string_literals;

// One payload and what it reads as in two ways. The length of `every` also yields the expected
// param_count, so a row must list all the texts there even when `count` is smaller.
struct ReadCase {
  const char* label;
  std::string payload;
  bool null_data;
  size_t count;        // slots asked for
  ParamValues fixed;   // read with the count
  ParamValues every;   // read without one
};

TEST(ParamsRead, PayloadsReadAsTheirTexts) {
  const std::optional<std::string> missing;
  // A NUL ends a text rather than separating two, so a last NUL starts no further one: "a\0\0"
  // holds "a" and "", and a third slot stays missing. Bytes after the last NUL still make a text.
  const std::vector<ReadCase> cases = {
      {"no data", "", true, 2, {missing, missing}, {}},
      {"empty payload", "", false, 1, {missing}, {}},
      {"one text without NUL", "abc", false, 2, {"abc", missing}, {"abc"}},
      {"one text with its NUL", "abc\0"s, false, 2, {"abc", missing}, {"abc"}},
      {"a lone NUL is one empty text", "\0"s, false, 2, {"", missing}, {""}},
      {"empty text inside", "a\0\0b"s, false, 3, {"a", "", "b"}, {"a", "", "b"}},
      {"empty text last, counted", "a\0\0"s, false, 3, {"a", "", missing}, {"a", ""}},
      {"leading empty text", "\0b\0"s, false, 2, {"", "b"}, {"", "b"}},
      {"more texts than slots", "a\0b\0c\0"s, false, 2, {"a", "b"}, {"a", "b", "c"}},
      {"no slot asked for", "a\0b"s, false, 0, {}, {"a", "b"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // std::string::data() is never null, so a null pointer needs a flag of its own.
    const char* data = c.null_data ? nullptr : c.payload.data();
    const auto size = static_cast<int32_t>(c.payload.size());
    EXPECT_EQ(read_buffer_params(data, size, c.count), c.fixed);
    // A missing slot does not count while an empty text does: "a\0\0" with three slots gives 2,
    // and three texts with two slots also give 2.
    EXPECT_EQ(param_count(c.fixed), c.every.size() < c.count ? c.every.size() : c.count);
    EXPECT_EQ(read_buffer_params(data, size), c.every);
  }
}

TEST(ParamsRead, TheLastTextEndsAtTheCountedSize) {
  // The bytes beyond the size belong to no text, whatever they hold.
  const std::string buffer = "ab\0cdXYZ"s;
  // Five bytes cover ab, the NUL and cd, so the second text ends without a NUL of its own. A
  // negative size reads as no text at all.
  EXPECT_EQ(read_buffer_params(buffer.data(), 5), (ParamValues{"ab", "cd"}));
  EXPECT_EQ(read_buffer_params(buffer.data(), -1), ParamValues{});
}

TEST(ParamsRead, MessagePayloadAndNullMessage) {
  std::string payload = "7\0\0x"s;
  MB_Message message{};
  message.size = static_cast<int32_t>(payload.size());
  message.data = payload.data();
  EXPECT_EQ(read_params(&message, 4), (ParamValues{"7", "", "x", std::nullopt}));
  EXPECT_EQ(read_params(&message), (ParamValues{"7", "", "x"}));
  EXPECT_EQ(read_params(nullptr, 2), ParamValues(2));
  EXPECT_EQ(read_params(nullptr), ParamValues{});
}

struct BuildCase {
  const char* label;
  std::vector<const char*> texts;  // NULL adds an empty text
  std::string terminated;
  std::string joined;
};

TEST(ParamsBuild, TextsAreWrittenEachWithOneNul) {
  const std::vector<BuildCase> cases = {
      {"no text", {}, "", ""},
      {"one text", {"abc"}, "abc\0"s, "abc"},
      {"empty texts", {"", "x", ""}, "\0x\0\0"s, "\0x\0"s},
      {"a NULL text is empty", {"a", nullptr, "b"}, "a\0\0b\0"s, "a\0\0b"s},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.label);
    ParamList list;
    for (const char* text : c.texts) list.add(text);
    EXPECT_EQ(list.count(), c.texts.size());
    EXPECT_EQ(list.terminated(), c.terminated);
    // joined() drops just the last NUL: "", "x" and "" give four bytes terminated and three
    // joined. The result carries its own length, as a copy that stopped at the first NUL would be
    // empty here.
    EXPECT_EQ(std::string(list.joined()), c.joined);
  }
}

TEST(ParamsBuild, WhatIsBuiltReadsBackAsTheWireHasIt) {
  // A text holding a NUL travels as two texts; an empty one stays empty.
  ParamList list;
  list.add("a\0b"s).add(std::string()).add("c");
  // count() follows the calls of add, not the texts on the wire: three adds write the seven bytes
  // a, NUL, b, NUL, NUL, c, NUL, which read back as four texts.
  EXPECT_EQ(list.count(), 3u);
  const std::string& wire = list.terminated();
  EXPECT_EQ(read_buffer_params(wire.data(), static_cast<int32_t>(wire.size())), (ParamValues{"a", "b", "", "c"}));
  const std::string joined(list.joined());
  EXPECT_EQ(read_buffer_params(joined.data(), static_cast<int32_t>(joined.size()), 5),
            (ParamValues{"a", "b", "", "c", std::nullopt}));
}

}  // namespace

// The replica's checks of what Replicator and the master send: commit
// ids, instance texts, sequencer values, and the stored commit id read
// back as the same 64 bits.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cupboard/cupboard.h"
#include "larder.h"

namespace larder {
namespace {

// The limit of 63 counts characters and not digits of value: 62 zeros and a 7 still give 7, while
// one more zero gives nothing, although the number is the same.
TEST(ReplicaTexts, CommitIdsAreUnsigned64BitNumbersOfAtMost63Characters) {
  struct Case {
    std::string text;
    std::optional<uint64_t> id;
  };
  const Case cases[] = {
      {"100", 100},
      {"18446744073709551615", UINT64_MAX},
      {"9223372036854775809", 9223372036854775809ULL},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {"-1", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {std::string(62, '0') + "7", 7},  // 63 characters: still read
      {std::string(63, '0') + "7", std::nullopt},  // 64: refused, not cut
  };
  // A refused text must compare equal to an empty optional, so a parser that gave 0 for bad input
  // would fail here.
  for (const Case& c : cases) EXPECT_EQ(parse_commit_id(c.text), c.id) << c.text;
}

// With two instances only 0 and 1 pass, and with a count of 0 instance 0 still does. When multi is
// false the count does not matter, so 5 is accepted, but the text must still be a number.
TEST(ReplicaTexts, InstanceTextsNameAnInstanceOfTheReplicaOrNothing) {
  struct Case {
    const char* text;
    bool multi;
    int instances;
    std::optional<int> instance;
  };
  const Case cases[] = {
      {"0", true, 2, 0},         {"1", true, 2, 1},          {"01", true, 2, 1},
      {"2", true, 2, std::nullopt}, {"-1", true, 2, std::nullopt}, {"../x", true, 2, std::nullopt},
      {"1x", true, 2, std::nullopt}, {"", true, 2, std::nullopt},  {"0", true, 0, 0},
      {"1", true, 0, std::nullopt}, {"5", false, 2, 5},           {"x", false, 2, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replica_instance(c.text, c.multi, c.instances), c.instance) << c.text << " " << c.instances;
}

TEST(ReplicaTexts, TheSequencerValueComesFromTheSeqElement) {
  // The text stops inside the opening quote of the attribute, so each case below supplies the
  // value and its closing quote. Without the closing quote, 42 is not read at all.
  const std::string event = "<Event subject=\"REPLICATE_SEQUENCER\" type=\"OrderIdGen\"><Seq no=\"";
  EXPECT_EQ(sequence_value(event + "42\"/></Event>"), 42u);
  EXPECT_EQ(sequence_value(event + "18446744073709551615\"/></Event>"), UINT64_MAX);
  EXPECT_EQ(sequence_value(event + "4'2\"/></Event>"), std::nullopt);
  EXPECT_EQ(sequence_value(event + "\"/></Event>"), std::nullopt);
  EXPECT_EQ(sequence_value(event + "42"), std::nullopt);
  EXPECT_EQ(sequence_value("<Event/>"), std::nullopt);
}

// A negative text stands for the same bits read as unsigned: -9223372036854775807 plus 2^64 is
// 9223372036854775809.
TEST(ReplicaTexts, TheStoredCommitIdIsReadAsTheSame64Bits) {
  struct Case {
    const char* value;
    uint64_t id;
  };
  const Case cases[] = {
      {"-1", UINT64_MAX},
      {"-9223372036854775807", 9223372036854775809ULL},
      {"100", 100},
      {nullptr, 0},  // NULL
      {"1.8e19", 0},  // a real never counts as an id
  };
  for (const Case& c : cases) {
    SqlDBColumn column{1, c.value ? SQL_TEXT : SQL_NULL, "Id", 0, c.value};
    SqlDBRow row{1, 1, &column};
    // The start value differs from each expected id, so the rows that expect 0 prove that the
    // function wrote it.
    uint64_t id = 12345;
    lastReplicaCommitId(&id, &row);
    EXPECT_EQ(id, c.id) << (c.value ? c.value : "NULL");
  }
}

}  // namespace
}  // namespace larder

/*
 * Tests load_read_ids and save_read_ids against read.json in a per-test folder. Loading adds the
 * file's ids to the set it is given. It adds nothing when the file is missing or is not wholly a
 * JSON array of strings. Saving writes a pretty array and drops a failed write without a report.
 */
#include "vyr/records/read_marks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "vyr/util/file.h"

namespace vyr {
namespace {

using Ids = std::unordered_set<std::string>;

class ReadMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("vyr-read-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& text) {
    ASSERT_TRUE(write_whole_file(dir_ + "/read.json", text).ok());
  }
  std::string file() {
    auto r = read_file(dir_ + "/read.json");
    return r.ok() && r->has_value() ? **r : "<none>";
  }
  // The starting set is taken by value, loaded into and returned, so each case can begin with
  // marks already held.
  Ids load(Ids start = {}) {
    load_read_ids(dir_, start);
    return start;
  }

  std::string dir_;
};

TEST_F(ReadMarks, MissingFileLeavesTheSetAsItWas) {
  EXPECT_EQ(load(), Ids{});
  EXPECT_EQ(load({"kept"}), Ids{"kept"});
}

TEST_F(ReadMarks, FileIsTakenWholeOrNotAtAll) {
  struct Case {
    const char* text;
    Ids want;
  };
  // Any defect anywhere in the text gives an empty result, never the ids read before it. A
  // repeated id collapses because the target is a set.
  const Case cases[] = {
      {"[]", {}},
      {"[\"a\",\"b\"]", {"a", "b"}},
      {"[\"a\", \"a\"]", {"a"}},     // one mark per id
      {"[\"a\"]  \n\t\r\n", {"a"}},  // blanks after the array
      {"  [\"a\"]", {"a"}},
      {"[\"a\\u00e9\\\"q\"]", {"a\xC3\xA9\"q"}},  // escapes
      {"[\"a\"] x", {}},                          // trailing text
      {"[\"a\"][]", {}},
      {"{\"a\":1}", {}},          // an object
      {"7", {}},                  // a number
      {"[\"a\", 1, \"b\"]", {}},  // one element not a string
      {"[\"a\", null]", {}},
      {"[\"a\"", {}},  // truncated
      {"", {}},
      {"\xFF\xFE[]", {}},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(load(), c.want) << c.text;
  }
}

TEST_F(ReadMarks, LoadAddsToMarksAlreadyHeld) {
  write("[\"b\",\"c\"]");
  // Marks already held stay, and "b" appears once even though both sides have it.
  EXPECT_EQ(load({"a", "b"}), (Ids{"a", "b", "c"}));
}

TEST_F(ReadMarks, SavedTextShapes) {
  save_read_ids(dir_, {});
  // An empty set is written as "[]" on one line, with no trailing newline.
  EXPECT_EQ(file(), "[]");
  save_read_ids(dir_, {"e1"});
  EXPECT_EQ(file(), "[\n  \"e1\"\n]");
  save_read_ids(dir_, {"q\"uote\n"});
  EXPECT_EQ(file(), "[\n  \"q\\\"uote\\n\"\n]");
}

TEST_F(ReadMarks, SaveThenLoadGivesTheSameSet) {
  // The set includes the empty id and a multibyte one. Set order is not fixed, so only the text's
  // opening and ending are checked.
  const Ids ids = {"a", "b", "c", "\xE2\x82\xAC", ""};
  save_read_ids(dir_, ids);
  EXPECT_EQ(load(), ids);
  const std::string text = file();
  EXPECT_EQ(text.substr(0, 2), "[\n");
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ReadMarks, FailedWriteIsDroppedSilently) {
  // A directory in the file's place makes the open fail (permissions do not stop root).
  std::filesystem::create_directories(dir_ + "/read.json");
  save_read_ids(dir_, {"a"});
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/read.json"));
  // The save must not create the missing folder.
  save_read_ids(dir_ + "/missing-dir", {"a"});
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing-dir"));
}

}  // namespace
}  // namespace vyr

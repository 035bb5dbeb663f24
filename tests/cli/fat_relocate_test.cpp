// Deleted FAT32 entries whose start cluster lost its high word (the
// fat_relocate image): the listing guesses the start again for exactly those
// entries, says so in both forms, and lists the deleted folder's files. That
// they come back byte-identical is checked by the recover test on the image.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

struct Listed {
  bool deleted = false;
  bool guessed = false;
};

std::map<std::string, Listed> ListJson(const std::string& image) {
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "list", image, "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, Listed> out;
  for (const std::string& line : SplitLines(r.out)) {
    if (line.empty() || line[0] != '{') continue;
    const nlohmann::json j = nlohmann::json::parse(line);
    if (!j.contains("path")) continue;
    out[j.value("path", "")] = Listed{j.value("deleted", false), j.value("start_guessed", false)};
  }
  return out;
}

TEST(FatRelocate, OnlyEntriesThatLostTheirHighWordAreMovedAndMarked) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_relocate");
  const std::map<std::string, Listed> listed = ListJson(image);
  struct Case {
    const char* path;
    bool deleted;
    bool guessed;
  };
  // The cleared entries, the deleted folder's files among them; then the
  // live entries and the deleted file whose high word was kept. Deleted 8.3
  // names without a long name have lost their first letter.
  const Case cases[] = {
      {"/!HOTO.JPG", true, true},          {"/!ICTURE.PNG", true, true},   {"/!APER.PDF", true, true},
      {"/!OTES.TXT", true, true},          {"/!LBUM", true, true},         {"/!LBUM/!EACH.JPG", true, true},
      {"/!LBUM/!EADME.TXT", true, true},   {"/LIVE.TXT", false, false},    {"/INSIDE", false, false},
      {"/INSIDE/LIVE2.TXT", false, false}, {"/!IGHKEPT.BIN", true, false},
  };
  for (const Case& c : cases) {
    const auto it = listed.find(c.path);
    ASSERT_NE(it, listed.end()) << c.path << " is not listed";
    EXPECT_EQ(it->second.deleted, c.deleted) << c.path;
    EXPECT_EQ(it->second.guessed, c.guessed) << c.path;
  }
}

TEST(FatRelocate, TheReadableListingSaysTheStartWasGuessed) {
  SOLVANE_FIXTURE_IMAGE(image, "fat_relocate");
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "list", image});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  int guessed = 0;
  for (const std::string& line : SplitLines(r.out)) {
    const bool marked = line.find("(start guessed)") != std::string::npos;
    // The filler below cluster 65,536 would not fit where its neighbours
    // point: it stays.
    if (line.find("/!ILLER.BIN") != std::string::npos) {
      EXPECT_FALSE(marked) << line;
    }
    if (marked) ++guessed;
    if (line.find("/LIVE.TXT") != std::string::npos || line.find("/!IGHKEPT.BIN") != std::string::npos) {
      EXPECT_FALSE(marked) << line;
    }
    if (line.find("/!HOTO.JPG") != std::string::npos) {
      EXPECT_TRUE(marked) << line;
    }
  }
  EXPECT_EQ(guessed, 7) << r.out;
}

}  // namespace
}  // namespace solvane::clitest

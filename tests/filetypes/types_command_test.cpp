// `solvane types`: every registered type once, as JSON lines or as text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "cli/run_command.h"

namespace solvane {
namespace {

using clitest::CommandResult;
using clitest::RunCommand;

// Each stdout line is one JSON object. 126 lines and 126 distinct ids mean no type appears twice;
// ids run from 36 to 175, every class lies in 6..12 and every type is enabled.
TEST(TypesCommand, JsonListsEveryRegisteredTypeOnce) {
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "types", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::set<int> ids;
  int count = 0;
  while (std::getline(lines, line)) {
    const nlohmann::json j = nlohmann::json::parse(line);
    ++count;
    ids.insert(j.at("id").get<int>());
    EXPECT_GE(j.at("class").get<int>(), 6);
    EXPECT_LE(j.at("class").get<int>(), 12);
    EXPECT_TRUE(j.at("enabled").get<bool>());
    // Id 82 is checked field by field, including its whole extension list.
    if (j.at("id") == 82) {
      EXPECT_EQ(j.at("extension"), "mpg");
      EXPECT_EQ(j.at("extensions"), nlohmann::json({"mpg", "mpeg", "vob", "m2v", "h264"}));
      EXPECT_EQ(j.at("className"), "Video");
      // The shipped language is English: the description comes from its table.
      EXPECT_EQ(j.at("description"), "MPEG video");
    }
  }
  EXPECT_EQ(count, 126);
  EXPECT_EQ(ids.size(), 126u);
  EXPECT_EQ(*ids.begin(), 36);
  EXPECT_EQ(*ids.rbegin(), 175);
}

TEST(TypesCommand, TextGroupsTypesUnderTheirClass) {
  const CommandResult r = RunCommand({SOLVANE_CLI_PATH, "types"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::size_t photo = r.out.find("Photo\n");
  const std::size_t image = r.out.find("Image\n");
  ASSERT_NE(photo, std::string::npos);
  ASSERT_NE(image, std::string::npos);
  // "Photo\n" is six characters, so Image's heading follows Photo's directly.
  EXPECT_EQ(photo + 6, image);  // "Photo" has no types
  // Rows: the id right-aligned in five columns, the extension, the description, then the
  // extensions in parentheses.
  EXPECT_NE(r.out.find("   46  jpg       JPEG image   (jpg)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   44  png       PNG image   (png)\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace solvane

// A partition under 50 MiB that holds a file system is a volume like any
// other, in a GPT as in an MBR: `partitions` lists it, `list` opens it under
// the number `partitions` gives it and shows its files, and `devices` lists
// it below a disk whose partitions the kernel knows (a loop device over the
// image with its partitions scanned).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "fixtures/fixture_paths.h"

namespace solvane::clitest {
namespace {

struct Small {
  const char* image;
  unsigned long long start;  // the small partition's first sector
  const char* label;
};

// The JSON records of a command's output that have the small partition's start.
std::vector<nlohmann::json> RecordsAt(const std::string& out, unsigned long long start) {
  std::vector<nlohmann::json> found;
  for (const std::string& line : SplitLines(out)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("start", 0ull) == start && j.value("kind", 0) == 3) found.push_back(j);
  }
  return found;
}

class SmallPartitions : public ::testing::TestWithParam<Small> {};

TEST_P(SmallPartitions, ListedByPartitionsListAndDevices) {
  const Small& c = GetParam();
  SOLVANE_FIXTURE_IMAGE(image, c.image);
  const CommandResult parts = RunCommand({SOLVANE_CLI_PATH, "partitions", image, "--json"});
  ASSERT_EQ(parts.exitCode, 0) << parts.err;
  const std::vector<nlohmann::json> listed = RecordsAt(parts.out, c.start);
  ASSERT_EQ(listed.size(), 1u) << parts.out;
  EXPECT_EQ(listed[0].value("fs", ""), "FAT16");
  EXPECT_EQ(listed[0].value("label", ""), c.label);

  const std::string number = std::to_string(listed[0].value("index", 0));
  const CommandResult list = RunCommand({SOLVANE_CLI_PATH, "list", image, "--volume", number});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find(c.label), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("/README.TXT"), std::string::npos) << list.out;

  if (!fixtures::IsRoot()) GTEST_SKIP() << "a loop device needs root";
  const CommandResult loop = RunCommand({"losetup", "--read-only", "--partscan", "--find", "--show", image});
  if (loop.exitCode != 0 || loop.out.empty()) GTEST_SKIP() << "no free loop device";
  const std::string dev = SplitLines(loop.out)[0];
  const CommandResult devices = RunCommand({SOLVANE_CLI_PATH, "devices", "--json"});
  RunCommand({"losetup", "-d", dev});
  EXPECT_EQ(devices.exitCode, 0) << devices.err;
  bool found = false;
  for (const nlohmann::json& j : RecordsAt(devices.out, c.start)) {
    found = found || (j.value("device", "") == dev && j.value("fs", "") == "FAT16" && j.value("label", "") == c.label);
  }
  EXPECT_TRUE(found) << devices.out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SmallPartitions,
                         ::testing::Values(Small{"gpt", 370688, "GPTSMALL"}, Small{"mbr_primary", 698368, "SMALL16"}),
                         [](const ::testing::TestParamInfo<Small>& param) { return std::string(param.param.image); });

}  // namespace
}  // namespace solvane::clitest

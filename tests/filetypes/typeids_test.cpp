// The named type ids and structure kinds against the catalogue: each name in
// typeids.h is the primary extension the registration table gives its id,
// every registered type with an extension has its name, and the structure
// kinds are distinct ids of their own range.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/text.h"
#include "filetypes/filetypes.h"
#include "filetypes/typeids.h"

namespace solvane {
namespace {

// name -> value of every "inline constexpr u32 kName = N;" in a source file.
std::map<std::string, u32> ConstantsOf(const std::string& relativePath, const std::string& prefix) {
  std::ifstream in(std::string(SOLVANE_SOURCE_DIR) + "/" + relativePath);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const std::regex constant("inline constexpr u32 (" + prefix + "\\w+) = (\\d+);");
  std::map<std::string, u32> out;
  for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it) {
    out[(*it)[1].str()] = static_cast<u32>(std::stoul((*it)[2].str()));
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(TypeIds, EachNameIsItsTypesExtensionAndEveryTypeHasOne) {
  BuildFileTypeCatalogue();
  const std::map<std::string, u32> names = ConstantsOf("src/filetypes/typeids.h", "k");
  ASSERT_FALSE(names.empty());
  std::set<u32> named;
  for (const auto& [name, id] : names) {
    const FileTypeInfo* type = FileTypeById(id);
    ASSERT_NE(type, nullptr) << name;
    EXPECT_TRUE(IsRegisteredFileType(id)) << name << " = " << id;
    EXPECT_EQ(Lower(name.substr(1)), Lower(ToUtf8(type->extension))) << name << " = " << id;
    EXPECT_TRUE(named.insert(id).second) << name << " names an id twice";
  }
  for (const FileTypeInfo& type : CopyFileTypes(false)) {
    // The group types (Word, Excel, PowerPoint, camera photos) file others.
    if (type.typeId >= kWordGroupType && type.typeId <= kCameraPhotoType) continue;
    if (!IsRegisteredFileType(type.typeId) || type.extension.empty() || type.extension == u"XXX") continue;
    EXPECT_EQ(named.count(type.typeId), 1u) << "no name for " << type.typeId << " (" << ToUtf8(type.extension) << ")";
  }
}

TEST(TypeIds, StructureKindsAreDistinctIdsOfTheirOwnRange) {
  BuildFileTypeCatalogue();
  const std::map<std::string, u32> kinds = ConstantsOf("src/filetypes/filetypes.h", "kKind");
  std::set<u32> seen;
  for (const auto& [name, id] : kinds) {
    if (name == "kKindNameCount") continue;
    EXPECT_GT(id, kLastVideoPieceType) << name;
    EXPECT_LT(id, kKindNameCount) << name;
    EXPECT_FALSE(IsRegisteredFileType(id)) << name;
    EXPECT_TRUE(seen.insert(id).second) << name << " shares its id";
  }
  EXPECT_EQ(seen.size(), 12u);
}

}  // namespace
}  // namespace solvane

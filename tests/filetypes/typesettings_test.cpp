// The file-type switches: the settings tree, its tri-state classes, the scan
// filter and the text form of the selection.
#include <gtest/gtest.h>

#include <algorithm>

#include "filetypes/typesettings.h"

namespace solvane {
namespace {

// SetUp snapshots the settings; TearDown turns every type in that snapshot on and applies it, so
// each test starts with all types enabled.
class TypeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = CopyFileTypeSettings(); }
  void TearDown() override {
    for (FileTypeInfo& t : saved_.types) t.enabled = kEnabled;
    ASSERT_TRUE(ApplyFileTypeSettings(saved_));
  }
  FileTypeSettings saved_;
};

// classId must be one of the tree's items, since the found iterator is dereferenced as is.
const SettingsClassItem& ItemOf(const std::vector<SettingsClassItem>& tree, u32 classId) {
  return *std::find_if(tree.begin(), tree.end(), [&](const auto& item) { return item.classId == classId; });
}

TEST_F(TypeSettingsTest, TreeListsEachClassWithItsTypes) {
  FileTypeSettings s = CopyFileTypeSettings();
  const std::vector<SettingsClassItem> tree = BuildSettingsTree(s);
  // Seven classes, ids 6 to 12 in order, all checked. Their 126 children match the count the types
  // command lists, and type 147 is never one of them.
  ASSERT_EQ(tree.size(), 7u);
  std::size_t children = 0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    EXPECT_EQ(tree[i].classId, 6 + i);
    EXPECT_EQ(tree[i].state, CheckState::kChecked);
    children += tree[i].children.size();
    for (const SettingsTypeItem& t : tree[i].children) {
      EXPECT_NE(t.typeId, 147u);
      EXPECT_TRUE(t.checked);
    }
  }
  EXPECT_EQ(children, 126u);
  const SettingsClassItem& photo = ItemOf(tree, kClassPhoto);
  EXPECT_EQ(photo.text, u"Photo");
  EXPECT_TRUE(photo.children.empty());
  const SettingsClassItem& image = ItemOf(tree, kClassImage);
  EXPECT_EQ(image.children.front().typeId, 44u);  // ascending ids
  // A child's text is the description, three spaces and the extension in parentheses.
  EXPECT_EQ(image.children.front().text, u"PNG图片   (png)");
  const SettingsClassItem& other = ItemOf(tree, kClassOther);
  EXPECT_TRUE(std::any_of(other.children.begin(), other.children.end(), [](const auto& t) { return t.typeId == 79; }));
}

TEST_F(TypeSettingsTest, ClassStateFollowsItsMembers) {
  FileTypeSettings s = CopyFileTypeSettings();
  // s.types and s.classes are indexed by id.
  ClickTypeItem(s, 73);  // one video type off
  EXPECT_EQ(s.types[73].enabled, kDisabled);
  EXPECT_EQ(s.classes[kClassVideo].enabled, kEnabledPartly);
  EXPECT_EQ(ComputeClassState(s, kClassVideo), CheckState::kPartlyChecked);

  ClickClassItem(s, kClassVideo);  // partly -> every video type on
  for (u32 id : VideoTypeList()) EXPECT_EQ(s.types[id].enabled, kEnabled) << id;
  EXPECT_EQ(s.classes[kClassVideo].enabled, kEnabled);

  ClickClassItem(s, kClassVideo);  // checked -> all off
  for (u32 id : VideoTypeList()) EXPECT_EQ(s.types[id].enabled, kDisabled) << id;
  EXPECT_EQ(ComputeClassState(s, kClassVideo), CheckState::kUnchecked);

  ClickClassItem(s, kClassVideo);  // unchecked -> all on
  EXPECT_EQ(ComputeClassState(s, kClassVideo), CheckState::kChecked);

  // A class without members stays checked whatever is clicked.
  ClickClassItem(s, kClassPhoto);
  EXPECT_EQ(ComputeClassState(s, kClassPhoto), CheckState::kChecked);
  // Clicks on slots that are not in the tree change nothing.
  ClickTypeItem(s, 147);
  ClickTypeItem(s, 900);
  ClickClassItem(s, 3);
  EXPECT_EQ(s.types[147].enabled, kEnabled);
}

TEST_F(TypeSettingsTest, OnlyDisabledTypesAreFiltered) {
  EXPECT_TRUE(AllFileTypesEnabled());
  // With every type on, every id below 256 passes the filter, registered or not.
  for (u32 id = 0; id < 256; ++id) EXPECT_TRUE(PassesFileTypeFilter(id)) << id;

  FileTypeSettings s = CopyFileTypeSettings();
  ClickTypeItem(s, 46);
  // Applying the copy changes what the filter, IsFileTypeEnabled and FileClassById report.
  ASSERT_TRUE(ApplyFileTypeSettings(s));
  EXPECT_FALSE(AllFileTypesEnabled());
  EXPECT_FALSE(IsFileTypeEnabled(46));
  for (u32 id = 0; id < 256; ++id) EXPECT_EQ(PassesFileTypeFilter(id), id != 46) << id;
  EXPECT_EQ(FileClassById(kClassImage)->enabled, kEnabledPartly);
}

TEST_F(TypeSettingsTest, ReplaceRefusesReshapedCopies) {
  FileTypeSettings s = CopyFileTypeSettings();
  // Each reshaped copy differs in one way: a type missing, a type moved to another class, a
  // changed type id, or a class member outside the types.
  FileTypeSettings shortCopy = s;
  shortCopy.types.pop_back();
  EXPECT_FALSE(ApplyFileTypeSettings(shortCopy));
  FileTypeSettings moved = s;
  moved.types[46].classId = kClassVideo;
  EXPECT_FALSE(ApplyFileTypeSettings(moved));
  FileTypeSettings renumbered = s;
  renumbered.types[115].typeId = 115;
  EXPECT_FALSE(ApplyFileTypeSettings(renumbered));
  FileTypeSettings badMember = s;
  badMember.classes[kClassVideo].members.push_back(400);
  EXPECT_FALSE(ApplyFileTypeSettings(badMember));
  FileTypeSettings offCopy = s;
  offCopy.types[44].enabled = kDisabled;
  // badMember gets the same change as offCopy but is refused as a whole.
  badMember.types[44].enabled = kDisabled;
  EXPECT_FALSE(ApplyFileTypeSettings(badMember));
  EXPECT_TRUE(IsFileTypeEnabled(44));  // nothing of the refused copy was taken
  EXPECT_TRUE(ApplyFileTypeSettings(offCopy));
  EXPECT_FALSE(IsFileTypeEnabled(44));
}

TEST_F(TypeSettingsTest, SelectionText) {
  FileTypeSettings s = CopyFileTypeSettings();
  EXPECT_EQ(FileTypeSelectionText(s), "");
  // Spaces around ids are allowed. The text form lists enabled ids ascending with ';' and is empty
  // when all are on; the classes of 44, 46 and 140 become partly enabled.
  ASSERT_TRUE(ParseFileTypeSelection(" 46; 44 ;140", s));
  EXPECT_EQ(FileTypeSelectionText(s), "44;46;140");
  EXPECT_EQ(s.classes[kClassImage].enabled, kEnabledPartly);
  EXPECT_EQ(s.classes[kClassZipFile].enabled, kEnabledPartly);

  // Refused: empty items at either end or between, unregistered or zero ids, names, other
  // separators, leading zeros, signs and oversized numbers. A refused parse leaves the copy as it
  // was.
  const char* refused[] = {"46;", ";46", "46;;44", "147", "0", "jpg", "46 44", "0046", "-46", "46;999999999999"};
  for (const char* text : refused) {
    FileTypeSettings copy = s;
    EXPECT_FALSE(ParseFileTypeSelection(text, copy)) << text;
    EXPECT_EQ(FileTypeSelectionText(copy), "44;46;140") << text;
  }
  // Blank text selects every type again, so the text form is empty.
  ASSERT_TRUE(ParseFileTypeSelection("  ", s));
  EXPECT_EQ(FileTypeSelectionText(s), "");
  EXPECT_EQ(s.classes[kClassImage].enabled, kEnabled);
}

}  // namespace
}  // namespace solvane

// The catalogue's table: registrations, look-ups and fixed attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/text.h"
#include "filetypes/filetypes.h"

namespace solvane {
namespace {

class FileTypesTest : public ::testing::Test {
 protected:
  // Builds the catalogue once for the whole suite. Every look-up below reads the table it fills,
  // so the tests depend on this having run first.
  static void SetUpTestSuite() { BuildFileTypeCatalogue(); }
};

TEST_F(FileTypesTest, RegistersTheTypesOfEachClass) {
  int registered = 0;
  std::map<u32, int> perClass;
  for (u32 id = 0; id < kTypeSlotCount; ++id) {
    // Dereferenced before the registration check because every slot below kTypeSlotCount is
    // expected to exist, registered or not. Only the slot at kTypeSlotCount gives null, which is
    // checked further down.
    const FileTypeInfo& t = *FileTypeById(id);
    if (IsRegisteredFileType(id)) {
      ++registered;
      ++perClass[t.classId];
      EXPECT_EQ(t.typeId, id);
      EXPECT_GE(id, kFirstFileType);
      EXPECT_FALSE(t.description.empty()) << id;
      EXPECT_EQ(t.enabled, kEnabled);
    } else {
      // Placeholder slots.
      EXPECT_EQ(t.typeId, 0u) << id;
      EXPECT_EQ(t.classId, 0u) << id;
      EXPECT_EQ(t.extension, u"XXX") << id;
      EXPECT_TRUE(t.description.empty()) << id;
      EXPECT_EQ(t.enabled, kEnabled);
    }
  }
  // The per-class counts on the next line add up to this total: 27 + 49 + 13 + 18 + 7 + 12 = 126.
  EXPECT_EQ(registered, 126);
  EXPECT_EQ(perClass, (std::map<u32, int>{{6, 27}, {8, 49}, {9, 13}, {10, 18}, {11, 7}, {12, 12}}));
  // These gaps lie inside the registered id range and still stay unregistered.
  for (u32 id : {115u, 147u, 149u, 160u, 176u}) EXPECT_FALSE(IsRegisteredFileType(id)) << id;
  EXPECT_EQ(FileTypeById(kTypeSlotCount), nullptr);

  // Member lists follow the registration order.
  EXPECT_EQ(FileClassById(kClassZipFile)->members, (std::vector<u32>{61, 62, 60, 84, 140, 141, 142}));
  // Photo is a real class with no members. That is why perClass has six keys while seven real
  // classes are copied in the last test.
  EXPECT_TRUE(FileClassById(kClassPhoto)->members.empty());
  EXPECT_EQ(FileClassById(kClassPhoto)->name, u"Photo");
  // An unused class slot is a placeholder shaped like the type placeholders, with name "XXX" and
  // id 0.
  EXPECT_EQ(FileClassById(3)->name, u"XXX");
  EXPECT_EQ(FileClassById(3)->id, 0u);
  // Class slots run from 0 to 12, so 13 is past the end.
  EXPECT_EQ(FileClassById(13), nullptr);
  const std::vector<u32>& docs = FileClassById(kClassDocument)->members;
  // The document list starts 37, 38, 36, 42, in registration order rather than id order.
  EXPECT_EQ(std::vector<u32>(docs.begin(), docs.begin() + 4), (std::vector<u32>{37, 38, 36, 42}));
  EXPECT_EQ(docs.back(), 95u);
}

TEST_F(FileTypesTest, DescriptionsAndExtensionsAsRegistered) {
  struct Row {
    u32 id;
    u32 classId;
    const char16_t* extension;
    const char16_t* list;
    const char16_t* description;
  } rows[] = {
      {36, 6, u"doc", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
      {46, 8, u"jpg", u"jpg", u"Jpeg图像"},
      {65, 9, u"ram", u"ram", u"ram"},
      {77, 12, u"mdb", u"mdb", u"Micorsoft Access 数据库"},
      {82, 10, u"mpg", u"mpg;mpeg;vob;m2v;h264", u"MPG 视频"},
      {139, 8, u"sldprt", u"sldprt", u"SolibWorks 图形文件"},
      {143, 10, u"m2t", u"m2t;m2ts;m2t;ts;tp;mt2s", u"M2T 视频"},
      {172, 6, nullptr, u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
      {175, 8, u"相机照片", u"相机照片", u"照片"},
  };
  for (const Row& r : rows) {
    const FileTypeInfo& t = *FileTypeById(r.id);
    EXPECT_EQ(t.classId, r.classId) << r.id;
    // Type 172 shares its list and description with 36, and its primary extension is left
    // unchecked.
    if (r.extension != nullptr) {
      EXPECT_EQ(t.extension, r.extension) << r.id;
    }
    EXPECT_EQ(t.extensionList, r.list) << r.id;
    // Descriptions and extension lists are compared character for character, exactly as
    // registered.
    EXPECT_EQ(t.description, r.description) << r.id;
  }
}

TEST_F(FileTypesTest, TypeOfFileName) {
  struct Case {
    const char16_t* name;
    u32 type;
  } cases[] = {
      {u"x.DOCX", 37},       {u"report.docx", 37},  {u".docx", 234}, {u"x.", 234},          {u"archive.tar.gz", 234},
      {u"archive.tar", 140}, {u"IMG_0001.JPG", 46}, {u"a.Jpg", 46},  {u"a.jpeg", 234},      {u"b.wps", 234},
      {u"c.m2ts", 234},      {u"c.m2t", 143},       {u"d.ai", 83},   {u"noextension", 234}, {u"", 234},
      {u".", 234},           {u"x.c", 166},         {u"x.C", 166},   {u"x.ｊpg", 234},      {u"x.jpg ", 234},
      {u"a.b.7Z", 60},       {u"x.相机照片", 175},  {u"x.XXX", 234},
  };
  // Only the text after the last dot counts, matched ASCII case-insensitively against each type's
  // primary extension. "a.b.7Z" gives 60, while "b.wps" and "c.m2ts", which appear only in
  // extension lists, give 234, the answer every unmatched case expects. A bare ".docx", a trailing
  // space, a full-width letter and the placeholder "XXX" also miss.
  for (const Case& c : cases) {
    EXPECT_EQ(FileTypeOfName(std::u16string_view(c.name)), c.type) << ToUtf8(c.name);
  }
  // The narrow-string overload resolves the same way, case-insensitively.
  EXPECT_EQ(FileTypeOfName(std::string_view("Photo.PNG")), 44u);
}

TEST_F(FileTypesTest, KindNames) {
  EXPECT_EQ(KindName(46), u"jpg");
  EXPECT_EQ(KindName(139), u"sldprt");
  // Unregistered ids and 0 fall back to "***".
  EXPECT_EQ(KindName(147), u"***");
  EXPECT_EQ(KindName(0), u"***");
  // Ids past the file types carry names of disk structures, but 229 and 232 upward have none.
  EXPECT_EQ(KindName(221), u"MBR");
  EXPECT_EQ(KindName(223), u"NTFS DBR");
  EXPECT_EQ(KindName(228), u"FAT32 FAT Table");
  EXPECT_EQ(KindName(229), u"***");
  EXPECT_EQ(KindName(231), u"Exfat dir entry");
  EXPECT_EQ(KindName(232), u"***");
  EXPECT_EQ(KindName(233), u"***");
  EXPECT_EQ(KindName(234), u"***");
  EXPECT_EQ(KindName(0xFFFFFFFF), u"***");
  const auto& table = KindNameTable();
  // The expected number of "***" entries in the whole table works out to 233 - 126 - 10 = 97.
  EXPECT_EQ(std::count(table.begin(), table.end(), u"***"), 233 - 126 - 10);
}

TEST_F(FileTypesTest, VideoListReadLengthsAndTailTests) {
  // The list keeps a fixed order, not id order.
  EXPECT_EQ(VideoTypeList(),
            (std::vector<u32>{73, 82, 72, 71, 67, 66, 68, 86, 64, 88, 143, 109, 108, 114, 113, 112, 111, 110}));
  EXPECT_TRUE(IsVideoType(143));
  EXPECT_FALSE(IsVideoType(46));
  EXPECT_FALSE(IsVideoType(200));  // a video piece, not a type

  u32 length = 0;
  for (u32 id : {36u, 87u, 90u}) {
    // 524288 bytes is 512 KiB. The ids in the second group get 4096 bytes instead.
    ASSERT_TRUE(VerifyReadLength(id, length)) << id;
    EXPECT_EQ(length, 524288u);
  }
  for (u32 id : {37u, 46u, 108u, 118u, 146u}) {
    ASSERT_TRUE(VerifyReadLength(id, length)) << id;
    EXPECT_EQ(length, 4096u);
  }
  // 172 gives false even though 36, which shares its extensions, has a read length.
  for (u32 id : {40u, 44u, 147u, 172u, 0u, 500u}) EXPECT_FALSE(VerifyReadLength(id, length)) << id;

  int tail = 0;
  // The scan goes past every table, so exactly 15 tail-tested ids exist in the range 0 to 299.
  for (u32 id = 0; id < 300; ++id) tail += IsTailTestedType(id) ? 1 : 0;
  EXPECT_EQ(tail, 15);
  EXPECT_TRUE(IsTailTestedType(171));
  EXPECT_FALSE(IsTailTestedType(47));
}

TEST_F(FileTypesTest, CopiesHoldAllOrTheRealSlots) {
  // With true every slot is copied, placeholders included: 13 classes and 177 types. With false, 7
  // classes remain starting at id 6, and 141 types starting at 36.
  EXPECT_EQ(CopyFileClasses(true).size(), 13u);
  const std::vector<FileTypeClass> real = CopyFileClasses(false);
  ASSERT_EQ(real.size(), 7u);
  EXPECT_EQ(real.front().id, 6u);
  EXPECT_EQ(CopyFileTypes(true).size(), 177u);
  const std::vector<FileTypeInfo> types = CopyFileTypes(false);
  ASSERT_EQ(types.size(), 141u);
  EXPECT_EQ(types.front().typeId, 36u);
}

}  // namespace
}  // namespace solvane

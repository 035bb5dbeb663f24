/*
 * Tests for turning carve hits into found-file records. MakeDocDetails trims and cuts a document's
 * text slots, and PackSignatureHit and UnpackSignatureHit round-trip a hit through a fixed byte
 * record. BuildCarvedName builds a name from the start sector in lowercase hex and the type, and
 * AddCarvedFile files a hit under its group and class folders. The fixture gives each test its own
 * carved volume with root records and one CarvedFileMemory, which the test's AddCarvedFile calls
 * share; that shared memory lets a repeated hit be refused.
 */
#include "filetypes/carving/foundfile.h"

#include <gtest/gtest.h>

#include <array>

#include "catalogue/records.h"
#include "filetypes/carving/carvestate.h"
#include "filetypes/filetypes.h"

namespace solvane {
namespace {

class CarvedFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { BuildFileTypeCatalogue(); }
  void SetUp() override {
    volume.FsKind = FileSystemKind::kCarved;
    CreateRootRecords(volume);
  }
  PartInfo volume;
  CarvedFileMemory memory;
};

TEST(DocDetailsBlock, SlotsAreTrimmedCutAndFilled) {
  // Slots that are blank after trimming give no details at all.
  EXPECT_FALSE(MakeDocDetails(u"  ", u"", u"\t", u"").has_value());
  const auto d =
      MakeDocDetails(u"", u" Bob ", u"  a title that goes on and on and on and on and on and on and on and on",
                     u"2023-04-05 10:11:12");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->A(), u"Bob");  // A takes B when empty
  EXPECT_EQ(d->B(), u"Bob");
  // A long title is cut to 63 characters, as a long first slot is cut to 31 below.
  EXPECT_EQ(d->C().size(), 63u);
  EXPECT_EQ(d->D(), u"2023-04-05");
  const auto longName = MakeDocDetails(std::u16string(40, u'x'), u"", u"", u"");
  EXPECT_EQ(longName->A().size(), 31u);
}

TEST(SignatureHitRecord, PacksTo22Bytes) {
  // 1 + 1 + 8 + 8 + 4 bytes make 22. Multi-byte fields are packed low byte first, so 0x08 lands at
  // byte 2 and 0xDD at byte 18.
  const SignatureHit hit{46, 4, 0x0102030405060708ULL, 0x1122334455667788ULL, 0xAABBCCDD};
  std::array<u8, kSignatureHitBytes> bytes{};
  PackSignatureHit(hit, bytes);
  EXPECT_EQ(bytes[0], 46);
  EXPECT_EQ(bytes[1], 4);
  EXPECT_EQ(bytes[2], 0x08);
  EXPECT_EQ(bytes[10], 0x88);
  EXPECT_EQ(bytes[18], 0xDD);
  EXPECT_EQ(bytes[21], 0xAA);
  EXPECT_EQ(UnpackSignatureHit(ByteView(bytes.data(), bytes.size())), hit);
  // A view one byte short is refused rather than read past its end.
  EXPECT_FALSE(UnpackSignatureHit(ByteView(bytes.data(), 21)).has_value());
}

TEST_F(CarvedFiles, NamesAndPrefixes) {
  EXPECT_EQ(BuildCarvedName(37, nullptr, 0x2A), u"2a.docx");
  EXPECT_EQ(BuildCarvedName(46, nullptr, 0), u"0.jpg");
  const auto d = MakeDocDetails(u"A:B", u"", u"  Title*?  ", u"2020-01-02 03:04:05");
  // ':', '*' and '?' become '_', the title is trimmed, the date keeps only its day, and the sector
  // 0x1F is written as "1f".
  EXPECT_EQ(BuildCarvedName(36, &*d, 0x1F), u"A_B__2020-01-02__Title____1f.doc");
  // Other types keep their plain name whatever the details say.
  EXPECT_EQ(BuildCarvedName(46, &*d, 0x1F), u"1f.jpg");
  const auto cjk = MakeDocDetails(u"\u4E2D\u00E9", u"", u"", u"");
  EXPECT_EQ(BuildCarvedName(54, &*cjk, 1), u"\u4E2D___1.mp3");
  // Sector 16 is written in hex as "10".
  EXPECT_EQ(BuildCarvedName(kRiffUnknownType, nullptr, 16), u"10.riff");
}

TEST_F(CarvedFiles, FilingGroupsAndFolders) {
  const u32 id = AddCarvedFile(volume, SignatureHit{37, 4, 0x2A, 5000, 0}, nullptr, memory);
  ASSERT_GE(id, kCarvedFirstFileId);
  const FoundFileInfo* file = GetFileRecordRaw(volume, id, false);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name.view(), u"2a.docx");
  EXPECT_EQ(file->parentId, kWordGroupType);
  EXPECT_EQ(file->typeId, 37);
  EXPECT_EQ(file->size, 5000u);
  const FoundFileInfo* group = GetFileRecordRaw(volume, kWordGroupType, false);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->parentId, kClassDocument);
  EXPECT_EQ(group->fileCount, 1u);
  EXPECT_EQ(CarvedFilingType(87), kExcelGroupType);
  EXPECT_EQ(CarvedFilingType(89), kPptGroupType);
  EXPECT_EQ(CarvedFilingType(46), 46u);
}

TEST_F(CarvedFiles, HitsThatMakeNoFile) {
  EXPECT_EQ(AddCarvedFile(volume, SignatureHit{74, 0, 100, 0, 0}, nullptr, memory), 0u);   // exe
  // Results 3 and 5 make no file, unlike result 0 below.
  EXPECT_EQ(AddCarvedFile(volume, SignatureHit{46, 3, 101, 0, 0}, nullptr, memory), 0u);   // still waiting
  EXPECT_EQ(AddCarvedFile(volume, SignatureHit{46, 5, 102, 0, 0}, nullptr, memory), 0u);   // invalid
  EXPECT_EQ(AddCarvedFile(volume, SignatureHit{228, 4, 103, 0, 0}, nullptr, memory), 0u);  // a structure
  // A size that stayed 0 still makes a file of size 0.
  const u32 empty = AddCarvedFile(volume, SignatureHit{44, 0, 104, 0, 0}, nullptr, memory);
  ASSERT_NE(empty, 0u);
  EXPECT_EQ(GetFileRecordRaw(volume, empty, false)->size, 0u);
  // The same mov twice in a row makes one file.
  EXPECT_NE(AddCarvedFile(volume, SignatureHit{67, 4, 200, 9000, 0}, nullptr, memory), 0u);
  // The shared memory sees the same hit again and refuses it. A different start sector makes a new
  // file.
  EXPECT_EQ(AddCarvedFile(volume, SignatureHit{67, 4, 200, 9000, 0}, nullptr, memory), 0u);
  EXPECT_NE(AddCarvedFile(volume, SignatureHit{67, 4, 300, 9000, 0}, nullptr, memory), 0u);
}

}  // namespace
}  // namespace solvane

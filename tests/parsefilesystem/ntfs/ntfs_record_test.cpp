// FILE records, run lists and index records built byte by byte: what a
// sound record gives, and how each kind of damage ends only the record or
// walk it is in.
#include <gtest/gtest.h>

#include <functional>

#include "parsefilesystem/ntfs/ntfs_builder.h"
#include "parsefilesystem/parsentfs/ntfsattrwalk.h"
#include "parsefilesystem/parsentfs/ntfsindex.h"
#include "parsefilesystem/parsentfs/ntfsrecord.h"
#include "parsefilesystem/parsentfs/ntfsruns.h"
#include "parsefilesystem/parsentfs/ntfsvolume.h"

namespace solvane {
namespace {

using ntfstest::Record;
using ntfstest::RecordBuilder;

// A volume of 8 sectors a cluster, 100000 clusters, from LBA 2048.
PartInfo TestVolume() {
  // Bytes per sector (512) at 11, sectors per cluster (8) at 13 and the total sector count at 40.
  // 800000 / 8 gives the 100000 clusters.
  PartInfo v;
  v.StartLba = 2048;
  v.SectorCount = 800000;
  v.FsKind = FileSystemKind::kNtfs;
  PutU16(v.BootSector, 11, 512);
  v.BootSector[13] = 8;
  PutU64(v.BootSector, 40, 800000);
  return v;
}

// The record is taken by value, so the fix-up changes only this copy. A failed fix-up ends the
// parse before any field is read.
bool Parse(Record rec, FoundFileInfo& out, NtfsRecordInfo* infoOut = nullptr) {
  if (!ApplyRecordFixup(rec)) return false;
  NtfsRecordInfo info;
  const bool ok = ParseFileRecord(ByteView(rec.data(), rec.size()), out, info, kNoRecordPosition);
  if (infoOut) *infoOut = info;
  return ok;
}

// ---------------------------------------------------------------------------
// Run lists

TEST(NtfsRunList, DecodesAndStopsAtDamage) {
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    std::vector<std::pair<std::int64_t, u32>> runs;
  };
  const std::int64_t sparse = kSparseRunOffset;
  // The header's low nibble gives the width of the count field and the high nibble the width of
  // the offset. 0x21 0x18 0x34 0x56 means 0x18 clusters at offset 0x5634, and 0xF0 is the signed
  // delta -16. A header of 0x01 has no offset field, which makes a sparse run. In each damaged
  // case the runs before the damage are kept: 0x48 asks for 12 bytes where 2 are left, and 0x15's
  // five-byte count is 2^32.
  const std::vector<Case> cases = {
      {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, {{0x5634, 0x18}}},
      {"negative offset", {0x11, 0x04, 0x40, 0x11, 0x02, 0xF0, 0x00}, {{0x40, 4}, {-16, 2}}},
      {"sparse run between",
       {0x11, 0x02, 0x10, 0x01, 0x03, 0x11, 0x02, 0x20, 0x00},
       {{0x10, 2}, {sparse, 3}, {0x20, 2}}},
      {"ends at the given length", {0x11, 0x02, 0x10, 0x11, 0x02}, {{0x10, 2}}},
      {"header wants more bytes than there are", {0x11, 0x02, 0x10, 0x48, 0x01, 0x02}, {{0x10, 2}}},
      {"zero-length field", {0x11, 0x02, 0x10, 0x20, 0x05, 0x06, 0x00}, {{0x10, 2}}},
      {"field wider than 8 bytes", {0x11, 0x02, 0x10, 0x19, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {{0x10, 2}}},
      {"zero clusters", {0x11, 0x00, 0x10, 0x00}, {}},
      {"count beyond 32 bits", {0x15, 0, 0, 0, 0, 1, 0x10, 0x00}, {}},
  };
  for (const Case& c : cases) {
    const auto runs = DecodeRunList(ByteView(c.bytes.data(), c.bytes.size()));
    ASSERT_EQ(runs.size(), c.runs.size()) << c.what;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // Offsets stay as the deltas stored in the list, not as absolute clusters.
      EXPECT_EQ(runs[i].offset, c.runs[i].first) << c.what << " run " << i;
      EXPECT_EQ(runs[i].clusters, c.runs[i].second) << c.what << " run " << i;
    }
  }
}

// The LBA is 2048 plus the cluster number times 8. Cluster 0x10 gives 2176 with 2 * 8 = 16
// sectors. The hole's 3 clusters give 24 sectors. The last run lies at 0x10 + 0x20 = 0x30.
TEST(NtfsRunList, PlacesRunsAndEndsWhereTheyLeaveTheVolume) {
  const PartInfo v = TestVolume();
  std::vector<ReadSegment> segs;
  // 2 clusters at 0x10, a hole of 3, 2 clusters 0x20 further on.
  const std::vector<u8> sparse = {0x11, 0x02, 0x10, 0x01, 0x03, 0x11, 0x02, 0x20, 0x00};
  ASSERT_TRUE(RunsToFrags(v, ByteView(sparse.data(), sparse.size()), segs));
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].startLba, 2048u + 0x10 * 8);
  EXPECT_EQ(segs[0].sectorCount, 16u);
  EXPECT_GE(segs[1].startLba, kUnknownSize);
  EXPECT_EQ(segs[1].sectorCount, 24u);
  EXPECT_EQ(segs[2].startLba, 2048u + 0x30 * 8);

  // Going below cluster 0, or past the last cluster, ends the list there.
  const std::vector<u8> below = {0x11, 0x02, 0x10, 0x11, 0x02, 0xE0, 0x00};
  // 0x10 + (-0x20) is cluster -0x10, below the volume, so only the first run is kept.
  ASSERT_TRUE(RunsToFrags(v, ByteView(below.data(), below.size()), segs));
  EXPECT_EQ(segs.size(), 1u);
  // The three offset bytes give cluster 0x7F0000 + 0x10, far beyond the 100000 clusters, so the
  // list ends after the first run.
  const std::vector<u8> beyond = {0x11, 0x02, 0x10, 0x31, 0x02, 0x00, 0x00, 0x7F, 0x00};
  ASSERT_TRUE(RunsToFrags(v, ByteView(beyond.data(), beyond.size()), segs));
  EXPECT_EQ(segs.size(), 1u);
  const std::vector<u8> tooLong = {0x31, 0x10, 0xA0, 0x86, 0x01, 0x00};  // 16 clusters from 100000
  // With no sound run before the bad one, the call itself fails instead of returning a shorter
  // list.
  EXPECT_FALSE(RunsToFrags(v, ByteView(tooLong.data(), tooLong.size()), segs));
}

// ---------------------------------------------------------------------------
// Records

TEST(NtfsRecord, FixupRestoresSectorEndsAndRefusesATornRecord) {
  Record rec = RecordBuilder(40).FileName(5, u"a.txt").Build(0x0102);
  Record torn = rec;
  Record good = rec;
  ASSERT_TRUE(ApplyRecordFixup(good));
  // After the fix-up, the sector's end holds the saved data again, not the sequence number 0x0102.
  EXPECT_NE(ByteView(good.data(), good.size()).U16(510), 0x0102);
  // The second sector's end no longer matches the sequence number.
  torn[1022] ^= 0xFF;
  const Record before = torn;
  EXPECT_FALSE(ApplyRecordFixup(torn));
  // A refused fix-up must leave every byte as it was.
  EXPECT_EQ(torn, before);
  Record odd = rec;
  // The header now places the update-sequence array at 40 instead of 48.
  PutU16(odd, 4, 40);  // an array the header places anywhere else
  EXPECT_FALSE(ApplyRecordFixup(odd));
}

// A write that reached only the first sector of a record: the attributes of
// the sound sector are kept, the walk ends at the first one that reaches
// into the torn sector; a torn first sector leaves nothing to trust.
TEST(NtfsRecord, TornRecordKeepsTheAttributesOfItsSoundSectors) {
  // 600 bytes of resident data cannot fit before byte 512, so the attribute spans both sectors.
  const std::vector<u8> content(600, 0x61);  // resident data across the sector end
  Record rec = RecordBuilder(41)
                   .StandardInfo(132000000000000000ULL, 132100000000000000ULL)
                   .FileName(5, u"kept name.txt", 1)
                   .Resident(0x80, content)
                   .Build(0x0203);
  Record torn = rec;
  torn[1022] ^= 0xFF;
  // The result is the number of leading bytes whose sectors check out: one good sector gives 512.
  EXPECT_EQ(FixupRecordSectors(torn), 512u);
  FoundFileInfo f;
  NtfsRecordInfo info;
  // The last argument is the number of sound bytes, so attributes past 512 are not trusted.
  ASSERT_TRUE(ParseFileRecord(ByteView(torn.data(), torn.size()), f, info, kNoRecordPosition, 512));
  EXPECT_TRUE(info.torn);
  EXPECT_EQ(f.name.view(), u"kept name.txt");
  EXPECT_EQ(f.parentId, 5u);
  EXPECT_NE(f.createTime, 0u);
  EXPECT_FALSE(info.data.present);  // its $DATA reached into the torn sector

  Record whole = rec;
  // Both sectors check out, so the whole record is sound, and the $DATA size of 600 is read.
  EXPECT_EQ(FixupRecordSectors(whole), 1024u);
  ASSERT_TRUE(ParseFileRecord(ByteView(whole.data(), whole.size()), f, info, kNoRecordPosition, 1024));
  EXPECT_EQ(f.size, content.size());

  Record tornFirst = rec;
  tornFirst[510] ^= 0xFF;
  // A torn first sector gives 0: the header itself cannot be trusted.
  EXPECT_EQ(FixupRecordSectors(tornFirst), 0u);
}

TEST(NtfsRecord, LiveFileWithTimesNameAndRunList) {
  FoundFileInfo f;
  const std::vector<u8> runs = {0x21, 0x10, 0x00, 0x01};
  // The run 0x21 0x10 0x00 0x01 is 16 clusters at cluster 0x0100. The size comes from the
  // attribute's real size, not from the runs.
  ASSERT_TRUE(Parse(RecordBuilder(40)
                        .StandardInfo(132000000000000000ULL, 132100000000000000ULL)
                        .FileName(77, u"REPORT~1.DOC", 2)
                        .FileName(77, u"Report of the year.doc", 1)
                        .NonResident(0x80, runs, 60000)
                        .Build(),
                    f));
  EXPECT_EQ(f.id, 40u);
  EXPECT_EQ(f.parentId, 77u);
  // The long name (namespace 1) is chosen over the short name (namespace 2), although the short
  // name comes first.
  EXPECT_EQ(f.name.view(), u"Report of the year.doc");
  EXPECT_EQ(f.flags & (kFlagInUse | kFlagFolder | kFlagResident), kFlagInUse);
  EXPECT_EQ(f.size, 60000u);
  EXPECT_NE(f.createTime, 0u);
  EXPECT_EQ(f.dataInfo, f.extents.size());
  // The extents hold at least the run-list bytes.
  EXPECT_GE(f.extents.size(), runs.size());
}

TEST(NtfsRecord, NameSpaceChoice) {
  FoundFileInfo f;
  // With two POSIX names, the first is kept. A record whose only name is a DOS short name
  // (namespace 2) gives no file. A namespace 3 name beats a later POSIX name.
  ASSERT_TRUE(Parse(RecordBuilder(41).FileName(5, u"posix name", 0).FileName(5, u"second posix", 0).Build(), f));
  EXPECT_EQ(f.name.view(), u"posix name");
  ASSERT_TRUE(Parse(RecordBuilder(41).FileName(5, u"LONGNA~1", 2).Build(), f) == false);
  ASSERT_TRUE(Parse(RecordBuilder(41).FileName(5, u"win", 3).FileName(5, u"later posix", 0).Build(), f));
  EXPECT_EQ(f.name.view(), u"win");
}

TEST(NtfsRecord, DeletedFolderAndResidentFile) {
  FoundFileInfo f;
  // Flags 0x02 without 0x01 mean a folder that is not in use, that is, a deleted folder.
  ASSERT_TRUE(Parse(RecordBuilder(42, 0x02).FileName(5, u"Old").Build(), f));
  EXPECT_EQ(f.flags & (kFlagInUse | kFlagFolder), kFlagFolder);
  const std::vector<u8> data(600, 'x');
  ASSERT_TRUE(Parse(RecordBuilder(43, 0x00).FileName(5, u"gone.txt").Resident(0x80, data).Build(), f));
  EXPECT_EQ(f.flags & (kFlagInUse | kFlagResident), kFlagResident);
  // The size of resident data is its value length.
  EXPECT_EQ(f.size, 600u);
}

TEST(NtfsRecord, DamagedAttributesEndTheWalkAndKeepWhatCameBefore) {
  FoundFileInfo f;
  NtfsRecordInfo info;
  // A name, then an attribute whose length runs past the record.
  ASSERT_TRUE(
      Parse(RecordBuilder(44).FileName(5, u"kept.txt").Raw(0x80, std::vector<u8>(16, 0), 4000).Build(), f, &info));
  // The name read before the bad attribute survives, and the walk is marked as cut.
  EXPECT_TRUE(info.cut);
  EXPECT_EQ(f.name.view(), u"kept.txt");
  EXPECT_FALSE(info.data.present);
  // A zero attribute length ends it too.
  ASSERT_TRUE(Parse(RecordBuilder(44).FileName(5, u"kept.txt").Raw(0x80, {}, 0).Build(), f, &info));
  // A $FILE_NAME whose name runs past its value gives no name.
  auto value = RecordBuilder::FileNameValue(5, u"abc", 1);
  // A name of 200 units needs 66 + 400 bytes, far past the 72-byte value.
  value[64] = 200;
  // With no usable name, the record is refused.
  EXPECT_FALSE(Parse(RecordBuilder(45).Resident(0x30, value).Build(), f));
  // $STANDARD_INFORMATION shorter than its two times gives no times.
  ASSERT_TRUE(Parse(RecordBuilder(46).Resident(0x10, std::vector<u8>(12, 0xFF)).FileName(5, u"t").Build(), f, &info));
  EXPECT_FALSE(info.hasTimes);
  EXPECT_EQ(f.createTime, 0u);
  // A resident value that claims more bytes than its attribute holds.
  RecordBuilder b(47);
  b.FileName(5, u"v.bin");
  std::vector<u8> body(24, 0);
  PutU32(body, 8, 5000);  // value length
  PutU16(body, 12, 24);   // value offset
  b.Raw(0x80, body);
  ASSERT_TRUE(Parse(b.Build(), f));
  // A value length of 5000 does not fit in the 32-byte attribute, so no size is taken.
  EXPECT_EQ(f.size, 0u);
  // A first-attribute offset outside the first sector, a record number of
  // 2,000,000 or another signature: no record at all.
  Record bad = RecordBuilder(48).FileName(5, u"x").Build();
  // Offset 600 lies outside the first sector.
  PutU16(bad, 20, 600);
  EXPECT_FALSE(Parse(bad, f));
  EXPECT_FALSE(Parse(RecordBuilder(2'000'000).FileName(5, u"x").Build(), f));
}

// Each refusing field gives its reason.
TEST(NtfsRecord, EachRefusedHeaderFieldGivesItsReason) {
  // Each case changes one header field of a sound record, and may cut the view short with bytes.
  struct {
    const char* name;
    std::function<void(Record&)> change;
    std::size_t bytes;
    FileRecordFault expected;
  } cases[] = {
      {"sound", nullptr, 1024, FileRecordFault::kNone},
      {"short", nullptr, 1000, FileRecordFault::kTooShort},
      {"other signature", [](Record& r) { r[0] = 'B'; }, 1024, FileRecordFault::kNoSignature},
      {"first attribute at 0", [](Record& r) { PutU16(r, 20, 0); }, 1024, FileRecordFault::kBadFirstAttr},
      {"first attribute at 600", [](Record& r) { PutU16(r, 20, 600); }, 1024, FileRecordFault::kBadFirstAttr},
      {"record number 2000000", [](Record& r) { PutU32(r, 44, 2'000'000); }, 1024, FileRecordFault::kBadRecordNumber},
  };
  for (const auto& c : cases) {
    Record r = RecordBuilder(44).FileName(5, u"x.txt").Build();
    ASSERT_TRUE(ApplyRecordFixup(r));
    if (c.change) c.change(r);
    NtfsRecordInfo info;
    // why starts at a value no case expects, so every case must overwrite it, including the sound
    // one with kNone.
    FileRecordFault why = FileRecordFault::kNoName;
    // SIZE_MAX as the sound-byte count trusts the whole view. A view of 1000 bytes is shorter than
    // a record.
    EXPECT_EQ(DecodeFileRecord(ByteView(r.data(), c.bytes), info, kNoRecordPosition, SIZE_MAX, &why),
              c.expected == FileRecordFault::kNone)
        << c.name;
    EXPECT_EQ(why, c.expected) << c.name << ": " << FileRecordFaultText(why);
  }
}

// The one attribute walker: why each walk ends, under the listing's rules
// and the scan's looser ones.
TEST(NtfsRecord, AttributeWalkEndsAndSaysWhy) {
  // soundBytes limits how far attributes are trusted. attributes is how many attributes Next
  // returns before the walk ends.
  struct {
    const char* name;
    std::function<RecordBuilder&(RecordBuilder&)> build;
    bool loose;
    std::size_t soundBytes;
    std::size_t attributes;
    NtfsAttrWalkEnd expected;
  } cases[] = {
      {"end mark", [](RecordBuilder& b) -> RecordBuilder& { return b.FileName(5, u"a"); }, false, SIZE_MAX, 1,
       NtfsAttrWalkEnd::kEndMark},
      {"length past the record",
       [](RecordBuilder& b) -> RecordBuilder& { return b.FileName(5, u"a").Raw(0x80, std::vector<u8>(16, 0), 4000); },
       false, SIZE_MAX, 1, NtfsAttrWalkEnd::kDamaged},
      {"length 0", [](RecordBuilder& b) -> RecordBuilder& { return b.FileName(5, u"a").Raw(0x80, {}, 0); }, false,
       SIZE_MAX, 1, NtfsAttrWalkEnd::kDamaged},
      {"length 16, listing", [](RecordBuilder& b) -> RecordBuilder& { return b.FileName(5, u"a").Raw(0x80, {}, 16); },
       false, SIZE_MAX, 1, NtfsAttrWalkEnd::kDamaged},
      {"length 16, scan", [](RecordBuilder& b) -> RecordBuilder& { return b.FileName(5, u"a").Raw(0x80, {}, 16); },
       true, SIZE_MAX, 2, NtfsAttrWalkEnd::kEndMark},
      {"second sector torn",
       [](RecordBuilder& b) -> RecordBuilder& { return b.FileName(5, u"a").Raw(0x80, std::vector<u8>(600, 0)); }, false,
       512, 1, NtfsAttrWalkEnd::kTorn},
  };
  for (const auto& c : cases) {
    RecordBuilder b(50);
    Record r = c.build(b).Build();
    ASSERT_TRUE(ApplyRecordFixup(r)) << c.name;
    const ByteView record(r.data(), r.size());
    NtfsAttrWalkRules rules;
    // Under the listing's rules, an attribute of length 16 is damage. Under the looser scan rules
    // (minimum length 1, cut at the record end), the walk accepts it and goes on to the end mark,
    // so it counts 2 attributes.
    if (c.loose) rules = NtfsAttrWalkRules{.minLength = 1, .cutAtRecordEnd = true};
    // With 512 sound bytes, the 600-byte $DATA reaches into the untrusted sector and ends the walk
    // as torn.
    rules.soundBytes = c.soundBytes;
    // The walk starts at the first-attribute offset stored at byte 20 of the header.
    NtfsAttrWalk walk(record, record.U16(20), rules);
    NtfsAttr a;
    std::size_t n = 0;
    while (walk.Next(a)) ++n;
    EXPECT_EQ(n, c.attributes) << c.name;
    EXPECT_EQ(walk.End(), c.expected) << c.name << ": " << NtfsAttrWalkEndText(walk.End());
  }
}

TEST(NtfsRecord, NamedStreamsExtensionsCompressionAndReservedNumbers) {
  FoundFileInfo f;
  const std::vector<u8> runs = {0x11, 0x04, 0x20};
  ASSERT_TRUE(Parse(RecordBuilder(50)
                        .FileName(5, u"ads.txt")
                        .Resident(0x80, std::vector<u8>(10, 'a'))
                        .Resident(0x80, std::vector<u8>(99, 'z'), u"Zone.Identifier")
                        .Build(),
                    f));
  // Only the unnamed $DATA counts: 10 bytes, not the 99 of the named stream.
  EXPECT_EQ(f.size, 10u);
  // Only a named stream: the file has no data of its own.
  ASSERT_TRUE(Parse(RecordBuilder(50).FileName(5, u"ads.txt").Resident(0x80, {1, 2}, u"s").Build(), f));
  EXPECT_EQ(f.size, 0u);
  EXPECT_FALSE(f.flags & kFlagResident);

  // An extension record is never a file of its own, even with names in it.
  ASSERT_TRUE(Parse(RecordBuilder(60, 0x01, 50).FileName(5, u"link").NonResident(0x80, runs, 0, 4).Build(), f));
  // Record 60 names record 50 as its base. It comes out hidden, with its base as parent and no
  // name.
  EXPECT_TRUE(f.flags & kFlagHidden);
  EXPECT_EQ(f.parentId, 50u);
  EXPECT_FALSE(f.name);
  // An extension with no $DATA is refused.
  EXPECT_FALSE(Parse(RecordBuilder(61, 0x01, 50).FileName(5, u"link").Build(), f));

  // Attribute flags 0x0001 mark compressed data.
  ASSERT_TRUE(Parse(RecordBuilder(51).FileName(5, u"c.bin").NonResident(0x80, runs, 9000, 0, 0x0001).Build(), f));
  EXPECT_TRUE(f.flags & kFlagNtfsCompressed);
  // File attribute 0x4000 in $STANDARD_INFORMATION marks the file as encrypted.
  ASSERT_TRUE(
      Parse(RecordBuilder(52).StandardInfo(1, 1, 0x4000).FileName(5, u"e.bin").NonResident(0x80, runs, 9).Build(), f));
  EXPECT_TRUE(f.flags & kFlagNtfsEncrypted);

  ASSERT_TRUE(Parse(RecordBuilder(0).FileName(5, u"$MFT").NonResident(0x80, runs, 4096).Build(), f));
  // Records 0 and 4 both come out with id 3, not their own numbers.
  EXPECT_EQ(f.id, 3u);
  ASSERT_TRUE(Parse(RecordBuilder(4).FileName(5, u"$AttrDef").Resident(0x80, {1}).Build(), f));
  EXPECT_EQ(f.id, 3u);
}

// ---------------------------------------------------------------------------
// Attribute lists

class NtfsAttrListTest : public ::testing::Test {
 protected:
  // Each test gets a fresh volume with an empty file table.
  void SetUp() override {
    volume_ = TestVolume();
    volume_.FileTable = std::make_shared<FoundFileTable>();
  }
  // Adds an extension record in the form the tests expect: hidden and in use, with its base as
  // parent, its run bytes in its extents and dataInfo covering them all. The assert checks that
  // the record keeps the id asked for.
  void AddExtension(u32 id, u32 base, std::vector<u8> runs, u64 size) {
    FoundFileInfo e;
    e.id = id;
    e.parentId = base;
    e.flags = kFlagHidden | kFlagInUse;
    e.size = size;
    e.extents = ExtentBlock::FromBytes(runs);
    e.dataInfo = e.extents.size();
    ASSERT_EQ(AddFileRecord(volume_, std::move(e), false), id);
  }
  // Adds a base record whose extents hold its attribute-list bytes, marked with kFlagAttrList.
  void AddBase(u32 id, std::vector<u8> list) {
    FoundFileInfo b;
    b.id = id;
    b.parentId = 5;
    b.name = RecordName(u"big.bin");
    b.flags = kFlagInUse | kFlagAttrList;
    b.extents = ExtentBlock::FromBytes(list);
    b.dataInfo = b.extents.size();
    ASSERT_EQ(AddFileRecord(volume_, std::move(b), false), id);
  }
  // Puts a $STANDARD_INFORMATION entry first, as a real list has, and then the given entries.
  static std::vector<u8> List(std::initializer_list<std::vector<u8>> entries) {
    std::vector<u8> out = ntfstest::AttrListEntry(0x10, 0);
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
  }
  PartInfo volume_;
};

TEST_F(NtfsAttrListTest, JoinsExtensionRunsInOrderAndReleasesThem) {
  AddBase(30, List({ntfstest::AttrListEntry(0x30, 30), ntfstest::AttrListEntry(0x80, 40),
                    ntfstest::AttrListEntry(0x80, 41, 4)}));
  // 4 clusters at 0x10 give 32 sectors at 2048 + 128. The second extension's 2 clusters at 0x40
  // give 16 sectors, and its VCN 4 follows the first's 4 clusters.
  AddExtension(40, 30, {0x11, 0x04, 0x10}, 40000);
  AddExtension(41, 30, {0x11, 0x02, 0x40}, 0);
  ResolveAttributeLists(volume_);
  const FoundFileInfo* f = GetFileRecordRaw(volume_, 30, false);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->flags & kFlagFragList);
  EXPECT_FALSE(f->flags & kFlagAttrList);
  // The size comes from the extension that holds VCN 0. The VCN 4 extension's size of 0 is not
  // used.
  EXPECT_EQ(f->size, 40000u);
  const auto frags = f->extents.Frags();
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(frags[0], (FileFrag{2048 + 0x10 * 8, 32}));
  EXPECT_EQ(frags[1], (FileFrag{2048 + 0x40 * 8, 16}));
  EXPECT_EQ(f->dataLba, frags[0].startLba);
  // After joining, the extension records are gone, even from a lookup that includes hidden
  // records.
  EXPECT_EQ(GetFileRecordRaw(volume_, 40, true), nullptr);
  EXPECT_EQ(GetFileRecordRaw(volume_, 41, true), nullptr);
}

TEST_F(NtfsAttrListTest, ListsNamingThemselvesOrOthersDoNotLoseOrStealData) {
  // The list names the same extension twice and the base itself (whose own
  // data is unknown here): the extension's runs are taken once.
  AddBase(30, List({ntfstest::AttrListEntry(0x80, 30), ntfstest::AttrListEntry(0x80, 40),
                    ntfstest::AttrListEntry(0x80, 40)}));
  AddExtension(40, 30, {0x11, 0x04, 0x10}, 100);
  // Another file's list names an extension record of file 30.
  AddBase(31, List({ntfstest::AttrListEntry(0x80, 42)}));
  AddExtension(42, 30, {0x11, 0x04, 0x50}, 100);
  ResolveAttributeLists(volume_);
  const FoundFileInfo* f = GetFileRecordRaw(volume_, 30, false);
  ASSERT_NE(f, nullptr);
  // Extension 40 is joined only once. Extension 42 belongs to 30 and is not taken into 30's data.
  EXPECT_EQ(f->extents.Frags().size(), 1u);
  // File 31 got nothing usable and is dropped, as a list naming no usable
  // extension record is.
  EXPECT_EQ(GetFileRecordRaw(volume_, 31, false), nullptr);
  // A list without $DATA entries keeps the file (its data is its own).
  AddBase(32, List({ntfstest::AttrListEntry(0x30, 32)}));
  // A second pass handles the record added since the first pass.
  ResolveAttributeLists(volume_);
  const FoundFileInfo* g = GetFileRecordRaw(volume_, 32, false);
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(g->flags & kFlagAttrList);
}

TEST_F(NtfsAttrListTest, EntryLengthsThatRunPastTheListEndTheWalk) {
  std::vector<u8> list = List({ntfstest::AttrListEntry(0x80, 40)});
  // The first entry is the 32-byte $STANDARD_INFORMATION one, so 32 + 4 is the length field of the
  // $DATA entry.
  PutU16(list, 32 + 4, 900);  // the $DATA entry claims 900 bytes
  AddBase(30, list);
  AddExtension(40, 30, {0x11, 0x04, 0x10}, 100);
  ResolveAttributeLists(volume_);
  // The walk stops at the bad entry: no $DATA entry was read, nothing joined.
  const FoundFileInfo* f = GetFileRecordRaw(volume_, 30, false);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->flags & (kFlagAttrList | kFlagFragList));
  // Extension 40 is gone even though nothing was joined.
  EXPECT_EQ(GetFileRecordRaw(volume_, 40, true), nullptr);
}

// ---------------------------------------------------------------------------
// Index records

TEST(NtfsIndex, LiveAndSlackEntriesOfOneDirectory) {
  ntfstest::IndxBuilder b;
  b.Add(ntfstest::IndxBuilder::Entry(100, 39, u"a.jpg", 5000))
      .Add(ntfstest::IndxBuilder::Entry(101, 39, u"b.jpg", 6000));
  // end is the offset after the two 96-byte entries: 64 + 192 = 256. The closing entry ends at
  // 272, so the slack entry goes at 272 + 8 = 280.
  const std::size_t end = b.end();
  b.End();
  // A deleted entry behind the end marker.
  b.Slack((end + 16 + 7) / 8 * 8 + 8, ntfstest::IndxBuilder::Entry(102, 39, u"gone.jpg", 2000000));
  std::vector<FoundFileInfo> got;
  // The count includes the slack entry, which comes last, after the live ones.
  EXPECT_EQ(ParseIndxRecordInto(ByteView(b.bytes().data(), b.bytes().size()), got), 3u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 100u);
  EXPECT_EQ(got[0].parentId, 39u);
  EXPECT_EQ(got[0].name.view(), u"a.jpg");
  EXPECT_EQ(got[2].id, 102u);
  EXPECT_EQ(got[2].size, 2000000u);
}

TEST(NtfsIndex, RecordsThatDoNotAgreeOrRunPastTheirEndGiveNothingWrong) {
  {  // two parents: not one directory's record
    ntfstest::IndxBuilder b;
    b.Add(ntfstest::IndxBuilder::Entry(100, 39, u"a.jpg", 5000))
        .Add(ntfstest::IndxBuilder::Entry(101, 40, u"b.jpg", 5));
    b.End();
    std::vector<FoundFileInfo> got;
    // Entries with two parents cannot be one directory's record, so nothing is taken.
    EXPECT_EQ(ParseIndxRecordInto(ByteView(b.bytes().data(), b.bytes().size()), got), 0u);
  }
  {  // an entry whose name length runs past the entry: its name is never read past it
    ntfstest::IndxBuilder b;
    auto e = ntfstest::IndxBuilder::Entry(100, 39, u"a.jpg", 5000);
    // A name length of 250 claims 500 bytes, in a 96-byte entry.
    e[80] = 250;
    b.Add(e).Add(ntfstest::IndxBuilder::Entry(101, 39, u"b.jpg", 5000));
    b.End();
    std::vector<FoundFileInfo> got;
    ParseIndxRecordInto(ByteView(b.bytes().data(), b.bytes().size()), got);
    // Whatever is kept, no name grows past the entry's real text.
    for (const auto& c : got) EXPECT_LE(c.name.view().size(), 8u);
  }
  {  // the first entry lies beyond the record
    ntfstest::IndxBuilder b;
    b.Add(ntfstest::IndxBuilder::Entry(100, 39, u"a.jpg", 5000)).End();
    std::vector<u8> bytes = b.bytes();
    // Byte 24 holds the entries offset; 0xFFFFFFF0 points far outside the 4096 bytes.
    PutU32(bytes, 24, 0xFFFFFFF0);
    std::vector<FoundFileInfo> got;
    EXPECT_EQ(ParseIndxRecordInto(ByteView(bytes.data(), bytes.size()), got), 0u);
    // Cut short: no index record at all.
    EXPECT_EQ(ParseIndxRecordInto(ByteView(b.bytes().data(), 2000), got), 0u);
  }
}

TEST(NtfsIndex, EachRefusedRecordGivesItsReason) {
  using ntfstest::IndxBuilder;
  struct {
    const char* name;
    std::function<void(IndxBuilder&)> build;
    std::function<void(std::vector<u8>&)> change;
    std::size_t bytes;
    IndxFault expected;
  } cases[] = {
      {"sound", [](IndxBuilder& b) { b.Add(IndxBuilder::Entry(100, 39, u"a.jpg", 5000)).End(); }, nullptr, 4096,
       IndxFault::kNone},
      {"short", [](IndxBuilder& b) { b.Add(IndxBuilder::Entry(100, 39, u"a.jpg", 5000)).End(); }, nullptr, 2000,
       IndxFault::kTooShort},
      {"other signature", [](IndxBuilder& b) { b.Add(IndxBuilder::Entry(100, 39, u"a.jpg", 5000)).End(); },
       [](std::vector<u8>& r) { r[0] = 'X'; }, 4096, IndxFault::kNoSignature},
      {"first entry past the end", [](IndxBuilder& b) { b.Add(IndxBuilder::Entry(100, 39, u"a.jpg", 5000)).End(); },
       [](std::vector<u8>& r) { PutU32(r, 24, 0xFFFFFFF0); }, 4096, IndxFault::kBadFirstEntry},
      {"record 0", [](IndxBuilder& b) { b.Add(IndxBuilder::Entry(0, 39, u"a.jpg", 5000)).End(); }, nullptr, 4096,
       IndxFault::kBadRecordNumber},
      {"the root's entry of the MFT (record 0)",
       [](IndxBuilder& b) {
         // Record 0 is accepted when its entry is named $MFT and its parent is the root (5). The
         // next case changes only the name and is refused.
         b.Add(IndxBuilder::Entry(0, 5, u"$MFT", 16384)).Add(IndxBuilder::Entry(64, 5, u"Photos", 0)).End();
       },
       nullptr, 4096, IndxFault::kNone},
      {"record 0 by another name in the root",
       [](IndxBuilder& b) { b.Add(IndxBuilder::Entry(0, 5, u"$MFX", 16384)).End(); }, nullptr, 4096,
       IndxFault::kBadRecordNumber},
      {"the same record twice",
       [](IndxBuilder& b) {
         // The same record number twice in one record is refused as a bad record number.
         b.Add(IndxBuilder::Entry(100, 39, u"a.jpg", 5000)).Add(IndxBuilder::Entry(100, 39, u"b.jpg", 5000)).End();
       },
       nullptr, 4096, IndxFault::kBadRecordNumber},
      {"two parents",
       [](IndxBuilder& b) {
         b.Add(IndxBuilder::Entry(100, 39, u"a.jpg", 5000)).Add(IndxBuilder::Entry(101, 40, u"b.jpg", 5)).End();
       },
       nullptr, 4096, IndxFault::kMixedParents},
      {"no entries", [](IndxBuilder& b) { b.End(); }, nullptr, 4096, IndxFault::kNoEntries},
  };
  for (const auto& c : cases) {
    IndxBuilder b;
    c.build(b);
    std::vector<u8> bytes = b.bytes();
    if (c.change) c.change(bytes);
    std::vector<FoundFileInfo> got;
    // why starts at kTooShort, so the sound and other cases must set it themselves. Only the
    // "short" case expects kTooShort.
    IndxFault why = IndxFault::kTooShort;
    // c.bytes sets the view's length: 2000 is shorter than an INDX record.
    const u32 made = ParseIndxRecordInto(ByteView(bytes.data(), c.bytes), got, &why);
    EXPECT_EQ(why, c.expected) << c.name << ": " << IndxFaultText(why);
    // Any refused record must yield no entries.
    if (c.expected != IndxFault::kNone) {
      EXPECT_EQ(made, 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace solvane

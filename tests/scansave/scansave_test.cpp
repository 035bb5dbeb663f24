// The saved-scan data file and its index: what a save holds comes back the
// same, every damaged or foreign file is refused saying what is wrong, and a
// save that breaks off at any byte leaves the previous save readable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "base/text.h"
#include "parsediskfile/scanblock.h"
#include "parsediskfile/structsummary.h"
#include "scansave/savedscan.h"
#include "scansave/scansavefile.h"
#include "scansave/scansaveidx.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp for one test, removed with everything in it when the object goes
// out of scope, so no test sees another's files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/solvane-scansave-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot escape the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<u8> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file with exactly these bytes; the tests use it to plant damaged copies of a save
// or index where the reader will look.
void WriteAll(const fs::path& p, const std::vector<u8>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A scan of a 40-chunk device with a hit of every kind that keeps data, in
// chunks 0..4 (processed), and hits in chunk 6 (not processed: not saved).
struct Example {
  // The device the save describes; its names, paths, size and samples must come back unchanged.
  SavedDevice device;
  std::vector<u8> map;
  FoundStore store;
  DocDetailsStore details;
  std::vector<FoundFileInfo> records;

  Example() {
    device.mode = 1;
    device.videoFormat = 1;
    // Seven sectors short of 40 whole chunks, so the last chunk is partial but still has its entry
    // in the 40-entry map.
    device.devSectors = 40 * kChunkSectors - 7;
    device.startLba = 0;
    device.sectorCount = device.devSectors;
    device.devKind = 8;
    device.modelName = u"disk.img";
    device.displayName = u"disk.img";
    device.devicePath = "/images/disk.img";
    device.sourcePath = "/images/disk.img";
    device.samples = {{0, 0x1234}, {99, 0xABCDEF01}};
    map.assign(40, kChunkNotRead);
    // Chunks 0 to 4 processed, the rest not read; Source() puts the scan cursor at 5 *
    // kChunkSectors, the first sector past them.
    for (int c = 0; c < 5; ++c) map[c] = kChunkProcessed;
    // The store is sized for the device before anything is kept in it.
    store.Reset(device.devSectors);

    std::array<u8, 512> sector{};
    // Byte i holds i * 7 (mod 256), so byte 1 is 7; Describe prints that byte, so a sector copy
    // that came back with the wrong data shows up.
    for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<u8>(i * 7);
    const u32 mbr = store.KeepSectorCopy(ByteView(sector.data(), sector.size()));
    FileRecordSummary rec;
    rec.recordNumber = 42;
    rec.parent = 5;
    // A 255-unit name and a 5-byte run list; Describe prints both lengths.
    rec.name = std::u16string(255, u'n');
    rec.runList = {0x31, 0x10, 0x00, 0x20, 0x00};
    rec.dataSize = 4096;
    rec.allocatedSize = 8192;
    rec.flags = kRecSumInUse;
    const u32 fileRec = store.KeepFileRecord(rec);
    FatDirSummary dir;
    dir.kind = FatDirSectorKind::kFirstOfSubdir;
    dir.ownCluster = 9;
    dir.parentCluster = 2;
    dir.shortCount = 3;
    const u32 fat = store.KeepFatDir(dir);
    ExfatDirRunSummary run;
    run.kind = kExfatRunKindEntrySet;
    run.lba = 3 * kChunkSectors + 1;
    run.itemCount = 2;
    run.items[1].type = 231;
    const u32 exfat = store.KeepExfatRun(run);
    DocDetails doc = *MakeDocDetails(u"Title", u"Author", u"", u"2026-12-15");
    const u32 docLink = details.Add(doc);

    // Each call stores one block's hits, the second argument being the block's first sector:
    // blocks at chunks 0, 1, 2 and 3 are inside the processed part, the one at chunk 6 is not.
    store.StoreBlockHits({{221, 4, 0, 0, mbr}, {224, 4, 20, 1024, fileRec}}, 0);
    store.StoreBlockHits({{40, 4, kChunkSectors + 5, 1000, docLink},
                          {40, 5, kChunkSectors + 9, 0, 0},
                          {225, 4, kChunkSectors + 9, 4096, 77}},
                         kChunkSectors);
    store.StoreBlockHits({{229, 4, 2 * kChunkSectors, 512, fat}, {228, 4, 2 * kChunkSectors + 1, 9000, 0}},
                         2 * kChunkSectors);
    store.StoreBlockHits({{231, 4, 3 * kChunkSectors + 1, 0, exfat}, {232, 4, 3 * kChunkSectors + 2, 0, 0}},
                         3 * kChunkSectors);
    // The only hit past the processed chunks; Describe walks chunks in order, so it is the last
    // string and WhatIsSavedComesBack drops it with pop_back.
    store.StoreBlockHits({{201, 3, 6 * kChunkSectors, 0, 0}}, 6 * kChunkSectors);

    FoundFileInfo a;
    a.id = 100;
    a.parentId = 5;
    a.size = 1234;
    a.typeId = 40;
    // 260 UTF-16 units are 520 bytes; with 261 units the record comes back with no name but keeps
    // its id.
    a.name = RecordName(std::u16string(260, u'x'));  // 520 bytes: kept
    FoundFileInfo b;
    b.id = 101;
    b.name = RecordName(std::u16string(261, u'y'));  // too long: saved without
    records.push_back(std::move(a));
    records.push_back(std::move(b));

    // A file still waiting for its size: the sectors it needs lie in chunk 6, outside what was
    // read, and it links to the document details added above, so a save has to carry those details
    // too.
    CarveState w;
    w.type = 40;
    w.result = kCarveNeedMore;
    w.start = kChunkSectors + 5;
    w.offset = 1 << 20;
    w.length = 4096;
    w.needStart = 6 * kChunkSectors;
    w.needEnd = 6 * kChunkSectors + 8;
    // One walk slot set to a marker, so a walk array that came back shifted or zeroed fails the
    // comparison.
    w.walk[10] = 0xDEADBEEF;
    w.details = docLink;
    waiting.push_back(w);

    // Camera-video pieces of both kinds (a scan keeps one or the other).
    video.format = 1;
    // Pieces link by number into the movie, mdat and group tables; the movie atom at sector 20 and
    // the movie's byte position 20 * 512 + 4 describe the same place, as do the mdat piece at
    // sector 30 and the mdat at 30 * 512 + 16.
    video.set.chunks = {{0,
                         {{kVideoFtyp, 0, 10, 24, 0},
                          {kVideoMoov, kCarveValid, 20, 900, 1},
                          {kVideoMdat, kCarveValid, 30, 5000, 1},
                          {kVideoChains, kCarveValid, 0, 0, 1}}},
                        {kChunkSectors, {{kVideoStartCodes, kCarveValid, kChunkSectors, 0, 2}}}};
    MoovInfo movie;
    movie.position = 20 * 512 + 4;
    movie.size = 900;
    movie.created = 0x52A57380;
    movie.duration = 4;
    movie.createdSeconds = 1614953220;
    movie.sampleOffsets = {48, 148, 248};
    movie.sampleSizes = {100, 100, 50};
    video.set.movies = {movie};
    video.set.mdats = {{30 * 512 + 16, 5000}};
    video.set.groups = {{{1, 2, 3}, {7}}, {{9}}};
    // A closed MTS piece running from sector 100 to 200; DamagedFilesAreRefusedSayingWhy writes 50
    // into it to make it end before it starts.
    MtsPiece piece;
    piece.state = 1;
    piece.start = 100;
    piece.endSector = 200;
    piece.endPos = 51200;
    piece.first = {0, 0, 0, -1};
    piece.last = {15, 3, 7, -1};
    video.mtsPieces = {piece};
    video.mtsOpen.state = 2;
    video.mtsOpen.start = 300;
    video.mtsOpen.phase = 64;
    video.mtsSector = 300;
    video.mtsOffset = 393216 + 64;

    // Sector tails in a processed chunk and in chunk 6 (not saved).
    tails.Reset(0, device.devSectors);
    std::array<u8, 512> tail{};
    tail[99] = 1;
    tails.Record(3, ByteView(tail.data(), tail.size()));
    tail[511] = 1;
    tails.Record(4 * kChunkSectors + 7, ByteView(tail.data(), tail.size()));
    tails.Record(6 * kChunkSectors, ByteView(tail.data(), tail.size()));
  }

  std::vector<CarveState> waiting;
  SavedVideo video;
  SectorTailMap tails;

  // device, store, details, video and tails go in as addresses of this Example's members, so the
  // source is usable only while the Example lives.
  ScanSaveSource Source() const {
    ScanSaveSource s;
    s.waiting = waiting;
    s.device = &device;
    s.chunkMap = map;
    s.scanCursor = 5 * kChunkSectors;
    s.rangeFirst = 0;
    // The range ends at the first sector of chunk 39, the last chunk of the map.
    s.rangeLast = 39 * kChunkSectors;
    s.store = &store;
    s.details = &details;
    s.records = records;
    s.video = &video;
    s.tails = &tails;
    return s;
  }
};

// The hits of a store with their kept data, for comparing two stores.
std::vector<std::string> Describe(const FoundStore& store, const DocDetailsStore& details) {
  // One string per hit, in chunk order, with type, result, sector and size plus a mark for each
  // kind of kept data the hit links to, so two stores can be compared as plain string lists.
  std::vector<std::string> out;
  for (u64 c = 0; c < store.ChunkCount(); ++c) {
    for (const SignatureHit& h : store.ChunkHits(c)) {
      std::string d = std::to_string(h.type) + "/" + std::to_string(h.result) + "/" + std::to_string(h.lba) + "/" +
                      std::to_string(h.size);
      if (const SectorCopy* s = store.SectorCopyOf(h)) d += "/sector" + std::to_string((*s)[1]);
      if (const FileRecordSummary* r = store.FileRecord(h)) {
        d += "/rec" + std::to_string(r->recordNumber) + "," + std::to_string(r->name.size()) + "," +
             std::to_string(r->runList.size());
      }
      if (const FatDirSummary* f = store.FatDir(h)) d += "/fat" + std::to_string(f->ownCluster);
      if (const ExfatDirRunSummary* e = store.ExfatRun(h)) d += "/exfat" + std::to_string(e->itemCount);
      // Types below 220 link to document details and type 225 keeps a parent number in its details
      // field; the other types carry their link through the store's own tables.
      if (h.type < 220) {
        const DocDetails* doc = details.Find(h.details);
        d += doc ? "/doc" + std::string(doc->A().begin(), doc->A().end()) : "/nodoc";
      }
      if (h.type == 225) d += "/parent" + std::to_string(h.details);
      out.push_back(d);
    }
  }
  return out;
}

TEST(ScanSaveFile, WhatIsSavedComesBack) {
  TempDir dir;
  const Example ex;
  const std::string path = (dir.path() / "Save_1.dat").string();
  std::string error;
  ASSERT_TRUE(WriteScanData(path, ex.Source(), error)) << error;
  SavedScan loaded;
  ASSERT_TRUE(ReadScanData(path, loaded, error)) << error;

  EXPECT_EQ(loaded.device.modelName, ex.device.modelName);
  EXPECT_EQ(loaded.device.devicePath, ex.device.devicePath);
  EXPECT_EQ(loaded.device.devSectors, ex.device.devSectors);
  EXPECT_EQ(loaded.device.samples, ex.device.samples);
  EXPECT_EQ(loaded.chunkMap, ex.map);
  EXPECT_EQ(loaded.scanCursor, 5 * kChunkSectors);
  EXPECT_EQ(loaded.rangeLast, 39 * kChunkSectors);
  // Everything of the processed chunks, nothing of chunk 6.
  std::vector<std::string> want = Describe(ex.store, ex.details);
  // Drops the chunk-6 hit, which is the last string, as it must not be saved.
  want.pop_back();
  EXPECT_EQ(Describe(loaded.store, loaded.details), want);
  ASSERT_EQ(loaded.records.size(), 2u);
  EXPECT_EQ(loaded.records[0].name.view(), std::u16string(260, u'x'));
  EXPECT_EQ(loaded.records[0].size, 1234u);
  EXPECT_EQ(loaded.records[0].typeId, 40);
  // The record whose name was too long comes back without a name but with its id.
  EXPECT_FALSE(loaded.records[1].name.present());
  EXPECT_EQ(loaded.records[1].id, 101u);
  ASSERT_EQ(loaded.waiting.size(), 1u);
  CarveState w = loaded.waiting[0];
  ASSERT_NE(loaded.details.Find(w.details), nullptr);
  EXPECT_EQ(loaded.details.Find(w.details)->A(), u"Title");
  const CarveState& saved = ex.waiting[0];
  // std::tie compares all these fields in one expression; a failure there means at least one of
  // them differs.
  EXPECT_EQ(std::tie(w.type, w.result, w.start, w.size, w.offset, w.length, w.needStart, w.needEnd, w.walk),
            std::tie(saved.type, saved.result, saved.start, saved.size, saved.offset, saved.length, saved.needStart,
                     saved.needEnd, saved.walk));

  // The video pieces, with every table they link to.
  const SavedVideo& v = loaded.video;
  EXPECT_EQ(v.format, 1u);
  ASSERT_EQ(v.set.chunks.size(), 2u);
  EXPECT_EQ(v.set.chunks[1].firstLba, kChunkSectors);
  ASSERT_EQ(v.set.chunks[0].pieces.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const VideoPiece& a = v.set.chunks[0].pieces[i];
    const VideoPiece& b = ex.video.set.chunks[0].pieces[i];
    EXPECT_EQ(std::tie(a.type, a.result, a.lba, a.size, a.details),
              std::tie(b.type, b.result, b.lba, b.size, b.details));
  }
  ASSERT_EQ(v.set.movies.size(), 1u);
  const MoovInfo& m = v.set.movies[0];
  EXPECT_EQ(std::tie(m.position, m.size, m.created, m.duration, m.createdSeconds, m.sampleOffsets, m.sampleSizes),
            std::tie(ex.video.set.movies[0].position, ex.video.set.movies[0].size, ex.video.set.movies[0].created,
                     ex.video.set.movies[0].duration, ex.video.set.movies[0].createdSeconds,
                     ex.video.set.movies[0].sampleOffsets, ex.video.set.movies[0].sampleSizes));
  ASSERT_EQ(v.set.mdats.size(), 1u);
  EXPECT_EQ(v.set.mdats[0].position, 30u * 512 + 16);
  EXPECT_EQ(v.set.groups, ex.video.set.groups);
  ASSERT_EQ(v.mtsPieces.size(), 1u);
  // MTS pieces are compared in their packed form.
  EXPECT_EQ(PackMtsPiece(v.mtsPieces[0]), PackMtsPiece(ex.video.mtsPieces[0]));
  EXPECT_EQ(PackMtsPiece(v.mtsOpen), PackMtsPiece(ex.video.mtsOpen));
  EXPECT_EQ(v.mtsSector, 300u);
  EXPECT_EQ(v.mtsOffset, 393216u + 64);

  // The tails of the five processed chunks, nothing of chunk 6.
  EXPECT_EQ(loaded.tailStart, 0u);
  EXPECT_EQ(loaded.tailSectors, ex.device.devSectors);
  // Only the processed chunks' part of the tail map is saved: 5 * kChunkSectors entries, zero
  // except for the two sectors recorded there.
  ASSERT_EQ(loaded.tails.size(), 5 * kChunkSectors);
  std::vector<u8> wantTails(5 * kChunkSectors, 0);
  wantTails[3] = 50;
  wantTails[4 * kChunkSectors + 7] = 255;
  EXPECT_EQ(loaded.tails, wantTails);
}

// A save keeps the pieces of the chunks before the first one read again;
// the tables they link to shrink to what they use, in the order first used.
TEST(ScanSaveFile, VideoPiecesBeforeAChunkKeepTheirTables) {
  // Links are 1-based. Pieces before sector kChunkSectors are chunk 0's two and the chain piece
  // filed after it; the chunk at kChunkSectors goes. The mdat keeps link 1 with mdats reduced to
  // the one at byte 512; the pair piece's link 2 (group {{6}}) becomes 1 and the chain's link 3
  // (group {{7}}) becomes 2, giving groups {{6}}, {{7}}.
  VideoPieceSet set;
  set.chunks = {{0, {{kVideoMdat, kCarveValid, 1, 10, 1}, {kVideoTwos, kCarveValid, 0, 0, 2}}},
                {kChunkSectors, {{kVideoMdat, kCarveValid, kChunkSectors, 10, 2}, {kVideoTwos, kCarveValid, 0, 0, 1}}},
                // A chain window's piece lands in its first block's chunk
                // after the chunks of the blocks it spans.
                {0, {{kVideoChains, kCarveValid, 0, 0, 3}}}};
  set.mdats = {{512, 10}, {kChunkSectors * 512, 10}};
  set.groups = {{{5}}, {{6}}, {{7}}};
  const VideoPieceSet kept = VideoPiecesBefore(set, kChunkSectors);
  ASSERT_EQ(kept.chunks.size(), 2u);
  EXPECT_EQ(kept.chunks[0].pieces[0].details, 1u);
  EXPECT_EQ(kept.chunks[0].pieces[1].details, 1u);
  EXPECT_EQ(kept.chunks[1].pieces[0].details, 2u);
  ASSERT_EQ(kept.mdats.size(), 1u);
  EXPECT_EQ(kept.mdats[0].position, 512u);
  EXPECT_EQ(kept.groups, (std::vector<std::vector<PositionGroup>>{{{6}}, {{7}}}));
  // No chunk starts before sector 0, so a limit of 0 keeps nothing.
  EXPECT_EQ(VideoPiecesBefore(set, 0).chunks.size(), 0u);
}

TEST(ScanSaveFile, ChunksToReadAgainKeepTheirMark) {
  TempDir dir;
  Example ex;
  // A chunk marked to be read again keeps that mark through a save.
  ex.map[4] = kSavedChunkRedo;
  const std::string path = (dir.path() / "Save_1.dat").string();
  std::string error;
  ASSERT_TRUE(WriteScanData(path, ex.Source(), error)) << error;
  SavedScan loaded;
  ASSERT_TRUE(ReadScanData(path, loaded, error)) << error;
  EXPECT_EQ(loaded.chunkMap[4], kSavedChunkRedo);
}

// Rewrites the checksum (zlib's CRC-32 of everything before it) after a
// test changed the body.
void Reseal(std::vector<u8>& bytes) {
  // The last four bytes of a save hold the CRC-32; restoring it lets a damaged body get past the
  // checksum to the check the case targets.
  PutU32(bytes, bytes.size() - 4, static_cast<u32>(::crc32_z(0, bytes.data(), bytes.size() - 4)));
}

// Every case but the bit flip and the size changes reseals, so the checksum passes and the reader
// must find the fault in the section itself; each error must name the file as well as the fault.
TEST(ScanSaveFile, DamagedFilesAreRefusedSayingWhy) {
  TempDir dir;
  const Example ex;
  const fs::path good = dir.path() / "Save_good.dat";
  std::string error;
  ScanSaveLayout layout;
  ASSERT_TRUE(WriteScanData(good.string(), ex.Source(), error, &layout)) << error;
  const std::vector<u8> bytes = ReadAll(good);
  ASSERT_EQ(bytes.size(), layout.size);
  ASSERT_GE(layout.sectionStarts.size(), 7u);
  // Section 3 begins with the hit count; 2 holds the chunk map, 5 the video pieces, 6 the waiting
  // files and 7 the tail map.
  const std::size_t hitsAt = layout.sectionStarts[3];

  struct Case {
    const char* what;
    std::function<void(std::vector<u8>&)> damage;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"newer format", [](std::vector<u8>& b) { PutU32(b, 4, kScanSaveVersion + 1); }, "newer version"},
      {"not a save", [](std::vector<u8>& b) { b[0] = 'X'; }, "not a saved scan"},
      {"bit flipped", [](std::vector<u8>& b) { b[b.size() / 2] ^= 0x10; }, "checksum"},
      {"cut short", [](std::vector<u8>& b) { b.resize(b.size() - 100); }, "cut short"},
      {"empty", [](std::vector<u8>& b) { b.clear(); }, "too short"},
      {"hit count past the end",
       [&](std::vector<u8>& b) {
         PutU32(b, hitsAt, 0x7FFFFFFF);
         Reseal(b);
       },
       "hit count does not fit"},
      {"map of another size",
       [&](std::vector<u8>& b) {
         // 39 instead of the 40 entries a map of this device has.
         PutU32(b, layout.sectionStarts[2], 39);
         Reseal(b);
       },
       "chunk map"},
      {"waiting determination out of the device",
       [&](std::vector<u8>& b) {
         // 2^40 sectors lies far beyond a device of 40 chunks.
         PutU64(b, layout.sectionStarts[6] + 4 + 8, u64{1} << 40);
         Reseal(b);
       },
       "waiting size determination is damaged"},
      {"video pieces of another format",
       [&](std::vector<u8>& b) {
         PutU32(b, layout.sectionStarts[5], 2);
         Reseal(b);
       },
       "another video format"},
      {"video chunk count past the end",
       [&](std::vector<u8>& b) {
         // Past the video section: a 4-byte format, then the chunk count at +4, the first chunk's
         // sector at +8 and its piece count at +16; its first piece begins at +20 with its kind
         // byte.
         PutU32(b, layout.sectionStarts[5] + 4, 0x7FFFFFFF);
         Reseal(b);
       },
       "video pieces are damaged (chunk count)"},
      {"video piece count past the end",
       [&](std::vector<u8>& b) {
         PutU32(b, layout.sectionStarts[5] + 16, 0x10000000);
         Reseal(b);
       },
       "video pieces are damaged (chunk)"},
      {"video piece of no kind",
       [&](std::vector<u8>& b) {
         b[layout.sectionStarts[5] + 20] = 150;
         Reseal(b);
       },
       "video pieces are damaged (piece)"},
      {"video piece linking past its table",
       [&](std::vector<u8>& b) {
         // Pieces are 22 bytes, so the second one, the movie atom, starts at +42 and its link is
         // 18 bytes into it; 2 points past the one-movie table.
         PutU32(b, layout.sectionStarts[5] + 20 + 22 + 18, 2);  // the movie atom's link
         Reseal(b);
       },
       "a piece's link"},
      {"video chunk off the chunk grid",
       [&](std::vector<u8>& b) {
         // Sector 5 is not a multiple of kChunkSectors.
         PutU64(b, layout.sectionStarts[5] + 8, 5);
         Reseal(b);
       },
       "chunk position"},
      {"MTS piece ending before it starts",
       [&](std::vector<u8>& b) {
         // The MTS pieces follow the tables: the walker's place is the last
         // 16 bytes, the open piece the 68 before, the one piece before it.
         const std::size_t piece = layout.sectionStarts[6] - 16 - 2 * kMtsPieceBytes;
         PutU64(b, piece + 40, 50);
         Reseal(b);
       },
       "MTS piece"},
      {"tail map over another range",
       [&](std::vector<u8>& b) {
         // A tail map starting at sector 5 instead of 0.
         PutU64(b, layout.sectionStarts[7], 5);
         Reseal(b);
       },
       "sector-tail map is damaged"},
      {"tail map of a chunk too few",
       [&](std::vector<u8>& b) {
         // Removes kChunkSectors bytes from just before the last eight, shortening the tail map by
         // a chunk.
         b.erase(b.end() - 8 - kChunkSectors, b.end() - 8);
         Reseal(b);
       },
       "sector-tail map is cut short"},
      {"trailing bytes",
       [&](std::vector<u8>& b) {
         b.insert(b.end() - 8, 3, 0);
         Reseal(b);
       },
       "after its last section"},
  };
  for (const Case& c : cases) {
    std::vector<u8> damaged = bytes;
    c.damage(damaged);
    const fs::path p = dir.path() / "Save_bad.dat";
    WriteAll(p, damaged);
    SavedScan loaded;
    error.clear();
    EXPECT_FALSE(ReadScanData(p.string(), loaded, error)) << c.what;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(p.string()), std::string::npos) << c.what << ": " << error;
  }
  // The fourth byte of the magic is not checked.
  std::vector<u8> other = bytes;
  other[3] = '5';
  Reseal(other);
  SavedScan loaded;
  EXPECT_TRUE(ParseScanData(ByteView(other.data(), other.size()), loaded, error)) << error;
}

// A save cut off at a section border or any of many bytes in between (the
// disk full, the process killed) leaves the previous save as it was.
TEST(ScanSaveFile, ASaveBrokenOffLeavesThePreviousOne) {
  TempDir dir;
  const Example first;
  Example second;
  // The two saves differ only in chunk 5, so the final read tells which one is on disk.
  second.map[5] = kChunkProcessed;
  const std::string path = (dir.path() / "Save_x.dat").string();
  std::string error;
  ASSERT_TRUE(WriteScanData(path, first.Source(), error)) << error;
  const std::vector<u8> before = ReadAll(path);
  ScanSaveLayout layout;
  ASSERT_TRUE(WriteScanData((dir.path() / "probe.dat").string(), second.Source(), error, &layout)) << error;
  // Cuts at every section border, every 97 bytes, and one byte short of the end.
  std::vector<u64> cuts = layout.sectionStarts;
  for (u64 at = 0; at < layout.size; at += 97) cuts.push_back(at);
  cuts.push_back(layout.size - 1);
  for (const u64 cut : cuts) {
    AtomicWriteFaults faults;
    faults.failAfterBytes = cut;
    error.clear();
    // Each write is made to fail after cut bytes and must report failure while the older save
    // stays byte for byte the same and still readable.
    EXPECT_FALSE(WriteScanData(path, second.Source(), error, nullptr, faults)) << cut;
    EXPECT_EQ(ReadAll(path), before) << "cut at " << cut;
    SavedScan loaded;
    EXPECT_TRUE(ReadScanData(path, loaded, error)) << error;
    // The broken temporary file itself is refused.
    const std::string part = path + ".part";
    EXPECT_FALSE(ReadScanData(part, loaded, error)) << "cut at " << cut;
  }
  ASSERT_TRUE(WriteScanData(path, second.Source(), error)) << error;
  SavedScan loaded;
  ASSERT_TRUE(ReadScanData(path, loaded, error)) << error;
  EXPECT_EQ(loaded.chunkMap[5], kChunkProcessed);
  // A completed write leaves no .part file behind.
  EXPECT_FALSE(fs::exists(path + ".part"));
}

// ---------------------------------------------------------------------------
// The index.

ScanSaveEntry Entry(const fs::path& dir, const std::string& name, const std::u16string& time) {
  // Writes a three-byte data file for the entry, since entries whose data file is missing are not
  // listed.
  ScanSaveEntry e;
  e.mode = 1;
  e.rangeSectors = 1000;
  e.devSectors = 1000;
  e.saveTime = time;
  e.displayName = u"Disk.IMG";
  e.modelName = u"disk.img";
  e.devicePath = u"/images/disk.img";
  e.devKind = 8;
  e.dataPath = ToUtf16((dir / name).string());
  WriteAll(dir / name, {1, 2, 3});
  return e;
}

TEST(ScanSaveIndex, EntriesComeBackAndTheNewestIsOffered) {
  TempDir dir;
  const std::string index = ScanSaveIndexPath(dir.path().string());
  std::string error;
  const ScanSaveEntry older = Entry(dir.path(), "Save_1.dat", u"2026-12-14 10:00:00");
  const ScanSaveEntry newer = Entry(dir.path(), "Save_2.dat", u"2026-12-15 09:00:00");
  ASSERT_TRUE(AddIndexEntry(index, newer, error)) << error;
  ASSERT_TRUE(AddIndexEntry(index, older, error)) << error;
  // An 8-byte header followed by one fixed-size record per entry.
  EXPECT_EQ(fs::file_size(index), 8 + 2 * kScanSaveEntryBytes);
  std::vector<IndexedSave> saves = ReadScanIndex(index);
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[0].entry, newer);
  // Names and path are matched without regard to case; with mode 2 instead of 1 nothing is found.
  const IndexedSave* found = FindSavedScanFor(saves, u"disk.img", u"DISK.IMG", u"/IMAGES/disk.img", 1, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->entry.dataPath, newer.dataPath);
  EXPECT_EQ(FindSavedScanFor(saves, u"disk.img", u"disk.img", u"/images/disk.img", 2, 0), nullptr);
  // Saving the same data file again replaces its entry.
  ScanSaveEntry again = newer;
  again.scannedPart = u"80%";
  ASSERT_TRUE(AddIndexEntry(index, again, error)) << error;
  saves = ReadScanIndex(index);
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[0].entry.scannedPart, u"80%");
  // An entry whose data file is gone is not listed.
  fs::remove(dir.path() / "Save_1.dat");
  EXPECT_EQ(ReadScanIndex(index).size(), 1u);
}

TEST(ScanSaveIndex, AnIndexOfAnotherShapeReadsAsNone) {
  TempDir dir;
  const std::string index = ScanSaveIndexPath(dir.path().string());
  std::string error;
  ASSERT_TRUE(AddIndexEntry(index, Entry(dir.path(), "Save_1.dat", u"2026-12-14 10:00:00"), error)) << error;
  const std::vector<u8> good = ReadAll(index);
  std::vector<ScanSaveEntry> entries;
  // A changed first byte, one byte missing, or only five bytes left: each index reads as empty.
  for (const auto& damage : std::vector<std::function<void(std::vector<u8>&)>>{
           [](std::vector<u8>& b) { b[0] = 'N'; }, [](std::vector<u8>& b) { b.pop_back(); },
           [](std::vector<u8>& b) { b.resize(5); }}) {
    std::vector<u8> bad = good;
    damage(bad);
    WriteAll(index, bad);
    EXPECT_FALSE(ReadScanIndexFile(index, entries));
    EXPECT_TRUE(ReadScanIndex(index).empty());
  }
  // A new save starts the index afresh.
  ASSERT_TRUE(AddIndexEntry(index, Entry(dir.path(), "Save_2.dat", u"2026-12-14 11:00:00"), error)) << error;
  EXPECT_EQ(ReadScanIndex(index).size(), 1u);
}

TEST(ScanSaveIndex, DeletingRemovesOnlyTheProgramsOwnFiles) {
  TempDir dir;
  const std::string index = ScanSaveIndexPath(dir.path().string());
  std::string error;
  ASSERT_TRUE(AddIndexEntry(index, Entry(dir.path(), "notes.dat", u"2026-12-14 10:00:00"), error)) << error;
  ASSERT_TRUE(AddIndexEntry(index, Entry(dir.path(), "Save_8.txt", u"2026-12-14 11:00:00"), error)) << error;
  ASSERT_TRUE(AddIndexEntry(index, Entry(dir.path(), "save_7.DAT", u"2026-12-14 12:00:00"), error)) << error;
  const std::vector<u8> before = ReadAll(index);
  // Positions follow the order these three were added, also their time order; entries 0 and 1
  // point to files not named Save_*.dat and are refused, leaving index and files untouched.
  EXPECT_FALSE(DeleteIndexEntry(index, 0, error));
  EXPECT_FALSE(DeleteIndexEntry(index, 1, error));
  EXPECT_EQ(ReadAll(index), before);
  EXPECT_TRUE(fs::exists(dir.path() / "notes.dat"));
  EXPECT_TRUE(fs::exists(dir.path() / "Save_8.txt"));
  // "SAVE_" and "dat" are compared without regard to case.
  ASSERT_TRUE(DeleteIndexEntry(index, 2, error)) << error;
  EXPECT_FALSE(fs::exists(dir.path() / "save_7.DAT"));
  EXPECT_EQ(ReadScanIndex(index).size(), 2u);
}

TEST(ScanSaveIndex, AnIndexWriteBrokenOffLeavesThePreviousIndex) {
  TempDir dir;
  const std::string index = ScanSaveIndexPath(dir.path().string());
  std::string error;
  ASSERT_TRUE(AddIndexEntry(index, Entry(dir.path(), "Save_1.dat", u"2026-12-14 10:00:00"), error)) << error;
  const std::vector<u8> before = ReadAll(index);
  // Each cut makes the write fail, and the index must stay exactly as before.
  for (const u64 cut : {u64{0}, u64{4}, u64{8}, u64{8 + kScanSaveEntryBytes}, u64{8 + kScanSaveEntryBytes + 1000}}) {
    AtomicWriteFaults faults;
    faults.failAfterBytes = cut;
    EXPECT_FALSE(AddIndexEntry(index, Entry(dir.path(), "Save_2.dat", u"2026-12-14 11:00:00"), error, faults));
    EXPECT_EQ(ReadAll(index), before) << cut;
  }
}

TEST(ScanSaveIndex, PercentTexts) {
  std::vector<u8> map(10, kChunkNotRead);
  map[0] = map[1] = map[2] = kChunkProcessed;
  struct Case {
    u64 start, sectors;
    const char16_t* want;
  };
  // Three of ten chunks processed gives 30%; the first two chunks alone 100%; chunks 1 to 4, of
  // which 1 and 2 are processed, 50%; an empty range 0%.
  for (const Case& c : {Case{0, 10 * kChunkSectors, u"30%"}, Case{0, 2 * kChunkSectors, u"100%"},
                        Case{kChunkSectors, 4 * kChunkSectors, u"50%"}, Case{0, 0, u"0%"}}) {
    EXPECT_EQ(ScannedPartText(map, c.start, c.sectors), c.want) << c.start << " " << c.sectors;
  }
  // An empty map over 100 sectors reads as 100%.
  EXPECT_EQ(ScannedPartText({}, 0, 100), u"100%");
  EXPECT_EQ(ReadRateText(0, 0), u"100%");
  EXPECT_EQ(ReadRateText(3, 5), u"100%");
  EXPECT_EQ(ReadRateText(200, 3), u"98%");
}

}  // namespace
}  // namespace solvane

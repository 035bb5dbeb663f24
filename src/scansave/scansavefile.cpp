/*
 * Writes and reads the saved-scan file. It starts with a 4-byte magic, a u32 format version and
 * the model name. Then come the device block, the chunk map and scan position, the hits of
 * processed chunks, records, video pieces, waiting size rules and sector tails, closed by an end
 * mark and a CRC-32 of everything before the CRC. WriteScanData streams these through
 * WriteFileAtomically and records each section's start offset. ParseScanData checks the magic,
 * version, end mark and CRC, then walks a bounds-checked Reader over the body. Counts are checked
 * against the bytes left before anything is sized from them, and each hit's kept data is rebuilt
 * into store and details tables with the hit's details word pointing at the new copy.
 */
#include "scansave/scansavefile.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "filetypes/filetypes.h"
#include "parsediskfile/scanblock.h"
#include "parsediskfile/structsummary.h"
#include "parsefilesystem/parsefat/fatdirentry.h"

namespace solvane {

namespace {

// Only its first three bytes are compared when reading; the version that follows decides the
// layout.
constexpr char kMagic[] = "PVD4";
constexpr char kEndMark[] = "END!";
// A type byte, a result byte, then lba and size as u64: 1+1+8+8.
constexpr std::size_t kHitHeadBytes = 18;
constexpr std::size_t kDocDetailsBytes = DocDetails::kChars * 2;
// Five u32 fields and three u8 counts, as PutFatDirSummary writes them: 20+3.
constexpr std::size_t kFatDirSummaryBytes = 23;
// Twelve u32, two u64, a u8 and a u16 (48+16+1+2), as PutRecord writes them before the name
// length.
constexpr std::size_t kRecordFixedBytes = 67;
// The fields up to offset 52, then the walk words; the doc-details flag follows these bytes.
constexpr std::size_t kWaitingFixedBytes = 96;
constexpr std::size_t kTrailerBytes = 8;  // "END!" + CRC-32
// Hit types below this value carry a doc-details entry; higher types carry data chosen by type, or
// none.
constexpr u32 kFirstStructureKind = 220;
constexpr u32 kMaxRecordNameChars = 255;
constexpr u32 kMaxRunListBytes = 1023;
// A saved scan is read whole; a device of 2^48 sectors has 2^34 chunks, so
// no sound file comes near this.
constexpr u64 kMaxFileBytes = u64{64} << 30;

class Reader;
void PutDocDetails(BufferedFileWriter& w, const DocDetailsStore* details, u32 link);
bool ParseDocDetails(Reader& r, DocDetailsStore& details, u32& link);

// ---------------------------------------------------------------------------
// Writing

void PutU16Text(BufferedFileWriter& w, std::u16string_view text) {
  for (const char16_t c : text) w.PutU16(static_cast<u16>(c));
}

// The prefix counts bytes, not characters: "ab" writes 4, then two u16.
void PutText16(BufferedFileWriter& w, std::u16string_view text) {
  w.PutU32(static_cast<u32>(text.size() * 2));
  PutU16Text(w, text);
}

// Built in memory so its byte length can go before it in the file, and the parser reads it as its
// own bounded block. Integers are written low byte first, the display name as UTF-16 with a byte
// count, paths as raw bytes with a byte count, and samples take 12 bytes each.
std::vector<u8> DeviceBlock(const SavedDevice& d) {
  std::vector<u8> out;
  auto u32v = [&](u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
  };
  auto u64v = [&](u64 v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
  };
  u32v(d.mode);
  u32v(d.videoFormat);
  u64v(d.devSectors);
  u64v(d.startLba);
  u64v(d.sectorCount);
  u32v(d.devKind);
  u32v(static_cast<u32>(d.displayName.size() * 2));
  for (const char16_t c : d.displayName) {
    out.push_back(static_cast<u8>(c));
    out.push_back(static_cast<u8>(c >> 8));
  }
  // devicePath, then sourcePath; ParseDevice reads them in the same order.
  for (const std::string* s : {&d.devicePath, &d.sourcePath}) {
    u32v(static_cast<u32>(s->size()));
    out.insert(out.end(), s->begin(), s->end());
  }
  // At most kMaxDeviceSamples samples are written, the same bound the parser enforces.
  const std::size_t samples = std::min<std::size_t>(d.samples.size(), kMaxDeviceSamples);
  u32v(static_cast<u32>(samples));
  for (std::size_t i = 0; i < samples; ++i) {
    u64v(d.samples[i].lba);
    u32v(d.samples[i].crc);
  }
  return out;
}

void PutFatDirSummary(BufferedFileWriter& w, const FatDirSummary& s) {
  w.PutU32(static_cast<u32>(s.kind));
  w.PutU32(s.time);
  w.PutU32(s.ownCluster);
  w.PutU32(s.parentCluster);
  w.PutU32(s.highestCluster);
  w.PutU8(s.shortCount);
  w.PutU8(s.longCount);
  w.PutU8(s.dirCount);
}

// The 18-byte head, then data chosen by type. The branch order must match ParseHit, since nothing
// in the file marks which form follows. A type that matches no branch writes only the head.
void PutHit(BufferedFileWriter& w, const SignatureHit& hit, const FoundStore& store, const DocDetailsStore* details) {
  w.PutU8(hit.type);
  w.PutU8(hit.result);
  w.PutU64(hit.lba);
  w.PutU64(hit.size);
  const u32 type = hit.type;
  if (type < kFirstStructureKind) {
    PutDocDetails(w, details, hit.details);
  } else if (KeepsSectorCopy(type)) {
    const SectorCopy* copy = store.SectorCopyOf(hit);
    w.PutU8(copy != nullptr ? 1 : 0);
    if (copy != nullptr) w.Put(*copy);
  } else if (type == kKindFileRecord) {
    const FileRecordSummary* s = store.FileRecord(hit);
    w.PutU8(s != nullptr ? 1 : 0);
    if (s != nullptr) {
      std::array<u8, kFileRecordSummaryBytes> packed{};
      PackFileRecordSummary(*s, packed);
      w.Put(packed);
      // The name and run-list lengths travel inside the packed summary, and the parser takes them
      // from there.
      PutU16Text(w, s->name);
      w.Put(s->runList);
    }
  } else if (type == kKindDirEntry) {
    // Dir-entry hits keep their details word as it is, with no table behind it.
    w.PutU32(hit.details);
  } else if (type == kKindFolder) {
    const FatDirSummary* s = store.FatDir(hit);
    w.PutU8(s != nullptr ? 1 : 0);
    if (s != nullptr) PutFatDirSummary(w, *s);
  } else if (type == kKindExfatDirEntry) {
    const ExfatDirRunSummary* s = store.ExfatRun(hit);
    w.PutU8(s != nullptr ? 1 : 0);
    if (s != nullptr) {
      std::array<u8, kExfatDirRunSummaryBytes> packed{};
      PackExfatDirRunSummary(*s, packed);
      w.Put(packed);
    }
  }
}

// Always one flag byte, followed by kDocDetailsBytes of UTF-16 when details has an entry for link;
// a null store or an unknown link writes just 0.
void PutDocDetails(BufferedFileWriter& w, const DocDetailsStore* details, u32 link) {
  const DocDetails* d = details != nullptr ? details->Find(link) : nullptr;
  w.PutU8(d != nullptr ? 1 : 0);
  if (d != nullptr) PutU16Text(w, std::u16string_view(d->chars.data(), d->chars.size()));
}

void PutWaiting(BufferedFileWriter& w, const CarveState& s, const DocDetailsStore* details) {
  w.PutU32(s.type);
  w.PutU32(s.result);
  w.PutU64(s.start);
  w.PutU64(s.size);
  w.PutU64(s.offset);
  w.PutU32(s.length);
  w.PutU64(s.needStart);
  w.PutU64(s.needEnd);
  for (const u32 word : s.walk) w.PutU32(word);
  PutDocDetails(w, details, s.details);
}

// The pointer and child-list fields are written as zero placeholders to keep the fixed 67-byte
// layout; ParseRecord skips offsets 8..19 and 52..59.
void PutRecord(BufferedFileWriter& w, const FoundFileInfo& r) {
  w.PutU32(r.id);
  w.PutU32(r.parentId);
  w.PutU32(0);  // child capacity: the child list is not kept
  w.PutU32(0);  // child count
  w.PutU32(0);  // child list pointer
  w.PutU32(r.fileCount);
  w.PutU32(r.dataInfo);
  w.PutU64(r.dataLba);
  w.PutU64(r.size);
  w.PutU32(r.createTime);
  w.PutU32(r.modifyTime);
  w.PutU32(0);  // name pointer
  w.PutU32(0);  // extents pointer
  w.PutU32(r.resultLink);
  w.PutU8(r.typeId);
  w.PutU16(r.flags);
  const std::u16string_view name = r.name.view();
  // A name longer than kMaxSavedNameBytes is saved as empty (length 0) rather than cut, since the
  // parser refuses longer lengths.
  if (name.size() * 2 > kMaxSavedNameBytes) {
    w.PutU32(0);
  } else {
    PutText16(w, name);
  }
}

void PutVideo(BufferedFileWriter& w, const SavedVideo* video) {
  // A missing video writes the same shape with format 0 and empty lists, so the reader always
  // finds this section.
  static const SavedVideo kNone;
  const SavedVideo& v = video != nullptr ? *video : kNone;
  w.PutU32(v.format);
  w.PutU32(static_cast<u32>(v.set.chunks.size()));
  for (const VideoChunkPieces& c : v.set.chunks) {
    w.PutU64(c.firstLba);
    w.PutU32(static_cast<u32>(c.pieces.size()));
    for (const VideoPiece& p : c.pieces) {
      w.PutU8(p.type);
      w.PutU8(p.result);
      w.PutU64(p.lba);
      w.PutU64(p.size);
      w.PutU32(p.details);
    }
  }
  w.PutU32(static_cast<u32>(v.set.movies.size()));
  for (const MoovInfo& m : v.set.movies) {
    // Each movie is its packed record, its created seconds, then the offset and size lists, each
    // with a count; the parser needs both lists to be equally long.
    w.Put(PackMoovRecord(m));
    w.PutU64(static_cast<u64>(m.createdSeconds));
    for (const std::vector<u32>* list : {&m.sampleOffsets, &m.sampleSizes}) {
      w.PutU32(static_cast<u32>(list->size()));
      for (const u32 x : *list) w.PutU32(x);
    }
  }
  w.PutU32(static_cast<u32>(v.set.mdats.size()));
  for (const MdatRecord& m : v.set.mdats) {
    w.PutU64(m.position);
    w.PutU64(m.size);
  }
  w.PutU32(static_cast<u32>(v.set.groups.size()));
  for (const std::vector<PositionGroup>& table : v.set.groups) {
    w.PutU32(static_cast<u32>(table.size()));
    for (const PositionGroup& g : table) {
      w.PutU32(static_cast<u32>(g.size()));
      for (const u32 x : g) w.PutU32(x);
    }
  }
  w.PutU32(static_cast<u32>(v.mtsPieces.size()));
  for (const MtsPiece& p : v.mtsPieces) w.Put(PackMtsPiece(p));
  // The open MTS piece is always written, even when no walker ran.
  w.Put(PackMtsPiece(v.mtsOpen));
  w.PutU64(v.mtsSector);
  w.PutU64(v.mtsOffset);
}

// ---------------------------------------------------------------------------
// Reading

class Reader {
 public:
  // Reads forward only. Every read checks that its bytes are present, and a failed read leaves
  // pos_ where it was.
  explicit Reader(ByteView bytes) : bytes_(bytes) {}
  std::size_t Left() const { return bytes_.size() - pos_; }
  std::size_t Pos() const { return pos_; }
  bool Take(std::size_t n, ByteView& out) {
    if (!bytes_.Has(pos_, n)) return Fail();
    out = bytes_.Sub(pos_, n);
    pos_ += n;
    return true;
  }
  bool U8(u8& v) {
    return Fixed(1, [&](std::size_t p) { v = bytes_.U8(p); });
  }
  bool U16(u16& v) {
    return Fixed(2, [&](std::size_t p) { v = bytes_.U16(p); });
  }
  bool U32(u32& v) {
    return Fixed(4, [&](std::size_t p) { v = bytes_.U32(p); });
  }
  bool U64(u64& v) {
    return Fixed(8, [&](std::size_t p) { v = bytes_.U64(p); });
  }
  // bytes must be even; a failed read leaves out unchanged.
  bool Text16(std::size_t bytes, std::u16string& out) {
    ByteView v;
    if (bytes % 2 != 0 || !Take(bytes, v)) return Fail();
    out.resize(bytes / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(v.U16(2 * i));
    return true;
  }
  // The bytes are copied as they are, with no encoding check.
  bool Text8(std::size_t bytes, std::string& out) {
    ByteView v;
    if (!Take(bytes, v)) return false;
    out.assign(reinterpret_cast<const char*>(v.data()), v.size());
    return true;
  }

 private:
  template <typename F>
  bool Fixed(std::size_t n, F get) {
    if (!bytes_.Has(pos_, n)) return Fail();
    get(pos_);
    pos_ += n;
    return true;
  }
  static bool Fail() { return false; }
  ByteView bytes_;
  std::size_t pos_ = 0;
};

// Parses the block DeviceBlock wrote. The block is bounded, so reads here cannot run into the next
// section.
bool ParseDevice(ByteView block, SavedDevice& d, std::string& error) {
  Reader r(block);
  u32 nameBytes = 0;
  if (!r.U32(d.mode) || !r.U32(d.videoFormat) || !r.U64(d.devSectors) || !r.U64(d.startLba) || !r.U64(d.sectorCount) ||
      !r.U32(d.devKind) || !r.U32(nameBytes) || nameBytes > r.Left() || !r.Text16(nameBytes, d.displayName)) {
    error = "the device description is damaged";
    return false;
  }
  for (std::string* s : {&d.devicePath, &d.sourcePath}) {
    u32 n = 0;
    if (!r.U32(n) || n > r.Left() || !r.Text8(n, *s)) {
      error = "the device description is damaged";
      return false;
    }
  }
  u32 samples = 0;
  // The samples must fill exactly what is left, 12 bytes each: three samples need exactly 36
  // bytes.
  if (!r.U32(samples) || samples > kMaxDeviceSamples || samples * std::size_t{12} != r.Left()) {
    error = "the device's sector samples are damaged";
    return false;
  }
  d.samples.resize(samples);
  for (SectorSample& s : d.samples) {
    // These unchecked reads are covered by the exact-size check above.
    r.U64(s.lba);
    r.U32(s.crc);
  }
  // The range must lie inside the device: startLba 100 with sectorCount 50 needs devSectors of at
  // least 150. The subtraction keeps startLba + sectorCount from overflowing.
  if (d.devSectors == 0 || d.sectorCount == 0 || d.startLba > d.devSectors ||
      d.sectorCount > d.devSectors - d.startLba) {
    error = "the device's size or the scanned range is impossible";
    return false;
  }
  return true;
}

// The caller has taken exactly 23 bytes; the offsets mirror PutFatDirSummary, and kind must lie
// between kRoot and kOther inclusive.
bool ParseFatDirSummary(ByteView v, FatDirSummary& s) {
  const u32 kind = v.U32(0);
  if (kind < static_cast<u32>(FatDirSectorKind::kRoot) || kind > static_cast<u32>(FatDirSectorKind::kOther)) {
    return false;
  }
  s.kind = static_cast<FatDirSectorKind>(kind);
  s.time = v.U32(4);
  s.ownCluster = v.U32(8);
  s.parentCluster = v.U32(12);
  s.highestCluster = v.U32(16);
  s.shortCount = v.U8(20);
  s.longCount = v.U8(21);
  s.dirCount = v.U8(22);
  return true;
}

// One serialized hit; its kept data goes into store and details, and the
// hit's details word links to it.
bool ParseHit(Reader& r, SignatureHit& hit, FoundStore& store, DocDetailsStore& details, std::string& error) {
  ByteView v;
  if (!r.Take(kHitHeadBytes, v)) {
    error = "a hit is cut short";
    return false;
  }
  // Reset, so a hit with no kept data keeps details 0.
  hit = SignatureHit{};
  hit.type = v.U8(0);
  hit.result = v.U8(1);
  hit.lba = v.U64(2);
  hit.size = v.U64(10);
  const u32 type = hit.type;
  // Presence flags must be exactly 0 or 1.
  auto flag = [&](bool& present) {
    u8 f = 0;
    if (!r.U8(f) || f > 1) {
      error = "the kept data of a hit of type " + std::to_string(type) + " is damaged";
      return false;
    }
    present = f == 1;
    return true;
  };
  // Reuses v, so after take succeeds v holds the bytes just read.
  auto take = [&](std::size_t n) {
    if (r.Take(n, v)) return true;
    error = "the kept data of a hit of type " + std::to_string(type) + " is cut short";
    return false;
  };
  bool present = false;
  if (type < kFirstStructureKind) {
    if (!ParseDocDetails(r, details, hit.details)) {
      error = "the document details of a hit of type " + std::to_string(type) + " are damaged";
      return false;
    }
  } else if (KeepsSectorCopy(type)) {
    if (!flag(present)) return false;
    if (present) {
      if (!take(kSectorBytes)) return false;
      // The store returns a link to the kept copy, and that link becomes the hit's details.
      hit.details = store.KeepSectorCopy(v);
    }
  } else if (type == kKindFileRecord) {
    if (!flag(present)) return false;
    if (present) {
      if (!take(kFileRecordSummaryBytes)) return false;
      u16 nameChars = 0;
      u16 runBytes = 0;
      std::optional<FileRecordSummary> s = UnpackFileRecordSummary(v, nameChars, runBytes);
      // The name and run-list lengths come from the packed summary and are bounded before anything
      // is read with them.
      if (!s || nameChars > kMaxRecordNameChars || runBytes > kMaxRunListBytes) {
        error = "a file-record summary is damaged";
        return false;
      }
      if (!r.Text16(std::size_t{nameChars} * 2, s->name) || !take(runBytes)) {
        error = "a file-record summary is cut short";
        return false;
      }
      s->runList.assign(v.data(), v.data() + v.size());
      hit.details = store.KeepFileRecord(std::move(*s));
    }
  } else if (type == kKindDirEntry) {
    // The details word is read back as it was saved, with no store behind it.
    if (!r.U32(hit.details)) {
      error = "an index-record hit is cut short";
      return false;
    }
  } else if (type == kKindFolder) {
    if (!flag(present)) return false;
    if (present) {
      FatDirSummary s;
      if (!take(kFatDirSummaryBytes)) return false;
      if (!ParseFatDirSummary(v, s)) {
        error = "a FAT directory-sector summary is damaged";
        return false;
      }
      hit.details = store.KeepFatDir(s);
    }
  } else if (type == kKindExfatDirEntry) {
    if (!flag(present)) return false;
    if (present) {
      if (!take(kExfatDirRunSummaryBytes)) return false;
      std::optional<ExfatDirRunSummary> s = UnpackExfatDirRunSummary(v);
      if (!s) {
        error = "an exFAT directory-run summary is damaged";
        return false;
      }
      hit.details = store.KeepExfatRun(*s);
    }
  }
  // A type that matches no branch had only its head saved and keeps details 0.
  return true;
}

bool ParseRecord(Reader& r, FoundFileInfo& rec, std::string& error) {
  ByteView v;
  if (!r.Take(kRecordFixedBytes, v)) {
    error = "a record is cut short";
    return false;
  }
  rec.id = v.U32(0);
  rec.parentId = v.U32(4);
  rec.fileCount = v.U32(20);
  rec.dataInfo = v.U32(24);
  rec.dataLba = v.U64(28);
  rec.size = v.U64(36);
  rec.createTime = v.U32(44);
  rec.modifyTime = v.U32(48);
  rec.resultLink = v.U32(60);
  rec.typeId = v.U8(64);
  rec.flags = v.U16(65);
  u32 nameBytes = 0;
  std::u16string name;
  // The name length is bounded and must be even; an empty name leaves rec.name unset.
  if (!r.U32(nameBytes) || nameBytes > kMaxSavedNameBytes || nameBytes % 2 != 0 || !r.Text16(nameBytes, name)) {
    error = "a record's name is damaged";
    return false;
  }
  if (!name.empty()) rec.name = RecordName(name);
  return true;
}

// A 0 flag gives link 0. Otherwise the fixed-size details are added to details, and link is
// whatever Add returns.
bool ParseDocDetails(Reader& r, DocDetailsStore& details, u32& link) {
  u8 flag = 0;
  ByteView v;
  if (!r.U8(flag) || flag > 1) return false;
  link = 0;
  if (flag == 0) return true;
  if (!r.Take(kDocDetailsBytes, v)) return false;
  DocDetails d;
  for (std::size_t i = 0; i < d.chars.size(); ++i) d.chars[i] = static_cast<char16_t>(v.U16(2 * i));
  link = details.Add(d);
  return true;
}

bool ParseWaiting(Reader& r, u64 devSectors, CarveState& s, DocDetailsStore& details, std::string& error) {
  ByteView v;
  if (!r.Take(kWaitingFixedBytes, v) || !ParseDocDetails(r, details, s.details)) {
    error = "a waiting size determination is cut short";
    return false;
  }
  s.type = v.U32(0);
  s.result = v.U32(4);
  s.start = v.U64(8);
  s.size = v.U64(16);
  s.offset = v.U64(24);
  s.length = v.U32(32);
  s.needStart = v.U64(36);
  s.needEnd = v.U64(44);
  for (std::size_t i = 0; i < s.walk.size(); ++i) s.walk[i] = v.U32(52 + 4 * i);
  // Refuses states that cannot be waiting: a type that does not fit a byte, a result other than
  // kCarveNeedMore, a start outside the device, or a need window that is reversed or longer than
  // kMaxCarveAheadSectors.
  if (s.type > 0xFF || s.result != kCarveNeedMore || s.start >= devSectors || s.needEnd < s.needStart ||
      s.needEnd - s.needStart > kMaxCarveAheadSectors) {
    error = "a waiting size determination is damaged";
    return false;
  }
  return true;
}

// Keeps damaged counts from driving resizes: count items of at least minEach bytes must fit in
// what is left. Dividing avoids overflow; with 100 bytes left and 12 per item, at most 8 fit.
bool CountFits(u32 count, std::size_t minEach, const Reader& r) { return count <= r.Left() / minEach; }

constexpr std::size_t kVideoPieceBytes = 22;
constexpr std::size_t kMovieFixedBytes = kMoovRecordBytes + 16;

// A list of u32 words: its count checked against the bytes left.
bool ParseWords(Reader& r, std::vector<u32>& out) {
  u32 n = 0;
  if (!r.U32(n) || !CountFits(n, 4, r)) return false;
  out.resize(n);
  // These unchecked reads are covered by CountFits.
  for (u32& x : out) r.U32(x);
  return true;
}

// A closed piece must end at or after its start; the open piece need not. Each first and last
// entry must lie in -1..15.
bool ParseMtsPiece(Reader& r, u64 devSectors, bool closed, MtsPiece& out) {
  ByteView v;
  if (!r.Take(kMtsPieceBytes, v)) return false;
  const std::optional<MtsPiece> p = UnpackMtsPiece(v);
  if (!p || p->state > 2 || p->start > devSectors || p->endSector > devSectors || p->phase >= kMtsPacketBytes ||
      (closed && p->endSector < p->start)) {
    return false;
  }
  for (std::size_t i = 0; i < kMtsTrackedPids; ++i) {
    if (p->first[i] < -1 || p->first[i] > 15 || p->last[i] < -1 || p->last[i] > 15) return false;
  }
  out = *p;
  return true;
}

// The video pieces (format 2 and later); every table link is checked
// against its table.
bool ParseVideo(Reader& r, const SavedDevice& device, SavedVideo& v, std::string& error) {
  const auto fail = [&](const char* what) {
    error = std::string("the video pieces are damaged (") + what + ")";
    return false;
  };
  if (!r.U32(v.format)) return fail("cut short");
  // A nonzero format must match the video format the device description recorded.
  if (v.format != 0 && v.format != device.videoFormat) return fail("another video format than the scan's");
  u32 n = 0;
  if (!r.U32(n) || !CountFits(n, 12, r)) return fail("chunk count");
  v.set.chunks.resize(n);
  for (VideoChunkPieces& c : v.set.chunks) {
    u32 count = 0;
    // Each chunk needs at least 12 bytes (lba and count), each piece 22, and a chunk must start on
    // a chunk boundary inside the device.
    if (!r.U64(c.firstLba) || !r.U32(count) || !CountFits(count, kVideoPieceBytes, r)) return fail("chunk");
    if (c.firstLba % kChunkSectors != 0 || c.firstLba >= device.devSectors) return fail("chunk position");
    c.pieces.resize(count);
    for (VideoPiece& p : c.pieces) {
      ByteView b;
      // This Take cannot fail, since CountFits covered count pieces.
      r.Take(kVideoPieceBytes, b);
      p.type = b.U8(0);
      p.result = b.U8(1);
      p.lba = b.U64(2);
      p.size = b.U64(10);
      p.details = b.U32(18);
      // Piece types outside kVideoFtyp..kVideoStartCodes are refused.
      if (p.type < kVideoFtyp || p.type > kVideoStartCodes || p.lba >= device.devSectors) return fail("piece");
    }
  }
  if (!r.U32(n) || !CountFits(n, kMovieFixedBytes, r)) return fail("movie count");
  v.set.movies.resize(n);
  for (MoovInfo& m : v.set.movies) {
    ByteView b;
    u64 seconds = 0;
    if (!r.Take(kMoovRecordBytes, b) || !r.U64(seconds)) return fail("movie");
    std::optional<MoovInfo> head = UnpackMoovRecord(b);
    if (!head) return fail("movie");
    m = std::move(*head);
    m.createdSeconds = static_cast<std::int64_t>(seconds);
    if (!ParseWords(r, m.sampleOffsets) || !ParseWords(r, m.sampleSizes) ||
        m.sampleOffsets.size() != m.sampleSizes.size()) {
      return fail("movie samples");
    }
  }
  // Each media-data record is two u64, 16 bytes, so CountFits covers the unchecked reads below.
  if (!r.U32(n) || !CountFits(n, 16, r)) return fail("media-data count");
  v.set.mdats.resize(n);
  for (MdatRecord& m : v.set.mdats) {
    r.U64(m.position);
    r.U64(m.size);
  }
  // Each table needs at least its 4-byte group count.
  if (!r.U32(n) || !CountFits(n, 4, r)) return fail("table count");
  v.set.groups.resize(n);
  for (std::vector<PositionGroup>& table : v.set.groups) {
    u32 groups = 0;
    if (!r.U32(groups) || !CountFits(groups, 4, r)) return fail("table");
    table.resize(groups);
    for (PositionGroup& g : table) {
      if (!ParseWords(r, g)) return fail("group");
    }
  }
  // Links are checked only after all the tables are read, because the pieces come first in the
  // file. A link of 0 means none, and ftyp pieces must have 0.
  for (const VideoChunkPieces& c : v.set.chunks) {
    for (const VideoPiece& p : c.pieces) {
      const std::size_t size = p.type == kVideoMoov   ? v.set.movies.size()
                               : p.type == kVideoMdat ? v.set.mdats.size()
                               : p.type == kVideoFtyp ? 0
                                                      : v.set.groups.size();
      if (p.details > size) return fail("a piece's link");
    }
  }
  if (!r.U32(n) || !CountFits(n, kMtsPieceBytes, r)) return fail("MTS piece count");
  v.mtsPieces.resize(n);
  for (MtsPiece& p : v.mtsPieces) {
    if (!ParseMtsPiece(r, device.devSectors, true, p)) return fail("MTS piece");
  }
  // The walker's sector must lie inside the device and its offset must not exceed 2^40.
  if (!ParseMtsPiece(r, device.devSectors, false, v.mtsOpen) || !r.U64(v.mtsSector) || !r.U64(v.mtsOffset) ||
      v.mtsSector > device.devSectors || v.mtsOffset > u64{1} << 40) {
    return fail("MTS walker");
  }
  // Format 0 must carry no chunks, no MTS pieces and no open MTS piece.
  if (v.format == 0 && (!v.set.chunks.empty() || !v.mtsPieces.empty() || v.mtsOpen.state != 0)) {
    return fail("pieces of no video scan");
  }
  return true;
}

}  // namespace

// The sectors of chunk inside the range start..start+count, as first sector and count, with count
// 0 when they do not overlap. With chunks of 8 sectors, chunk 2 and the range 20..30 give (20, 4).
std::pair<u64, u64> ChunkPartOf(u64 chunk, u64 start, u64 count) {
  const u64 from = std::max(chunk * kChunkSectors, start);
  const u64 to = std::min(chunk * kChunkSectors + kChunkSectors, start + count);
  return from < to ? std::pair<u64, u64>{from, to - from} : std::pair<u64, u64>{from, 0};
}

bool WriteScanData(const std::string& path, const ScanSaveSource& source, std::string& error, ScanSaveLayout* layout,
                   const AtomicWriteFaults& faults) {
  if (source.device == nullptr || source.store == nullptr) {
    error = "nothing to save";
    return false;
  }
  const SavedDevice& device = *source.device;
  const FoundStore& store = *source.store;
  // Only processed chunks give hits; a chunk past the map counts as not processed.
  auto processed = [&](u64 chunk) {
    return chunk < source.chunkMap.size() && source.chunkMap[chunk] == kChunkProcessed;
  };
  u64 hitCount = 0;
  for (u64 c = 0; c < store.ChunkCount(); ++c) {
    if (processed(c)) hitCount += store.ChunkHits(c).size();
  }
  // Counts are written as u32, so larger scans are refused before the file is touched.
  if (hitCount > 0xFFFFFFFFu || source.records.size() > 0xFFFFFFFFu || source.waiting.size() > 0xFFFFFFFFu ||
      source.chunkMap.size() > 0xFFFFFFFFu) {
    error = "the scan is too large for a saved file";
    return false;
  }
  ScanSaveLayout local;
  ScanSaveLayout& out = layout != nullptr ? *layout : local;
  // Reset, so its section starts describe only this write.
  out = ScanSaveLayout{};
  const bool ok = WriteFileAtomically(
      path,
      [&](BufferedFileWriter& w) {
        // Records the byte offset at which the next section starts.
        auto section = [&] { out.sectionStarts.push_back(w.Written()); };
        section();
        w.Put(std::span<const u8>(reinterpret_cast<const u8*>(kMagic), 4));
        w.PutU32(kScanSaveVersion);
        PutText16(w, device.modelName);
        section();
        const std::vector<u8> block = DeviceBlock(device);
        w.PutU32(static_cast<u32>(block.size()));
        w.Put(block);
        section();
        w.PutU32(static_cast<u32>(source.chunkMap.size()));
        // Only the processed and redo states are saved; any other state is saved as not read.
        for (const u8 b : source.chunkMap) w.PutU8(b == kChunkProcessed || b == kSavedChunkRedo ? b : kChunkNotRead);
        w.PutU64(source.scanCursor);
        w.PutU64(source.rangeFirst);
        w.PutU64(source.rangeLast);
        section();
        w.PutU32(static_cast<u32>(hitCount));
        // Stops once a write has failed, and the callback then returns false.
        for (u64 c = 0; c < store.ChunkCount() && w.Ok(); ++c) {
          if (!processed(c)) continue;
          for (const SignatureHit& hit : store.ChunkHits(c)) PutHit(w, hit, store, source.details);
        }
        section();
        w.PutU32(static_cast<u32>(source.records.size()));
        for (const FoundFileInfo& r : source.records) PutRecord(w, r);
        section();
        PutVideo(w, source.video);
        section();
        w.PutU32(static_cast<u32>(source.waiting.size()));
        for (const CarveState& c : source.waiting) PutWaiting(w, c, source.details);
        section();
        // An inactive or missing tail map is saved as start 0 and count 0, which the parser takes
        // as no tails.
        const SectorTailMap* tails = source.tails != nullptr && source.tails->Active() ? source.tails : nullptr;
        w.PutU64(tails != nullptr ? tails->StartLba() : 0);
        w.PutU64(tails != nullptr ? tails->SectorCount() : 0);
        // Writes the tail bytes of each processed chunk's part of the tail range, one byte per
        // sector and in chunk order, the same way ParseScanData counts them and LoadScanState
        // reads them back.
        for (u64 c = 0; tails != nullptr && c < source.chunkMap.size() && w.Ok(); ++c) {
          if (source.chunkMap[c] != kChunkProcessed) continue;
          const auto [lba, count] = ChunkPartOf(c, tails->StartLba(), tails->SectorCount());
          const ByteView values = tails->Values(lba, count);
          w.Put(std::span<const u8>(values.data(), values.size()));
        }
        section();
        w.Put(std::span<const u8>(reinterpret_cast<const u8*>(kEndMark), 4));
        // The CRC covers every byte written before it, end mark included.
        w.PutU32(w.Crc());
        out.size = w.Written();
        return w.Ok();
      },
      error, faults);
  return ok;
}

bool ParseScanData(ByteView bytes, SavedScan& out, std::string& error) {
  out = SavedScan{};
  // Only "PVD" is compared; the version at offset 4 decides what follows.
  if (bytes.size() < 8 || !bytes.Equals(0, "PVD")) {
    error = bytes.size() < 3 ? "the file is too short to be a saved scan" : "this is not a saved scan";
    return false;
  }
  const u32 version = bytes.U32(4);
  if (version > kScanSaveVersion) {
    error = "saved by a newer version of the program (file format " + std::to_string(version) +
            "; this program reads format " + std::to_string(kScanSaveVersion) + ")";
    return false;
  }
  if (version == 0) {
    error = "the file's format version is damaged";
    return false;
  }
  // The file needs the 8-byte head, the 8-byte trailer and at least a 4-byte field between them;
  // the end mark sits 8 bytes from the end.
  if (bytes.size() < 8 + kTrailerBytes + 4 || !bytes.Equals(bytes.size() - kTrailerBytes, kEndMark)) {
    error = "the file is cut short or damaged (no end mark)";
    return false;
  }
  const u32 stored = bytes.U32(bytes.size() - 4);
  // The CRC is taken over every byte but the last four, which is what the writer's running CRC
  // covered when it wrote it.
  const u32 crc = static_cast<u32>(::crc32_z(0, bytes.data(), bytes.size() - 4));
  if (stored != crc) {
    error = "the file is damaged (checksum mismatch)";
    return false;
  }
  // The reader sees only the body between head and trailer, so no read can reach into the end
  // mark.
  Reader r(bytes.Sub(8, bytes.size() - 8 - kTrailerBytes));
  // Sizes come from the file, and a count that passes the checks can still ask for more memory
  // than is free; that is reported as an error.
  try {
    u32 n = 0;
    if (!r.U32(n) || n > r.Left() || !r.Text16(n, out.device.modelName)) {
      error = "the description is damaged";
      return false;
    }
    ByteView block;
    if (!r.U32(n) || !r.Take(n, block)) {
      error = "the device description is cut short";
      return false;
    }
    if (!ParseDevice(block, out.device, error)) return false;
    if (!r.U32(n) || n > r.Left()) {
      error = "the chunk map does not fit the file";
      return false;
    }
    // The map must hold one byte per chunk of the whole device, rounded up: 100 sectors with
    // chunks of 8 give 13.
    const u64 chunks = (out.device.devSectors + kChunkSectors - 1) / kChunkSectors;
    if (n != chunks) {
      error = "the chunk map does not fit the device's size";
      return false;
    }
    ByteView map;
    r.Take(n, map);
    out.chunkMap.assign(map.data(), map.data() + map.size());
    for (u8& b : out.chunkMap) {
      // Any value above kSavedChunkRedo is refused; read chunks load as not read.
      if (b > kSavedChunkRedo) {
        error = "the chunk map is damaged";
        return false;
      }
      if (b == kChunkRead) b = kChunkNotRead;
    }
    if (!r.U64(out.scanCursor) || !r.U64(out.rangeFirst) || !r.U64(out.rangeLast)) {
      error = "the scan position is cut short";
      return false;
    }
    // The range ends must be chunk-aligned, in order and inside the map, and the cursor may be at
    // most one chunk past rangeLast.
    if (out.rangeFirst % kChunkSectors != 0 || out.rangeLast % kChunkSectors != 0 || out.rangeFirst > out.rangeLast ||
        out.rangeLast / kChunkSectors > chunks || out.scanCursor % kChunkSectors != 0 ||
        out.scanCursor > out.rangeLast + kChunkSectors) {
      error = "the scan position is impossible";
      return false;
    }
    // The store: one list per chunk, filled in chunk order.
    out.store.Reset(out.device.devSectors);
    if (!r.U32(n) || !CountFits(n, kHitHeadBytes, r)) {
      error = "the hit count does not fit the file";
      return false;
    }
    out.hitCount = n;
    std::vector<SignatureHit> list;
    u64 listChunk = 0;
    u64 lastLba = 0;
    for (u32 i = 0; i < n; ++i) {
      SignatureHit hit;
      if (!ParseHit(r, hit, out.store, out.details, error)) return false;
      const u64 chunk = hit.lba / kChunkSectors;
      // Hits must come in nondecreasing lba order and only in processed chunks, so each chunk's
      // hits arrive together.
      if (hit.lba < lastLba || chunk >= chunks || out.chunkMap[chunk] != kChunkProcessed) {
        error = "hit " + std::to_string(i) + " lies out of order or outside the processed chunks";
        return false;
      }
      // When the chunk changes, the finished list is stored under its chunk's first sector. Hits
      // in chunks 3, 3, 5 store two hits for chunk 3 here, and the one for chunk 5 after the loop.
      if (chunk != listChunk && !list.empty()) out.store.StoreBlockHits(std::move(list), listChunk * kChunkSectors);
      if (chunk != listChunk) list.clear();
      listChunk = chunk;
      lastLba = hit.lba;
      list.push_back(hit);
    }
    if (!list.empty()) out.store.StoreBlockHits(std::move(list), listChunk * kChunkSectors);
    // Each record needs its fixed part plus a 4-byte name length.
    if (!r.U32(n) || !CountFits(n, kRecordFixedBytes + 4, r)) {
      error = "the record count does not fit the file";
      return false;
    }
    out.records.reserve(n);
    for (u32 i = 0; i < n; ++i) {
      FoundFileInfo rec;
      if (!ParseRecord(r, rec, error)) return false;
      out.records.push_back(std::move(rec));
    }
    if (version == 1) {
      // Format 1 kept no video pieces: its count is always 0.
      if (!r.U32(n) || n != 0) {
        error = "the video-piece count is damaged";
        return false;
      }
    } else if (!ParseVideo(r, out.device, out.video, error)) {
      return false;
    }
    // Each waiting entry needs its fixed part plus at least the doc-details flag byte.
    if (!r.U32(n) || !CountFits(n, kWaitingFixedBytes + 1, r)) {
      error = "the count of waiting size determinations does not fit the file";
      return false;
    }
    out.waiting.resize(n);
    for (CarveState& c : out.waiting) {
      if (!ParseWaiting(r, out.device.devSectors, c, out.details, error)) return false;
    }
    // Format 3 and later carry the tail map; older files leave tailSectors 0.
    if (version >= 3) {
      // A tail map that is present must cover exactly the saved device range.
      if (!r.U64(out.tailStart) || !r.U64(out.tailSectors) ||
          (out.tailSectors != 0 && (out.tailStart != out.device.startLba || out.tailSectors != out.device.sectorCount ||
                                    out.tailSectors > kMaxSavedTailSectors))) {
        error = "the sector-tail map is damaged";
        return false;
      }
      u64 tailBytes = 0;
      // The tail bytes expected: the sectors of each processed chunk inside the tail range, one
      // byte each.
      for (u64 c = 0; out.tailSectors != 0 && c < out.chunkMap.size(); ++c) {
        if (out.chunkMap[c] == kChunkProcessed) tailBytes += ChunkPartOf(c, out.tailStart, out.tailSectors).second;
      }
      ByteView v;
      if (tailBytes > r.Left() || !r.Take(static_cast<std::size_t>(tailBytes), v)) {
        error = "the sector-tail map is cut short";
        return false;
      }
      out.tails.assign(v.data(), v.data() + v.size());
    }
    // Bytes left over before the end mark mean the sections do not match the layout of this
    // version.
    if (r.Left() != 0) {
      error = "the file has bytes after its last section";
      return false;
    }
  } catch (const std::bad_alloc&) {
    error = "not enough memory to load it";
    return false;
  }
  return true;
}

// ReadWholeFile refuses files over kMaxFileBytes; the path is named only in the parse error.
bool ReadScanData(const std::string& path, SavedScan& out, std::string& error) {
  std::vector<u8> bytes;
  std::string why;
  if (!ReadWholeFile(path, kMaxFileBytes, bytes, why)) {
    error = "cannot read the saved scan " + why;
    return false;
  }
  if (!ParseScanData(ByteView(bytes.data(), bytes.size()), out, why)) {
    error = "the saved scan " + path + " cannot be loaded: " + why;
    return false;
  }
  return true;
}

// Checks only the first three bytes as a quick guess; a file that passes may still fail
// ParseScanData.
bool LooksLikeScanData(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char head[3] = {};
  const bool yes = std::fread(head, 1, 3, f) == 3 && std::memcmp(head, "PVD", 3) == 0;
  std::fclose(f);
  return yes;
}

}  // namespace solvane

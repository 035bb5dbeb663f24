/*
 * Parses compound (OLE2) files, both to size and type them and to pull detail text.
 * CompoundFile::Load reads the header and collects the allocation-table sectors from the header
 * list and DIFAT chain. It then builds the table, checks that no sector is linked twice, derives
 * the file size from the last used entry and reads the directory. A kNeedMore return records in
 * needBytes_ how far the file must reach. CompoundSizeAndKind types the file by stream names. The
 * Word, Excel and summary readers fetch streams through ReadStream, which takes small streams from
 * a lazily loaded mini stream, and CompoundDetails combines their results.
 */
#include "filetypes/readers/ole2.h"

#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "base/text.h"

namespace solvane {

namespace {

// Header (offsets from the file start).
constexpr u8 kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderBytes = 512;
// A value of 12 selects 4096-byte sectors; any other value is read as 512.
constexpr std::size_t kSectorShiftOffset = 30;     // u16: 9, or 12 in version 4 files
constexpr std::size_t kFatSectorCountOffset = 44;  // u32
constexpr std::size_t kFirstDirSectorOffset = 48;  // u32
constexpr std::size_t kFirstMiniFatOffset = 60;    // u32
constexpr std::size_t kMiniFatCountOffset = 64;    // u32
constexpr std::size_t kFirstDifatOffset = 68;      // u32
constexpr std::size_t kDifatCountOffset = 72;      // u32
// The first 109 allocation-table sector numbers; any further ones come from the DIFAT chain.
constexpr std::size_t kHeaderFatListOffset = 76;   // 109 x u32
constexpr std::size_t kHeaderFatListCount = 109;

// Directory entry (128 bytes).
constexpr std::size_t kDirEntryBytes = 128;
constexpr std::size_t kDirNameOffset = 0;         // 32 UTF-16 units
constexpr std::size_t kDirNameLengthOffset = 64;  // u16, bytes with the terminator
constexpr std::size_t kDirObjectTypeOffset = 66;  // u8
constexpr std::size_t kDirStartOffset = 116;      // u32
// Only the low 32 bits of the stream size are read.
constexpr std::size_t kDirSizeOffset = 120;       // u32 (low half)

// Special FAT values.
constexpr u32 kFreeSector = 0xFFFFFFFF;
// Values from here upward end a chain; kFreeSector is among them.
constexpr u32 kFirstSpecialSector = 0xFFFFFFFC;

// Limits.
constexpr std::size_t kMaxFatSectors = 1023999;
// With 512-byte sectors, at 128 entries each, this allows 8000 table sectors.
constexpr std::size_t kMaxFatEntries = 1024000;
constexpr u64 kMaxChainLinks = 4095999;
// Bounds the directory read at 8 MiB of 128-byte entries.
constexpr u64 kMaxDirectoryBytes = 8u * 1024 * 1024;  // 65536 entries
constexpr u32 kMiniStreamCutoff = 4096;               // smaller streams live in the mini stream
constexpr u32 kMiniSectorBytes = 64;

// The detail readers skip files shorter than this.
constexpr std::size_t kDetailMinBytes = 1024;

bool HasSignature(ByteView file) {
  return file.Has(0, sizeof kSignature) && std::equal(kSignature, kSignature + sizeof kSignature, file.data());
}

// An entry is usable only when its length field equals the decoded name plus a two-byte terminator
// ("Workbook", 8 units, needs 18), and every character is printable ASCII or 5. Only usable
// entries take part in name searches.
CompoundDirEntry ParseDirEntry(ByteView entry) {
  CompoundDirEntry out;
  out.nameBytes = entry.U16(kDirNameLengthOffset);
  out.objectType = entry.U8(kDirObjectTypeOffset);
  out.startSector = entry.U32(kDirStartOffset);
  out.streamBytes = entry.U32(kDirSizeOffset);
  out.name = Utf16FromLe(entry.Sub(kDirNameOffset, 64), 32);
  bool usable = out.nameBytes >= 1 && out.nameBytes <= 64 && out.nameBytes == 2 * out.name.size() + 2;
  for (char16_t c : out.name) {
    if (!(c == 5 || (c >= 32 && c <= 126))) usable = false;
  }
  out.usable = usable;
  return out;
}

struct NameKind {
  std::u16string_view name;
  u32 type;
};
// Searched entry by entry in directory order, so the first usable entry matching any of these
// names decides the type.
constexpr NameKind kStreamKinds[] = {
    {u"WordDocument", ftype::kDoc}, {u"Workbook", ftype::kXls},      {u"Book", ftype::kXls},
    {u"Props", ftype::kMpp},        {u"VisioDocument", ftype::kVsd}, {u"PowerPoint Document", ftype::kPpt},
    {u"Pictures", ftype::kPpt},
};

// Trailing bytes that do not fill a 4-byte word are dropped.
std::vector<u32> AsWords(const std::vector<u8>& bytes) {
  ByteView view(bytes.data(), bytes.size());
  std::vector<u32> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = view.U32(4 * i);
  return words;
}

}  // namespace

// The header list ends at its first entry with the top bit set. Each DIFAT sector holds
// sectorBytes / 4 - 1 numbers, with the next DIFAT sector in its last word: 127 numbers for
// 512-byte sectors. Free entries are skipped. The finished list must name no sector twice, since
// the table is built from these sectors in order.
SizeStatus CompoundFile::LoadFatSectorList(std::vector<u32>& list) {
  for (std::size_t i = 0; i < kHeaderFatListCount; ++i) {
    const u32 sector = file_.U32(kHeaderFatListOffset + 4 * i);
    if ((sector & 0x80000000u) != 0) break;
    list.push_back(sector);
  }
  const u32 difatCount = file_.U32(kDifatCountOffset);
  u32 next = file_.U32(kFirstDifatOffset);
  const std::size_t perSector = sectorBytes_ / 4 - 1;
  std::unordered_set<u32> visited;
  // The header's DIFAT count bounds the chain even when its links never end.
  for (u32 k = 0; k < difatCount; ++k) {
    if ((next & 0x80000000u) != 0) return SizeStatus::kInvalid;
    const u64 offset = SectorOffset(next);
    if (offset > kCompoundMaxBytes) return SizeStatus::kInvalid;
    // A DIFAT chain that comes back to a sector would never end.
    if (!visited.insert(next).second) return SizeStatus::kInvalid;
    if (!file_.Has(offset, sectorBytes_)) {
      needBytes_ = offset + sectorBytes_;
      return SizeStatus::kNeedMore;
    }
    for (std::size_t j = 0; j < perSector; ++j) {
      const u32 sector = file_.U32(offset + 4 * j);
      if (sector == kFreeSector) continue;
      list.push_back(sector);
      if (list.size() > kMaxFatSectors) return SizeStatus::kInvalid;
    }
    next = file_.U32(offset + 4 * perSector);
  }
  if (list.size() > kMaxFatSectors) return SizeStatus::kInvalid;
  std::vector<u32> sorted = list;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return SizeStatus::kInvalid;
  return SizeStatus::kValid;
}

// Follows links from start and appends whole sectors up to maxBytes, cutting the last one short:
// 1000 bytes over 512-byte sectors take 512, then 488. A special value ends the chain as valid. An
// index beyond the table, a revisited sector or too many links make it invalid. Bytes already
// appended stay in out whatever the status.
SizeStatus CompoundFile::ReadChain(u32 start, u64 maxBytes, std::vector<u8>& out, u64* needBytes) const {
  std::vector<bool> visited(fat_.size(), false);
  u32 sector = start;
  u64 links = 0;
  while (out.size() < maxBytes) {
    if (sector >= kFirstSpecialSector) break;  // end of chain (or a free mark)
    if (sector >= fat_.size()) return SizeStatus::kInvalid;
    if (visited[sector]) return SizeStatus::kInvalid;  // the chain loops
    visited[sector] = true;
    if (++links > kMaxChainLinks) return SizeStatus::kInvalid;
    const u64 offset = SectorOffset(sector);
    if (offset > kCompoundMaxBytes) return SizeStatus::kInvalid;
    if (!file_.Has(offset, sectorBytes_)) {
      if (needBytes != nullptr) *needBytes = offset + sectorBytes_;
      return SizeStatus::kNeedMore;
    }
    const u64 take = std::min<u64>(sectorBytes_, maxBytes - out.size());
    out.insert(out.end(), file_.data() + offset, file_.data() + offset + take);
    sector = fat_[sector];
  }
  return SizeStatus::kValid;
}

// Starts from a fresh object, so a retry with more bytes finds no leftover table, entries, mini
// tables or needBytes_. The steps run in order: table sector list, table, link uniqueness, file
// size, directory, root check.
SizeStatus CompoundFile::Load(ByteView file) {
  *this = CompoundFile();
  file_ = file;
  if (file.size() < kHeaderBytes || !HasSignature(file)) return SizeStatus::kInvalid;
  sectorBytes_ = file.U16(kSectorShiftOffset) == 12 ? 4096 : 512;

  std::vector<u32> fatSectors;
  if (SizeStatus s = LoadFatSectorList(fatSectors); s != SizeStatus::kValid) return s;

  // The header's count of table sectors must match the collected list exactly.
  if (fatSectors.size() != file.U32(kFatSectorCountOffset)) return SizeStatus::kInvalid;
  const std::size_t perSector = sectorBytes_ / 4;
  if (fatSectors.size() * perSector > kMaxFatEntries) return SizeStatus::kInvalid;
  fat_.reserve(fatSectors.size() * perSector);
  for (u32 sector : fatSectors) {
    const u64 offset = SectorOffset(sector);
    if (offset > kCompoundMaxBytes) return SizeStatus::kInvalid;
    if (!file.Has(offset, sectorBytes_)) {
      needBytes_ = offset + sectorBytes_;
      return SizeStatus::kNeedMore;
    }
    for (std::size_t j = 0; j < perSector; ++j) fat_.push_back(file.U32(offset + 4 * j));
  }

  // Every link must name a sector of the table that no other link names.
  std::vector<bool> used(fat_.size(), false);
  // last tracks the highest non-free entry. Links of 0 and special values are not checked for
  // uniqueness.
  std::size_t last = fat_.size();
  for (std::size_t i = 0; i < fat_.size(); ++i) {
    const u32 entry = fat_[i];
    if (entry != kFreeSector) last = i;
    if (entry >= kFirstSpecialSector || entry == 0) continue;
    if (entry >= fat_.size() || used[entry]) return SizeStatus::kInvalid;
    used[entry] = true;
  }
  // An all-free table yields no size and is invalid.
  if (last == fat_.size()) return SizeStatus::kInvalid;
  // The header takes one sector and entries 0 to last one sector each: with 512-byte sectors and
  // last = 9, the file is 512 * 11 = 5632 bytes.
  fileBytes_ = static_cast<u64>(sectorBytes_) * (2 + static_cast<u64>(last));

  std::vector<u8> directory;
  const u32 dirStart = file.U32(kFirstDirSectorOffset);
  // On kNeedMore, needBytes_ receives the end of the first directory sector not yet at hand.
  if (SizeStatus s = ReadChain(dirStart, kMaxDirectoryBytes, directory, &needBytes_); s != SizeStatus::kValid) {
    return s;
  }
  const ByteView dir(directory.data(), directory.size());
  // A trailing part shorter than 128 bytes is ignored.
  for (std::size_t offset = 0; dir.Has(offset, kDirEntryBytes); offset += kDirEntryBytes) {
    entries_.push_back(ParseDirEntry(dir.Sub(offset, kDirEntryBytes)));
  }
  // The first entry must be the root. "Root Entry" is 10 units, so its length field must read 22.
  if (entries_.empty() || entries_[0].name != u"Root Entry" || entries_[0].nameBytes != 22) {
    return SizeStatus::kInvalid;
  }
  return SizeStatus::kValid;
}

// Returns 0 when no usable entry carries a known name, which CompoundSizeAndKind treats as
// invalid.
u32 CompoundFile::KindFromNames() const {
  for (const CompoundDirEntry& entry : entries_) {
    if (!entry.usable) continue;
    for (const NameKind& kind : kStreamKinds) {
      if (entry.name == kind.name) return kind.type;
    }
  }
  return 0;
}

// Substring match in directory order, so u"SummaryInformation" also finds a name with a prefix or
// suffix.
const CompoundDirEntry* CompoundFile::FindEntry(std::u16string_view part) const {
  for (const CompoundDirEntry& entry : entries_) {
    if (entry.usable && entry.name.find(part) != std::u16string::npos) return &entry;
  }
  return nullptr;
}

// Runs once per CompoundFile: the flag is set before reading, so a failed load is not retried. The
// mini table is the chain at the header's first mini-table sector, capped at its sector count
// times sectorBytes. The mini stream is the root entry's stream. ReadChain statuses are ignored,
// so partial reads keep what they gathered.
bool CompoundFile::LoadMiniTables() const {
  if (miniLoaded_) return !miniStream_.empty();
  miniLoaded_ = true;
  if (entries_.empty()) return false;
  std::vector<u8> miniFatBytes;
  const u64 miniFatMax = static_cast<u64>(file_.U32(kMiniFatCountOffset)) * sectorBytes_;
  ReadChain(file_.U32(kFirstMiniFatOffset), miniFatMax, miniFatBytes);
  miniFat_ = AsWords(miniFatBytes);
  ReadChain(entries_[0].startSector, entries_[0].streamBytes, miniStream_);
  return !miniStream_.empty();
}

// The cutoff goes by the entry's full size, not maxBytes, so a 5000-byte stream read for 100 bytes
// still comes from the main table. Small streams follow 64-byte mini sectors at sector * 64 in the
// mini stream; mini sector 3 is bytes 192 to 255. A zero size returns an empty vector.
std::optional<std::vector<u8>> CompoundFile::ReadStream(const CompoundDirEntry& entry, u32 maxBytes) const {
  const u32 wanted = std::min(entry.streamBytes, maxBytes);
  std::vector<u8> out;
  if (wanted == 0) return out;
  if (entry.streamBytes >= kMiniStreamCutoff) {
    // A broken chain still gives the sectors it reached.
    if (ReadChain(entry.startSector, wanted, out) == SizeStatus::kInvalid && out.empty()) return std::nullopt;
    return out;
  }
  if (!LoadMiniTables()) return std::nullopt;
  std::vector<bool> visited(miniFat_.size(), false);
  u32 sector = entry.startSector;
  while (out.size() < wanted) {
    // An index outside the mini table, a revisited sector or a sector past the mini stream ends
    // the read with what it gathered.
    if (sector >= miniFat_.size() || visited[sector]) break;
    visited[sector] = true;
    const u64 offset = static_cast<u64>(sector) * kMiniSectorBytes;
    if (offset + kMiniSectorBytes > miniStream_.size()) break;
    const u64 take = std::min<u64>(kMiniSectorBytes, wanted - out.size());
    out.insert(out.end(), miniStream_.begin() + static_cast<std::ptrdiff_t>(offset),
               miniStream_.begin() + static_cast<std::ptrdiff_t>(offset + take));
    sector = miniFat_[sector];
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<u8>> CompoundFile::ReadStreamByName(std::u16string_view part, u32 maxBytes) const {
  const CompoundDirEntry* entry = FindEntry(part);
  if (entry == nullptr) return std::nullopt;
  return ReadStream(*entry, maxBytes);
}

// Load's status becomes the size result; on kNeedMore, needBytes() tells how far the caller must
// read.
SizeResult CompoundSizeAndKind(ByteView file) {
  CompoundFile compound;
  const SizeStatus status = compound.Load(file);
  if (status == SizeStatus::kInvalid) return SizeInvalid();
  if (status == SizeStatus::kNeedMore) return SizeNeedMore(0, compound.needBytes());
  const u32 type = compound.KindFromNames();
  if (type == 0) return SizeInvalid();
  if (compound.fileBytes() > file.size()) {
    // Known, but not yet at hand: the caller decides whether to wait for it.
    SizeResult wait = SizeNeedMore(0, compound.fileBytes());
    wait.type = type;
    wait.size = compound.fileBytes();
    return wait;
  }
  return SizeValid(type, compound.fileBytes());
}

// ---------------------------------------------------------------------------
// Word text.

namespace {

// fcClx is the piece table's offset in the table stream. Each 8-byte piece descriptor holds a file
// offset at byte 2, whose bit 30 marks 8-bit text.
constexpr std::size_t kFibClxOffset = 418;  // u32 fcClx in WordDocument
constexpr u8 kClxPrc = 0x01;
constexpr u8 kClxPcdt = 0x02;
constexpr std::size_t kPieceDescriptorBytes = 8;
constexpr std::size_t kPieceFcOffset = 2;
constexpr u32 kPieceCompressedBit = 0x40000000;
constexpr std::size_t kWordMaxChars = 16384;
constexpr std::size_t kWordEnoughChars = 8191;

// Only files of at least 1024 bytes with the signature and a fully valid load count.
bool LoadForDetails(CompoundFile& compound, ByteView file) {
  return file.size() >= kDetailMinBytes && HasSignature(file) && compound.Load(file) == SizeStatus::kValid;
}

}  // namespace

std::u16string WordFirstText(ByteView file) {
  CompoundFile compound;
  if (!LoadForDetails(compound, file)) return {};
  auto word = compound.ReadStreamByName(u"WordDocument");
  // 1Table is tried before 0Table.
  auto table = compound.ReadStreamByName(u"1Table");
  if (!table) table = compound.ReadStreamByName(u"0Table");
  if (!word || !table) return {};
  const ByteView doc(word->data(), word->size());
  const ByteView tbl(table->data(), table->size());

  u64 clx = doc.U32(kFibClxOffset);
  // Property runs may stand in front of the piece table; pass over them.
  for (int guard = 0; guard < 4096 && tbl.U8(clx) == kClxPrc && tbl.Has(clx, 3); ++guard) {
    // Each property run is a tag byte, a 2-byte length and that many bytes; the guard stops after
    // 4096 runs.
    clx += 3 + tbl.U16(clx + 1);
  }
  // The piece table is tag 0x02 and a 4-byte length, then n + 1 four-byte positions and n
  // descriptors of 8 bytes, so n = (length - 4) / 12. A length of 28 holds 3 positions and 2
  // descriptors.
  if (!tbl.Has(clx, 5) || tbl.U8(clx) != kClxPcdt) return {};
  const u32 length = tbl.U32(clx + 1);
  if (length < 4) return {};
  u64 pieces = (length - 4) / 12;
  const u64 positions = clx + 5;
  const u64 room = tbl.size() - positions;
  if (room < 4) return {};
  pieces = std::min<u64>(pieces, (room - 4) / 12);  // what the table stream holds
  // Descriptors begin right after the pieces + 1 positions.
  const u64 descriptors = positions + 4 * (pieces + 1);

  std::u16string text;
  // Takes no more pieces once text passes 8191 characters, and trims each piece so that text never
  // exceeds 16384. A piece whose end precedes its start ends the loop.
  for (u64 i = 0; i < pieces && text.size() <= kWordEnoughChars; ++i) {
    const u32 first = tbl.U32(positions + 4 * i);
    const u32 next = tbl.U32(positions + 4 * (i + 1));
    if (next < first) break;
    const u64 count = std::min<u64>(next - first, kWordMaxChars - text.size());
    const u32 fc = tbl.U32(descriptors + kPieceDescriptorBytes * i + kPieceFcOffset);
    if ((fc & kPieceCompressedBit) != 0) {
      // 8-bit text lies at half the offset, with bits 30 and 31 cleared: 0x40000800 gives byte
      // 0x400.
      const u64 at = (fc & ~(kPieceCompressedBit | 0x80000000u)) / 2;
      if (!doc.Has(at, count)) break;
      for (u64 k = 0; k < count; ++k) text.push_back(static_cast<char16_t>(doc.U8(at + k)));
    } else {
      // Otherwise the offset points at 2-byte units.
      if (!doc.Has(fc, 2 * count)) break;
      for (u64 k = 0; k < count; ++k) text.push_back(static_cast<char16_t>(doc.U16(fc + 2 * k)));
    }
  }
  // Control characters become spaces; tab, line feed and carriage return (9, 10, 13) are kept.
  for (char16_t& c : text) {
    if (c <= 8 || c == 11 || c == 12 || (c >= 14 && c <= 31)) c = u' ';
  }
  return text;
}

// ---------------------------------------------------------------------------
// Excel text.

namespace {

constexpr u16 kBiffBof = 0x0809;
constexpr u16 kBiffEof = 0x000A;
constexpr u16 kBiffBoundSheet = 0x0085;
constexpr u16 kBiffSst = 0x00FC;
constexpr u16 kBiffLabelSst = 0x00FD;
constexpr u16 kSubstreamGlobals = 0x0005;
constexpr u16 kSubstreamWorksheet = 0x0010;
constexpr std::size_t kSstMaxWideChars = 512;
constexpr std::size_t kSstMaxNarrowChars = 1024;
constexpr std::size_t kExcelTextCap = 16384;  // far past what a name uses

// Two bytes per character when wide, otherwise one byte widened to a 16-bit unit.
std::u16string ReadBiffChars(ByteView data, u64 offset, u64 count, bool wide) {
  std::u16string out;
  for (u64 k = 0; k < count; ++k) {
    out.push_back(wide ? static_cast<char16_t>(data.U16(offset + 2 * k)) : static_cast<char16_t>(data.U8(offset + k)));
  }
  return out;
}

// Each string is a 2-byte count and a flags byte (bit 0 wide; bit 3 adds a 2-byte run count; bit 2
// adds a 4-byte extension size), then its characters, 4 bytes per run and the extension. A narrow
// 5-character string with 2 runs takes 3 + 2 + 5 + 8 = 18 bytes. Kept text is capped, but the
// whole string is skipped, so indexes stay positions in this list.
std::vector<std::u16string> ReadSharedStrings(ByteView data) {
  std::vector<std::u16string> strings;
  u64 offset = 8;  // past the total and unique counts
  while (data.Has(offset, 3)) {
    const u16 chars = data.U16(offset);
    const u8 flags = data.U8(offset + 2);
    const bool wide = (flags & 0x01) != 0;
    u64 p = offset + 3;
    u32 runs = 0;
    u32 extension = 0;
    if ((flags & 0x08) != 0) {
      runs = data.U16(p);
      p += 2;
    }
    if ((flags & 0x04) != 0) {
      extension = data.U32(p);
      p += 4;
    }
    const u64 charBytes = static_cast<u64>(chars) * (wide ? 2 : 1);
    if (!data.Has(p, charBytes)) break;  // runs on into a CONTINUE record
    const u64 take = std::min<u64>(chars, wide ? kSstMaxWideChars : kSstMaxNarrowChars);
    strings.push_back(ReadBiffChars(data, p, take, wide));
    offset = p + charBytes + 4ull * runs + extension;
  }
  return strings;
}

}  // namespace

// Walks the BIFF records of the Workbook stream, each a 2-byte type, a 2-byte length and its data.
// BOF opens a substream whose kind is at data byte 2; only globals and worksheets are read.
// maxChars is checked only at an EOF, so a substream always finishes first. Past 16384 characters
// nothing more is added.
std::u16string ExcelFirstText(ByteView file, std::size_t maxChars) {
  CompoundFile compound;
  if (!LoadForDetails(compound, file)) return {};
  auto workbook = compound.ReadStreamByName(u"Workbook");
  if (!workbook) return {};
  const ByteView book(workbook->data(), workbook->size());

  std::u16string text;
  std::vector<std::u16string> shared;
  u64 offset = 0;
  bool inSubstream = false;
  u16 kind = 0;
  while (book.Has(offset, 4)) {
    const u16 type = book.U16(offset);
    const u16 length = book.U16(offset + 2);
    if (!book.Has(offset + 4, length)) break;
    const ByteView data = book.Sub(offset + 4, length);
    offset += 4 + static_cast<u64>(length);
    if (type == kBiffBof) {
      inSubstream = true;
      kind = data.U16(2);
      continue;
    }
    if (type == kBiffEof) {
      inSubstream = false;
      if (text.size() > maxChars) break;
      continue;
    }
    if (!inSubstream || (kind != kSubstreamGlobals && kind != kSubstreamWorksheet)) continue;
    if (text.size() >= kExcelTextCap) continue;
    if (type == kBiffBoundSheet) {
      // The sheet name's count is at byte 6, its flags at 7 and its characters from 8.
      const u8 chars = data.U8(6);
      const bool wide = (data.U8(7) & 0x01) != 0;
      if (data.Has(8, static_cast<u64>(chars) * (wide ? 2 : 1))) text += ReadBiffChars(data, 8, chars, wide);
    } else if (type == kBiffSst) {
      // A later SST replaces the earlier string list.
      shared = ReadSharedStrings(data);
    } else if (type == kBiffLabelSst && data.Has(6, 4)) {
      // The index comes from the file: it must name a string that was loaded.
      const u32 index = data.U32(6);
      if (index < shared.size()) {
        // Cell strings, unlike sheet names, are preceded by " | ".
        text += u" | ";
        text += shared[index];
      }
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// Summary properties.

namespace {

// A property-set stream holds its section count at 24, then 20-byte entries of format id and
// section offset.
constexpr std::size_t kSectionCountOffset = 24;
constexpr std::size_t kSectionListOffset = 28;
constexpr std::size_t kSectionListEntryBytes = 20;  // format id (16), offset (4)
constexpr u32 kPidCodePage = 1;
constexpr u32 kPidAuthor = 4;
constexpr u32 kPidLastAuthor = 8;
constexpr u32 kPidCreated = 12;
constexpr u32 kPidLastSaved = 13;
constexpr u16 kVtI2 = 0x02;
constexpr u16 kVtLpstr = 0x1E;
constexpr u16 kVtLpwstr = 0x1F;
constexpr u16 kVtFiletime = 0x40;
constexpr u64 kFileTimeToUnixSeconds = 11644473600ull;

// 8-bit text of the property set's code page (1252 when none is given).
std::u16string DecodeCodePage(ByteView bytes, u32 codePage) {
  // Code page 65001, and any code page iconv cannot open or convert, fall back to NarrowToUtf8.
  // The output buffer allows four UTF-8 bytes per input byte, plus slack.
  if (codePage == 65001) return ToUtf16(NarrowToUtf8(bytes));
  char name[32];
  std::snprintf(name, sizeof name, "CP%u", codePage == 0 ? 1252u : codePage);
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return ToUtf16(NarrowToUtf8(bytes));
  std::string in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out(bytes.size() * 4 + 16, '\0');
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return ToUtf16(NarrowToUtf8(bytes));
  out.resize(out.size() - outLeft);
  return ToUtf16(out);
}

}  // namespace

// Offsets inside a section count from the section's start. Each section is read twice: first for
// its code page (PID 1 as a 2-byte integer at value + 4), then for the four texts, so the code
// page applies whatever the property order. A later section overwrites an earlier one, and running
// out of data returns what was read so far.
SummaryProperties ReadSummaryProperties(ByteView stream) {
  SummaryProperties out;
  const u32 sections = stream.U32(kSectionCountOffset);
  for (u32 s = 0; s < sections; ++s) {
    const u64 listEntry = kSectionListOffset + static_cast<u64>(kSectionListEntryBytes) * s;
    if (!stream.Has(listEntry, kSectionListEntryBytes)) return out;
    const u64 section = stream.U32(listEntry + 16);
    if (!stream.Has(section, 8)) return out;
    const u32 count = stream.U32(section + 4);

    u32 codePage = 0;
    for (u32 i = 0; i < count && stream.Has(section + 8 + 8ull * i, 8); ++i) {
      const u64 pair = section + 8 + 8ull * i;
      const u64 value = section + stream.U32(pair + 4);
      if (stream.U32(pair) == kPidCodePage && stream.U16(value) == kVtI2) codePage = stream.U16(value + 4);
    }

    for (u32 i = 0; i < count; ++i) {
      const u64 pair = section + 8 + 8ull * i;
      if (!stream.Has(pair, 8)) return out;
      const u32 id = stream.U32(pair);
      const u64 value = section + stream.U32(pair + 4);
      if (!stream.Has(value, 4)) return out;
      std::u16string* target = nullptr;
      switch (id) {
        case kPidAuthor: target = &out.author; break;
        case kPidLastAuthor: target = &out.lastAuthor; break;
        case kPidCreated: target = &out.created; break;
        case kPidLastSaved: target = &out.lastSaved; break;
        default: continue;
      }
      const u16 type = stream.U16(value);
      if (type == kVtLpstr) {
        const u32 bytes = stream.U32(value + 4);
        // Only 8-bit strings of 1 to 255 bytes are taken, cut at the first NUL.
        if (bytes < 1 || bytes > 255) continue;
        if (!stream.Has(value + 8, bytes)) return out;
        ByteView text = stream.Sub(value + 8, bytes);
        std::size_t end = 0;
        while (end < text.size() && text.U8(end) != 0) ++end;
        *target = DecodeCodePage(text.Sub(0, end), codePage);
      } else if (type == kVtLpwstr) {
        const u32 chars = stream.U32(value + 4);
        if (!stream.Has(value + 8, 2ull * chars)) return out;
        *target = Utf16FromLe(stream.Sub(value + 8, 2ull * chars), chars);
      } else if (type == kVtFiletime) {
        if (!stream.Has(value + 4, 8)) return out;
        const u64 fileTime = stream.U64(value + 4);
        // FILETIME counts 100-ns ticks from 1601. A time of 0 or one before 1970 is skipped:
        // 116444736000000000 gives Unix time 0.
        const u64 seconds = fileTime / 10000000ull;
        if (fileTime == 0 || seconds < kFileTimeToUnixSeconds) continue;
        *target = LocalTimeText(static_cast<std::int64_t>(seconds - kFileTimeToUnixSeconds));
      }
    }
  }
  return out;
}

// The Word and Excel text readers load the compound file themselves; here it is loaded again for
// the summary stream, read up to 1 MiB. The 48-character Excel limit is checked only at substream
// ends. Last author is preferred to author, and last saved to created.
std::optional<DocDetailTexts> CompoundDetails(u32 type, ByteView file) {
  if (file.size() < kDetailMinBytes) return std::nullopt;
  std::u16string first;
  if (type == ftype::kDoc) first = WordFirstText(file);
  if (type == ftype::kXls) first = ExcelFirstText(file, 48);

  SummaryProperties props;
  CompoundFile compound;
  if (HasSignature(file) && compound.Load(file) == SizeStatus::kValid) {
    // The summary set proper, in preference to the document summary set
    // whose name also contains the words.
    const CompoundDirEntry* entry = compound.FindEntry(u"\u0005SummaryInformation");
    // Without the name that starts with character 5, any usable entry containing
    // SummaryInformation is taken.
    if (entry == nullptr) entry = compound.FindEntry(u"SummaryInformation");
    if (entry != nullptr) {
      if (auto bytes = compound.ReadStream(*entry, 1 << 20)) {
        props = ReadSummaryProperties(ByteView(bytes->data(), bytes->size()));
      }
    }
  }

  DocDetailTexts details;
  details.a = props.lastAuthor.empty() ? props.author : props.lastAuthor;
  details.c = CleanTextForName(first);
  details.d = props.lastSaved.empty() ? props.created : props.lastSaved;
  if (details.Empty()) return std::nullopt;
  return details;
}

}  // namespace solvane

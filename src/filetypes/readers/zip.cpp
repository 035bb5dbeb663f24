/*
 * Finds where a carved ZIP archive ends and whether it is a plain zip, docx, xlsx, pptx or
 * CorelDRAW drawing, by walking records to the end record and matching member names. It reads
 * Office members through minizip over memory for their first text and core properties, and builds
 * preview listings of ZIP members through minizip and of RAR members by walking block heads.
 * ZipSizeStep keeps its progress in a ZipWalkState, so a walk that asked for more bytes resumes
 * where it stopped. It and ZipArchiveComplete both pass over streamed members with
 * FindDataDescriptor, and ZipArchiveComplete also trims trailing bytes before minizip opens an
 * archive.
 */
#include "filetypes/readers/zip.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/text.h"

namespace solvane {

namespace {

// Record signatures (little-endian u32 of "PK" and two bytes).
constexpr u32 kLocalHeaderSig = 0x04034B50;
constexpr u32 kCentralHeaderSig = 0x02014B50;
constexpr u32 kEndRecordSig = 0x06054B50;

// Local file header.
constexpr std::size_t kLocalFixedBytes = 30;
constexpr std::size_t kLocalFlagsOffset = 6;  // u16
constexpr u16 kFlagDataDescriptor = 0x0008;
constexpr u32 kDataDescriptorSig = 0x08074B50;
// 12 + 3: a search that runs out restarts this many bytes before the end of the bytes at hand, so
// a signatureless descriptor before a header found later, or a signature cut after its P, is seen
// whole.
constexpr u64 kDescriptorLookBack = 15;  // a descriptor without signature (12) and a signature's first 3 bytes
constexpr std::size_t kLocalCompressedSizeOffset = 18;  // u32
constexpr std::size_t kLocalNameLengthOffset = 26;      // u16
constexpr std::size_t kLocalExtraLengthOffset = 28;     // u16
// Central directory header.
constexpr std::size_t kCentralFixedBytes = 46;
constexpr std::size_t kCentralNameLengthOffset = 28;     // u16
constexpr std::size_t kCentralExtraLengthOffset = 30;    // u16
constexpr std::size_t kCentralCommentLengthOffset = 32;  // u16
// End of central directory.
constexpr std::size_t kEndFixedBytes = 22;
constexpr std::size_t kEndCommentLengthOffset = 20;  // u16

// Every kNeedMore of the size step asks for this many bytes from where the walk stopped, and a
// full window of this size without "PK" makes the bytes invalid.
constexpr u64 kWalkReadBytes = 4096;      // the span searched for "PK" after an unknown record
// After this many names, local header names are no longer read, so a long archive costs no more
// name compares.
constexpr u32 kMaxExaminedHeaders = 129;  // local headers whose names decide the kind
// Used only by ZipArchiveComplete: a record chain whose next offset lies more than this far past
// the bytes given is judged no archive, rather than one awaiting more data.
constexpr u64 kMaxOvershootBytes = 268435456;

// Ties one exact member name to what finding it does to the walk's type.
struct MemberKind {
  std::string_view name;
  int action;  // 1 riff data, 2 data list, 3 links, else a type id
};
constexpr int kActRiff = 1;
constexpr int kActDataList = 2;
constexpr int kActLinks = 3;
// A CorelDRAW drawing needs two members, either the riff data or the data list, plus a links file,
// in either order. Each Office rels file decides its type alone.
constexpr MemberKind kMemberKinds[] = {
    {"content/riffData.cdr", kActRiff},
    {"content/dataFileList.dat", kActDataList},
    {"links.xml", kActLinks},
    {"META-INF/links.xml", kActLinks},
    {"word/_rels/document.xml.rels", static_cast<int>(ftype::kDocx)},
    {"xl/_rels/workbook.xml.rels", static_cast<int>(ftype::kXlsx)},
    {"ppt/_rels/presentation.xml.rels", static_cast<int>(ftype::kPptx)},
};
// The length of the longest name above (the pptx rels path). A longer name can match nothing, so
// the walk never waits for its bytes.
constexpr std::size_t kLongestMemberKindName = 31;

// Compares one local header's name against the table. The first match acts and ends the search,
// and a name that matches nothing changes no state.
void ExamineMemberName(ZipWalkState& state, ByteView name) {
  for (const MemberKind& kind : kMemberKinds) {
    // The size test comes first so that only whole names match: a name such as "x/links.xml" is
    // not taken for "links.xml".
    if (name.size() != kind.name.size() || !name.Equals(0, kind.name)) continue;
    switch (kind.action) {
      case kActRiff:
      case kActDataList:
        // Example: "links.xml" first sets kZipSeenLinks, and a later "content/riffData.cdr" finds
        // that bit and makes the type cdr.
        if ((state.seenFlags & kZipSeenLinks) != 0) {
          state.type = ftype::kCdr;
        } else {
          state.seenFlags |= kind.action == kActRiff ? kZipSeenRiff : kZipSeenDataList;
        }
        break;
      case kActLinks:
        if ((state.seenFlags & (kZipSeenRiff | kZipSeenDataList)) != 0) {
          state.type = ftype::kCdr;
        } else {
          state.seenFlags |= kZipSeenLinks;
        }
        break;
      // Office rels entries carry the ftype id itself as their action.
      default: state.type = static_cast<u32>(kind.action); break;
    }
    return;
  }
}

// Searches a streamed member's data, from state.offset, for what follows
// it: a data descriptor (with or without its signature, with 32- or 64-bit
// sizes) whose compressed size is the distance from the data's start. True
// with state.offset at the record after it; false when the bytes at hand end
// first (state.offset is then where the search goes on).
bool FindDataDescriptor(ZipWalkState& state, ByteView fileBytes) {
  const u64 base = fileBytes.baseOffset();
  // The resume point lies before these bytes, so nothing here can be searched; the caller asks for
  // bytes from state.offset.
  if (state.offset < base) return false;
  const u8* bytes = fileBytes.data();
  const u64 size = fileBytes.size();
  u64 at = state.offset - base;
  while (true) {
    // Every candidate record begins with "PK", so only positions of a P are tested.
    const void* hit = at < size ? std::memchr(bytes + at, 'P', static_cast<std::size_t>(size - at)) : nullptr;
    if (hit == nullptr) {
      // A signature may begin in the last bytes, and a descriptor without
      // one lies in the 12 bytes before a header: look at them again.
      state.offset = base + std::max(at, size > kDescriptorLookBack ? size - kDescriptorLookBack : 0);
      return false;
    }
    const u64 p = static_cast<u64>(static_cast<const u8*>(hit) - bytes);
    if (!fileBytes.Has(p, 4)) {
      state.offset = base + p;
      return false;
    }
    const u64 position = base + p;  // file offset of the candidate
    const u32 signature = fileBytes.U32(p);
    // 24 bytes are required here even for the 32-bit form, since both readings of the size are
    // tried.
    if (signature == kDataDescriptorSig) {
      // Signature, CRC, compressed size, uncompressed size.
      if (!fileBytes.Has(p, 24)) {
        state.offset = position;
        return false;
      }
      // Example: for data starting at 1000 and 500 bytes long, a signed descriptor at 1500 holds
      // 500 at 1508, and the walk goes on at 1516 (1524 with 64-bit sizes). An unsigned descriptor
      // ends at a header at 1512, whose bytes at 1504 hold 1512 - 12 - 1000 = 500.
      const u64 length = position - state.dataStart;
      if (fileBytes.U32(p + 8) == length) {
        state.offset = position + 16;
        state.inData = 0;
        return true;
      }
      if (fileBytes.U64(p + 8) == length) {
        state.offset = position + 24;
        state.inData = 0;
        return true;
      }
    } else if ((signature == kLocalHeaderSig || signature == kCentralHeaderSig) && position >= state.dataStart + 12 &&
               p >= 8 && fileBytes.U32(p - 8) == position - 12 - state.dataStart) {
      // A descriptor without its signature: CRC and the two sizes.
      state.offset = position;
      state.inData = 0;
      return true;
    }
    // No size matched, so the search moves one byte on and passes over data bytes that merely look
    // like a record. The first record whose size fits ends the member.
    at = p + 1;
  }
}

}  // namespace

// Loops over records until the end record, a lack of bytes or a failure; between calls only state
// carries progress. Outside a member's data, state.offset advances only after a record is wholly
// handled, so a kNeedMore re-reads the record it stopped on.
SizeResult ZipSizeStep(ZipWalkState& state, ByteView fileBytes) {
  // 0 is the fresh state; later calls keep whatever type the names gave.
  if (state.type == 0) state.type = ftype::kZip;
  const u64 base = fileBytes.baseOffset();
  while (true) {
    const u64 offset = state.offset;
    // A resumed walk whose next record lies before these bytes asks for them again from there.
    if (offset < base) return SizeNeedMore(offset, kWalkReadBytes);
    const u64 at = offset - base;
    // Inside a streamed member's data, FindDataDescriptor advances state.offset itself, either
    // past the descriptor or to where the search resumes.
    if (state.inData != 0) {
      if (!FindDataDescriptor(state, fileBytes)) return SizeNeedMore(state.offset, kWalkReadBytes);
      continue;
    }
    if (!fileBytes.Has(at, 4)) return SizeNeedMore(offset, kWalkReadBytes);
    const u32 signature = fileBytes.U32(at);
    u64 next = 0;
    if (signature == kLocalHeaderSig) {
      if (!fileBytes.Has(at, kLocalFixedBytes)) return SizeNeedMore(offset, kWalkReadBytes);
      const u16 nameBytes = fileBytes.U16(at + kLocalNameLengthOffset);
      const u32 compressed = fileBytes.U32(at + kLocalCompressedSizeOffset);
      next = offset + kLocalFixedBytes + nameBytes + fileBytes.U16(at + kLocalExtraLengthOffset) + compressed;
      // Only a zero compressed size makes the member streamed. A flagged member whose header gives
      // its size is stepped over with that size.
      if ((fileBytes.U16(at + kLocalFlagsOffset) & kFlagDataDescriptor) != 0 && compressed == 0) {
        // Written as a stream: the length follows the data.
        state.inData = 1;
        state.dataStart = next;
      }
      // Names are examined only while the type is still plain zip, so the first name that decides
      // another type ends the examining.
      if (state.type == ftype::kZip && state.headersSeen < kMaxExaminedHeaders) {
        // The header is re-read on the next call with the name in hand. headersSeen is counted
        // only after this check, so no header is counted twice.
        if (nameBytes <= kLongestMemberKindName && !fileBytes.Has(at + kLocalFixedBytes, nameBytes)) {
          return SizeNeedMore(offset, kWalkReadBytes);
        }
        ++state.headersSeen;
        ExamineMemberName(state, fileBytes.Sub(at + kLocalFixedBytes, nameBytes));
      }
    } else if (signature == kCentralHeaderSig) {
      if (!fileBytes.Has(at, kCentralFixedBytes)) return SizeNeedMore(offset, kWalkReadBytes);
      next = offset + kCentralFixedBytes + fileBytes.U16(at + kCentralNameLengthOffset) +
             fileBytes.U16(at + kCentralExtraLengthOffset) + fileBytes.U16(at + kCentralCommentLengthOffset);
    } else if (signature == kEndRecordSig) {
      if (!fileBytes.Has(at, kEndFixedBytes)) return SizeNeedMore(offset, kWalkReadBytes);
      return SizeValid(state.type, offset + kEndFixedBytes + fileBytes.U16(at + kEndCommentLengthOffset));
    } else {
      // Data descriptors, ZIP64 records and stray bytes: go on at the next "PK".
      const ByteView window = fileBytes.Sub(at, kWalkReadBytes);
      std::size_t k = 0;
      while (k + 1 < window.size() && !(window.U8(k) == 'P' && window.U8(k + 1) == 'K')) ++k;
      if (k + 1 >= window.size()) {
        // A window cut short by the end of the bytes may still have "PK" further on, but 4096
        // bytes without one are no archive.
        if (window.size() < kWalkReadBytes) return SizeNeedMore(offset, kWalkReadBytes);
        return SizeInvalid();
      }
      // Example: an unknown record with "PK" at its own start skips 4 bytes, so the next pass
      // looks past this signature. If "PK" is found 10 bytes on, the next record is at offset +
      // 10.
      next = offset + (k == 0 ? 4 : k);
    }
    // Every branch moves forward by at least one byte, so only a sum that wraps around u64 reaches
    // this. The check keeps the loop from standing still.
    if (next <= offset) return SizeInvalid();
    state.offset = next;
  }
}

// Unlike the size step, walks all at once from offset 0 and keeps no state between calls. It fails
// on any record that is not a local header, central header or end record, instead of searching for
// the next "PK".
SizeStatus ZipArchiveComplete(ByteView file, u64* archiveBytes) {
  u64 offset = 0;
  const u64 size = file.size();
  // The same bytes with base offset 0, so FindDataDescriptor reads its file offsets as offsets
  // into file.
  const ByteView bytes(file.data(), file.size(), 0);
  while (true) {
    if (!file.Has(offset, 4)) {
      // Example: in a 10 MiB file, a local header claiming 300 MiB of data puts the next record
      // 290 MiB past the end, more than 256 MiB, so the result is kInvalid. A claim of 100 MiB
      // gives kNeedMore.
      return offset > size + kMaxOvershootBytes ? SizeStatus::kInvalid : SizeStatus::kNeedMore;
    }
    const u32 signature = file.U32(offset);
    u64 next = 0;
    if (signature == kLocalHeaderSig) {
      if (!file.Has(offset, kLocalFixedBytes)) return SizeStatus::kNeedMore;
      const u32 compressed = file.U32(offset + kLocalCompressedSizeOffset);
      next = offset + kLocalFixedBytes + file.U16(offset + kLocalNameLengthOffset) +
             file.U16(offset + kLocalExtraLengthOffset) + compressed;
      if ((file.U16(offset + kLocalFlagsOffset) & kFlagDataDescriptor) != 0 && compressed == 0) {
        ZipWalkState member;
        member.inData = 1;
        member.dataStart = next;
        member.offset = next;
        // Each streamed member gets a fresh walk state, used only for its descriptor search. Not
        // finding the descriptor before the bytes end means more bytes are needed.
        if (!FindDataDescriptor(member, bytes)) return SizeStatus::kNeedMore;
        next = member.offset;
      }
    } else if (signature == kCentralHeaderSig) {
      if (!file.Has(offset, kCentralFixedBytes)) return SizeStatus::kNeedMore;
      next = offset + kCentralFixedBytes + file.U16(offset + kCentralNameLengthOffset) +
             file.U16(offset + kCentralExtraLengthOffset) + file.U16(offset + kCentralCommentLengthOffset);
    } else if (signature == kEndRecordSig) {
      if (!file.Has(offset, kEndFixedBytes)) return SizeStatus::kNeedMore;
      if (archiveBytes != nullptr) *archiveBytes = offset + kEndFixedBytes + file.U16(offset + kEndCommentLengthOffset);
      return SizeStatus::kValid;
    } else {
      return SizeStatus::kInvalid;
    }
    offset = next;
  }
}

// ---------------------------------------------------------------------------
// Members through minizip, over the bytes in memory.

namespace {

constexpr u64 kMaxMemberBytes = 1073741824;  // larger members are not read
constexpr u64 kFirstTextScanBytes = 163840;  // the part of a member whose text is used
constexpr u64 kSlideTextBudget = 16384;
constexpr std::size_t kMaxFirstTextChars = 16384;
constexpr int kMaxSlides = 128;
constexpr u64 kCoreXmlMaxBytes = 1 << 20;

// The read position over an archive held in memory; minizip gets a pointer to it as its stream.
struct MemoryFile {
  const u8* data = nullptr;
  u64 size = 0;
  u64 position = 0;
};

// minizip's file callbacks over a MemoryFile: only reading and seeking do anything, writing reads
// nothing, and close and error always report success.
struct MemoryIo {
  static voidpf ZCALLBACK Open(voidpf opaque, const void*, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
    // The opaque pointer, which is the MemoryFile, becomes the stream that every later callback
    // receives; the file name is ignored.
    return opaque;
  }
  static uLong ZCALLBACK Read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* file = static_cast<MemoryFile*>(stream);
    if (file->position >= file->size) return 0;
    const u64 n = std::min<u64>(size, file->size - file->position);
    std::memcpy(buf, file->data + file->position, static_cast<std::size_t>(n));
    file->position += n;
    return static_cast<uLong>(n);
  }
  static uLong ZCALLBACK Write(voidpf, voidpf, const void*, uLong) { return 0; }
  static ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->position; }
  static long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* file = static_cast<MemoryFile*>(stream);
    u64 base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_SET) {
      base = 0;
    } else if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
      base = file->position;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
      base = file->size;
    } else {
      return -1;
    }
    // Offsets are unsigned, so seeks only go forward from the base. A target past the end fails
    // with -1 and leaves the position as it was.
    if (offset > file->size || base > file->size - offset) return -1;
    file->position = base + offset;
    return 0;
  }
  static int ZCALLBACK Close(voidpf, voidpf) { return 0; }
  static int ZCALLBACK Error(voidpf, voidpf) { return 0; }
};

// The archive alone: minizip looks for the end record only near the end of
// what it is given, so bytes that follow the archive on the disk go.
ByteView ArchiveOnly(ByteView bytes) {
  u64 length = 0;
  // When the walk does not find the whole archive, all bytes are handed on as they are.
  if (ZipArchiveComplete(bytes, &length) == SizeStatus::kValid && length <= bytes.size()) return bytes.Sub(0, length);
  return bytes;
}

// Owns one minizip handle over the bytes in memory. Locate must come before ReadCurrent, since
// Locate selects the current member.
class MemoryZip {
 public:
  explicit MemoryZip(ByteView whole) {
    const ByteView bytes = ArchiveOnly(whole);
    // zip_ stays null, so ok() is false and every read gives nothing.
    if (bytes.empty()) return;
    file_.data = bytes.data();
    file_.size = bytes.size();
    zlib_filefunc64_def funcs{};
    funcs.zopen64_file = &MemoryIo::Open;
    funcs.zread_file = &MemoryIo::Read;
    funcs.zwrite_file = &MemoryIo::Write;
    funcs.ztell64_file = &MemoryIo::Tell;
    funcs.zseek64_file = &MemoryIo::Seek;
    funcs.zclose_file = &MemoryIo::Close;
    funcs.zerror_file = &MemoryIo::Error;
    // minizip keeps this address for the handle's life, so the object must not move; copying is
    // deleted and no move is declared.
    funcs.opaque = &file_;
    zip_ = unzOpen2_64("memory", &funcs);
  }
  ~MemoryZip() {
    if (zip_ != nullptr) unzClose(zip_);
  }
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  bool ok() const { return zip_ != nullptr; }
  unzFile handle() const { return zip_; }

  // The declared size of a member, or nothing when it is missing, encrypted
  // or larger than the members that are read at all.
  std::optional<u64> Locate(const std::string& name) {
    // A case-sensitive lookup; on success the member becomes the current one for ReadCurrent.
    if (zip_ == nullptr || unzLocateFile(zip_, name.c_str(), 1) != UNZ_OK) return std::nullopt;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return std::nullopt;
    // Flag bit 0 marks an encrypted member.
    if ((info.flag & 0x1) != 0 || info.uncompressed_size > kMaxMemberBytes) return std::nullopt;
    return info.uncompressed_size;
  }

  // At most maxBytes of the located member: only that much is inflated.
  std::optional<std::vector<u8>> ReadCurrent(u64 maxBytes) {
    // A read error after some bytes keeps what was read, and only an error before any byte gives
    // nothing. Once opened, the member is closed before returning.
    if (unzOpenCurrentFile(zip_) != UNZ_OK) return std::nullopt;
    std::vector<u8> out;
    u8 chunk[16384];
    bool failed = false;
    while (out.size() < maxBytes) {
      const u64 want = std::min<u64>(sizeof chunk, maxBytes - out.size());
      const int n = unzReadCurrentFile(zip_, chunk, static_cast<unsigned>(want));
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    unzCloseCurrentFile(zip_);
    if (failed && out.empty()) return std::nullopt;
    return out;
  }

  std::optional<std::vector<u8>> Read(const std::string& name, u64 maxBytes) {
    if (!Locate(name)) return std::nullopt;
    return ReadCurrent(maxBytes);
  }

 private:
  MemoryFile file_;
  unzFile zip_ = nullptr;
};

// The bytes between each ">" and the next "<", joined.
std::string TextBetweenTags(ByteView xml) {
  // Example: "<a>Hi</a><b> x <c>" gives "Hi x ". The empty run between "</a>" and "<b>" adds
  // nothing, text after the last ">" with no "<" after it is dropped, and entities stay undecoded.
  std::string out;
  std::string run;
  bool inRun = false;
  for (std::size_t i = 0; i < xml.size(); ++i) {
    const char c = static_cast<char>(xml.U8(i));
    if (c == '>') {
      run.clear();
      inRun = true;
    } else if (c == '<') {
      if (inRun) out += run;
      inRun = false;
    } else if (inRun) {
      run.push_back(c);
    }
  }
  return out;
}

// Turns a UTC time text into local time text through LocalTimeText. Text that does not parse into
// six fields within range gives an empty string.
std::u16string ParseUtcTimeText(std::string_view value) {
  std::string text(value.substr(0, 64));
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The trailing Z is never checked: sscanf has already made six assignments, so fractional
  // seconds such as ":05.123Z" parse with the fraction dropped.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &year, &month, &day, &hour, &minute, &second) != 6) return {};
  if (year < 1601 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60) {
    return {};
  }
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // timegm reads the fields as UTC. A day 31 in a shorter month passes the check above and rolls
  // into the next month.
  const std::time_t seconds = timegm(&utc);
  return LocalTimeText(static_cast<std::int64_t>(seconds));
}

}  // namespace

// docx and xlsx read one member, pptx joins slides, and other types give nothing.
std::optional<std::u16string> OoxmlFirstText(u32 type, ByteView file) {
  MemoryZip zip(file);
  if (!zip.ok()) return std::nullopt;
  std::vector<u8> bytes;
  if (type == ftype::kDocx || type == ftype::kXlsx) {
    auto member = zip.Read(type == ftype::kDocx ? "word/document.xml" : "xl/sharedStrings.xml", kFirstTextScanBytes);
    if (!member) return std::nullopt;
    bytes = std::move(*member);
  } else if (type == ftype::kPptx) {
    bool any = false;
    // Tries slide0 to slide127 in order; missing, encrypted or oversized slides are skipped.
    for (int i = 0; i < kMaxSlides; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "ppt/slides/slide%d.xml", i);
      // Example: slides of 10000 and 7000 declared bytes would reach 17000, so the second is left
      // out, while a following slide of 5000 still fits at 15000.
      const auto declared = zip.Locate(name);
      if (!declared) continue;
      // A slide that would carry the total past the budget is left out.
      if (bytes.size() + *declared >= kSlideTextBudget) continue;
      auto member = zip.ReadCurrent(*declared);
      if (!member) continue;
      any = true;
      bytes.insert(bytes.end(), member->begin(), member->end());
    }
    if (!any) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Only the first 160 KiB count; the pptx bytes already stay under 16384.
  const ByteView scanned(bytes.data(), std::min<u64>(bytes.size(), kFirstTextScanBytes));
  std::u16string text = ToUtf16(TextBetweenTags(scanned));
  std::size_t lead = 0;
  while (lead < text.size() && (text[lead] == u'\r' || text[lead] == u'\n')) ++lead;
  text.erase(0, lead);
  // The cap counts UTF-16 code units.
  if (text.size() > kMaxFirstTextChars) text.resize(kMaxFirstTextChars);
  return text;
}

// Reads docProps/core.xml (at most 1 MiB) and takes the text after each named opening tag, up to
// the next "<". A later tag of the same name overwrites an earlier one, and entities stay
// undecoded.
std::optional<CoreProperties> OoxmlCoreProperties(ByteView file) {
  MemoryZip zip(file);
  if (!zip.ok()) return std::nullopt;
  auto member = zip.Read("docProps/core.xml", kCoreXmlMaxBytes);
  if (!member) return std::nullopt;
  const std::string_view xml(reinterpret_cast<const char*>(member->data()), member->size());
  CoreProperties out;
  // Without a creator tag, every field stays empty, yet the result is present rather than nothing.
  if (xml.find("<dc:creator") == std::string_view::npos) return out;
  std::size_t open = xml.find('<');
  while (open != std::string_view::npos) {
    const std::size_t close = xml.find('>', open + 1);
    if (close == std::string_view::npos) break;
    // The tag's name: writers may declare the namespace on the tag itself.
    std::string_view tag = xml.substr(open + 1, close - open - 1);
    // Closing tags start with "/", so they give an empty name that matches nothing.
    tag = tag.substr(0, std::min(tag.size(), tag.find_first_of(" \t\r\n/")));
    const std::size_t nextOpen = xml.find('<', close + 1);
    const std::string_view value =
        xml.substr(close + 1, (nextOpen == std::string_view::npos ? xml.size() : nextOpen) - close - 1);
    if (tag == "dc:creator") {
      out.creator = ToUtf16(value);
    } else if (tag == "cp:lastModifiedBy") {
      out.lastModifiedBy = ToUtf16(value);
    } else if (tag.starts_with("dcterms:created")) {
      out.created = ParseUtcTimeText(value);
    } else if (tag.starts_with("dcterms:modified")) {
      out.modified = ParseUtcTimeText(value);
    }
    open = nextOpen;
  }
  return out;
}

// The walk must first find the whole archive. After that, the first text and the core properties
// each open the archive again through their own MemoryZip.
std::optional<DocDetailTexts> OoxmlDetails(u32 type, ByteView file) {
  // However short, an archive the walk found whole is read: its members
  // tell the kind and hold the texts.
  if (ZipArchiveComplete(file) != SizeStatus::kValid) return std::nullopt;
  DocDetailTexts details;
  if (auto text = OoxmlFirstText(type, file)) details.c = CleanTextForName(*text);
  if (auto core = OoxmlCoreProperties(file)) {
    // The last modifier is preferred over the creator, and the modified time over the created
    // time; c holds the cleaned first text.
    details.a = core->lastModifiedBy.empty() ? core->creator : core->lastModifiedBy;
    details.d = core->modified.empty() ? core->created : core->modified;
  }
  if (details.Empty()) return std::nullopt;
  return details;
}

// ---------------------------------------------------------------------------
// Member listings.

namespace {

constexpr std::size_t kListingMaxBytes = 16384;

// A listing line; the spaces after "%" shrink as the ratio gains digits.
void AppendListingLine(std::string& out, u64 ratio, int year, int month, int day, int hour, int minute,
                       const std::string& name) {
  // Example: ratio 7 gives "7%" and six spaces, 45 gives five and 312 gives four, so the date
  // column lines up for ratios below 1000.
  const char* gap = ratio < 10 ? "      " : ratio < 100 ? "     " : "    ";
  char head[96];
  std::snprintf(head, sizeof head, "%llu%%%s%04d-%02d-%02d %02d:%02d   ", static_cast<unsigned long long>(ratio), gap,
                year, month, day, hour, minute);
  out += head;
  out += name;
  out += "\r\n";
}

// Cut at a character boundary at or before maxBytes.
void CutUtf8(std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return;
  // Steps back over continuation bytes (10xxxxxx) so the cut falls before a lead byte: a 3-byte
  // character starting at maxBytes - 1 is dropped whole.
  std::size_t cut = maxBytes;
  while (cut > 0 && (static_cast<u8>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

}  // namespace

// Lists members through minizip in archive order until the text passes 16384 bytes, then cuts it
// at a character boundary.
std::string ZipMemberListing(ByteView archive, std::string_view firstLine) {
  std::string out(firstLine);
  out += "\r\n";
  MemoryZip zip(archive);
  if (zip.ok() && unzGoToFirstFile(zip.handle()) == UNZ_OK) {
    do {
      unz_file_info64 info{};
      char name[1024];
      if (unzGetCurrentFileInfo64(zip.handle(), &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
      const u64 packed = info.compressed_size;
      const u64 unpacked = info.uncompressed_size;
      // An empty member (even when stored in a few bytes) has no ratio.
      if (unpacked == 0) continue;
      // Packed size as a percentage of the unpacked size, rounded down. A member packed to under
      // 1%, such as 5 of 1000 bytes, gives 0 and is left out; in this do-while, continue still
      // moves on to the next member.
      const u64 ratio = packed * 100 / unpacked;
      if (ratio == 0) continue;
      const std::size_t nameBytes = std::min<std::size_t>(info.size_filename, sizeof name);
      // minizip's month counts from 0, and names longer than the buffer are cut to its size.
      AppendListingLine(out, ratio, static_cast<int>(info.tmu_date.tm_year), static_cast<int>(info.tmu_date.tm_mon) + 1,
                        static_cast<int>(info.tmu_date.tm_mday), static_cast<int>(info.tmu_date.tm_hour),
                        static_cast<int>(info.tmu_date.tm_min),
                        NarrowToUtf8(ByteView(reinterpret_cast<const u8*>(name), nameBytes)));
    } while (out.size() < kListingMaxBytes && unzGoToNextFile(zip.handle()) == UNZ_OK);
  }
  CutUtf8(out, kListingMaxBytes);
  return out;
}

namespace {

// RAR 1.5-4 block header.
constexpr std::size_t kRarHeadTypeOffset = 2;  // u8
constexpr std::size_t kRarFlagsOffset = 3;     // u16
constexpr std::size_t kRarHeadSizeOffset = 5;  // u16
constexpr std::size_t kRarAddSizeOffset = 7;   // u32, present with flag 0x8000
constexpr std::size_t kRarMinHeadBytes = 7;
// File block.
constexpr std::size_t kRarPackedSizeOffset = 7;     // u32
constexpr std::size_t kRarUnpackedSizeOffset = 11;  // u32
constexpr std::size_t kRarFileTimeOffset = 20;      // u16 DOS time
constexpr std::size_t kRarFileDateOffset = 22;      // u16 DOS date
constexpr std::size_t kRarNameLengthOffset = 26;    // u16
constexpr std::size_t kRarNameOffset = 32;
constexpr u16 kRarLongBlockFlag = 0x8000;
constexpr u16 kRarSkippedFileFlag = 0x0100;
constexpr u16 kRarMaxNameBytes = 260;

}  // namespace

// Walks RAR block heads from offset 0, stepping by each head's size plus its added size when flag
// 0x8000 is set. It stops on a stop condition, when the bytes run out, or when the text passes
// 16384 bytes.
std::string RarMemberListing(ByteView archive, std::string_view firstLine) {
  std::string out(firstLine);
  out += "\r\n";
  u64 offset = 0;
  while (out.size() < kListingMaxBytes && archive.Has(offset, kRarMinHeadBytes)) {
    const u8 headType = archive.U8(offset + kRarHeadTypeOffset);
    const u16 flags = archive.U16(offset + kRarFlagsOffset);
    const u16 headBytes = archive.U16(offset + kRarHeadSizeOffset);
    // A '{' block whose head is only the fixed 7 bytes ends the walk, as does any type outside
    // 'r', 's', 't', 'z' and '{'.
    if (headType == '{' && headBytes == kRarMinHeadBytes) break;
    if (headType != 'r' && headType != 's' && headType != 't' && headType != 'z' && headType != '{') break;
    // A head shorter than its own fixed part would never move the walk on.
    if (headBytes < kRarMinHeadBytes) break;
    // Only 't' blocks without flag 0x0100 give lines. Unlike in the ZIP listing, a zero ratio is
    // still listed, but a zero unpacked size is not.
    if (headType == 't' && (flags & kRarSkippedFileFlag) == 0) {
      const u32 unpacked = archive.U32(offset + kRarUnpackedSizeOffset);
      const u16 nameBytes = archive.U16(offset + kRarNameLengthOffset);
      if (unpacked != 0 && nameBytes <= kRarMaxNameBytes && archive.Has(offset + kRarNameOffset, nameBytes)) {
        const u64 ratio = static_cast<u64>(archive.U32(offset + kRarPackedSizeOffset)) * 100 / unpacked;
        const u16 time = archive.U16(offset + kRarFileTimeOffset);
        const u16 date = archive.U16(offset + kRarFileDateOffset);
        // DOS date and time: year = 1980 + bits 9-15, month is bits 5-8 and day bits 0-4; hour is
        // bits 11-15 and minute bits 5-10, and the two-second field is not shown.
        AppendListingLine(out, ratio, 1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F, time >> 11,
                          (time >> 5) & 0x3F, NarrowToUtf8(archive.Sub(offset + kRarNameOffset, nameBytes)));
      }
    }
    // The head is at least 7 bytes, so each step moves on, and a huge added size just ends the
    // loop when Has fails.
    u64 step = headBytes;
    if ((flags & kRarLongBlockFlag) != 0) step += archive.U32(offset + kRarAddSizeOffset);
    offset += step;
  }
  CutUtf8(out, kListingMaxBytes);
  return out;
}

}  // namespace solvane

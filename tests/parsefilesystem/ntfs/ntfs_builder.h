// Made-up NTFS structures for the parser tests and fuzz seeds: FILE records
// with attributes, and INDX records with entries, laid out as on disk.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace solvane::ntfstest {

using Record = std::array<u8, 1024>;

// Builds one 1024-byte FILE record in memory. The constructor writes the header, and each
// attribute call appends at the running offset in call order. Build then returns a finished copy
// with the end mark and the sector-end fix-ups applied. The builder itself is left as it was, so
// it can take more attributes and be built again.
class RecordBuilder {
 public:
  // Header fields: "FILE" at 0, the update-sequence array at 48 with 3 entries (the sequence
  // number plus one saved end for each of the two 512-byte sectors), the first attribute at 56,
  // flags at 22, base record at 32 and record number at 44. In the tests, flags 0x01 give an
  // in-use record, 0x02 alone a deleted folder and 0x00 a deleted file.
  explicit RecordBuilder(u32 number, u16 flags = 0x01, u32 baseRecord = 0) {
    r_.fill(0);
    std::copy_n("FILE", 4, r_.begin());
    PutU16(r_, 4, 48);  // update-sequence array
    PutU16(r_, 6, 3);
    PutU16(r_, 20, 56);  // first attribute
    PutU16(r_, 22, flags);
    PutU32(r_, 32, baseRecord);
    PutU32(r_, 44, number);
    // Attributes start at 56: the array ends at 48 + 3 * 2 = 54, and 56 is the next multiple of 8.
    at_ = 56;
  }

  // A raw attribute; the length is written as given (may be a lie).
  RecordBuilder& Raw(u32 type, std::vector<u8> body, u32 lengthField = 0) {
    // The 8-byte type and length header is counted in, and the total is rounded up to 8. A 16-byte
    // body gives (16 + 8 + 7) / 8 * 8 = 24, and a 17-byte body gives 32.
    const u32 length = static_cast<u32>(((body.size() + 8 + 7) / 8) * 8);
    PutU32(r_, at_, type);
    // A zero lengthField means the true length is written. Any other value changes only the stored
    // field: at_ still moves by the true length, so the next attribute lands where it would
    // anyway.
    PutU32(r_, at_ + 4, lengthField ? lengthField : length);
    // The copy stops at the record's end, so an over-long body is cut at byte 1024.
    for (std::size_t i = 0; i < body.size() && at_ + 8 + i < r_.size(); ++i) r_[at_ + 8 + i] = body[i];
    at_ += length;
    return *this;
  }

  // The body excludes the first 8 header bytes, which Raw writes. That is why every attribute
  // offset below is taken minus 8. The name sits at 24, and the value starts after the name,
  // rounded up to 8. For example, "Zone.Identifier" (15 units) ends at 24 + 30 = 54, so the value
  // starts at 56.
  RecordBuilder& Resident(u32 type, const std::vector<u8>& value, const std::u16string& attrName = u"") {
    const std::size_t nameOffset = 24;
    const std::size_t valueOffset = (nameOffset + attrName.size() * 2 + 7) / 8 * 8;
    std::vector<u8> body(valueOffset + value.size() - 8, 0);
    auto put16 = [&](std::size_t off, u16 v) { PutU16(body, off - 8, v); };
    // Byte 8 of the attribute is the non-resident flag (0 here) and byte 9 is the name length in
    // UTF-16 units. 10 holds the name offset, 16 the value length and 20 the value offset.
    body[0] = 0;  // resident
    body[1] = static_cast<u8>(attrName.size());
    put16(10, static_cast<u16>(nameOffset));
    PutU32(body, 16 - 8, static_cast<u32>(value.size()));
    put16(20, static_cast<u16>(valueOffset));
    for (std::size_t i = 0; i < attrName.size(); ++i) put16(nameOffset + 2 * i, attrName[i]);
    std::copy(value.begin(), value.end(), body.begin() + static_cast<std::ptrdiff_t>(valueOffset - 8));
    return Raw(type, body);
  }

  // Same layout rule as Resident, with the name at 64 and the run list after it, aligned to 8. The
  // allocated, real and initialized sizes at 40, 48 and 56 are all set to realSize. The attribute
  // flags go at 12 and the first VCN at 16.
  RecordBuilder& NonResident(u32 type, const std::vector<u8>& runs, u64 realSize, u64 firstVcn = 0, u16 attrFlags = 0,
                             const std::u16string& attrName = u"") {
    const std::size_t nameOffset = 64;
    const std::size_t runOffset = (nameOffset + attrName.size() * 2 + 7) / 8 * 8;
    // The extra byte stays zero and ends the run list.
    std::vector<u8> body(runOffset + runs.size() + 1 - 8, 0);
    body[0] = 1;
    body[1] = static_cast<u8>(attrName.size());
    PutU16(body, 10 - 8, static_cast<u16>(nameOffset));
    PutU16(body, 12 - 8, attrFlags);
    PutU64(body, 16 - 8, firstVcn);
    PutU16(body, 32 - 8, static_cast<u16>(runOffset));
    PutU64(body, 40 - 8, realSize);
    PutU64(body, 48 - 8, realSize);
    PutU64(body, 56 - 8, realSize);
    for (std::size_t i = 0; i < attrName.size(); ++i) PutU16(body, nameOffset + 2 * i - 8, attrName[i]);
    std::copy(runs.begin(), runs.end(), body.begin() + static_cast<std::ptrdiff_t>(runOffset - 8));
    return Raw(type, body);
  }

  // A 72-byte $STANDARD_INFORMATION (type 0x10) value: creation time at 0, modification time at 8
  // and file attributes at 32.
  RecordBuilder& StandardInfo(u64 created, u64 modified, u32 fileAttributes = 0) {
    std::vector<u8> v(72, 0);
    PutU64(v, 0, created);
    PutU64(v, 8, modified);
    PutU32(v, 32, fileAttributes);
    return Resident(0x10, v);
  }

  // A $FILE_NAME value: the parent record number at 0, the name length at 64, the namespace at 65
  // and the UTF-16 name from 66. It is static so tests can damage the value before wrapping it
  // with Resident.
  static std::vector<u8> FileNameValue(u32 parent, const std::u16string& name, u8 space) {
    std::vector<u8> v(66 + name.size() * 2, 0);
    PutU32(v, 0, parent);
    v[64] = static_cast<u8>(name.size());
    v[65] = space;
    for (std::size_t i = 0; i < name.size(); ++i) PutU16(v, 66 + 2 * i, name[i]);
    return v;
  }
  RecordBuilder& FileName(u32 parent, const std::u16string& name, u8 space = 1) {
    return Resident(0x30, FileNameValue(parent, name, space));
  }

  // Ends the attributes and stores the sector ends as the disk holds them.
  Record Build(u16 usn = 0x0007) {
    // The fix-ups and end mark go into a copy; r_ keeps the plain attributes so more can be added.
    Record out = r_;
    // The end mark is written only when 4 bytes still fit after the last attribute.
    if (at_ + 4 <= out.size()) PutU32(out, at_, 0xFFFFFFFF);
    PutU16(out, 48, usn);
    PutU16(out, 50, ByteView(out.data(), out.size()).U16(510));
    PutU16(out, 52, ByteView(out.data(), out.size()).U16(1022));
    PutU16(out, 510, usn);
    PutU16(out, 1022, usn);
    return out;
  }

 private:
  // The record body without end mark or fix-ups.
  Record r_{};
  // Offset where the next attribute will be written.
  std::size_t at_ = 0;
};

// One attribute-list entry of 32 bytes.
inline std::vector<u8> AttrListEntry(u32 type, u32 segment, u64 firstVcn = 0) {
  // Attribute type at 0, entry length 32 at 4, starting VCN at 8 and the record (segment) that
  // holds the attribute at 16.
  std::vector<u8> e(32, 0);
  PutU32(e, 0, type);
  PutU16(e, 4, 32);
  PutU64(e, 8, firstVcn);
  PutU32(e, 16, segment);
  return e;
}

// An INDX record of 4096 bytes with entries from offset 64 (no fix-up array).
class IndxBuilder {
 public:
  // Builds an all-zero 4096-byte record that entries are appended to from offset 64.
  IndxBuilder() {
    r_.assign(4096, 0);
    std::copy_n("INDX", 4, r_.begin());
    // The entries offset is stored relative to byte 24.
    PutU32(r_, 24, 40);  // entries from 24 + 40 = 64
    at_ = 64;
  }
  // The entry length is 82 plus the name bytes, rounded up to 8: "a.jpg" gives (82 + 10 + 7) / 8 *
  // 8 = 96. The record number goes at 0, the entry length at 8 and the flags at 12. The $FILE_NAME
  // key from 16 holds the parent, two times, the allocated size (size rounded up to 8) at 56, the
  // real size at 64, the name length at 80 and the namespace at 81.
  static std::vector<u8> Entry(u32 record, u32 parent, const std::u16string& name, u64 size, u8 space = 1,
                               u16 flags = 0) {
    const std::size_t length = (82 + name.size() * 2 + 7) / 8 * 8;
    std::vector<u8> e(length, 0);
    PutU32(e, 0, record);
    PutU16(e, 8, static_cast<u16>(length));
    PutU16(e, 12, flags);
    PutU32(e, 16, parent);
    PutU64(e, 24, 132000000000000000ULL);  // 2019
    PutU64(e, 32, 132000000000000000ULL);
    PutU64(e, 56, (size + 7) / 8 * 8);
    PutU64(e, 64, size);
    e[80] = static_cast<u8>(name.size());
    e[81] = space;
    for (std::size_t i = 0; i < name.size(); ++i) PutU16(e, 82 + 2 * i, name[i]);
    return e;
  }
  // Entries follow one another in call order, with no gap between them.
  IndxBuilder& Add(const std::vector<u8>& entry) {
    std::copy(entry.begin(), entry.end(), r_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ += entry.size();
    return *this;
  }
  // The closing entry is 16 bytes long, and flags value 2 marks it as the last one. end() then
  // points past it.
  IndxBuilder& End() {
    PutU16(r_, at_ + 8, 16);
    PutU16(r_, at_ + 12, 2);
    at_ += 16;
    return *this;
  }
  // Bytes written after the live entries (a deleted entry left in the slack).
  IndxBuilder& Slack(std::size_t offset, const std::vector<u8>& entry) {
    // The entry is written at a given offset and at_ does not move, so it lies outside the live
    // entries.
    std::copy(entry.begin(), entry.end(), r_.begin() + static_cast<std::ptrdiff_t>(offset));
    return *this;
  }
  const std::vector<u8>& bytes() const { return r_; }
  // Offset just past the last entry added, or past the closing entry once End has run.
  std::size_t end() const { return at_; }

 private:
  std::vector<u8> r_;
  std::size_t at_ = 0;
};

}  // namespace solvane::ntfstest

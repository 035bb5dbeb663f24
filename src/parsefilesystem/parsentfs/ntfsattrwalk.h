// The walk over the attributes of a FILE record: from the first-attribute
// offset, one header after the other by their lengths, every header and
// attribute checked against the record's bounds. Every reader of records
// walks with it: the volume listing, the deep scan's summary of found
// records, the look-up of one resident value.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "parsefilesystem/parsentfs/ntfsformat.h"

namespace solvane {

// One attribute: where it lies in the record, its type and its bytes (header
// included).
struct NtfsAttr {
  std::size_t offset = 0;
  u32 type = 0;
  ByteView bytes;
};

// Why a walk ended.
enum class NtfsAttrWalkEnd : u8 {
  kNone,       // not ended yet
  kEndMark,    // an end mark (0xFFFFFFFF) or a type of 0
  kRecordEnd,  // no room left for another header
  kTorn,       // the next attribute reaches into sectors that were not sound
  kDamaged,    // a length under the minimum, or past the record's end
};
const char* NtfsAttrWalkEndText(NtfsAttrWalkEnd end);

struct NtfsAttrWalkRules {
  // The shortest attribute taken; shorter lengths end the walk as damage.
  u32 minLength = ntfs::kResidentHeaderBytes;
  // An attribute no longer than the record whose length runs past the
  // record's end is handed out cut at the end (a record read from one copy,
  // where whatever lies inside is worth having) instead of ending the walk.
  bool cutAtRecordEnd = false;
  // Only the first soundBytes bytes are trusted (a torn record).
  std::size_t soundBytes = SIZE_MAX;
};

class NtfsAttrWalk {
 public:
  NtfsAttrWalk(ByteView record, std::size_t firstOffset, NtfsAttrWalkRules rules = {})
      : record_(record), sound_(record.Sub(0, rules.soundBytes)), pos_(firstOffset), rules_(rules) {}

  // The next attribute; false once the walk has ended (End() says why).
  bool Next(NtfsAttr& out) {
    if (end_ != NtfsAttrWalkEnd::kNone) return false;
    if (!record_.Has(pos_, ntfs::kAttrHeaderBytes)) return Stop(NtfsAttrWalkEnd::kRecordEnd);
    if (!sound_.Has(pos_, ntfs::kAttrHeaderBytes)) return Stop(NtfsAttrWalkEnd::kTorn);
    const u32 type = record_.U32(pos_ + ntfs::kAttrType);
    if (type == 0 || type == ntfs::kTypeEnd) return Stop(NtfsAttrWalkEnd::kEndMark);
    const u32 length = record_.U32(pos_ + ntfs::kAttrLength);
    if (length < rules_.minLength) return Stop(NtfsAttrWalkEnd::kDamaged);
    if (!record_.Has(pos_, length)) {
      if (!rules_.cutAtRecordEnd || length > record_.size()) return Stop(NtfsAttrWalkEnd::kDamaged);
    } else if (!sound_.Has(pos_, length)) {
      return Stop(NtfsAttrWalkEnd::kTorn);
    }
    out.offset = pos_;
    out.type = type;
    out.bytes = record_.Sub(pos_, length);
    pos_ += length;
    return true;
  }

  NtfsAttrWalkEnd End() const { return end_; }

 private:
  bool Stop(NtfsAttrWalkEnd end) {
    end_ = end;
    return false;
  }

  ByteView record_;
  ByteView sound_;
  std::size_t pos_;
  NtfsAttrWalkRules rules_;
  NtfsAttrWalkEnd end_ = NtfsAttrWalkEnd::kNone;
};

inline const char* NtfsAttrWalkEndText(NtfsAttrWalkEnd end) {
  switch (end) {
    case NtfsAttrWalkEnd::kNone: return "walking";
    case NtfsAttrWalkEnd::kEndMark: return "end mark";
    case NtfsAttrWalkEnd::kRecordEnd: return "record end";
    case NtfsAttrWalkEnd::kTorn: return "torn sector";
    case NtfsAttrWalkEnd::kDamaged: return "damaged attribute";
  }
  return "?";
}

}  // namespace solvane

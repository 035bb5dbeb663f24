// Template parts of records.h (child lists and segmented slots), shared by the
// found-file records and the view nodes.
#pragma once

#include <algorithm>
#include <new>

namespace solvane {

template <class Rec>
bool AddChildId(Rec& rec, u32 id) {
  // With no array, any counts left in the record are reset, so the append below never writes
  // through a null array.
  if (!rec.childIds) {
    rec.childCapacity = 0;
    rec.childCount = 0;
  }
  // A count above the capacity is clamped, so the copy below never reads past the old array.
  if (rec.childCount > rec.childCapacity) rec.childCount = rec.childCapacity;
  if (rec.childCapacity == 0 || rec.childCount == rec.childCapacity) {
    // Growth from an empty list gives 8 slots; otherwise a full list grows by half once it holds
    // more than 4 ids, else by 2. For example, 8 ids grow to 12, and 4 ids grow to 6.
    u64 grown = rec.childCapacity == 0 ? 8
                : rec.childCount > 4   ? u64{rec.childCount} + rec.childCount / 2
                                       : u64{rec.childCount} + 2;
    if (grown > 0xFFFF'FFFFu) grown = 0xFFFF'FFFFu;
    // Once the capacity is already at the u32 maximum, growth cannot add a slot, so the append is
    // refused and the list is left as it was.
    if (grown <= rec.childCount) return false;
    ChildIdArray bigger(new (std::nothrow) u32[grown]);
    if (!bigger) return false;
    if (rec.childCount != 0) std::copy_n(rec.childIds.get(), rec.childCount, bigger.get());
    rec.childIds = std::move(bigger);
    rec.childCapacity = static_cast<u32>(grown);
  }
  rec.childIds[rec.childCount++] = id;
  return true;
}

template <class Rec>
void ShrinkChildIds(Rec& rec) {
  const std::span<u32> ids = ChildIds(rec);
  if (ids.empty()) {
    ClearChildIds(rec);
    return;
  }
  // The list is already exact, so it is not reallocated.
  if (ids.size() == rec.childCapacity) return;
  ChildIdArray exact(new (std::nothrow) u32[ids.size()]);
  if (!exact) return;  // keep the larger list
  std::copy(ids.begin(), ids.end(), exact.get());
  rec.childCount = static_cast<u32>(ids.size());
  rec.childCapacity = rec.childCount;
  rec.childIds = std::move(exact);
}

inline bool SegmentOfId(u32 id, SegmentPos& pos) {
  if (id < 2000) {
    pos = {0, id};
  } else if (id < 10000) {
    pos = {1, id - 2000};
  } else if (id < 50000) {
    pos = {2, id - 10000};
  } else {
    // For example, id 175000 gives k = 125000 / 100000 = 1, which is segment 4 and index 25000.
    const u32 k = (id - 50000) / 100000;
    // Ids whose segment number would reach kSegmentCount map to no segment.
    if (3 + k >= kSegmentCount) return false;
    pos = {3 + k, (id - 50000) % 100000};
  }
  return true;
}

inline u32 SegmentCapacity(u32 segment) {
  switch (segment) {
    case 0: return 2000;
    case 1: return 8000;
    case 2: return 40000;
    default: return segment < kSegmentCount ? 100000 : 0;
  }
}

inline u32 SegmentFirstId(u32 segment) {
  switch (segment) {
    case 0: return 0;
    case 1: return 2000;
    case 2: return 10000;
    default: return 50000 + (segment - 3) * 100000;
  }
}

template <class Rec>
Rec* SegmentedSlots<Rec>::Find(u32 id) const {
  SegmentPos pos;
  if (!SegmentOfId(id, pos) || !segments_[pos.segment]) return nullptr;
  return &segments_[pos.segment][pos.index];
}

template <class Rec>
Rec* SegmentedSlots<Rec>::FindOrCreate(u32 id) {
  SegmentPos pos;
  if (!SegmentOfId(id, pos)) return nullptr;
  std::unique_ptr<Rec[]>& segment = segments_[pos.segment];
  if (!segment) {
    // Value-initialised with (), so every slot starts zero-filled with id 0 and no blocks, which
    // makes it free.
    segment.reset(new (std::nothrow) Rec[SegmentCapacity(pos.segment)]());
    if (!segment) return nullptr;
  }
  return &segment[pos.index];
}

template <class Rec>
void SegmentedSlots<Rec>::FreeAbove(u32 segment) {
  for (u32 s = segment + 1; s < kSegmentCount; ++s) segments_[s].reset();
}

template <class Rec>
void SegmentedSlots<Rec>::Clear() {
  for (auto& segment : segments_) segment.reset();
}

}  // namespace solvane

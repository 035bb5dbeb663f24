// A ring buffer whose bytes are mapped twice, back to back, so that any run of
// up to the ring's size starting anywhere in the first mapping reads as one
// contiguous span: a sliding window can drop its oldest part by moving an
// offset instead of moving the data that stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace solvane::platform {

class MirrorRing {
 public:
  // bytes must be a multiple of the page size. Null when the system cannot
  // make the double mapping (the caller then keeps a plain buffer).
  static std::unique_ptr<MirrorRing> Create(std::size_t bytes);
  // The same bytes mapped copies times back to back, read-only: memory that
  // reads as zeros over copies * bytes and holds at most bytes of pages,
  // however much of it is read. Null when the system cannot make it.
  static std::unique_ptr<MirrorRing> CreateZeros(std::size_t bytes, unsigned copies);
  ~MirrorRing();
  MirrorRing(const MirrorRing&) = delete;
  MirrorRing& operator=(const MirrorRing&) = delete;

  // The first of the two mappings; base()[i] and base()[i + size()] are the
  // same byte for i < size().
  std::uint8_t* base() const { return base_; }
  std::size_t size() const { return bytes_; }

 private:
  MirrorRing(std::uint8_t* base, std::size_t bytes, unsigned copies) : base_(base), bytes_(bytes), copies_(copies) {}
  static std::unique_ptr<MirrorRing> Map(std::size_t bytes, unsigned copies, bool writable);
  std::uint8_t* base_;
  std::size_t bytes_;
  unsigned copies_;
};

}  // namespace solvane::platform

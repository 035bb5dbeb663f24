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
  ~MirrorRing();
  MirrorRing(const MirrorRing&) = delete;
  MirrorRing& operator=(const MirrorRing&) = delete;

  // The first of the two mappings; base()[i] and base()[i + size()] are the
  // same byte for i < size().
  std::uint8_t* base() const { return base_; }
  std::size_t size() const { return bytes_; }

 private:
  MirrorRing(std::uint8_t* base, std::size_t bytes) : base_(base), bytes_(bytes) {}
  std::uint8_t* base_;
  std::size_t bytes_;
};

}  // namespace solvane::platform

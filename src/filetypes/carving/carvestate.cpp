/*
 * Packs and unpacks the 22-byte hit, builds and reads the four text slots of a DocDetails block,
 * and keeps a scan's blocks in a vector addressed by one-based links.
 */
#include "filetypes/carving/carvestate.h"

#include <algorithm>

namespace solvane {

void PackSignatureHit(const SignatureHit& hit, std::span<u8, kSignatureHitBytes> out) {
  // The offsets leave no gap: 1 + 1 + 8 + 8 + 4 bytes fill the 22.
  out[kHitTypeOffset] = hit.type;
  out[kHitResultOffset] = hit.result;
  PutU64(out, kHitLbaOffset, hit.lba);
  PutU64(out, kHitSizeOffset, hit.size);
  PutU32(out, kHitDetailsOffset, hit.details);
}

std::optional<SignatureHit> UnpackSignatureHit(ByteView bytes) {
  if (!bytes.Has(0, kSignatureHitBytes)) return std::nullopt;
  SignatureHit hit;
  hit.type = bytes.U8(kHitTypeOffset);
  hit.result = bytes.U8(kHitResultOffset);
  hit.lba = bytes.U64(kHitLbaOffset);
  hit.size = bytes.U64(kHitSizeOffset);
  hit.details = bytes.U32(kHitDetailsOffset);
  return hit;
}

std::u16string_view DocDetails::Slot(std::size_t from, std::size_t end) const {
  std::size_t n = from;
  while (n < end && chars[n] != 0) ++n;
  return std::u16string_view(chars.data() + from, n - from);
}

namespace {

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  // Stop at an embedded zero: the slots are zero-terminated.
  const std::size_t zero = text.find(u'\0');
  return zero == std::u16string_view::npos ? text : text.substr(0, zero);
}

void PutSlot(DocDetails& details, std::size_t at, std::u16string_view text, std::size_t maxChars) {
  const std::size_t n = std::min(text.size(), maxChars);
  // No zero is written, because the array starts zeroed and each limit is below its slot width (31
  // of 32, 63 of 64, 10 of 12), so every slot keeps a zero after its text.
  std::copy_n(text.data(), n, details.chars.data() + at);
}

}  // namespace

std::optional<DocDetails> MakeDocDetails(std::u16string_view a, std::u16string_view b, std::u16string_view c,
                                         std::u16string_view d) {
  a = Trimmed(a);
  b = Trimmed(b);
  c = Trimmed(c);
  d = Trimmed(d);
  if (a.empty() && b.empty() && c.empty() && d.empty()) return std::nullopt;
  // For example, an empty A and a B of "xyz" store "xyz" in both A and B.
  if (a.empty()) a = b;
  DocDetails details;
  PutSlot(details, DocDetails::kSlotA, a, 31);
  PutSlot(details, DocDetails::kSlotB, b, 31);
  PutSlot(details, DocDetails::kSlotC, c, 63);
  PutSlot(details, DocDetails::kSlotD, d, 10);
  return details;
}

u32 DocDetailsStore::Add(const DocDetails& details) {
  blocks_.push_back(details);
  // The size after the push is the new block's index plus one, so the first block gets link 1.
  return static_cast<u32>(blocks_.size());
}

const DocDetails* DocDetailsStore::Find(u32 link) const {
  // Link 0 and any link beyond the count give null; link n reads block n - 1.
  if (link == 0 || link > blocks_.size()) return nullptr;
  return &blocks_[link - 1];
}

}  // namespace solvane

/*
 * Recovers camera video recordings made of fixed-size packets from a deep scan's raw blocks.
 * MtsWalker is handed blocks by the worker, keeps a sliding buffer and cuts it into pieces: runs
 * of packets in which each tracked stream's continuity counter steps by one modulo 16. After the
 * scan, ReassembleMtsFiles joins pieces whose counters carry on from one another into files, and
 * BuildMtsVideoVolume files them under a video class folder and a type folder. The worker takes
 * blocks, feeds the walker, offers a save, finishes the walker, then builds and publishes the
 * volume, moving the scan state from finished to running and back.
 */
#include "parsediskfile/mtsassembly.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "catalogue/volumelist.h"
#include "config/langtext.h"
#include "filetypes/carving/carvestate.h"
#include "filetypes/filetypes.h"
#include "filetypes/typeids.h"
#include "parsediskfile/assembly.h"
#include "parsediskfile/diskscan.h"

namespace solvane {

namespace {

constexpr u8 kSync = 0x47;
// The sync byte sits this many bytes into each packet.
constexpr std::size_t kSyncAt = 4;
// The byte offsets within a sector at which a packet grid is tried.
constexpr std::array<u32, 3> kPhases = {0, 64, 128};
constexpr u32 kEndSectorRoundUp = 320;
// The fewest packets a run shorter than a chunk needs to be a piece.
constexpr std::size_t kMinShortRunPackets = 128;

int PidIndex(ByteView packet) {
  // The stream number is the low five bits of byte 5 followed by byte 6. The answer is its index
  // in kMtsPids, or -1 for a stream that isn't tracked.
  const u32 pid = (static_cast<u32>(packet.U8(5) & 0x1F) << 8) | packet.U8(6);
  for (std::size_t i = 0; i < kMtsTrackedPids; ++i) {
    if (kMtsPids[i] == pid) return static_cast<int>(i);
  }
  return -1;
}

std::int32_t Cc(ByteView packet) { return packet.U8(7) & 0x0F; }

// Counters wrap, so 15 is followed by 0. The double modulo keeps the answer in 0..15, and the
// unseen mark -1 gives 0.
std::int32_t Successor(std::int32_t cc) { return ((cc + 1) % 16 + 16) % 16; }

// A chunk that starts a recording: a program-association packet with
// counter 0 first, and every stream's counters from 0.
bool HeaderRun(ByteView chunk, MtsCounters& last) {
  if (!chunk.Has(0, kMtsChunkBytes)) return false;
  // Byte 0 may be only 0 or 1, and the first packet must carry these fixed header bytes, its
  // counter nibble 0.
  if (chunk.U8(0) > 1 || chunk.U8(4) != 0x47 || chunk.U8(5) != 0x40 || chunk.U8(6) != 0x00 || chunk.U8(7) != 0x10) {
    return false;
  }
  // -1 marks a stream not yet seen in the chunk; its first packet must then carry counter 0.
  last.fill(-1);
  for (std::size_t k = 0; k < kMtsChunkPackets; ++k) {
    const ByteView packet = chunk.Sub(k * kMtsPacketBytes, kMtsPacketBytes);
    if (packet.U8(kSyncAt) != kSync) return false;
    const int i = PidIndex(packet);
    if (i < 0) continue;
    const std::int32_t cc = Cc(packet);
    if (last[i] == -1) {
      if (cc != 0) return false;
    } else if (cc != Successor(last[i])) {
      return false;
    }
    last[i] = cc;
  }
  return true;
}

}  // namespace

// Writes little-endian 4-byte words: state at word 0, start at 1–2, phase at 3, endPos at 4–5,
// first counters from 6, endSector at 10–11, verifiedLast at 12, last counters from 13.
// UnpackMtsPiece reads the same byte offsets.
std::array<u8, kMtsPieceBytes> PackMtsPiece(const MtsPiece& piece) {
  std::array<u8, kMtsPieceBytes> out{};
  // Writes words 4-byte words starting at word, lowest byte first; with one word, bits above 32
  // are dropped.
  const auto put = [&](std::size_t word, u64 value, int words) {
    for (int b = 0; b < 4 * words; ++b) out[4 * word + b] = static_cast<u8>(value >> (8 * b));
  };
  put(0, piece.state, 1);
  put(1, piece.start, 2);
  put(3, piece.phase, 1);
  put(4, piece.endPos, 2);
  // Counters are stored as u32, so -1 round-trips as all ones and comes back as -1 through the
  // signed cast.
  for (std::size_t i = 0; i < kMtsTrackedPids; ++i) put(6 + i, static_cast<u32>(piece.first[i]), 1);
  put(10, piece.endSector, 2);
  put(12, piece.verifiedLast, 1);
  for (std::size_t i = 0; i < kMtsTrackedPids; ++i) put(13 + i, static_cast<u32>(piece.last[i]), 1);
  return out;
}

std::optional<MtsPiece> UnpackMtsPiece(ByteView bytes) {
  // Input shorter than a packed piece answers nothing.
  if (!bytes.Has(0, kMtsPieceBytes)) return std::nullopt;
  MtsPiece p;
  p.state = bytes.U32(0);
  p.start = bytes.U64(4);
  p.phase = bytes.U32(12);
  p.endPos = bytes.U64(16);
  for (std::size_t i = 0; i < kMtsTrackedPids; ++i) p.first[i] = static_cast<std::int32_t>(bytes.U32(24 + 4 * i));
  p.endSector = bytes.U64(40);
  p.verifiedLast = bytes.U32(48);
  for (std::size_t i = 0; i < kMtsTrackedPids; ++i) p.last[i] = static_cast<std::int32_t>(bytes.U32(52 + 4 * i));
  return p;
}

bool CheckPacketRun(ByteView chunk, MtsCounters& first, MtsCounters& last) {
  return PacketRunLength(chunk, first, last) == kMtsChunkPackets;
}

std::size_t PacketRunLength(ByteView chunk, MtsCounters& first, MtsCounters& last) {
  // Reset first, so first holds each tracked stream's first counter in this run and last its
  // latest one, -1 where a stream never appeared.
  first.fill(-1);
  last.fill(-1);
  // A run needs sync bytes in its first two packets; otherwise its length is 0.
  if (!chunk.Has(0, 2 * kMtsPacketBytes)) return 0;
  if (chunk.U8(kSyncAt) != kSync || chunk.U8(kMtsPacketBytes + kSyncAt) != kSync) return 0;
  // Capped at a chunk, or at the whole packets in a shorter view.
  const std::size_t packets = std::min(kMtsChunkPackets, chunk.size() / kMtsPacketBytes);
  for (std::size_t k = 0; k < packets; ++k) {
    const ByteView packet = chunk.Sub(k * kMtsPacketBytes, kMtsPacketBytes);
    if (packet.U8(kSyncAt) != kSync) return k;
    const int i = PidIndex(packet);
    if (i < 0) continue;
    const std::int32_t cc = Cc(packet);
    if (last[i] == -1) {
      first[i] = cc;
    } else if (cc != Successor(last[i])) {
      // The answer is the number of packets before the first break in sync or counter continuity.
      return k;
    }
    last[i] = cc;
  }
  return packets;
}

bool ContinuePacketRun(ByteView chunk, MtsCounters& first, MtsCounters& last, u32& verified) {
  // Counts the bytes of every packet that passed, untracked ones included, so a break's position
  // is known.
  verified = 0;
  const std::size_t packets = std::min(kMtsChunkPackets, chunk.size() / kMtsPacketBytes);
  for (std::size_t k = 0; k < packets; ++k) {
    const ByteView packet = chunk.Sub(k * kMtsPacketBytes, kMtsPacketBytes);
    if (packet.U8(kSyncAt) != kSync) return false;
    const int i = PidIndex(packet);
    if (i >= 0) {
      const std::int32_t cc = Cc(packet);
      if (last[i] == -1) {
        // A stream first seen partway through a piece gets its first counter here; one already
        // seen keeps its original first value.
        if (first[i] == -1) first[i] = cc;
      } else if (cc != Successor(last[i])) {
        return false;
      }
      last[i] = cc;
    }
    verified += kMtsPacketBytes;
  }
  // Only a full chunk answers true; a short view at the end answers false even when every packet
  // in it passed.
  return packets == kMtsChunkPackets;
}

// ---------------------------------------------------------------------------
// The walker

void MtsWalker::Begin() {
  // After Resume, the restored pieces, open piece and position are kept. keepStart_ stops the
  // first block from moving start_ back before the saved position.
  if (resumed_) {
    resumed_ = false;
    keepStart_ = true;
    buf_.clear();
    bufLba_ = 0;
    haveData_ = false;
    return;
  }
  keepStart_ = false;
  buf_.clear();
  bufLba_ = 0;
  haveData_ = false;
  start_ = 0;
  offset_ = 0;
  open_ = MtsPiece{};
  pieces_.clear();
}

void MtsWalker::ClosePiece(u64 endPos) {
  open_.endPos = endPos;
  // A break at least kEndSectorRoundUp bytes into a sector counts that sector as part of the
  // piece. With 512-byte sectors, start 1000 and endPos 1400 give 2 whole sectors plus 376 bytes,
  // so endSector is 1003.
  open_.endSector = open_.start + endPos / kSectorBytes + (endPos % kSectorBytes >= kEndSectorRoundUp ? 1 : 0);
  pieces_.push_back(open_);
  const MtsPiece& p = pieces_.back();
  LogF("lba: %llu   offset: %u     %d %d %d %d      lba: %llu   offset: %u   %d %d %d %d",
       static_cast<unsigned long long>(p.start), p.phase, p.first[0], p.first[1], p.first[2], p.first[3],
       static_cast<unsigned long long>(p.endSector), p.verifiedLast, p.last[0], p.last[1], p.last[2], p.last[3]);
  open_ = MtsPiece{};
  // The next search starts at the sector the break lies in, which lets a following piece share
  // that sector.
  start_ += endPos / kSectorBytes;
  offset_ = 0;
}

template <class View>
void MtsWalker::TrimLeadingUntracked(const View& view) {
  // Packets of untracked streams before the first tracked one may be the
  // tail of another recording that happens to share the packet grid: the
  // piece starts at the sector of its first tracked packet when that is a
  // later one.
  const u64 firstPacket = start_ * kSectorBytes + open_.phase;
  for (std::size_t k = 0; k < kMtsChunkPackets; ++k) {
    const u64 pos = firstPacket + k * kMtsPacketBytes;
    const ByteView packet = view(pos, kMtsPacketBytes);
    if (packet.size() < kMtsPacketBytes || packet.U8(kSyncAt) != kSync) return;
    if (PidIndex(packet) < 0) continue;
    const u64 sector = pos / kSectorBytes;
    // Nothing changes when the first packet is tracked or the first tracked packet starts in the
    // start sector.
    if (k == 0 || sector == start_) return;
    // The first packet that starts in that sector.
    const u64 inSector = pos - sector * kSectorBytes;
    const u64 back = inSector / kMtsPacketBytes;
    // The remainder modulo the packet size is the offset of the earliest packet on this grid that
    // starts in that sector.
    const u32 phase = static_cast<u32>(inSector - back * kMtsPacketBytes);
    // offset_ is relative to start_'s first byte, so it shrinks by the sectors skipped and still
    // points at the same byte.
    offset_ -= (sector - start_) * kSectorBytes;
    start_ = sector;
    open_.start = sector;
    open_.phase = phase;
    return;
  }
}

void MtsWalker::Walk(bool final) {
  const u64 bufEnd = bufLba_ * kSectorBytes + buf_.size();
  const auto view = [&](u64 pos, std::size_t length) -> ByteView {
    // Positions outside the buffer give an empty view, and near the buffer's end the view is
    // shorter than asked.
    if (pos < bufLba_ * kSectorBytes || pos > bufEnd) return ByteView();
    const std::size_t at = static_cast<std::size_t>(pos - bufLba_ * kSectorBytes);
    return ByteView(buf_.data() + at, std::min<std::size_t>(length, buf_.size() - at));
  };
  for (;;) {
    // State 0 means no piece is open, so the walker searches for one.
    if (open_.state == 0) {
      if (start_ < bufLba_) start_ = bufLba_;
      offset_ = 0;
      // The first sector whose packets could start at one of the phases.
      u64 s = start_;
      bool found = false;
      // Needs 517 bytes from the sector's start, because the last sync checked is at offset 516.
      for (; s * kSectorBytes + 517 <= bufEnd; ++s) {
        const ByteView v = view(s * kSectorBytes, 517);
        // Three sync bytes 192 bytes apart at each phase: 4, 196 and 388 for phase 0; 68, 260 and
        // 452 for 64; 132, 324 and 516 for 128.
        if ((v.U8(4) == kSync && v.U8(196) == kSync && v.U8(388) == kSync) ||
            (v.U8(68) == kSync && v.U8(260) == kSync && v.U8(452) == kSync) ||
            (v.U8(132) == kSync && v.U8(324) == kSync && v.U8(516) == kSync)) {
          found = true;
          break;
        }
      }
      start_ = s;
      // start_ stays at the first sector that could not be checked, so the next block resumes the
      // search there.
      if (!found) return;
      const ByteView chunk = view(start_ * kSectorBytes, kMtsChunkBytes + kPhases.back());
      // Every phase needs a full chunk after it, so a chunk plus the largest phase must be
      // present.
      if (chunk.size() < kMtsChunkBytes + kPhases.back()) return;  // more data first
      MtsCounters last{};
      if (HeaderRun(chunk, last)) {
        // A recording's start opens a piece in state 1, at phase 0, with every first counter 0,
        // and the header chunk already counted as verified.
        open_.state = 1;
        open_.start = start_;
        open_.phase = 0;
        open_.first.fill(0);
        open_.last = last;
        offset_ = kMtsChunkBytes;
        continue;
      }
      bool opened = false;
      std::size_t bestRun = 0;
      u32 bestPhase = 0;
      MtsCounters bestFirst{};
      MtsCounters bestLast{};
      // The first phase with a full chunk opens the piece. Otherwise the longest partial run is
      // kept, and on a tie the earlier phase wins because of the strict comparison.
      for (u32 phase : kPhases) {
        MtsCounters first{};
        const std::size_t run = PacketRunLength(chunk.Sub(phase, kMtsChunkBytes), first, last);
        if (run == kMtsChunkPackets) {
          open_.state = 2;
          open_.start = start_;
          open_.phase = phase;
          open_.first = first;
          open_.last = last;
          offset_ = phase + kMtsChunkBytes;
          opened = true;
          TrimLeadingUntracked(view);
          break;
        }
        if (run > bestRun) {
          bestRun = run;
          bestPhase = phase;
          bestFirst = first;
          bestLast = last;
        }
      }
      if (!opened && bestRun >= kMinShortRunPackets) {
        // A run shorter than a chunk: a piece of its own (the last piece of
        // a recording, or a short stretch between two others).
        open_.state = 2;
        open_.start = start_;
        open_.phase = bestPhase;
        open_.first = bestFirst;
        open_.last = bestLast;
        offset_ = bestPhase;
        // Computed before TrimLeadingUntracked, which may move start_; the close below then
        // measures from the new start.
        const u64 runEnd = start_ * kSectorBytes + bestPhase + bestRun * kMtsPacketBytes;
        TrimLeadingUntracked(view);
        open_.verifiedLast = static_cast<u32>(bestRun * kMtsPacketBytes);
        ClosePiece(runEnd - start_ * kSectorBytes);
        continue;
      }
      // No usable run here: the search moves on by one sector.
      if (!opened) ++start_;
      continue;
    }
    const ByteView chunk = view(start_ * kSectorBytes + offset_, kMtsChunkBytes);
    // The walker waits for more data unless this is the final walk.
    if (chunk.size() < kMtsChunkBytes && !final) return;
    u32 verified = 0;
    if (ContinuePacketRun(chunk, open_.first, open_.last, verified)) {
      open_.verifiedLast = verified;
      offset_ += kMtsChunkBytes;
      continue;
    }
    open_.verifiedLast = verified;
    // The chunk was short and every whole packet in it passed, so the piece ended only because the
    // data did. The walker stops instead of searching the leftover bytes.
    const bool atDataEnd =
        chunk.size() < kMtsChunkBytes && verified == chunk.size() / kMtsPacketBytes * kMtsPacketBytes;
    ClosePiece(offset_ + verified);
    if (atDataEnd) return;
  }
}

void MtsWalker::HandBlock(ByteView block, u64 firstLba) {
  const u64 bufEndLba = bufLba_ + buf_.size() / kSectorBytes;
  // A block that doesn't follow the buffered data is a gap: the old data is walked to its end,
  // closing any open piece, and then dropped.
  if (haveData_ && firstLba != bufEndLba) {
    // A gap: what is open ends where the data did.
    Walk(true);
    buf_.clear();
  }
  if (buf_.empty()) {
    bufLba_ = firstLba;
    if (keepStart_) {
      // A resumed walk keeps its saved start when it lies beyond the block's first sector.
      start_ = std::max(start_, firstLba);
    } else if (open_.state == 0) {
      start_ = firstLba;
    }
    keepStart_ = false;
  } else {
    // Only the bytes from the walker's sector on are still wanted.
    const u64 keepLba = std::max(bufLba_, std::min(start_ + offset_ / kSectorBytes, bufEndLba));
    const u64 keepFrom = open_.state == 0 ? std::max(bufLba_, std::min(start_, bufEndLba)) : keepLba;
    const std::size_t drop = static_cast<std::size_t>((keepFrom - bufLba_) * kSectorBytes);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
    bufLba_ = keepFrom;
  }
  // Only whole sectors are appended, so bufLba_ arithmetic stays in sectors.
  buf_.insert(buf_.end(), block.data(), block.data() + block.size() / kSectorBytes * kSectorBytes);
  haveData_ = true;
  Walk(false);
}

std::optional<u64> MtsWalker::RedoLba() const {
  if (!haveData_) return std::nullopt;
  const u64 bufEndLba = bufLba_ + buf_.size() / kSectorBytes;
  // The LBA from which the walker still needs data, clamped into the buffer; there is none before
  // any block has arrived.
  const u64 at = open_.state == 0 ? start_ : start_ + offset_ / kSectorBytes;
  return std::max(bufLba_, std::min(at, bufEndLba));
}

void MtsWalker::Resume(std::vector<MtsPiece> pieces, const MtsPiece& open, u64 start, u64 offset) {
  pieces_ = std::move(pieces);
  open_ = open;
  start_ = start;
  offset_ = offset;
  // Begin must follow, and it keeps this state instead of clearing it.
  resumed_ = true;
}

void MtsWalker::Finish() {
  // The final walk closes any open piece at the end of the data.
  if (haveData_) Walk(true);
  buf_.clear();
  buf_.shrink_to_fit();
  haveData_ = false;
}

// ---------------------------------------------------------------------------
// Chains and files

namespace {

bool Follows(const MtsPiece& before, const MtsPiece& after) {
  for (std::size_t i = 0; i < kMtsTrackedPids; ++i) {
    // Every tracked stream in after must have been seen and start one step past before's last
    // counter: last 14 needs first 15, last 15 needs 0, and an unseen stream (-1) needs 0.
    if (after.first[i] < 0 || Successor(before.last[i]) != after.first[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<MtsFile> ReassembleMtsFiles(std::vector<MtsPiece> pieces) {
  std::vector<MtsFile> files;
  // A single piece never forms a file.
  if (pieces.size() < 2) return files;
  std::list<MtsPiece> left(pieces.begin(), pieces.end());
  while (!left.empty()) {
    // A chain starts at a piece whose first three streams start at 0, when there is one; otherwise
    // at the first piece left.
    auto head = std::find_if(left.begin(), left.end(),
                             [](const MtsPiece& p) { return p.first[0] == 0 && p.first[1] == 0 && p.first[2] == 0; });
    if (head == left.end()) head = left.begin();
    std::list<MtsPiece> chain;
    chain.splice(chain.end(), left, head);
    // Pieces are added at either end until a full pass finds none that fit. Each addition restarts
    // the pass.
    for (bool grew = true; grew;) {
      grew = false;
      for (auto it = left.begin(); it != left.end(); ++it) {
        if (Follows(*it, chain.front())) {
          chain.splice(chain.begin(), left, it);
          grew = true;
          break;
        }
        if (Follows(chain.back(), *it)) {
          chain.splice(chain.end(), left, it);
          grew = true;
          break;
        }
      }
    }
    MtsFile file;
    std::string log = "FileFrag(LBA,Size): ";
    std::size_t k = 0;
    for (const MtsPiece& p : chain) {
      // The last piece ends where its packets end; the others end at the
      // sector their break lies in.
      const bool lastPiece = ++k == chain.size();
      // A middle piece with endSector not beyond start adds no sectors and is skipped.
      const u64 sectors = lastPiece ? (p.endPos + kSectorBytes - 1) / kSectorBytes
                                    : (p.endSector > p.start ? p.endSector - p.start : 0);
      if (sectors == 0) continue;
      file.frags.push_back({p.start, sectors});
      // The last piece adds its exact byte length; the others add whole sectors.
      file.size += lastPiece ? p.endPos : sectors * kSectorBytes;
      char t[48];
      std::snprintf(t, sizeof t, "[0x%x,0x%x]", static_cast<unsigned>(p.start), static_cast<unsigned>(p.endSector));
      log += t;
    }
    LogLine(log);
    LogLine("------------------------------------------------------------------------ ");
    if (file.frags.empty()) continue;
    const u32 phase = chain.front().phase;
    // The file begins phase bytes into its first sector. For example, phase 64, one 10-sector
    // piece and a last piece with endPos 1000 give 5120 + 1000 - 64 bytes.
    file.size = file.size > phase ? file.size - phase : 0;
    if (file.size <= kMinMtsFileBytes) continue;
    char name[40];
    // Named by the first piece's start LBA in hex.
    std::snprintf(name, sizeof name, "0x%llX.mts", static_cast<unsigned long long>(chain.front().start));
    file.name = ToUtf16(name);
    files.push_back(std::move(file));
  }
  return files;
}

PartInfo BuildMtsVideoVolume(const PartInfo& device, const std::vector<MtsFile>& files) {
  PartInfo volume = MakeCarvedVolume(device);
  volume.VolumeLabel = GetLangText("VideoFile");
  volume.DisplayName = volume.VolumeLabel;
  // An empty volume is still returned, labelled, for any caller to drop.
  if (files.empty()) return volume;
  const FileTypeInfo* info = FileTypeById(ftype::kMts);
  // Without the type's entry, the video class id is used.
  const u32 classId = info != nullptr ? info->classId : kClassVideo;
  const FileTypeClass* cls = FileClassById(classId);
  const auto ensureFolder = [&](u32 id, u32 parent, std::u16string_view name) {
    // Folders use the class and type ids as their record ids, and an existing one is reused.
    if (GetFileRecordRaw(volume, id, false) != nullptr) return true;
    FoundFileInfo folder;
    folder.id = id;
    folder.parentId = parent;
    folder.flags = kFlagInUse | kFlagFolder;
    folder.name = RecordName(name);
    return AddFileRecord(volume, std::move(folder), true) != 0;
  };
  const std::u16string typeName = info != nullptr && !info->description.empty() ? info->description : u"mts";
  if (!ensureFolder(classId, kRootId, cls != nullptr ? std::u16string_view(cls->name) : u"Video") ||
      !ensureFolder(ftype::kMts, classId, typeName)) {
    return volume;
  }
  for (const MtsFile& f : files) {
    FoundFileInfo file;
    file.parentId = ftype::kMts;
    file.typeId = static_cast<u8>(ftype::kMts);
    file.flags = kFlagInUse | kFlagFragList;
    file.extents = ExtentBlock::FromFrags(f.frags);
    file.dataInfo = static_cast<u32>(f.frags.size() * kFileFragBytes);
    file.size = f.size;
    file.name = RecordName(f.name);
    AddFileRecord(volume, std::move(file), true);
  }
  return volume;
}

// ---------------------------------------------------------------------------
// The worker

namespace {

constexpr std::chrono::milliseconds kIdlePoll{100};

void VideoFragmentScanHandThread(DiskScan& scan, MtsWalker& walker) {
  ThreadScope scope("VideoFragmentScanHandThread");
  walker.Begin();
  ScanStateCell& state = scan.State();
  // Unreadable, known-zero or short blocks are fed as zeros at their LBA, so the buffer stays
  // contiguous and no gap is seen.
  const std::vector<u8> zeros(kBlockDataBytes, 0);
  u32 blocks = 0;
  // Progress: the sectors walked, and the pieces found as the files
  // recognised.
  ScanCounters& counters = scan.Counters();
  counters = ScanCounters{};
  u64 processed = 0;
  const auto post = [&] {
    scan.Mailbox().Post(MakeScanningSnapshot({scan.Device().SectorCount, processed, counters}));
  };
  post();
  while (state.load() != kScanStopped && !ProgramClosing()) {
    ScanBlock block;
    if (scan.TakeBlock(block)) {
      block.PreparePages();
      const bool usable = block.ReadOk() && !block.KnownZero() && block.DataView().size() == kBlockDataBytes;
      walker.HandBlock(usable ? block.DataView() : ByteView(zeros), block.Lba());
      scan.Map().Set(block.Lba() / kChunkSectors, kChunkProcessed);
      scan.CountHandledBlock();
      processed += kChunkSectors;
      counters.files = static_cast<u32>(walker.Pieces().size());
      post();
      // Pages still used by pieces are kept.
      if (!block.InPieces()) block.ReleasePages();
      scan.Ring().Recycle(block);
      ++blocks;
      continue;
    }
    if (scan.ReaderDone()) {
      if (scan.TakeBlock(block)) {
        scan.Ring().Recycle(block);
        continue;
      }
      break;
    }
    std::this_thread::sleep_for(kIdlePoll);
  }
  // A save keeps the walker as it stands (its open piece goes on when the
  // scan does); only then does the open piece end.
  if (!ProgramClosing()) scan.AskSaveScanData();
  walker.Finish();
  counters.files = static_cast<u32>(walker.Pieces().size());
  post();
  LogF("MTS pieces: %zu in %u blocks", walker.Pieces().size(), blocks);
  if (ProgramClosing()) return;
  scan.EndScan();
  u32 finished = kScanFinished;
  // Only a scan that ended finished goes on: its state becomes running for the assembly. A stopped
  // scan returns here.
  if (!state.compare_exchange_strong(finished, kScanRunning)) return;
  if (scan.FrontEnd() != nullptr) scan.FrontEnd()->ResultsPending();
  PostStatusText(scan.Mailbox(), GetLangText("HandFoundInfo"), GetLangText("ReassemVideo"), u"");
  const std::vector<MtsFile> files = ReassembleMtsFiles(walker.Pieces());
  LogF("MTS files: %zu", files.size());
  PartInfo volume = BuildMtsVideoVolume(scan.Device(), files);
  VolumeList& list = GetVolumeList();
  // The volume is published only when files were made and its pruned tree still holds records; the
  // list is reset when its slot count differs from kCarvedSlot.
  if (!files.empty() && PruneAndCountTree(volume) != 0) {
    if (list.SlotCount() != kCarvedSlot) list.ResetVolumeList();
    list.AddVolume(volume, true);
  }
  if (scan.FrontEnd() != nullptr) scan.FrontEnd()->ResultsReady();
  u32 running = kScanRunning;
  // Back to finished once the results are published.
  state.compare_exchange_strong(running, kScanFinished);
}

}  // namespace

void InstallMtsPlugins(ScanSetup& setup, std::shared_ptr<MtsWalker> walker) {
  // The lambda holds the shared pointer, so the walker lives as long as the installed worker.
  setup.plugins.mtsWorker = [walker](DiskScan& scan) { VideoFragmentScanHandThread(scan, *walker); };
}

}  // namespace solvane

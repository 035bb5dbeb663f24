// Found-file tables at the size of a large volume: 1,000,000 records with
// names of about 20 characters, in folders of 50 files, under ids with holes
// the way MFT record numbers have them.
//
//   BM_AddRecords        add every record unlinked (what the parsers do)
//   BM_AddRecordsLinked  add every record with the link flag
//   BM_LinkFileTree      rebuild the child lists with placeholders
//   BM_FinishFileTree    prune, count and compact, then publish
//   BM_WholeVolume       all four steps of a listing, add to publish
//   BM_MemoryPerRecord   heap bytes per record after finishing (counters)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "catalogue/records.h"
#include "catalogue/volumelist.h"

namespace solvane {
namespace {

constexpr u32 kRecords = 1'000'000;
constexpr u32 kFilesPerFolder = 50;

// Ids 6, 7, 9, 10, 12, ...: one hole in three, so that compaction has work.
u32 IdOf(u32 index) { return 6 + index + index / 2; }

std::u16string NameOf(u32 index, bool folder) {
  char text[32];
  if (folder) {
    std::snprintf(text, sizeof text, "Folder_%07u_backup", index);  // 21 characters
  } else {
    std::snprintf(text, sizeof text, "DSC_2024%08u.jpg", index);  // 20 characters
  }
  std::u16string name;
  for (const char* c = text; *c; ++c) name.push_back(static_cast<char16_t>(*c));
  return name;
}

// Adds kRecords records: every 51st is a folder under the root or under the
// previous folder (chains of 8), the others files of the current folder.
void AddVolumeRecords(PartInfo& volume, bool link) {
  CreateRootRecords(volume);
  u32 folderId = kRootId;
  u32 depth = 0;
  for (u32 index = 0; index < kRecords; ++index) {
    FoundFileInfo record;
    record.id = IdOf(index);
    const bool folder = index % (kFilesPerFolder + 1) == 0;
    if (folder) {
      record.parentId = depth++ % 8 == 0 ? kRootId : folderId;
      record.flags = kFlagInUse | kFlagFolder;
      folderId = record.id;
    } else {
      record.parentId = folderId;
      record.flags = kFlagInUse;
      record.size = 4096 + index;
    }
    record.createTime = MakePackedTime(2024, 1 + index % 12, 1 + index % 28, 12, 0, 0);
    record.modifyTime = record.createTime;
    record.name = RecordName(NameOf(index, folder));
    AddFileRecord(volume, std::move(record), link);
  }
}

void BM_AddRecords(benchmark::State& state) {
  for (auto _ : state) {
    PartInfo volume;
    AddVolumeRecords(volume, false);
    benchmark::DoNotOptimize(volume.FileTable->nextId);
    state.PauseTiming();
    volume.FileTable.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_AddRecordsLinked(benchmark::State& state) {
  for (auto _ : state) {
    PartInfo volume;
    AddVolumeRecords(volume, true);
    benchmark::DoNotOptimize(volume.FileTable->fileTotal);
    state.PauseTiming();
    volume.FileTable.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_LinkFileTree(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    PartInfo volume;
    AddVolumeRecords(volume, false);
    state.ResumeTiming();
    LinkFileTree(volume, true);
    state.PauseTiming();
    volume.FileTable.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_FinishFileTree(benchmark::State& state) {
  VolumeList list;
  for (auto _ : state) {
    state.PauseTiming();
    list.ResetVolumeList();
    PartInfo volume;
    AddVolumeRecords(volume, false);
    LinkFileTree(volume, true);
    state.ResumeTiming();
    FinishFileTree(volume, list, false);
    state.PauseTiming();
    volume.FileTable.reset();
    list.ResetVolumeList();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_WholeVolume(benchmark::State& state) {
  VolumeList list;
  double addSeconds = 0, linkSeconds = 0, finishSeconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    state.PauseTiming();
    list.ResetVolumeList();
    state.ResumeTiming();
    PartInfo volume;
    const auto t0 = Clock::now();
    AddVolumeRecords(volume, false);
    const auto t1 = Clock::now();
    LinkFileTree(volume, true);
    const auto t2 = Clock::now();
    FinishFileTree(volume, list, false);
    const auto t3 = Clock::now();
    addSeconds += std::chrono::duration<double>(t1 - t0).count();
    linkSeconds += std::chrono::duration<double>(t2 - t1).count();
    finishSeconds += std::chrono::duration<double>(t3 - t2).count();
    state.PauseTiming();
    volume.FileTable.reset();
    list.ResetVolumeList();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["add_ms"] = 1000 * addSeconds / n;
  state.counters["link_ms"] = 1000 * linkSeconds / n;
  state.counters["finish_compact_ms"] = 1000 * finishSeconds / n;
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Heap in use (chunk headers included), from the allocator's own figures.
double HeapBytes() { return static_cast<double>(mallinfo2().uordblks); }

// A name's heap block as the allocator sees it: usable size plus the header.
double NameBlockBytes(const FoundFileInfo& record) {
  return static_cast<double>(malloc_usable_size(const_cast<char16_t*>(record.name.c_str())) + sizeof(size_t));
}

void BM_MemoryPerRecord(benchmark::State& state) {
  for (auto _ : state) {
    VolumeList list;
    list.ResetVolumeList();
    malloc_trim(0);
    const double before = HeapBytes();
    PartInfo volume;
    AddVolumeRecords(volume, false);
    LinkFileTree(volume, true);
    const double built = HeapBytes() - before;
    FinishFileTree(volume, list, false);
    volume = PartInfo{};  // the list keeps the table
    const double finished = HeapBytes() - before;

    const FoundFileTable& table = *list.Slot(kFirstRealSlot)->FileTable;
    double nameBlocks = 0;
    double nameChars = 0;
    u32 records = 0;
    for (u32 id = 1; id < table.nextId; ++id) {
      if (const FoundFileInfo* record = GetFileRecordRaw(table, id, false)) {
        nameBlocks += NameBlockBytes(*record);
        nameChars += static_cast<double>(record->name.view().size());
        ++records;
      }
    }
    state.counters["records"] = records;
    state.counters["name_chars_avg"] = nameChars / records;
    state.counters["bytes_per_record_built"] = built / kRecords;
    state.counters["bytes_per_record"] = finished / records;
    state.counters["name_block_bytes"] = nameBlocks / records;
    state.counters["bytes_per_record_without_name"] = (finished - nameBlocks) / records;
  }
}

BENCHMARK(BM_AddRecords)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddRecordsLinked)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LinkFileTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FinishFileTree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WholeVolume)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MemoryPerRecord)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace solvane

BENCHMARK_MAIN();

// The views by type, creation date and modification date of one volume of
// 1,000,000 files (names with the extensions of 20 file types, dates spread
// over 30 years), in folders of 50 files. The records are published first;
// what is timed is adding them to the three views and recounting them, and
// the heap the views take beyond the records (counter ViewMiB; the goal is
// under 2 s and under 100 MB: 3,000,000 nodes of 16 bytes and the child
// lists of the folders).
//
//   BM_AddVolumeToViews  the views of the published volume
//   BM_InitViews         the skeletons and the empty view tables
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>

#include "catalogue/views.h"
#include "filetypes/filetypes.h"

namespace solvane {
namespace {

constexpr u32 kFiles = 1'000'000;
constexpr u32 kFilesPerFolder = 50;

double HeapMiB() { return static_cast<double>(mallinfo2().uordblks) / 1048576.0; }

void AddFiles(PartInfo& volume) {
  static const char* const kExtensions[] = {"jpg",  "png",  "txt", "pdf", "doc", "xls", "mp4", "mov", "mp3",  "zip",
                                            "docx", "xlsx", "gif", "bmp", "wav", "avi", "rar", "7z",  "html", "bin"};
  CreateRootRecords(volume);
  u32 folder = kRootId;
  for (u32 index = 0; index < kFiles; ++index) {
    if (index % kFilesPerFolder == 0) {
      FoundFileInfo record;
      record.parentId = kRootId;
      record.flags = kFlagInUse | kFlagFolder;
      char name[32];
      std::snprintf(name, sizeof name, "Folder_%07u", index);
      record.name = RecordName(std::u16string(name, name + std::char_traits<char>::length(name)));
      folder = AddFileRecord(volume, std::move(record), true);
    }
    FoundFileInfo record;
    record.parentId = folder;
    record.flags = kFlagInUse;
    record.size = 4096 + index;
    record.createTime = MakePackedTime(1995 + index % 30, 1 + index % 12, 1 + index % 28, 12, 0, 0);
    record.modifyTime = MakePackedTime(2000 + index % 25, 1 + (index / 7) % 12, 1 + (index / 3) % 31, 8, 0, 0);
    char name[40];
    std::snprintf(name, sizeof name, "DSC_2024%08u.%s", index, kExtensions[index % 20]);
    record.name = RecordName(std::u16string(name, name + std::char_traits<char>::length(name)));
    AddFileRecord(volume, std::move(record), true);
  }
}

void InstallTypes() {
  BuildFileTypeCatalogue();
  RecordHooks hooks = GetRecordHooks();
  hooks.typeOfName = [](std::u16string_view name) { return static_cast<u8>(FileTypeOfName(name)); };
  SetRecordHooks(std::move(hooks));
}

void BM_AddVolumeToViews(benchmark::State& state) {
  InstallTypes();
  VolumeList list;
  ViewHooks hooks = MakeViewHooks();
  hooks.initViews = [](VolumeList& l) { InitViews(l, true); };
  hooks.addVolumeToViews = nullptr;  // added by hand below, timed
  list.SetViewHooks(hooks);
  double viewMiB = 0;
  u32 nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    list.ResetVolumeList();
    PartInfo volume;
    AddFiles(volume);
    FinishFileTree(volume, list, false);
    volume.FileTable.reset();  // the list holds it
    const double before = HeapMiB();
    state.ResumeTiming();
    AddVolumeToViews(list, list.SlotCount() - 1);
    state.PauseTiming();
    viewMiB = HeapMiB() - before;
    nodes = list.View(kViewByType)->fileTotal + list.View(kViewByCreated)->fileTotal +
            list.View(kViewByModified)->fileTotal;
    list.ResetVolumeList();
    state.ResumeTiming();
  }
  state.counters["ViewMiB"] = viewMiB;
  state.counters["FileNodes"] = nodes;
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_AddVolumeToViews)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InitViews(benchmark::State& state) {
  InstallTypes();
  VolumeList list;
  ViewHooks hooks = MakeViewHooks();
  hooks.initViews = [](VolumeList& l) { InitViews(l, true); };
  list.SetViewHooks(hooks);
  double skeletonMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    list.SetViewHooks({});
    list.ResetVolumeList();
    list.SetViewHooks(hooks);
    const double before = HeapMiB();
    state.ResumeTiming();
    list.ResetVolumeList();
    state.PauseTiming();
    skeletonMiB = HeapMiB() - before;
    state.ResumeTiming();
  }
  state.counters["SkeletonMiB"] = skeletonMiB;
}
BENCHMARK(BM_InitViews)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace solvane

BENCHMARK_MAIN();

// Records with arbitrary names, times, type ids, flags and parents, as a
// damaged disk gives them, split into normal and deleted files (or kept
// whole) and published into a volume list with the views on; then the
// search with a pattern and keywords from the input, the sorting of a
// view's children and the recounting of the views. Checks that nothing
// hangs or crashes and that every file node of a view points to a file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/filefilter.h"
#include "catalogue/views.h"
#include "filetypes/filetypes.h"

namespace {

using namespace solvane;

struct Input {
  const u8* data;
  std::size_t size;
  std::size_t pos = 0;
  bool More() const { return pos < size; }
  u8 Byte() { return pos < size ? data[pos++] : 0; }
  u32 Word() {
    u32 v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  std::u16string Text() {
    std::u16string text;
    const u8 length = Byte() % 24;
    for (u8 i = 0; i < length && More(); ++i)
      text.push_back(static_cast<char16_t>(Byte() % 3 == 0 ? u'*' : 'a' + Byte() % 8));
    return text;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    BuildFileTypeCatalogue();
    return true;
  }();
  (void)ready;
  Input in{data, size};
  VolumeList list;
  ViewHooks hooks = MakeViewHooks();
  hooks.initViews = [](VolumeList& l) { InitViews(l, true); };
  list.SetViewHooks(std::move(hooks));
  list.ResetVolumeList();

  PartInfo volume;
  volume.FsKind = FileSystemKind::kFat32;
  CreateRootRecords(volume);
  for (int n = 0; n < 200 && in.More(); ++n) {
    FoundFileInfo record;
    record.id = in.Byte() % 64;
    record.parentId = in.Byte() % 64;
    record.flags = static_cast<u16>(in.Byte() & 0x18);
    record.size = in.Word();
    record.createTime = in.Word();
    record.modifyTime = in.Word();
    record.name = RecordName(in.Text());
    const u8 type = in.Byte();
    const u32 id = AddFileRecord(volume, std::move(record), false);
    if (FoundFileInfo* stored = id ? GetFileRecordRaw(volume, id, false) : nullptr) stored->typeId = type;
  }
  LinkFileTree(volume, true);
  // The listing's normal and deleted files apart, as the desktop program
  // shows them; the copy keeps the deleted ones.
  std::vector<PartInfo> picked;
  PickVolumeListing(static_cast<ListingPick>(in.Byte() % 3), volume, picked);
  for (PartInfo& v : picked) FinishFileTree(v, list, false);
  DropCarvedCopiesOfDeleted(list);

  FileFilter filter;
  filter.keywordText = in.Text();
  filter.namePatterns.push_back(in.Text());
  filter.minSizeKb = in.Byte();
  filter.created = {in.Word(), in.Word()};
  ParseFilterKeywords(filter);
  ApplyFilter(list, filter);

  for (u32 view = 0; view < kViewCount; ++view) {
    const ViewTable& table = *list.View(view);
    for (u32 id = 1; id < table.nextId; ++id) {
      const VirtualNode* node = table.GetNode(id);
      if (!node || node->volumeSlot < kFirstRealSlot) continue;
      const FoundFileInfo* record = GetFileRecordRaw(*list.Slot(node->volumeSlot), node->recordId, false);
      if (!record || !record->IsFile()) __builtin_trap();
    }
    std::vector<u32> children;
    list.ListChildren(ViewKey(view), kRootId, false, children);
    SortFileList(list, ViewKey(view), children, static_cast<SortColumn>(in.Byte() % 6), in.Byte() & 1);
    CountViewTree(list, view, kRootId);
  }
  return 0;
}

// Feeds bytes to the readers of recycle-bin companions ($I files and
// .trashinfo files) and checks that whatever former path comes out is a
// list of plain names that cannot lead outside the volume's tree.
#include <cstddef>
#include <cstdint>

#include "parsefilesystem/recycleinfo.h"

using namespace solvane;

namespace {

void CheckPath(const FormerPath& path) {
  if (path.components.empty() || path.components.size() > kMaxFormerPathDepth) __builtin_trap();
  for (const std::u16string& name : path.components) {
    if (name.empty() || name == u"." || name == u".." || name.size() > kMaxFormerNameUnits) __builtin_trap();
    for (char16_t c : name) {
      if (c < 0x20 || c == u'/' || c == u'\\') __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView bytes(data, size);
  if (const auto info = ParseRecycleInfo(bytes)) CheckPath(info->path);
  if (const auto info = ParseTrashInfo(bytes)) CheckPath(info->path);
  return 0;
}

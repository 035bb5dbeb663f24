// The text form of the file-type selection, read from settings: any bytes
// either give a selection that round-trips, or are refused without a change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filetypes/typesettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  static const FileTypeSettings initial = CopyFileTypeSettings();
  FileTypeSettings settings = initial;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ParseFileTypeSelection(text, settings)) {
    if (FileTypeSelectionText(settings) != FileTypeSelectionText(initial)) std::abort();
    return 0;
  }
  // What was read is what is written, and it reads back the same.
  const std::string written = FileTypeSelectionText(settings);
  FileTypeSettings again = initial;
  if (!ParseFileTypeSelection(written, again) || FileTypeSelectionText(again) != written) std::abort();
  for (u32 id = kFirstRealClass; id <= kLastRealClass; ++id) {
    if (settings.classes[id].enabled > kEnabledPartly) std::abort();
  }
  BuildSettingsTree(settings);
  return 0;
}

// Feeds bytes to the configuration archive reader as an unscrambled ZIP
// archive: entry look-up, size checks, extraction, and the line splitter and
// language parser over what comes out.
#include <cstddef>
#include <cstdint>

#include "config/archive.h"
#include "config/langtext.h"
#include "config/softcfg_internal.h"
#include "config/textlines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  ConfigArchive archive(ByteView(data, size));
  if (!archive.IsOpen()) return 0;
  for (const char* name : {"Pavrel/VerCfg.txt", "Lang/.txt", "a"}) {
    // A small cap keeps a lying entry from slowing the run down.
    auto entry = archive.ReadEntry(name, 1 << 20);
    if (entry) SplitTextLines(ByteView(entry->data(), entry->size()));
  }
  LoadLanguageFile(archive);
  GetLangText("Scan");
  ResetLanguageForTesting();
  return 0;
}

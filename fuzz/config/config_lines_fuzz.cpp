// Feeds bytes to the text-line splitter and everything that reads its lines:
// the variant-line merge, the placeholder check and safe formatter of the
// language texts, the online item splitter and update notices, and the INI
// reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/langtext.h"
#include "config/online.h"
#include "config/softcfg.h"
#include "config/textlines.h"
#include "platform/inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  auto lines = SplitTextLines(ByteView(data, size));
  const LangArg args[] = {LangArg(u"text"), LangArg(42u), LangArg(-7), LangArg(1.5)};
  std::u16string all;
  for (const auto& line : lines) {
    MergeSoftLine(line, u"Standard");
    PlaceholderKinds(line);
    for (std::size_t n = 0; n <= 4; ++n) FormatTextSafe(line, std::span<const LangArg>(args, n));
    std::u16string message;
    std::u16string address;
    ParseUpdateNotice(line, message, address);
    all += line;
  }
  SplitOnlineItems(all);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::ReadIniStringFromText(text, "Setting", "Brand");
  ResetConfigForTesting();
  return 0;
}

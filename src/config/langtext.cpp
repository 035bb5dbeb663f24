#include "config/langtext.h"

namespace solvane {

std::u16string GetLangText(std::string_view) { return {}; }

}  // namespace solvane

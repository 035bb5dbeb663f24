/*
 * Puts text into JSON records so that bytes which are not UTF-8 stay recoverable, and turns a
 * record into one compact line.
 */
#include "cli/jsontext.h"

#include "base/text.h"

namespace solvane::cli {

void PutText(nlohmann::ordered_json& j, const std::string& key, std::string_view bytes) {
  if (IsUtf8(bytes)) {
    j[key] = std::string(bytes);
    return;
  }
  // Lossy text for people to read, and Base64 of the exact bytes for tools.
  j[key] = Utf8Lossy(bytes);
  j[key + "_b64"] = Base64(bytes);
}

void PutText(nlohmann::ordered_json& j, const std::string& key, std::u16string_view text) {
  PutText(j, key, ToWtf8(text));
}

std::string JsonLine(const nlohmann::ordered_json& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return R"({"error":"this record could not be written as JSON"})";
  }
}

}  // namespace solvane::cli

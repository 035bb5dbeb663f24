// solvane types: the classes and file types the deep scan can find.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/commands.h"
#include "config/langtext.h"
#include "filetypes/filetypes.h"

namespace solvane::cli {

namespace {

// Builds one JSON object per type. The "extensions" array comes from splitting extensionList on
// ";" and dropping empty pieces, so "jpg;;jpeg;" gives ["jpg","jpeg"].
nlohmann::json TypeJson(const FileTypeInfo& t, const FileTypeClass& c) {
  nlohmann::json j;
  j["id"] = t.typeId;
  j["class"] = t.classId;
  j["className"] = ToUtf8(c.name);
  j["extension"] = ToUtf8(t.extension);
  nlohmann::json list = nlohmann::json::array();
  const std::string extensions = ToUtf8(t.extensionList);
  std::size_t pos = 0;
  // The loop runs while pos <= size so that the piece after the last ";" is taken. A find that
  // returns npos is clamped to the size, and pos = end + 1 then passes the size and ends the loop.
  while (pos <= extensions.size()) {
    const std::size_t end = std::min(extensions.find(';', pos), extensions.size());
    if (end > pos) list.push_back(extensions.substr(pos, end - pos));
    pos = end + 1;
  }
  j["extensions"] = list;
  j["description"] = ToUtf8(t.description);
  j["enabled"] = t.enabled == kEnabled;
  return j;
}

// Visits every real class and, inside it, every registered type id, so types print grouped by
// class in id order. The catalogue is built first because every lookup below reads it.
int RunTypes(bool json) {
  BuildFileTypeCatalogue();
  for (u32 classId = kFirstRealClass; classId <= kLastRealClass; ++classId) {
    // The result is dereferenced unchecked, so each id from kFirstRealClass to kLastRealClass must
    // name a class.
    const FileTypeClass& c = *FileClassById(classId);
    if (!json) std::printf("%s\n", ToUtf8(c.name).c_str());
    for (u32 typeId = kFirstFileType; typeId <= kLastFileType; ++typeId) {
      if (!IsRegisteredFileType(typeId)) continue;
      const FileTypeInfo& t = *FileTypeById(typeId);
      if (t.classId != classId) continue;
      if (json) {
        // Indent -1 keeps each object on one line. The replace handler substitutes bad UTF-8
        // instead of throwing.
        std::cout << TypeJson(t, c).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
      } else {
        // A group that is no file extension (the camera photos) is named in
        // the user's language; JSON keeps the catalogue's own text.
        std::u16string shown = GetLangText("TypeExt" + std::to_string(t.typeId));
        const bool named = !shown.empty();
        if (!named) shown = t.extension;
        std::printf("  %3u  %-8s  %s   (%s)%s\n", t.typeId, ToUtf8(shown).c_str(), ToUtf8(t.description).c_str(),
                    ToUtf8(named ? shown : t.extensionList).c_str(), t.enabled == kEnabled ? "" : "  [off]");
      }
    }
  }
  return kExitOk;
}

}  // namespace

void AddTypesCommand(CLI::App& app, int& exitCode) {
  // The flag lives in shared storage because the callback runs after parsing, once this function
  // has returned. exitCode is captured by reference and must outlive the app.
  auto json = std::make_shared<bool>(false);
  auto* types = app.add_subcommand("types", "List the file types a deep scan finds, by class");
  types->add_flag("--json", *json, "One JSON object a line, one line per type");
  types->callback([&exitCode, json] { exitCode = RunTypes(*json); });
}

}  // namespace solvane::cli

/*
 * Copies the catalogue's classes and types into FileTypeSettings and derives each real class's
 * tri-state from its members. It lets tree clicks flip one type or a whole class, and turns the
 * set of disabled registered types into a ";"-separated id text and back. Every entry point first
 * checks that both vectors hold the full slot counts, so classes and types can then be indexed by
 * id directly. ComputeClassState writes the state it finds into the class's enabled field, so the
 * click handlers and the parser call it after they change members.
 */
#include "filetypes/typesettings.h"

namespace solvane {

namespace {

// Upper bound on the raw selection text; it is checked before trimming, and a longer text is
// refused whole.
constexpr std::size_t kMaxSelectionTextBytes = 4096;

bool HasSlots(const FileTypeSettings& settings) {
  return settings.classes.size() == kClassSlotCount && settings.types.size() == kTypeSlotCount;
}

u32 EnabledOf(CheckState state) {
  switch (state) {
    case CheckState::kUnchecked: return kDisabled;
    case CheckState::kChecked: return kEnabled;
    case CheckState::kPartlyChecked: return kEnabledPartly;
  }
  // Reached only if state holds a value outside the three enumerators.
  return kEnabled;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs only; other whitespace stays and makes a token fail the digit check.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

FileTypeSettings CopyFileTypeSettings() {
  FileTypeSettings settings{CopyFileClasses(true), CopyFileTypes(true)};
  for (u32 id = kFirstRealClass; id <= kLastRealClass; ++id) ComputeClassState(settings, id);
  return settings;
}

bool ApplyFileTypeSettings(const FileTypeSettings& settings) {
  return ReplaceFileTypesFromSettings(settings.classes, settings.types);
}

CheckState ComputeClassState(FileTypeSettings& settings, u32 classId) {
  // Bad slots or an out-of-range id answer checked and store nothing.
  if (!HasSlots(settings) || classId >= kClassSlotCount) return CheckState::kChecked;
  FileTypeClass& c = settings.classes[classId];
  std::size_t on = 0;
  std::size_t counted = 0;
  for (u32 member : c.members) {
    // Member ids outside the type slots are neither counted nor checked, so a class whose members
    // are all out of range has counted 0.
    if (member >= kTypeSlotCount) continue;
    ++counted;
    if (settings.types[member].enabled == kEnabled) ++on;
  }
  CheckState state = CheckState::kPartlyChecked;
  // Tested before on == 0, so a class with nothing counted is checked, not unchecked. For example,
  // 3 of 3 on gives checked, 0 of 3 gives unchecked, and 2 of 3 gives partly.
  if (on == counted) {
    state = CheckState::kChecked;
  } else if (on == 0) {
    state = CheckState::kUnchecked;
  }
  c.enabled = EnabledOf(state);
  return state;
}

std::vector<SettingsClassItem> BuildSettingsTree(FileTypeSettings& settings) {
  std::vector<SettingsClassItem> tree;
  if (!HasSlots(settings)) return tree;
  for (u32 classId = kFirstRealClass; classId <= kLastRealClass; ++classId) {
    SettingsClassItem item;
    item.classId = classId;
    item.text = settings.classes[classId].name;
    item.state = ComputeClassState(settings, classId);
    for (u32 typeId = kFirstFileType; typeId <= kLastFileType; ++typeId) {
      const FileTypeInfo& t = settings.types[typeId];
      if (t.classId != classId) continue;
      // Children come from each type's classId field, while the class state comes from the class's
      // member list. A child is checked only when its value is exactly kEnabled.
      item.children.push_back({typeId, t.description + u"   (" + t.extensionList + u")", t.enabled == kEnabled});
    }
    tree.push_back(std::move(item));
  }
  return tree;
}

void ClickTypeItem(FileTypeSettings& settings, u32 typeId) {
  if (!HasSlots(settings) || typeId >= kTypeSlotCount) return;
  FileTypeInfo& t = settings.types[typeId];
  // Types whose class is not a real class cannot be toggled.
  if (t.classId < kFirstRealClass || t.classId > kLastRealClass) return;
  // Any value other than kEnabled, such as partly, becomes kEnabled.
  t.enabled = t.enabled == kEnabled ? kDisabled : kEnabled;
  ComputeClassState(settings, t.classId);
}

void ClickClassItem(FileTypeSettings& settings, u32 classId) {
  if (!HasSlots(settings) || classId < kFirstRealClass || classId > kLastRealClass) return;
  // Act on the state the tree shows, which follows the members.
  const CheckState shown = ComputeClassState(settings, classId);
  // Checked turns every member off; unchecked or partly turns them all on. For example, 2 of 3 on
  // shows partly, and a click turns all 3 on.
  const u32 value = shown == CheckState::kChecked ? kDisabled : kEnabled;
  FileTypeClass& c = settings.classes[classId];
  for (u32 member : c.members) {
    if (member < kTypeSlotCount) settings.types[member].enabled = value;
  }
  c.enabled = value;
  if (c.members.empty()) c.enabled = kEnabled;  // a class without members always shows checked
}

std::string FileTypeSelectionText(const FileTypeSettings& settings) {
  std::string text;
  if (!HasSlots(settings)) return text;
  for (u32 id = kFirstFileType; id <= kLastFileType; ++id) {
    // Unregistered slots are never listed. For example, with types 46 and 47 off, the text is
    // "46;47".
    if (!IsRegisteredFileType(id) || settings.types[id].enabled == kEnabled) continue;
    if (!text.empty()) text += ';';
    text += std::to_string(id);
  }
  return text;
}

bool ParseFileTypeSelection(std::string_view text, FileTypeSettings& settings) {
  if (!HasSlots(settings) || text.size() > kMaxSelectionTextBytes) return false;
  std::vector<bool> off(kTypeSlotCount, false);
  std::string_view rest = Trimmed(text);
  // Only a wholly empty text means "all on"; an empty item ("46;;47", a
  // trailing ";") is a typing slip and refuses the text.
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view token = Trimmed(rest.substr(0, end));
    // At most three digits, so id stays below 1000 and cannot overflow before the registration
    // check.
    if (token.empty() || token.size() > 3) return false;
    u32 id = 0;
    for (char c : token) {
      if (c < '0' || c > '9') return false;
      id = id * 10 + static_cast<u32>(c - '0');
    }
    // off is indexed only with an id accepted as registered.
    if (!IsRegisteredFileType(id)) return false;
    off[id] = true;
    // The last item has no ";" after it, which ends the loop.
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
    // A trailing ";", even one followed only by blanks, refuses the text.
    if (Trimmed(rest).empty()) return false;
  }
  // The copies are written only after the whole text has parsed, so a refusal leaves them
  // untouched. Unregistered slots keep their enabled value.
  for (u32 id = kFirstFileType; id <= kLastFileType; ++id) {
    if (IsRegisteredFileType(id)) settings.types[id].enabled = off[id] ? kDisabled : kEnabled;
  }
  // Class states follow the new member flags.
  for (u32 id = kFirstRealClass; id <= kLastRealClass; ++id) ComputeClassState(settings, id);
  return true;
}

}  // namespace solvane

// The file-type switches of the deep-scan settings, as plain logic: the check
// tree of classes and types, its tri-state class rule, and a text form of the
// selection for settings files and the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "filetypes/filetypes.h"

namespace solvane {

enum class CheckState { kUnchecked, kChecked, kPartlyChecked };

// The working copies a settings page edits: every class and type slot.
struct FileTypeSettings {
  std::vector<FileTypeClass> classes;
  std::vector<FileTypeInfo> types;
};

// Copies of the catalogue's slots with every class state computed.
FileTypeSettings CopyFileTypeSettings();
// Hands the copies back to the catalogue (OK of the settings dialog).
bool ApplyFileTypeSettings(const FileTypeSettings& settings);

struct SettingsTypeItem {
  u32 typeId = 0;
  std::u16string text;  // description + "   (" + extension list + ")"
  bool checked = false;
};

struct SettingsClassItem {
  u32 classId = 0;
  std::u16string text;  // the class name
  CheckState state = CheckState::kChecked;
  std::vector<SettingsTypeItem> children;
};

// The tree: one item per class 6..12 in id order, under it every type slot
// 36..176 of that class in ascending id order. Stores each class state.
std::vector<SettingsClassItem> BuildSettingsTree(FileTypeSettings& settings);

// A class state from its member list: no members or all enabled -> checked,
// all disabled -> unchecked, a mix -> partly. Stored as the class's enabled
// value (1, 0, 2).
CheckState ComputeClassState(FileTypeSettings& settings, u32 classId);

// A click on a type item flips its flag and recomputes its class.
void ClickTypeItem(FileTypeSettings& settings, u32 typeId);
// A click on a class item switches the class and all its members on when it
// was unchecked or partly checked, off when it was checked.
void ClickClassItem(FileTypeSettings& settings, u32 classId);

// The selection as text: the ids of the disabled types, ascending, separated
// by ";" ("" when every type is on).
std::string FileTypeSelectionText(const FileTypeSettings& settings);
// Reads such a text into the copies: every registered type named is switched
// off, every other one on, and the class states are recomputed. Spaces around
// ids are allowed. Anything else (a non-number, an id of no registered type,
// an over-long text) refuses the whole text and leaves the copies unchanged.
bool ParseFileTypeSelection(std::string_view text, FileTypeSettings& settings);

}  // namespace solvane

// The file-type catalogue: the one process-wide table of the kinds of files
// the system knows. A type id (one byte wherever a hit or a found file keeps
// it) names a class, a description, a primary extension and the extensions
// shown to the user; the same id space labels the file-system structures the
// sector classifier finds.
//
// The catalogue is built once at start-up (after the language table is
// loaded) and then read by every thread without a lock. Only the enabled
// flags change between scans, through ReplaceFileTypesFromSettings, which the
// interface thread calls while no scan runs.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace solvane {

inline constexpr u32 kFirstFileType = 36;
inline constexpr u32 kLastFileType = 176;
inline constexpr u32 kRiffUnknownType = 147;  // RIFF form not yet known; never registered
inline constexpr u32 kFirstVideoPieceType = 200;
inline constexpr u32 kLastVideoPieceType = 208;
inline constexpr u32 kUnknownType = 234;

inline constexpr u32 kClassSlotCount = 13;  // ids 0..12; 0..5 are unused slots
inline constexpr u32 kFirstRealClass = 6;
inline constexpr u32 kLastRealClass = 12;
inline constexpr u32 kTypeSlotCount = 177;  // ids 0..176
inline constexpr u32 kKindNameCount = 233;  // ids 0..232
inline constexpr u32 kRegisteredTypeCount = 126;

// Class ids.
inline constexpr u32 kClassDocument = 6;
inline constexpr u32 kClassPhoto = 7;
inline constexpr u32 kClassImage = 8;
inline constexpr u32 kClassAudio = 9;
inline constexpr u32 kClassVideo = 10;
inline constexpr u32 kClassZipFile = 11;
inline constexpr u32 kClassOther = 12;

// Group types under which carved Office documents are filed.
inline constexpr u32 kWordGroupType = 172;
inline constexpr u32 kExcelGroupType = 173;
inline constexpr u32 kPptGroupType = 174;
inline constexpr u32 kCameraPhotoType = 175;

// Structure kinds of the sector classifier (labels in the kind-name table).
inline constexpr u32 kKindMbr = 221;
inline constexpr u32 kKindEbr = 222;
inline constexpr u32 kKindNtfsBoot = 223;
inline constexpr u32 kKindFileRecord = 224;
inline constexpr u32 kKindDirEntry = 225;
inline constexpr u32 kKindFat16Boot = 226;
inline constexpr u32 kKindFat32Boot = 227;
inline constexpr u32 kKindFat32Table = 228;
inline constexpr u32 kKindFolder = 229;
inline constexpr u32 kKindExfatBoot = 230;
inline constexpr u32 kKindExfatDirEntry = 231;
inline constexpr u32 kKindGptHeader = 232;

// Enabled values. A class also takes kEnabledPartly, the "partly checked"
// state of the settings tree.
inline constexpr u32 kDisabled = 0;
inline constexpr u32 kEnabled = 1;
inline constexpr u32 kEnabledPartly = 2;

struct FileTypeClass {
  u32 id = 0;                // slots 0..5 keep 0
  std::u16string name;       // "XXX" in slots 0..5
  u32 enabled = kEnabled;    // 1 on, 0 off, 2 partly (settings tree)
  std::vector<u32> members;  // registered type ids, in registration order
};

struct FileTypeInfo {
  u32 classId = 0;               // 6..12; 0 in placeholder slots
  u32 typeId = 0;                // the slot index; 0 in placeholder slots
  std::u16string description;    // empty in placeholder slots
  std::u16string extension;      // primary extension without a dot; "XXX" in placeholders
  std::u16string extensionList;  // ";"-separated, as shown to the user
  u32 enabled = kEnabled;
};

// Builds the catalogue; later calls return at once. Reads the language texts
// "WordDoc", "ExcelDoc" and "PptDoc", so load the language table first.
void BuildFileTypeCatalogue();

// Type id of a file name by its primary extension (ASCII letters compared
// without case); kUnknownType when the name has no dot after its first
// character or nothing matches. Only the text after the last dot counts.
u32 FileTypeOfName(std::u16string_view name);
u32 FileTypeOfName(std::string_view utf8Name);

// Slot records; null for an id outside the slots.
const FileTypeInfo* FileTypeById(u32 typeId);
const FileTypeClass* FileClassById(u32 classId);
// True for the 126 registered types.
bool IsRegisteredFileType(u32 typeId);

// Label of a type id or structure kind (0..232); "***" for any other id.
std::u16string_view KindName(u32 id);
// The whole table, indexed by id 0..232.
const std::array<std::u16string, kKindNameCount>& KindNameTable();

// Copies for views and dialogs: all slots, or only the real ones (classes
// 6..12, types 36..176).
std::vector<FileTypeClass> CopyFileClasses(bool allSlots);
std::vector<FileTypeInfo> CopyFileTypes(bool allSlots);

// Takes back the settings dialog's edited copies of all class and type slots.
// Refuses (and changes nothing) unless both lists hold every slot with the
// ids and classes the catalogue has: a copy may change names and switches but
// never reshape the table that the scan indexes by id.
bool ReplaceFileTypesFromSettings(const std::vector<FileTypeClass>& classes, const std::vector<FileTypeInfo>& types);

// The ids of the video class, in registration order.
const std::vector<u32>& VideoTypeList();
bool IsVideoType(u32 typeId);

// How many leading bytes of a file suffice to check its content; false when
// the type has no such length.
bool VerifyReadLength(u32 typeId, u32& lengthBytes);

// Types whose files end exactly at their size.
bool IsTailTestedType(u32 typeId);

// The enabled flag of a type slot (placeholder slots stay enabled); false
// for ids beyond the slots.
bool IsFileTypeEnabled(u32 typeId);
// True while every slot 36..176 is enabled.
bool AllFileTypesEnabled();
// The scan's type filter: a hit of a file type (36..176) passes when its type
// is enabled or every type is; every other hit passes.
inline bool PassesFileTypeFilter(u32 typeId) {
  if (typeId < kFirstFileType || typeId > kLastFileType) return true;
  return AllFileTypesEnabled() || IsFileTypeEnabled(typeId);
}

}  // namespace solvane

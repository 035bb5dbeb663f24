/*
 * Turns a recognised signature hit into a found-file record of the carved-files volume and gives
 * it a name. AddCarvedFile filters the hit, makes sure the root records, a class folder under the
 * root and a type folder under the class exist, then adds the file under the type folder. The
 * folders use the class id and the filing type id as their own record ids, while files take ids
 * from kCarvedFirstFileId upward. CarvedFileMemory carries the only state kept between calls, the
 * sector of the last mov file.
 */
#include "filetypes/carving/foundfile.h"

#include <cstdio>

#include "catalogue/records.h"
#include "filetypes/filetypes.h"
#include "filetypes/typeids.h"

namespace solvane {

namespace {

constexpr u16 kFolderFlags = kFlagInUse | kFlagFolder;

// Types whose document details, when given, are put in front of the carved name.
bool UsesDetails(u32 type) {
  switch (type) {
    case ftype::kDoc:
    case ftype::kDocx:
    case ftype::kXlsx:
    case ftype::kXls:
    case ftype::kPptx:
    case ftype::kPpt:
    case ftype::kMp3: return true;
    default: return false;
  }
}

// Characters kept in a name prefix are printable ASCII other than the listed reserved ones, and
// code units 0x4E00 to 0x9FA5. A tab, an accented letter or a surrogate half becomes '_'.
bool NameSafe(char16_t c) {
  switch (c) {
    case u'"':
    case u'*':
    case u'/':
    case u':':
    case u'<':
    case u'>':
    case u'?':
    case u'\\':
    case u'|': return false;
    default: return (c >= 0x20 && c <= 0x7E) || (c >= 0x4E00 && c <= 0x9FA5);
  }
}

std::u16string_view TrimSpaces(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

// The extension part of a carved name. A RIFF whose form stayed unknown has
// no catalogue entry; its kind label "***" would make a name that most file
// systems refuse.
std::u16string Extension(u32 type) {
  // This is tested before the range check, so a RIFF of unknown form gets "riff" whatever its id.
  // Any other type beyond kLastFileType gets no extension, and the name then ends in the dot.
  if (type == kRiffUnknownType) return u"riff";
  if (type > kLastFileType) return {};
  return std::u16string(KindName(type));
}

}  // namespace

std::u16string BuildCarvedName(u32 type, const DocDetails* details, u64 lba) {
  // Room for the 16 hex digits of any u64, the dot and the terminator.
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx.", static_cast<unsigned long long>(lba));
  std::u16string base;
  for (const char* p = hex; *p != 0; ++p) base.push_back(static_cast<char16_t>(*p));
  base += Extension(type);
  if (details == nullptr || !UsesDetails(type)) return base;
  std::u16string prefix;
  // Slots go in the order A, B, D, then C with spaces and tabs trimmed from both ends, and empty
  // slots are skipped. For example A = "Q3: plan", C = " notes " and sector 0x1a2b give "Q3_
  // plan__notes__1a2b." followed by the extension.
  for (std::u16string_view slot : {details->A(), details->B(), details->D(), TrimSpaces(details->C())}) {
    if (slot.empty()) continue;
    prefix += slot;
    prefix += u"__";
  }
  // Only the prefix is filtered; the sector-and-extension part is appended unchanged.
  for (char16_t& c : prefix) {
    if (!NameSafe(c)) c = u'_';
  }
  return prefix + base;
}

u32 CarvedFilingType(u32 type) {
  switch (type) {
    case ftype::kDoc:
    case ftype::kDocx: return kWordGroupType;
    case ftype::kXlsx:
    case ftype::kXls: return kExcelGroupType;
    case ftype::kPptx:
    case ftype::kPpt: return kPptGroupType;
    default: return type;
  }
}

namespace {

bool EnsureFolder(PartInfo& volume, u32 id, u32 parent, std::u16string_view name) {
  // Any existing record with this id counts as the folder, so repeated hits create it only once.
  if (GetFileRecordRaw(volume, id, false) != nullptr) return true;
  FoundFileInfo folder;
  folder.id = id;
  folder.parentId = parent;
  folder.flags = kFolderFlags;
  folder.name = RecordName(name);
  return AddFileRecord(volume, std::move(folder), true) != 0;
}

}  // namespace

u32 AddCarvedFile(PartInfo& carvedVolume, const SignatureHit& hit, const DocDetails* details,
                  CarvedFileMemory& memory) {
  const u32 type = hit.type;
  if (type < kFirstFileType || type > kLastFileType) return 0;
  // Need-more and invalid hits make no file; any other result goes on.
  if (hit.result == kCarveNeedMore || hit.result == kCarveInvalid) return 0;
  if (type == ftype::kMov) {
    // A mov hit at the same sector as the previous one is dropped. The memory is updated before
    // the exe check and before the folders are made, so it records the sector even when no file
    // follows.
    if (memory.haveMov && memory.lastMovLba == hit.lba) return 0;
    memory.haveMov = true;
    memory.lastMovLba = hit.lba;
  }
  if (type == ftype::kExe) return 0;

  FoundFileTable& table = EnsureFileTable(carvedVolume);
  // The root records must exist before the class folder can take kRootId as its parent.
  if (GetFileRecordRaw(carvedVolume, kRootId, false) == nullptr) CreateRootRecords(carvedVolume);
  const u32 filing = CarvedFilingType(type);
  const FileTypeInfo* info = FileTypeById(filing);
  u32 classId = info != nullptr ? info->classId : 0;
  // A missing type entry, or a class id outside the real-class range, files the hit under
  // kClassOther.
  if (classId < kFirstRealClass || classId > kLastRealClass) classId = kClassOther;
  const FileTypeClass* cls = FileClassById(classId);
  // The type folder is named by the type's description, or by its extension when there is no
  // description.
  std::u16string folderName = info != nullptr && !info->description.empty() ? info->description : Extension(filing);
  if (!EnsureFolder(carvedVolume, classId, kRootId, cls != nullptr ? std::u16string_view(cls->name) : u"Other") ||
      !EnsureFolder(carvedVolume, filing, classId, folderName)) {
    return 0;
  }
  // Keeps file ids above the range used by the class and type folders, whose ids are the class and
  // type ids themselves.
  if (table.nextId < kCarvedFirstFileId) table.nextId = kCarvedFirstFileId;

  FoundFileInfo file;
  file.parentId = filing;
  file.typeId = static_cast<u8>(type);
  file.dataLba = hit.lba;
  file.size = hit.size;
  file.flags = kFlagInUse;
  file.name = RecordName(BuildCarvedName(type, details, hit.lba));
  return AddFileRecord(carvedVolume, std::move(file), true);
}

}  // namespace solvane

// Files deleted through a recycle bin, shown under their former names. A
// Windows volume keeps each recycled file as $RECYCLE.BIN\<user>\$R<id><ext>
// beside a companion $I<id><ext> that records the former path; a volume used
// on a Linux desktop keeps .Trash-<uid>/files/<name> beside
// .Trash-<uid>/info/<name>.trashinfo. After a volume has been listed, the
// repair here reads every companion and adds a copy of each recycled file
// (or folder, with everything in it) under its former name in its former
// folder, once beneath the recycle-bin folder and once beneath the root.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue/records.h"
#include "parsefilesystem/recycleinfo.h"
#include "storage/partinfo.h"

namespace solvane {

// Marks a record as a copy placed under a recycled file's former name.
inline constexpr u16 kFlagRecycled = 0x8000;

// The name the recycle-bin folder is given (the language text "RecycleBin").
std::u16string RecycleBinFolderName();

// The repair, for FAT32, exFAT, NTFS and rebuilt FAT32/exFAT volumes whose
// root is listed: the root's "$RECYCLE.BIN" folder is renamed to
// RecycleBinFolderName() and flagged as a deleted folder, each $R record in
// it and in its per-user folders is paired with its $I companion and placed
// under its former path; a root's ".Trash-<uid>" folder (and each <uid> of a
// ".Trash" folder) moves into the recycle-bin folder (made when there is
// none) and its files are placed the same way. A FAT volume's recycled
// folders are then joined with their deleted entries (MergeRecycledFolders).
// Running it again on the same table changes nothing.
void FixRecycleBin(PartInfo& volume);

// Reads and parses the $I record of a volume. None when its size is not 1 to
// 10240 bytes, its data cannot be read in full or does not parse.
std::optional<RecycleInfo> ReadRecycleInfo(const PartInfo& volume, const FoundFileInfo& companion);
// The same for a .trashinfo record.
std::optional<TrashInfo> ReadTrashInfo(const PartInfo& volume, const FoundFileInfo& companion);

// Places a copy of the record sourceId (and of everything below it) under
// parentId with the name newName: when the parent holds a folder of that
// name and the source is a folder, the source's children go into it instead.
// The copies are deleted entries marked kFlagRecycled; a copied file keeps
// the read list of its source (as a FileFrag list where the source's
// depended on its state), so that it reads the same bytes. False when
// nothing could be placed.
bool PlaceCopy(PartInfo& volume, u32 sourceId, std::u16string_view newName, u32 parentId);

// Joins folders that FAT and exFAT list twice: a recycled $R folder and the
// deleted entry at its former place (same first sector, no children there):
// the $R folder's children are placed into the deleted entry.
void MergeRecycledFolders(PartInfo& volume);

// The listing of the recycle-bin mode: a volume whose table holds only the
// root, the recycle-bin folder with everything below it and the lost-files
// folder with everything below that. False (view untouched) when that holds
// no file.
bool BuildRecycleView(const PartInfo& volume, PartInfo& view);

// Installs the repair into the found-file records (it ends every linking
// with placeholders) and the folder join into the exFAT walk.
void InstallRecycleBinHooks();

}  // namespace solvane

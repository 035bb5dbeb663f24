// Where recovered files may go: the checks of the save dialog, the
// configured save subfolder, and the temporary folder of the open operation.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "platform/devices.h"
#include "storage/partinfo.h"

namespace solvane {

enum class SaveFolderVerdict {
  kOk,
  kNeedSaveDir,           // no folder given
  kSaveDirErr,            // the folder does not exist (or is no folder)
  kSaveDirInRecoverPart,  // the folder lives on the device being recovered
  kSavePartSmall,         // less than 103 % of the job's bytes free
};

// The language key of a refusal ("NeedSaveDir", ...); empty for kOk.
const char* SaveFolderTextKey(SaveFolderVerdict verdict);

// The save dialog's check of folder for a job of totalBytes recovered from
// device. A folder is refused when its file system lives on the device: the
// same block device, a partition of it, the whole disk holding it, a device
// built on it (device mapper), or, for an image file, a loop device or FUSE
// mount of that very file. Free space comes from statvfs.
SaveFolderVerdict CheckSaveFolder(const std::string& folder, u64 totalBytes, const PartInfo& device,
                                  const platform::SysPaths& paths = {});

// Whether the file system holding folder lives on the device (the device
// part of CheckSaveFolder).
bool FolderOnSourceDevice(const std::string& folder, const PartInfo& device, const platform::SysPaths& paths = {});

// The block-device part, by "major:minor" numbers: true when target is
// source, a partition of source, the whole disk of source, or is built on
// one of those (its slaves, followed a few levels deep).
bool BlockDeviceOnSource(const std::string& targetMajMin, const std::string& sourceMajMin,
                         const platform::SysPaths& paths = {});

// The file behind a loop device (or the loop disk of a partition), from
// sysfs; nothing for other devices.
std::optional<std::string> LoopBackingFile(const std::string& majMin, const platform::SysPaths& paths = {});

// Applies the configured save subfolder ("SaveDir") to folder: unless the
// folder's last component already has that name, folder becomes
// folder + "/" + SaveDir and is created. The result is remembered as the last
// recovery folder. False when the subfolder cannot be created.
bool ResolveSaveFolder(std::string& folder);
// The same with the subfolder name given (tests, front ends).
bool ResolveSaveFolderWith(std::string& folder, const std::string& subfolder);

// The folder most recently written into by a job ("" at first).
std::string LastRecoveryFolder();
void SetLastRecoveryFolder(const std::string& folder);

// The folder the open operation copies files into:
// $XDG_CACHE_HOME/solvane/DataRecoveryTemp (~/.cache when the variable is
// unset or not absolute), created when missing. Empty when it cannot be made.
std::string RecoveryTempFolder();

}  // namespace solvane

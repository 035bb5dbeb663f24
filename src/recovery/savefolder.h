// Where recovered files may go: the checks of the save dialog, the
// configured save subfolder, and the temporary folder of the open operation.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.h"
#include "platform/devices.h"
#include "platform/samebytes.h"
#include "storage/partinfo.h"

namespace solvane {

enum class SaveFolderVerdict {
  kOk,
  kNeedSaveDir,           // no folder given
  kSaveDirErr,            // the folder does not exist (or is no folder)
  kSaveDirInRecoverPart,  // writing there changes the bytes being recovered
  kSaveDirUndecided,      // whether it would cannot be told
  kSaveDirNotWritable,    // the folder cannot be written (read-only, no permission)
  kSavePartSmall,         // less than 103 % of the job's bytes free
};

// The language key of a refusal ("NeedSaveDir", ...); empty for kOk.
const char* SaveFolderTextKey(SaveFolderVerdict verdict);

struct SaveFolderCheck {
  SaveFolderVerdict verdict = SaveFolderVerdict::kOk;
  std::string reason;  // the particulars: which device or file, which error
  u64 freeBytes = 0;   // of the folder's file system, when known
};

struct SaveFolderOptions {
  // Recover into a folder of whose storage it cannot be told whether it is
  // the source's (never into one that is known to be).
  bool forceTarget = false;
  platform::SysPaths paths;
};

// The save dialog's check of folder for a job of totalBytes recovered from
// device. A folder is refused when writing into it can change the device's
// bytes, whichever path leads there (see platform/samebytes.h): the same
// block device, a partition of it, the disk holding it, a device built on
// it, a loop device or FUSE mount over the same image file; and when that
// cannot be told, unless forced. A folder that cannot be written is refused
// with the reason. Free space comes from statvfs.
SaveFolderCheck CheckSaveFolderWhy(const std::string& folder, u64 totalBytes, const PartInfo& device,
                                   const SaveFolderOptions& options = {});
SaveFolderVerdict CheckSaveFolder(const std::string& folder, u64 totalBytes, const PartInfo& device,
                                  const platform::SysPaths& paths = {});

// The device part of CheckSaveFolder: whether writing into folder can
// change the bytes of device (its device path and its image file).
platform::SameBytesVerdict FolderOnSourceBytes(const std::string& folder, const PartInfo& device,
                                               const platform::SysPaths& paths = {});
// True when it is known to (kSame).
bool FolderOnSourceDevice(const std::string& folder, const PartInfo& device, const platform::SysPaths& paths = {});

using platform::BlockDeviceOnSource;
using platform::LoopBackingFile;

// Applies the configured save subfolder ("SaveDir") to folder: unless the
// folder's last component already has that name, folder becomes
// folder + "/" + SaveDir and is created. The result is remembered as the last
// recovery folder. False when the subfolder cannot be created or something
// else (a symbolic link, a file) stands in its place; why then tells which.
bool ResolveSaveFolder(std::string& folder, std::string* why = nullptr);
// The same with the subfolder name given (tests, front ends).
bool ResolveSaveFolderWith(std::string& folder, const std::string& subfolder, std::string* why = nullptr);

// The folder most recently written into by a job ("" at first).
std::string LastRecoveryFolder();
void SetLastRecoveryFolder(const std::string& folder);

// The folder the open operation copies files into:
// $XDG_CACHE_HOME/solvane/DataRecoveryTemp (~/.cache when the variable is
// unset or not absolute), created when missing. Empty when it cannot be made.
std::string RecoveryTempFolder();

}  // namespace solvane

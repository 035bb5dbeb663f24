// The target side of recovery: turning names read from a disk into names
// that are safe to create, and creating folders and files strictly inside
// the folder the user chose.
//
// Names from a disk are hostile. Every file and folder is created relative
// to an open directory descriptor, never through a path, with O_NOFOLLOW and
// O_EXCL (files) or mkdirat (folders): a name can neither climb out of the
// target ("..", '/'), nor follow a symbolic link planted in it, nor replace
// a file that is already there.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "catalogue/packedtime.h"

namespace solvane {

// The longest name a Linux file system takes, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
// How many " (n)" names are tried before a name counts as taken.
inline constexpr u32 kMaxNameSuffix = 1023;

// Replaces, in the last component of path (after the last '\\' or '/', which
// must stand at index 2 or later), every character that is one of
// \ / : * ? " < > | or lies outside both printable ASCII and the CJK range
// U+4E00..U+9FA5 by a decimal digit derived from the name and the place
// (the same name is always repaired the same way). A trailing separator is removed
// first; paths shorter than 4 characters are left alone.
std::u16string FixNameChars(std::u16string_view path);

// The same repair applied to one name on its own (no length rule): what a
// name that could not be created becomes on the second try.
std::u16string FixNameCharsOfName(std::u16string_view name);

// A record's name as a file name on Linux (UTF-8): '/', NUL and control
// characters become digits derived from the name (as FixNameChars), "." and
// ".." and the empty name become digits, ':' becomes a space when colonToSpace is set (names of real
// volumes), and a name longer than kMaxNameBytes is shortened keeping its
// extension. Never empty, never "." or "..", never holds '/'.
std::string SafeTargetName(std::u16string_view name, bool colonToSpace);

// Shortens a UTF-8 name to at most maxBytes bytes, keeping the extension
// (the text after the last '.') when it is short, and never splitting a
// character.
std::string ShortenName(std::string_view name, std::size_t maxBytes = kMaxNameBytes);

// The n-th alternative of a taken name: "photo.JPG", 2 -> "photo (2).jpg"
// (the extension lower-cased; " (n)" appended when there is none), within
// kMaxNameBytes.
std::string NumberedName(std::string_view name, u32 n);

// A file created by CreateTargetFile.
struct CreatedFile {
  int fd = -1;       // open for writing; -1 on failure
  std::string name;  // the name it got in its folder
  int error = 0;     // errno of the last failed attempt
};

// Creates a new file in the folder dirFd: name if it is free, else the first
// free NumberedName(name, n) for n = 1..1023. When the name itself cannot be
// created (the target file system refuses its characters or its length), the
// repaired name (FixNameCharsOfName) is tried the same way once more.
// Never opens, truncates or follows anything that already exists.
CreatedFile CreateTargetFile(int dirFd, std::u16string_view name, bool colonToSpace);

// A folder made (or found) by EnsureFolder.
struct OpenedFolder {
  int fd = -1;       // O_DIRECTORY descriptor; -1 on failure
  std::string name;  // its name in the parent
  int error = 0;
};

// Opens the folder name in dirFd, creating it when missing. An existing real
// folder is used as it is; anything else of that name (a file, a symbolic
// link, the mount point of another file system) is left alone and the first
// free " (n)" name is made instead. A name
// the file system refuses is repaired (FixNameCharsOfName) and tried once
// more.
OpenedFolder EnsureFolder(int dirFd, std::u16string_view name, bool colonToSpace);

// Writes all of bytes to fd (retrying short writes and EINTR). 0 on success,
// else the errno (ENOSPC for a full file system; a write that makes no
// progress counts as ENOSPC).
int WriteAllBytes(int fd, const u8* bytes, std::size_t count);

// Sets the access and modification times of an open file to modifyTime
// (local packed time). Linux has no settable creation time. False when a time
// does not convert or the call fails; nothing is changed when createTime is 0.
bool SetTargetFileTimes(int fd, PackedTime createTime, PackedTime modifyTime);

}  // namespace solvane

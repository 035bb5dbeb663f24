// Fixture helpers of the reader tests: files made at test time by real tools
// into the build folder, and the public sample files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace solvane::testing {

std::optional<std::vector<u8>> ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const std::vector<u8>& bytes);
inline ByteView View(const std::vector<u8>& bytes, u64 baseOffset = 0) {
  return ByteView(bytes.data(), bytes.size(), baseOffset);
}

// The folder the tests make their files in (created on first use).
std::string WorkDir();
// A public sample by its path under the samples folder, or nothing.
std::optional<std::vector<u8>> Sample(const std::string& relativePath);

// True when the program is on the PATH.
bool HaveTool(const std::string& program);
// True when the system Python has every module named.
bool HavePython(const std::vector<std::string>& modules);
// Runs a shell command with its output dropped; true when it exited with 0.
bool Run(const std::string& command);

// Makes WorkDir()/name with the command, unless it is there already. The
// command writes to the path given in place of "{out}" (a private name that
// is renamed when the command succeeded, so parallel tests never see half a
// file). Nothing when the command failed.
std::optional<std::vector<u8>> MadeFile(const std::string& name, const std::string& command);

}  // namespace solvane::testing

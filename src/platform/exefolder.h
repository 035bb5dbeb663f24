// Where the running program lives.
#pragma once

#include <string>

namespace solvane::platform {

// The folder holding the running executable (no trailing "/"); empty when it
// cannot be found.
std::string ExecutableFolder();

// True when path names an existing regular file.
bool IsRegularFile(const std::string& path);

}  // namespace solvane::platform

// The desktop's own programs: a file opened with the program the desktop
// associates with it, and a folder shown in the file manager. Both go through
// xdg-open, started without a shell; neither waits for the program.
#pragma once

#include <string>

namespace solvane {

// Opens path with the desktop's program.
bool OpenWithDesktop(const std::string& path);
// Shows folder in the file manager.
bool ShowFolder(const std::string& folder);

}  // namespace solvane

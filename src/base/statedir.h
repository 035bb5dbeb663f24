// The folder where the program keeps its own diagnostics (log file, crash
// reports): $XDG_STATE_HOME/solvane, or ~/.local/state/solvane when the
// variable is unset or not an absolute path.
#pragma once

#include <string>

namespace solvane {

// The folder, created (mode 0700, with its parents) when create is true.
// Empty when no home folder is known or the folder cannot be created.
std::string DiagStateFolder(bool create);

}  // namespace solvane

#include "cli/commands.h"

namespace solvane::cli {

void AddAllCommands(CLI::App& app, int& exitCode) {
  AddDeviceCommands(app, exitCode);
  AddTypesCommand(app, exitCode);
  AddCatCommand(app, exitCode);
  AddListCommand(app, exitCode);
  AddScanCommand(app, exitCode);
}

}  // namespace solvane::cli

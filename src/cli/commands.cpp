#include "cli/commands.h"

namespace solvane::cli {

void AddRecoverCommand(CLI::App& app, int& exitCode);  // recover_command.cpp
void AddImageCommand(CLI::App& app, int& exitCode);    // image_command.cpp

void AddAllCommands(CLI::App& app, int& exitCode) {
  AddDeviceCommands(app, exitCode);
  AddTypesCommand(app, exitCode);
  AddCatCommand(app, exitCode);
  AddListCommand(app, exitCode);
  AddScanCommand(app, exitCode);
  AddRecoverCommand(app, exitCode);
  AddImageCommand(app, exitCode);
}

}  // namespace solvane::cli

// The command-line front end: each subcommand registers itself on the parser.
#pragma once

#include <CLI/CLI.hpp>

namespace solvane::cli {

// Exit codes shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitCannotOpen = 2;

// Registers every subcommand; each sets exitCode when it runs.
void AddAllCommands(CLI::App& app, int& exitCode);

void AddDeviceCommands(CLI::App& app, int& exitCode);
void AddTypesCommand(CLI::App& app, int& exitCode);
void AddCatCommand(CLI::App& app, int& exitCode);
void AddListCommand(CLI::App& app, int& exitCode);
void AddScanCommand(CLI::App& app, int& exitCode);

}  // namespace solvane::cli

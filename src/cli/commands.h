// The command-line front end: each subcommand registers itself on the parser.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "base/bytes.h"

namespace solvane::cli {

// Exit codes shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitCannotOpen = 2;

// A command line that cannot be understood ends with the parser's status,
// 101 and above (CLI::ExitCodes); the status is documented as "above 100".

// Registers every subcommand; each sets exitCode when it runs.
void AddAllCommands(CLI::App& app, int& exitCode);

// --volume N on a command: the number of a volume as `solvane partitions
// SOURCE` shows it, the one numbering of list, cat, recover, scan and image.
// 0, a negative number or a word is refused with a plain message.
CLI::Option* AddVolumeOption(CLI::App& command, u32& volume, const std::string& description);
// A check that the value is a whole number from 1 up that fits 32 bits;
// what names the number in the message ("a file id").
CLI::Validator NumberFromOne(const std::string& what);
// The message for a volume number the source does not have.
std::string NoSuchVolumeText(u32 volume, std::size_t volumeCount);

void AddDeviceCommands(CLI::App& app, int& exitCode);
void AddTypesCommand(CLI::App& app, int& exitCode);
void AddCatCommand(CLI::App& app, int& exitCode);
void AddListCommand(CLI::App& app, int& exitCode);
void AddScanCommand(CLI::App& app, int& exitCode);
void AddSavedCommand(CLI::App& app, int& exitCode);

}  // namespace solvane::cli

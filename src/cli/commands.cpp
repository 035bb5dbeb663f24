/*
 * Holds the shared pieces of the command line: the check for numbers counted from 1, the --volume
 * option built on it, the message for a volume the source lacks, and the registration of every
 * subcommand on the parser.
 */
#include "cli/commands.h"

namespace solvane::cli {

void AddRecoverCommand(CLI::App& app, int& exitCode);  // recover_command.cpp
void AddImageCommand(CLI::App& app, int& exitCode);    // image_command.cpp

CLI::Validator NumberFromOne(const std::string& what) {
  return CLI::Validator(
      [what](std::string& text) -> std::string {
        // At most ten digits keep the value inside unsigned long long, and the range check then
        // refuses anything above 4294967295, such as "4294967296". Leading zeros pass, so "007" is
        // 7, while a sign, a space or an empty text fails. An empty returned string means
        // accepted.
        bool ok = !text.empty() && text.size() <= 10;
        unsigned long long value = 0;
        for (const char c : text) {
          if (c < '0' || c > '9') {
            ok = false;
            break;
          }
          value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (ok && value >= 1 && value <= 0xFFFFFFFFull) return {};
        return "takes " + what + ", a whole number from 1 up; \"" + text + "\" is none";
      },
      "N");
}

CLI::Option* AddVolumeOption(CLI::App& command, u32& volume, const std::string& description) {
  return command.add_option("--volume", volume, description)
      ->check(NumberFromOne("the number of a volume as `solvane partitions SOURCE` shows it"))
      ->option_text("N");
}

std::string NoSuchVolumeText(u32 volume, std::size_t volumeCount) {
  std::string text = "there is no volume " + std::to_string(volume) + ": ";
  if (volumeCount == 0) return text + "the source has none (see `solvane partitions SOURCE`)";
  if (volumeCount == 1) return text + "the source has one, volume 1 (see `solvane partitions SOURCE`)";
  // Example: volume 5 of a source with three volumes gives "there is no volume 5: the source has
  // 3, numbered 1 to 3 (see ...)".
  return text + "the source has " + std::to_string(volumeCount) + ", numbered 1 to " + std::to_string(volumeCount) +
         " (see `solvane partitions SOURCE`)";
}

void AddAllCommands(CLI::App& app, int& exitCode) {
  AddDeviceCommands(app, exitCode);
  AddTypesCommand(app, exitCode);
  AddCatCommand(app, exitCode);
  AddListCommand(app, exitCode);
  AddScanCommand(app, exitCode);
  AddRecoverCommand(app, exitCode);
  AddImageCommand(app, exitCode);
  AddSavedCommand(app, exitCode);
}

}  // namespace solvane::cli

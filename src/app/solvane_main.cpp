// solvane: the command-line program.
#include <CLI/CLI.hpp>

#include "cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"solvane: find and recover lost files, read-only"};
  app.require_subcommand(1);
  int exitCode = solvane::cli::kExitOk;
  solvane::cli::AddAllCommands(app, exitCode);
  CLI11_PARSE(app, argc, argv);
  return exitCode;
}

// solvane: the command-line program.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "app/appstart.h"
#include "cli/commands.h"
#include "cli/completion.h"
#include "config/startup.h"

int main(int argc, char** argv) {
  solvane::StartDiagnostics();
  CLI::App app{"solvane: find and recover lost files, read-only"};
  app.require_subcommand(1);
  int exitCode = solvane::cli::kExitOk;
  solvane::cli::AddAllCommands(app, exitCode);
  app.set_version_flag("--version", "solvane " SOLVANE_VERSION);
  // The manual page takes its EXIT STATUS from this paragraph.
  app.footer(
      "Exit status: 0 done: everything asked for was listed, copied or recovered; 1 failed: a file or\n"
      "sector could not be read or written, the target folder was refused, or the job was stopped; 2 the\n"
      "source could not be opened; 130 interrupted by Ctrl-C. A command line that cannot be understood\n"
      "ends with a message and a status above 100.");
  solvane::cli::AddCompletionOption(app);
  // Every command needs the configuration; it is loaded once the command
  // line is understood (so --help works without it) and before any command
  // runs. Without it the program does not start.
  app.parse_complete_callback([] {
    // The command line reads the settings kept between runs and writes none.
    solvane::StartupConfig config = solvane::LoadConfigAtStart(solvane::SettingsAtStart::kReadOnly);
    if (!config.ok) {
      std::fprintf(stderr, "solvane: %s\n", config.userMessage.c_str());
      std::fprintf(
          stderr,
          "solvane: the program's configuration could not be loaded: %s. Reinstalling the program puts it back.\n",
          config.reason.c_str());
      throw CLI::RuntimeError(solvane::cli::kExitFailed);
    }
    solvane::StartEngine();
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    solvane::StopEngine();
    return app.exit(e);
  }
  solvane::StopEngine();
  return exitCode;
}

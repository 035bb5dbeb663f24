// The hidden --complete option: the command tree in a form the shell
// completion generator reads, so the completion cannot drift from the parser.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace solvane::cli {

// One line per command, option and positional, tab-separated:
//   command    NAME        DESCRIPTION
//   option     COMMAND     NAMES      VALUE   CHOICES
//   positional COMMAND     NAME       VALUE
// COMMAND is empty for the program's own options. NAMES are the option's
// names joined by ","; VALUE is empty for a flag, else what the help shows as
// its value (DIR, GLOB, TEXT, ...); CHOICES lists the accepted values,
// separated by spaces, when the option takes one of a fixed set.
std::string DescribeCommandTree(const CLI::App& app);

// Adds the hidden --complete flag: it prints DescribeCommandTree(app) and
// ends the program before any command or configuration is loaded.
void AddCompletionOption(CLI::App& app);

}  // namespace solvane::cli

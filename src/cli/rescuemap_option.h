// --map FILE for the commands that read a source: the areas a GNU ddrescue
// mapfile (or one written by `solvane image`) does not mark as copied are
// read as unreadable sectors instead of being taken for data.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace solvane::cli {

// Adds --map to command; once the command line is parsed, the map is loaded
// for the path in source (a parse error ends the program with the map's
// problem).
void AddRescueMapOption(CLI::App& command, const std::string& source);

}  // namespace solvane::cli

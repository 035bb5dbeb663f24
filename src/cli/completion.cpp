/*
 * Walks the parser's options and subcommands and prints one tab-separated line for each visible
 * one, taking names, value texts and fixed choices from the parser itself. An element counts as
 * visible when its group is not empty, the same test the help uses. The --complete flag sits in
 * the empty group, so it leaves itself out of its own output.
 */
#include "cli/completion.h"

#include <cstdio>

namespace solvane::cli {

namespace {

// "TEXT:{deep,deleted,lost}" -> "deep deleted lost"; empty without a set.
std::string ChoicesOf(const std::string& typeName) {
  const std::size_t open = typeName.find('{');
  const std::size_t close = typeName.find('}', open);
  if (open == std::string::npos || close == std::string::npos) return {};
  std::string choices = typeName.substr(open + 1, close - open - 1);
  for (char& c : choices) {
    if (c == ',') c = ' ';
  }
  return choices;
}

// What the help shows as the option's value; for a typed option without its
// own text, the type without the validators' descriptions ("UINT").
std::string ValueOf(const CLI::Option& option) {
  // A type size of 0 marks a flag, which takes no value. A type name without ":" is kept whole,
  // because substr then takes the full text.
  if (option.get_type_size() == 0) return {};
  if (!option.get_option_text().empty()) return option.get_option_text();
  const std::string typeName = option.get_type_name();
  return typeName.substr(0, typeName.find(':'));
}

std::string NamesOf(const CLI::Option& option) {
  std::string names;
  // Long names come first, then short ones, e.g. "--volume" or "--help,-h".
  for (const std::string& name : option.get_lnames()) names += (names.empty() ? "--" : ",--") + name;
  for (const std::string& name : option.get_snames()) names += (names.empty() ? "-" : ",-") + name;
  return names;
}

void DescribeOptions(const CLI::App& command, const std::string& commandName, std::string& out) {
  for (const CLI::Option* option : command.get_options()) {
    if (option->get_group().empty()) continue;  // hidden, as in --help
    if (option->nonpositional()) {
      out += "option\t" + commandName + "\t" + NamesOf(*option) + "\t" + ValueOf(*option) + "\t" +
             ChoicesOf(option->get_type_name()) + "\n";
    } else {
      out += "positional\t" + commandName + "\t" + option->get_name() + "\t" + ValueOf(*option) + "\n";
    }
  }
}

}  // namespace

std::string DescribeCommandTree(const CLI::App& app) {
  std::string out;
  DescribeOptions(app, "", out);
  // An empty filter returns every subcommand; those in the empty group are hidden and skipped.
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_group().empty()) continue;
    out += "command\t" + command->get_name() + "\t" + command->get_description() + "\n";
    DescribeOptions(*command, command->get_name(), out);
  }
  return out;
}

void AddCompletionOption(CLI::App& app) {
  app.add_flag_callback("--complete",
                        [&app] {
                          // Throwing CLI::Success ends parsing at once with a success status once
                          // the tree is printed. app is captured by reference and must outlive
                          // parsing.
                          std::fputs(DescribeCommandTree(app).c_str(), stdout);
                          throw CLI::Success();
                        })
      ->group("");
}

}  // namespace solvane::cli

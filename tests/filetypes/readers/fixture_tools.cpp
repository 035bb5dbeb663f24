/*
 * Helpers for the reader tests: whole-file byte reads and writes, folders fixed at build time by
 * the READERS_WORK_DIR and READERS_SAMPLES_DIR macros, and quiet shell commands. MadeFile ties
 * them together. It returns a cached file from the work folder, or it runs a command into a
 * temporary path and renames the result into place.
 */
#include "fixture_tools.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace solvane::testing {

std::optional<std::vector<u8>> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads the whole stream. An empty file gives an empty vector, not nothing.
  return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

bool WriteBytes(const std::string& path, const std::vector<u8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // False when the file could not be opened or the write failed.
  return static_cast<bool>(out);
}

std::string WorkDir() {
  const std::string dir = READERS_WORK_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

std::optional<std::vector<u8>> Sample(const std::string& relativePath) {
  return ReadBytes(std::string(READERS_SAMPLES_DIR) + "/" + relativePath);
}

bool Run(const std::string& command) {
  // The parentheses run the command in a subshell, so the redirection also silences each part of a
  // compound command.
  const std::string quiet = "(" + command + ") >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

bool HaveTool(const std::string& program) { return Run("command -v " + program); }

bool HavePython(const std::vector<std::string>& modules) {
  std::string imports;
  for (const std::string& module : modules) imports += "import " + module + ";";
  return Run("/usr/bin/python3 -c '" + imports + "'");
}

std::optional<std::vector<u8>> MadeFile(const std::string& name, const std::string& command) {
  const std::string path = WorkDir() + "/" + name;
  if (auto bytes = ReadBytes(path)) return bytes;
  // Keep the extension last: some tools choose the format by it.
  const std::string temp = WorkDir() + "/tmp" + std::to_string(::getpid()) + "_" + name;
  std::string expanded = command;
  // The search restarts from the beginning after each replacement, so every "{out}" becomes the
  // quoted temporary path.
  for (std::size_t at = expanded.find("{out}"); at != std::string::npos; at = expanded.find("{out}")) {
    expanded.replace(at, 5, "'" + temp + "'");
  }
  if (!Run(expanded)) {
    std::remove(temp.c_str());
    return std::nullopt;
  }
  // The rename happens only after success, so the final name never holds a partial file.
  std::filesystem::rename(temp, path);
  return ReadBytes(path);
}

}  // namespace solvane::testing

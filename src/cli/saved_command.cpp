// solvane saved [--json] [--delete N]
// The saved scans of the index in the state folder (those whose data file
// is still there): when each was saved, its mode, how much of its range was
// processed, how well the device read, the device and the data file, which
// `solvane scan SOURCE --resume FILE`, `list FILE` and `recover FILE` take.
// --delete N deletes save N (its number in the listing) and its data file.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/jsontext.h"
#include "cli/terminal.h"
#include "parsediskfile/scanparam.h"
#include "scansave/scansaveidx.h"

namespace solvane::cli {

namespace {

// The command line's name of a saved mode.
const char* ModeWord(u32 code) {
  const std::optional<ScanMode> mode = ScanModeFromCode(code);
  if (!mode) return "";
  switch (*mode) {
    case ScanMode::kDeepScan: return "deep";
    case ScanMode::kDeletedFiles: return "deleted";
    case ScanMode::kFormatted: return "formatted";
    case ScanMode::kUsbCard: return "usb";
    case ScanMode::kRecycleBin: return "recycle";
    case ScanMode::kLostPartitions: return "lost";
    case ScanMode::kCameraVideo: return "video";
    case ScanMode::kImaging: return "image";
    default: return "";
  }
}

int RunSaved(bool json) {
  const std::string folder = ScanSaveFolder(false);
  const std::vector<IndexedSave> saves =
      folder.empty() ? std::vector<IndexedSave>{} : ReadScanIndex(ScanSaveIndexPath(folder));
  if (!json && saves.empty()) {
    std::printf("no saved scans%s%s\n", folder.empty() ? "" : " in ", EscapeForTerminal(folder).c_str());
    return kExitOk;
  }
  for (const IndexedSave& s : saves) {
    const ScanSaveEntry& e = s.entry;
    if (json) {
      nlohmann::ordered_json j;
      j["number"] = s.number + 1;
      PutText(j, "saved", e.saveTime);
      j["mode"] = ModeWord(e.mode);
      PutText(j, "scanned", e.scannedPart);
      PutText(j, "readSuccess", e.readRate);
      PutText(j, "device", e.displayName);
      PutText(j, "model", e.modelName);
      PutText(j, "devicePath", e.devicePath);
      PutText(j, "source", e.sourcePath);
      j["start"] = e.rangeStart;
      j["sectors"] = e.rangeSectors;
      j["deviceSectors"] = e.devSectors;
      PutText(j, "file", e.dataPath);
      std::cout << JsonLine(j) << '\n';
      continue;
    }
    std::printf("%3zu  %s  %-9s  scanned %-4s  read %-4s  %s  %s\n", s.number + 1,
                EscapeForTerminal(e.saveTime).c_str(), ModeWord(e.mode), EscapeForTerminal(e.scannedPart).c_str(),
                EscapeForTerminal(e.readRate).c_str(),
                EscapeForTerminal(e.sourcePath.empty() ? e.devicePath : e.sourcePath).c_str(),
                EscapeForTerminal(e.dataPath).c_str());
  }
  return kExitOk;
}

int RunDeleteSaved(std::size_t number, bool json) {
  const std::string folder = ScanSaveFolder(false);
  std::string error = "there is no saved scan " + std::to_string(number);
  std::string file;
  bool ok = false;
  if (!folder.empty() && number >= 1) {
    const std::string index = ScanSaveIndexPath(folder);
    for (const IndexedSave& s : ReadScanIndex(index)) {
      if (s.number + 1 == number) file = ToUtf8(s.entry.dataPath);
    }
    ok = DeleteIndexEntry(index, number - 1, error);
  }
  if (!ok) {
    std::cerr << "solvane: " << EscapeForTerminal(error) << '\n';
    return kExitFailed;
  }
  if (json) {
    nlohmann::ordered_json j;
    j["deleted"] = number;
    PutText(j, "file", std::string_view(file));
    std::cout << JsonLine(j) << '\n';
  } else {
    std::printf("deleted saved scan %zu (%s)\n", number, EscapeForTerminal(file).c_str());
  }
  return kExitOk;
}

}  // namespace

void AddSavedCommand(CLI::App& app, int& exitCode) {
  auto json = std::make_shared<bool>(false);
  auto remove = std::make_shared<std::size_t>(0);
  auto* saved = app.add_subcommand("saved", "List the saved scans (scan --yes saves them into the state folder)");
  saved->add_flag("--json", *json, "One JSON object a line");
  saved->add_option("--delete", *remove, "Delete saved scan N (its number in the listing) and its data file")
      ->check(CLI::PositiveNumber);
  saved->footer(
      "The saves live in $XDG_STATE_HOME/solvane/ScanSave (~/.local/state/solvane/ScanSave).\n"
      "Continue one with `solvane scan SOURCE --resume FILE`; `solvane list FILE` and\n"
      "`solvane recover FILE --to DIR` open its results.");
  saved->callback(
      [&exitCode, json, remove] { exitCode = *remove != 0 ? RunDeleteSaved(*remove, *json) : RunSaved(*json); });
}

}  // namespace solvane::cli

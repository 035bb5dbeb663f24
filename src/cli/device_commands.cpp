// solvane devices, solvane partitions.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/jsontext.h"
#include "platform/source.h"
#include "storage/devhandle.h"
#include "storage/enumerate.h"
#include "storage/parttable.h"

namespace solvane::cli {

namespace {

// The word shown in the kind column of the plain listing; kNone, and any value the switch does not
// name, give an empty column.
const char* KindText(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kVolume: return "volume";
    case DeviceKind::kRegion: return "region";
    case DeviceKind::kPartition: return "partition";
    case DeviceKind::kDisk: return "disk";
    case DeviceKind::kFolder: return "folder";
    case DeviceKind::kImage: return "image";
    case DeviceKind::kRecycleBin: return "recycle bin";
    case DeviceKind::kDesktop: return "desktop";
    case DeviceKind::kNone: return "";
  }
  return "";
}

// One record as an ordered JSON object, its keys in the order set here. "kind" is the numeric enum
// value, not the KindText word. The file system is the known kind's name when FsKindText gives a
// non-empty text, else the raw FsName through PutText, which adds an "_b64" field for bytes that
// are not UTF-8.
nlohmann::ordered_json RecordJson(std::size_t index, const PartInfo& p) {
  nlohmann::ordered_json j;
  j["index"] = index;
  j["kind"] = static_cast<u32>(p.DevKind);
  j["start"] = p.StartLba;
  j["sectors"] = p.SectorCount;
  if (FsKindText(p.FsKind)[0]) {
    j["fs"] = FsKindText(p.FsKind);
  } else {
    PutText(j, "fs", p.FsName);
  }
  PutText(j, "label", p.VolumeLabel);
  PutText(j, "name", p.DisplayName);
  j["boot"] = p.BootFlag != 0;
  PutText(j, "device", p.DevicePath);
  // "mount" appears only when a volume path is set, and the model, USB and rotational fields only
  // for whole disks; a rotational disk is one with a nonzero SeekPenalty.
  if (!p.VolumePath.empty()) PutText(j, "mount", p.VolumePath);
  if (p.DevKind == DeviceKind::kDisk) {
    PutText(j, "model", p.ModelName);
    j["usb"] = p.IsUsb != 0;
    j["rotational"] = p.SeekPenalty != 0;
  }
  return j;
}

void PrintRecord(std::size_t index, const PartInfo& p) {
  // The size column is SectorCount times kSectorBytes, formatted. Names read from disks are
  // escaped before they reach the terminal.
  const std::string fs = FsKindText(p.FsKind)[0] ? FsKindText(p.FsKind) : EscapeForTerminal(p.FsName);
  std::printf("%3zu  %-9s  start %12llu  sectors %12llu  %10s  %-6s  %s%s\n", index, KindText(p.DevKind),
              static_cast<unsigned long long>(p.StartLba), static_cast<unsigned long long>(p.SectorCount),
              FormatSize(p.SectorCount * kSectorBytes).c_str(), fs.c_str(), EscapeForTerminal(p.DisplayName).c_str(),
              p.BootFlag ? "  (boot)" : "");
}

int RunDevices(bool json) {
  std::atomic<u32> state{0};
  // The enumeration runs on this thread and reports through state. Only the value 3 counts as
  // disks found; any other value ends the command with kExitCannotOpen.
  GetAllPartInfoThread(state);
  if (state != 3) {
    std::cerr << "solvane: no disk found (reading disks needs root or membership of the 'disk' group)\n";
    return kExitCannotOpen;
  }
  PartInfoList panel;
  FilterDevices(0, panel);
  // The panel's "all" view: partitions and regions, then the disks.
  std::size_t index = 0;
  // One running index serves both lists, disks first, so the numbers go on without a gap from the
  // first disk to the last partition.
  for (const PartInfo& d : GetDiskList()) {
    ++index;
    if (json) {
      std::cout << JsonLine(RecordJson(index, d)) << '\n';
    } else {
      PrintRecord(index, d);
    }
  }
  for (const PartInfo& p : GetPartList()) {
    ++index;
    if (json) {
      std::cout << JsonLine(RecordJson(index, p)) << '\n';
    } else {
      PrintRecord(index, p);
    }
  }
  return kExitOk;
}

// Lists the volumes of one source, numbered from 1. The image command's --volume N takes entry N -
// 1 of the same ListSourcePartitions result.
int RunPartitions(const std::string& source, bool json) {
  PartInfo disk;
  int error = 0;
  if (!SourceRecord(source, disk, error)) {
    std::cerr << "solvane: " << EscapeForTerminal(platform::DescribeOpenError(source, error)) << '\n';
    return kExitCannotOpen;
  }
  DevHandle dev;
  if (!OpenPartDev(disk, dev)) {
    // OpenPartDev gives only success or failure, so the reason is read from the last read error
    // kept in the read state.
    std::cerr << "solvane: " << EscapeForTerminal(platform::DescribeOpenError(source, GetReadState().LastReadError))
              << '\n';
    return kExitCannotOpen;
  }
  const PartInfoList found = ListSourcePartitions(disk, dev);
  // The handle is closed before anything is printed; the list already holds all that is shown.
  CloseDev(dev);
  std::size_t index = 0;
  for (const PartInfo& p : found) {
    ++index;
    if (json) {
      std::cout << JsonLine(RecordJson(index, p)) << '\n';
    } else {
      PrintRecord(index, p);
    }
  }
  // The notice is for text output only: in JSON mode an empty result is zero lines.
  if (!json && found.empty()) {
    std::cout << "no volume or partition found, and no free region of 50 MiB or more\n";
  }
  return kExitOk;
}

}  // namespace

// Each subcommand's options live in a shared_ptr held by its callback, so they outlive this
// function. exitCode is captured by reference and must outlive the parse.
void AddDeviceCommands(CLI::App& app, int& exitCode) {
  struct Options {
    bool json = false;
    std::string source;
  };
  auto devicesOpts = std::make_shared<Options>();
  auto* devices = app.add_subcommand("devices", "List disks, mounted volumes, hidden partitions and free regions");
  devices->add_flag("--json", devicesOpts->json, "One JSON object a line");
  devices->callback([&exitCode, devicesOpts] { exitCode = RunDevices(devicesOpts->json); });

  auto partitionsOpts = std::make_shared<Options>();
  auto* partitions = app.add_subcommand("partitions", "Walk the partition table of a disk or image");
  partitions->add_option("SOURCE", partitionsOpts->source, "Disk or image file")->required();
  partitions->add_flag("--json", partitionsOpts->json, "One JSON object a line");
  partitions->callback(
      [&exitCode, partitionsOpts] { exitCode = RunPartitions(partitionsOpts->source, partitionsOpts->json); });
}

}  // namespace solvane::cli

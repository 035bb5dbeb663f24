#include "app/appstart.h"

#include "base/crashhandler.h"
#include "base/log.h"
#include "catalogue/records.h"
#include "catalogue/views.h"
#include "config/buildinfo.h"
#include "config/diag_memory.h"
#include "config/diag_report.h"
#include "config/registry.h"
#include "config/softcfg.h"
#include "filetypes/filetypes.h"
#include "parsediskfile/assembly.h"
#include "parsediskfile/diskscan.h"
#include "parsediskfile/fatrelocate.h"
#include "parsefilesystem/recyclebin.h"
#include "parsefilesystem/volumes.h"

namespace solvane {

void StartDiagnostics() {
  InstallCrashHandler();
  OpenDefaultLogFile();
}

void StartEngine() {
  InstallAllocFailurePrompt(nullptr);
  SetCrashReportNaming(kProgramBuild, GetBaseCfgUtf8("Brand"), static_cast<u32>(GetEditionNumber()),
                       GetBaseCfgUtf8("Version"), kProgramVersionText);
  // Reports leave the machine only after the user agreed (the desktop
  // program asks once; the command line never asks).
  if (ReadAppRegValue(kRegJoinImproveSoft) == u"1") StartEventReportSender();
  BuildFileTypeCatalogue();
  RegisterFileSystems();
  RecordHooks hooks;
  hooks.typeOfName = [](std::u16string_view name) { return static_cast<u8>(FileTypeOfName(name)); };
  SetRecordHooks(std::move(hooks));
  // Recycled files under their former names, after every volume listing.
  InstallRecycleBinHooks();
  // Deleted FAT32 entries whose start cluster lost its high word.
  InstallFatRelocationHooks();
  // Which files a finished volume keeps, and the views by type and date.
  InstallCatalogueViews();
  // The deep scan's sector classifier and its end-of-scan assembly; the
  // plug-ins already there (the file systems' allocation maps) stay.
  ScanPlugins plugins = GetScanPlugins();
  SetDeepScanAssembly(InstallDeepScanPlugins(plugins));
  SetScanPlugins(std::move(plugins));
}

void StopEngine() {
  StopEventReportSender();
  CloseLogFile();
}

}  // namespace solvane

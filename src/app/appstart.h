// What both programs do at start and at a normal end, around their own
// command line or window.
#pragma once

namespace solvane {

// First thing in main(): the crash handler (which also cleans old reports)
// and the log file.
void StartDiagnostics();

// After the configuration loaded: naming of crash reports, the event-report
// sender, the file-type catalogue, the file systems, the hooks that let the
// found-file records ask the catalogue for a file's type and put recycled
// files under their former names, the keep rule and the views of finished
// volumes, and the deep scan's classifier and assembly.
void StartEngine();

// At a normal end.
void StopEngine();

}  // namespace solvane

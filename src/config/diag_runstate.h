// The run-state marker: a one-digit settings value "RunInfo" raised at every
// start and set to "0" at a normal end, so a marker that keeps growing tells
// of repeated abnormal ends.
//
// At start: CheckLastRun(), then MarkRun(1). At a normal end: MarkRun(0).
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace solvane {

// Acts only for brands of the first family. A missing marker, or one that is
// not exactly one character, is written as the decimal value; otherwise a
// non-zero value raises the digit (never past "9") and zero writes "0".
void MarkRun(u32 value);

// When the marker is one character above "2", logs
// "Last run failed <marker>   <system>   <status>" and sends it at once as
// event 1 (sent only with the user's consent, see diag_report.h). True when
// the line was made.
bool CheckLastRun();

// A further status text for the "Last run failed" line (empty: none).
void SetRunStatusText(std::string_view text);

// The operating system text is OsVersionText() of startup.h.

}  // namespace solvane

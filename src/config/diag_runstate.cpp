/*
 * Keeps a one-digit run marker in the settings and reports when it shows repeated abnormal ends.
 * MarkRun updates the marker. CheckLastRun reads it and, above "2", logs and sends a "Last run
 * failed" line. That line ends with the status text that SetRunStatusText stored under its own
 * mutex.
 */
#include "config/diag_runstate.h"

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "config/diag_report.h"
#include "config/registry.h"
#include "config/softcfg.h"
#include "config/startup.h"

namespace solvane {

namespace {

std::mutex& StatusMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& StatusText() {
  static std::string text;
  return text;
}

}  // namespace

void SetRunStatusText(std::string_view text) {
  std::lock_guard lock(StatusMutex());
  StatusText() = text;
}

void MarkRun(u32 value) {
  if (!IsBrandFamilyA()) return;
  const auto marker = ReadAppRegValue(kRegRunInfo);
  // A marker of the wrong length is replaced by the value's decimal text, which can be longer than
  // one digit, such as "12".
  if (!marker.has_value() || marker->size() != 1) {
    WriteAppRegValue(kRegRunInfo, ToUtf16(std::to_string(value)));
    return;
  }
  if (value == 0) {
    WriteAppRegValue(kRegRunInfo, u"0");
    return;
  }
  const char16_t c = (*marker)[0];
  // Only characters below "9" are raised; "9" stays. For example, "7" raised by 5 is 0x37 + 5 =
  // 0x3C, above "9", so it becomes "9". The wrap test covers a huge value that overflows the u32
  // sum.
  if (c < u'9') {
    // One digit it stays: a large step stops at "9".
    const u32 raised = static_cast<u32>(c) + value;
    const char16_t next = raised > u'9' || raised < static_cast<u32>(c) ? u'9' : static_cast<char16_t>(raised);
    WriteAppRegValue(kRegRunInfo, std::u16string(1, next));
  }
}

bool CheckLastRun() {
  const auto marker = ReadAppRegValue(kRegRunInfo);
  // Any single character above "2" counts, such as "3".
  if (!marker.has_value() || marker->size() != 1 || (*marker)[0] <= u'2') return false;
  std::string line = "Last run failed " + ToUtf8(*marker) + "   " + OsVersionText() + "   ";
  {
    std::lock_guard lock(StatusMutex());
    line += StatusText();
  }
  LogLine(line);
  // Sent directly rather than queued.
  ReportEvent(false, kEventLastRunFailed, line);
  return true;
}

}  // namespace solvane

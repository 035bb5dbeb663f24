/*
 * Drives the recovery writer from the command line and turns its outcome into an exit code.
 * Options give the save folder, and refusals are printed instead of asked. Progress goes out as
 * one of three things: a line rewritten in place on a terminal, throttled plain lines, or one JSON
 * object per snapshot. The console_ mutex guards stdout and lineOpen_, which marks an unfinished
 * progress line that every message must clear first. RecoverAllListed checks every root and hands
 * over to RecoverCheckedToFolder, which reads refused_, interrupted_ and summary_ from the front
 * end after RecoverChecked returns.
 */
#include "cli/recover_frontend.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/jsontext.h"
#include "cli/terminal.h"
#include "config/langtext.h"
#include "recovery/savefolder.h"

namespace solvane::cli {

namespace {

// Without a terminal, a progress line is printed at most once per 10000 ms unless Render is
// forced.
constexpr unsigned long long kPlainLineEveryMs = 10000;
constexpr int kPollMs = 200;

// Uses the steady clock, so the plain-line throttle is not thrown off when the wall clock changes.
unsigned long long NowMs() {
  return static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Falls back to the key itself when the language table has no text, so a missing entry still
// prints something.
std::string Text(std::string_view key) {
  std::string text = GetLangTextUtf8(key);
  return text.empty() ? std::string(key) : text;
}

}  // namespace

// Returns false and leaves choice untouched for any other word, including an empty or differently
// cased one.
bool ParseReadErrorChoice(const std::string& text, ReadErrorChoice& choice) {
  if (text == "empty") {
    choice = ReadErrorChoice::kEmptyFile;
  } else if (text == "keep") {
    choice = ReadErrorChoice::kKeepPart;
  } else if (text == "zeros") {
    choice = ReadErrorChoice::kReadAll;
  } else {
    return false;
  }
  return true;
}

// Whether stdout is a terminal is fixed here, once; Render uses it to choose between an in-place
// line and throttled plain lines.
TerminalRecoveryFrontEnd::TerminalRecoveryFrontEnd(RecoverCliOptions options)
    : options_(std::move(options)), stdoutTty_(::isatty(STDOUT_FILENO) == 1) {}

// The caller must hold console_. "\r\x1b[K" moves to column 0 and erases to the end of the line,
// so the next output does not land on the remains of a progress line.
void TerminalRecoveryFrontEnd::ClearLineLocked() {
  if (!lineOpen_) return;
  std::fputs("\r\x1b[K", stdout);
  std::fflush(stdout);
  lineOpen_ = false;
}

// In JSON mode the message also goes to stderr as text. Stdout is flushed first, so the two
// streams keep their order on a shared terminal.
void TerminalRecoveryFrontEnd::ShowMessage(const std::u16string& text) {
  std::lock_guard lock(console_);
  ClearLineLocked();
  if (options_.json) {
    nlohmann::ordered_json j;
    PutText(j, "message", text);
    std::printf("%s\n", JsonLine(j).c_str());
  }
  std::fflush(stdout);
  std::fprintf(stderr, "solvane: %s\n", EscapeMessageForTerminal(text).c_str());
}

// Adds advice only for the undecided and too-small verdicts. For kSavePartSmall with freeBytes 0,
// the free-space part is left out, and without a survey no files are named.
std::string SaveFolderRefusalText(const SaveFolderCheck& check, u64 byteTotal, const JobSurvey* survey) {
  std::string text = Text(SaveFolderTextKey(check.verdict));
  if (!check.reason.empty()) text += " (" + check.reason + ")";
  switch (check.verdict) {
    case SaveFolderVerdict::kSaveDirUndecided: text += "\nGive --force-target to recover into it all the same."; break;
    case SaveFolderVerdict::kSavePartSmall:
      text += "\n" + FormatSize(byteTotal) + " to recover";
      if (check.freeBytes != 0) text += ", " + FormatSize(check.freeBytes) + " free";
      if (survey && !survey->largest.empty()) {
        text += "; the largest files:";
        for (const SizedFile& f : survey->largest) {
          text += "\n  " + EscapeForTerminal(f.path) + "  " + FormatSize(f.size);
          // Names the recorded length when it differs from the size that will be written.
          if (f.claimed != f.size) {
            text += " (it claims " + std::to_string(f.claimed) + " bytes, more than its volume holds)";
          }
        }
      }
      break;
    case SaveFolderVerdict::kOk:
    case SaveFolderVerdict::kNeedSaveDir:
    case SaveFolderVerdict::kSaveDirErr:
    case SaveFolderVerdict::kSaveDirInRecoverPart:
    case SaveFolderVerdict::kSaveDirNotWritable: break;
  }
  return text;
}

// Takes the command-line folder instead of asking. A refusal sets refused_, so the exit code can
// tell it apart from other failures. Existing files are always overwritten, and survey_ lists the
// largest files only if NoteJobFiles ran first.
bool TerminalRecoveryFrontEnd::AskSaveFolder(u32 /*fileCount*/, u64 byteTotal, SaveDialogResult& out) {
  SaveFolderOptions check;
  check.forceTarget = options_.forceTarget;
  const SaveFolderCheck verdict = CheckSaveFolderWhy(options_.folder, byteTotal, CurrDevice(), check);
  if (verdict.verdict != SaveFolderVerdict::kOk) {
    refused_ = true;
    ShowMessage(ToUtf16(SaveFolderRefusalText(verdict, byteTotal, &survey_)));
    return false;
  }
  out.folder = options_.folder;
  out.existingChoice = kExistingOverwrite;
  out.readErrorChoice = options_.readErrorChoice;
  return true;
}

// In JSON mode every snapshot is written, with no throttle. On a plain stream the first line
// always prints, because lastPlainMs_ is 0. With snapshots at 0 s, 4 s and 12 s, the 4 s one is
// dropped (4000 < 10000) and the 12 s one is printed.
void TerminalRecoveryFrontEnd::Render(const RecoverProgress& p, bool force) {
  std::lock_guard lock(console_);
  if (options_.json) {
    nlohmann::ordered_json j;
    j["phase"] = kPhaseRecover;
    j["totalFiles"] = p.totalFiles;
    j["filesDone"] = p.filesDone;
    j["totalBytes"] = p.totalBytes;
    j["bytesDone"] = p.bytesDone;
    j["fileSize"] = p.fileSize;
    j["fileDone"] = p.fileDone;
    PutText(j, "file", p.fileName);
    std::printf("%s\n", JsonLine(j).c_str());
    std::fflush(stdout);
    return;
  }
  const std::string line = Text("WaitRecoverData") + "  " + std::to_string(p.filesDone) + "/" +
                           std::to_string(p.totalFiles) + "  " + FormatSize(p.bytesDone) + " / " +
                           FormatSize(p.totalBytes) + "  " + EscapeForTerminal(p.fileName);
  if (stdoutTty_) {
    // Fits the line to one column less than the terminal width and sets lineOpen_, so the next
    // message clears it first.
    std::printf("\r%s\x1b[K", FitWidth(line, TerminalWidth() - 1).c_str());
    lineOpen_ = true;
  } else {
    const unsigned long long now = NowMs();
    if (!force && lastPlainMs_ != 0 && now - lastPlainMs_ < kPlainLineEveryMs) return;
    lastPlainMs_ = now;
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
}

void TerminalRecoveryFrontEnd::RunWithProgress(SaveRequest& request, const std::function<void()>& work) {
  // Ctrl-C is tied to request.state only while this call lasts.
  InterruptScope interrupts(request.state, "\nsolvane: stopping the recovery (Ctrl-C again to quit at once)\n");
  std::atomic<bool> done{false};
  // The work runs on a worker thread while this thread polls. done is atomic because both threads
  // touch it.
  std::thread worker([&] {
    work();
    done = true;
  });
  ScanInfo info;
  RecoverProgress last;
  while (!done.load()) {
    // A snapshot of any other phase is taken and discarded.
    if (GlobalScanInfo().Take(info) && info.Phase() == kPhaseRecover) {
      last = ReadRecoverSnapshot(info);
      Render(last, false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  worker.join();
  // After the join, the last snapshot is drawn forced, but only on a terminal or in JSON; a plain
  // stream does not get a final line.
  if (GlobalScanInfo().Take(info) && info.Phase() == kPhaseRecover) {
    last = ReadRecoverSnapshot(info);
    if (stdoutTty_ || options_.json) Render(last, true);
  }
  // Read here, before interrupts goes out of scope at return.
  interrupted_ = interrupts.Interrupted();
  std::lock_guard lock(console_);
  // Ends the open line with a newline so the last progress stays visible; ClearLineLocked would
  // erase it instead.
  if (lineOpen_) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
    lineOpen_ = false;
  }
}

void TerminalRecoveryFrontEnd::FileFailed(const std::string& path, const std::string& reason) {
  std::lock_guard lock(console_);
  ClearLineLocked();
  if (options_.json) {
    nlohmann::ordered_json j;
    PutText(j, "file", path);
    PutText(j, "problem", reason);
    std::printf("%s\n", JsonLine(j).c_str());
    std::fflush(stdout);
    return;
  }
  std::fprintf(stderr, "solvane: %s: %s\n", EscapeForTerminal(path).c_str(), EscapeForTerminal(reason).c_str());
}

void TerminalRecoveryFrontEnd::ShowSummary(const RecoverSummary& s) {
  // Stored so RecoverCheckedToFolder can base the exit code on the failure counts.
  summary_ = s;
  std::lock_guard lock(console_);
  ClearLineLocked();
  if (!s.errorText.empty()) std::fprintf(stderr, "solvane: %s\n", EscapeMessageForTerminal(s.errorText).c_str());
  if (!s.targetError.empty()) {
    std::fprintf(stderr, "solvane: the target cannot be written: %s\n",
                 EscapeMessageForTerminal(s.targetError).c_str());
  }
  if (options_.json) {
    nlohmann::ordered_json j;
    j["caption"] = ToUtf8(s.caption);
    j["text"] = ToUtf8(s.text);
    PutText(j, "folder", s.folder);
    j["filesRecovered"] = s.filesRecovered;
    j["bytesRecovered"] = s.bytesRecovered;
    j["filesWithZeros"] = s.filesWithZeros;
    j["filesFailed"] = s.filesFailed;
    j["foldersFailed"] = s.foldersFailed;
    j["filesCapped"] = s.filesCapped;
    PutText(j, "targetError", s.targetError);
    j["readFailures"] = s.readFailures;
    j["reads"] = s.reads;
    // Wrapped under "summary" to tell it apart from the progress and file objects on the same
    // stream.
    std::printf("%s\n", JsonLine(nlohmann::ordered_json{{"summary", j}}).c_str());
  } else {
    std::printf("%s: %s\n", ToUtf8(s.caption).c_str(), ToUtf8(s.text).c_str());
    if (s.filesWithZeros != 0) {
      std::printf("  %u of them with zeros for sectors that could not be read\n", s.filesWithZeros);
    }
    if (s.filesFailed != 0 || s.foldersFailed != 0) {
      std::printf("  %u files and %u folders could not be recovered (see above)\n", s.filesFailed, s.foldersFailed);
    }
    std::printf("  into %s\n", EscapeForTerminal(s.folder).c_str());
  }
  std::fflush(stdout);
}

// Passes a byte total of 0 and no survey, so only the folder itself is judged and no files are
// named.
bool PrecheckSaveFolder(const std::string& folder, const PartInfo& device, bool forceTarget) {
  SaveFolderOptions options;
  options.forceTarget = forceTarget;
  const SaveFolderCheck check = CheckSaveFolderWhy(folder, 0, device, options);
  if (check.verdict == SaveFolderVerdict::kOk) return true;
  std::fprintf(stderr, "solvane: %s\n", EscapeMessageForTerminal(SaveFolderRefusalText(check, 0)).c_str());
  return false;
}

int RecoverCheckedToFolder(VolumeList& list, const RecoverCliOptions& options) {
  list.RecomputeChecks(-1);
  FileTally tally;
  const std::vector<u32> volumes = list.CheckedVolumes();
  // Sums the file and byte counts of each checked volume, taken from its root record, for
  // RecoverChecked.
  for (const u32 slot : volumes) {
    const FileTally t = list.CountChecked(slot, kRootId);
    tally.files += t.files;
    tally.bytes += t.bytes;
  }
  TerminalRecoveryFrontEnd ui(options);
  // Nothing checked ends with a message and exit code 0, not a failure.
  if (volumes.empty()) {
    ui.ShowMessage(u"nothing to recover: no found file is selected");
    return kExitOk;
  }
  const bool finished = RecoverChecked(ui, list, tally.files, tally.bytes);
  // A refusal wins over everything else. An unfinished job returns 130 when Ctrl-C stopped it and
  // kExitFailed otherwise. A finished job fails if any file or folder failed or the target
  // reported an error.
  if (ui.Refused()) return kExitFailed;
  if (!finished) return ui.Interrupted() ? 130 : kExitFailed;
  const RecoverSummary& s = ui.Summary();
  return s.filesFailed == 0 && s.foldersFailed == 0 && s.targetError.empty() ? kExitOk : kExitFailed;
}

int RecoverAllListed(VolumeList& list, const RecoverCliOptions& options) {
  const u32 count = list.SlotCount();
  // Starts at kFirstRealSlot. A root that is already fully checked is not toggled, so only partly
  // or un-checked volumes change.
  for (u32 slot = kFirstRealSlot; slot < count; ++slot) {
    FoundFileInfo* root = list.GetFileRecord(slot, kRootId, false);
    if (root && root->CheckState() != kCheckAll) list.ToggleCheck(nullptr, slot, kRootId);
  }
  return RecoverCheckedToFolder(list, options);
}

}  // namespace solvane::cli

// The recovery writer's front end on a terminal: the save folder and options
// from the command line (checked as the save dialog checks them), a progress
// line (or one JSON object per snapshot), failed files on stderr, Ctrl-C as
// the Stop button, and the summary at the end.
#pragma once

#include <mutex>
#include <string>

#include "recovery/recovery.h"
#include "recovery/savefolder.h"

namespace solvane::cli {

struct RecoverCliOptions {
  std::string folder;
  ReadErrorChoice readErrorChoice = ReadErrorChoice::kKeepPart;
  bool json = false;
  // Recover into a folder of which it cannot be told whether it lies on the
  // source (never into one that is known to).
  bool forceTarget = false;
};

class TerminalRecoveryFrontEnd final : public RecoveryFrontEnd {
 public:
  explicit TerminalRecoveryFrontEnd(RecoverCliOptions options);

  void ShowMessage(const std::u16string& text) override;
  bool AskSaveFolder(u32 fileCount, u64 byteTotal, SaveDialogResult& out) override;
  void NoteJobFiles(const JobSurvey& survey) override { survey_ = survey; }
  void RunWithProgress(SaveRequest& request, const std::function<void()>& work) override;
  void ShowSummary(const RecoverSummary& summary) override;
  void FileFailed(const std::string& path, const std::string& reason) override;
  // The command line does not start a desktop program.
  bool OpenFile(const std::string& /*path*/) override { return true; }

  bool Refused() const { return refused_; }
  bool Interrupted() const { return interrupted_; }
  const RecoverSummary& Summary() const { return summary_; }

 private:
  void Render(const RecoverProgress& p, bool force);
  void ClearLineLocked();

  RecoverCliOptions options_;
  const bool stdoutTty_;
  std::mutex console_;
  bool lineOpen_ = false;
  unsigned long long lastPlainMs_ = 0;
  bool refused_ = false;
  bool interrupted_ = false;
  RecoverSummary summary_;
  JobSurvey survey_;
};

// The read-error choice named on the command line: "empty", "keep", "zeros".
bool ParseReadErrorChoice(const std::string& text, ReadErrorChoice& choice);

// Checks every record of every real volume of list and recovers them into
// the folder; returns the exit code (0 when everything was recovered).
int RecoverAllListed(VolumeList& list, const RecoverCliOptions& options);

// Recovers what is checked in list; the exit code as above. Nothing checked
// is not an error.
int RecoverCheckedToFolder(VolumeList& list, const RecoverCliOptions& options);

// Refuses a target folder before a long job starts ("SaveDirInRecoverPart",
// "NeedSaveDir", "SaveDirErr", ...), printing the text and the reason; true
// when it may be used.
bool PrecheckSaveFolder(const std::string& folder, const PartInfo& device, bool forceTarget = false);

// The text of a refusal: the language text, the particulars, and what can be
// done. survey names the largest files when there is not room for them.
std::string SaveFolderRefusalText(const SaveFolderCheck& check, u64 byteTotal, const JobSurvey* survey = nullptr);

// Help text of --force-target.
inline constexpr const char* kForceTargetHelp =
    "Recover into DIR even when it cannot be told whether DIR lies on SOURCE (a FUSE mount whose process "
    "cannot be seen, a network or overlay file system over a disk). A DIR known to lie on SOURCE is refused "
    "all the same";

}  // namespace solvane::cli

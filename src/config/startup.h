// Loading the configuration at program start, shared by both programs.
#pragma once

#include <string>

namespace solvane {

struct StartupConfig {
  bool ok = false;
  // On failure: the message for the user (UTF-8, Chinese when the user's
  // language is Chinese, else English) and the log line written.
  std::string userMessage;
  std::string logLine;
  // On success: the run counter of this start.
  int runCount = 0;
};

// Runs InitSoftCfg. On success makes sure the settings key exists and counts
// the run. On failure writes "Get config failed! Ver: ... Svn: ... OS: ... "
// followed by the loader's error text to the log and returns both texts; the
// caller shows the message and ends the process.
StartupConfig LoadConfigAtStart();

// True when the user's language (LC_ALL, LC_MESSAGES or LANG) is Chinese.
bool IsChineseUserLanguage();

// The operating system as text, e.g. "Linux 6.1.0-18-amd64 x86_64".
std::string OsVersionText();

}  // namespace solvane

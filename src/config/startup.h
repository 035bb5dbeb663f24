// Loading the configuration at program start, shared by both programs.
#pragma once

#include <string>
#include <string_view>

namespace solvane {

struct StartupConfig {
  bool ok = false;
  // On failure: the message for the user (UTF-8, Chinese when the user's
  // language is Chinese, else English), what went wrong as an English
  // sentence (ConfigErrorSentence) and the log line written.
  std::string userMessage;
  std::string reason;
  std::string logLine;
  // On success: the run counter of this start.
  int runCount = 0;
};

// What a start does to the settings kept between runs: the desktop program
// makes the settings key at its first start and counts its runs; the
// command line only reads them, so a command leaves the user's
// configuration folder as it found it.
enum class SettingsAtStart { kCreateAndCount, kReadOnly };

// Runs InitSoftCfg. On success, with kCreateAndCount, makes sure the
// settings key exists and counts the run. On failure writes "Get config
// failed! Ver: ... Svn: ... OS: ... " followed by the loader's error text to
// the log and returns the texts; the caller shows the message and ends the
// process.
StartupConfig LoadConfigAtStart(SettingsAtStart settings = SettingsAtStart::kCreateAndCount);

// The loader's short error text ("ReadBaseCfg err 1") as a sentence a user
// understands, naming the file at fault.
std::string ConfigErrorSentence(std::string_view errorText);

// True when the user's language (LC_ALL, LC_MESSAGES or LANG) is Chinese.
bool IsChineseUserLanguage();

// The operating system as text, e.g. "Linux 6.1.0-18-amd64 x86_64".
std::string OsVersionText();

}  // namespace solvane

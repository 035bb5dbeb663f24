/*
 * Turns an allocation failure into a log line and texts for the user. InstallAllocFailurePrompt
 * stores the prompt and registers HandleAllocFailure with the tracked allocator, which calls it
 * when an allocation fails. The handler logs the failed size, asks whether to retry when retrying
 * may help, and otherwise shows the final message.
 */
#include "config/diag_memory.h"

#include <atomic>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "config/langtext.h"

namespace solvane {

namespace {

// Atomic because the handler can run on whichever thread's allocation failed.
std::atomic<MemoryPrompt> memoryPrompt{nullptr};

std::u16string FailedText(const AllocFailure& failure) {
  // For a request of 4096 bytes this gives the "AllocMemFailed" text followed by ": 4096".
  return GetLangText("AllocMemFailed") + u": " + ToUtf16(std::to_string(failure.requestBytes));
}

// Ignores offerRetry and always answers "exit".
bool StderrPrompt(const std::u16string& message, bool) {
  std::fprintf(stderr, "solvane: %s\n", ToUtf8(message).c_str());
  return false;
}

bool HandleAllocFailure(const AllocFailure& failure) {
  MemoryPrompt prompt = memoryPrompt.load();
  if (prompt == nullptr) prompt = StderrPrompt;
  LogLine(ToUtf8(FailedText(failure)));
  // If the user refuses a retry, false is returned without showing the final text. That text is
  // shown only when retrying could not help.
  if (failure.retryMayHelp && prompt(AllocRetryMessage(failure), true)) return true;
  const std::u16string final = AllocFinalMessage(failure);
  if (!failure.retryMayHelp) prompt(final, false);
  return false;
}

}  // namespace

std::u16string AllocRetryMessage(const AllocFailure& failure) {
  return FailedText(failure) + u"\n" + GetLangText("CloseOtherProgram");
}

std::u16string AllocFinalMessage(const AllocFailure& failure) {
  std::u16string text = FailedText(failure);
  if (failure.needs64BitOs) text += u"\n" + GetLangText("NeedUseOs64");
  return text;
}

void InstallAllocFailurePrompt(MemoryPrompt prompt) {
  memoryPrompt.store(prompt);
  SetAllocFailureHandler(HandleAllocFailure);
}

}  // namespace solvane

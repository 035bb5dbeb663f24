// What the user is told when memory runs out: the tracked allocator's failure
// handler, built from the language texts "AllocMemFailed",
// "CloseOtherProgram" and "NeedUseOs64".
#pragma once

#include <string>

#include "base/trackedalloc.h"

namespace solvane {

// Shows message to the user. With offerRetry the user chooses between
// "Retry" (answer true) and "Exit" (false); without it the message is only
// shown before the process ends.
using MemoryPrompt = bool (*)(const std::u16string& message, bool offerRetry);

// Installs the handler into the allocator. A null prompt writes the message
// to standard error and never retries (the command line).
void InstallAllocFailurePrompt(MemoryPrompt prompt);

// The texts the handler shows: the retry question, or the final message.
std::u16string AllocRetryMessage(const AllocFailure& failure);
std::u16string AllocFinalMessage(const AllocFailure& failure);

}  // namespace solvane

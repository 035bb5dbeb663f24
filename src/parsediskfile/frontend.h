// What the scan engine asks of a front end (the Qt window, the command
// line): the notices that the window handles (results pending, results
// ready, results page refresh, device lost), message boxes and yes/no
// questions. The engine has no user interface of its own; it calls these
// from its worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace solvane {

// The device-lost question: posted by the scan reader, answered once by the
// front end with Retry or Cancel. The reader waits for the answer, but also
// stops waiting when the scan is stopped or the program is closing, so a
// window that closes without answering never leaves the reader hanging.
class DeviceLostPrompt {
 public:
  explicit DeviceLostPrompt(std::u16string text) : text_(std::move(text)) {}

  // "UsbNeedRetry", a space and the device's display name.
  const std::u16string& Text() const { return text_; }

  // The front end's answer; only the first counts.
  void Answer(bool retry);
  // The reader gave up waiting (the scan stopped): a front end that still
  // shows the question may close it.
  bool Withdrawn() const { return withdrawn_.load(); }
  bool Answered() const;

  // Engine side: waits until answered or until giveUp says so (checked every
  // pollMs and on Wake). Answers true for Retry; nothing when it gave up.
  enum class Outcome { kRetry, kCancel, kGaveUp };
  template <typename GiveUp>
  Outcome Wait(GiveUp giveUp, int pollMs = 100);
  void Withdraw();
  void Wake() { changed_.notify_all(); }

 private:
  std::u16string text_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  bool retry_ = false;
  std::atomic<bool> withdrawn_{false};
};

class ScanFrontEnd {
 public:
  virtual ~ScanFrontEnd() = default;

  // Results pending (0x466): the scan's assembly begins. Must not block.
  virtual void ResultsPending() {}
  // Results ready (0x467): the found volumes are published. Must not block.
  virtual void ResultsReady() {}
  // Results page refresh (0x468). Must not block.
  virtual void ResultsRefresh() {}
  // Device lost (0x496): show the prompt and answer it later (from any
  // thread). Must not block; the reader waits on the prompt itself.
  virtual void DeviceLost(std::shared_ptr<DeviceLostPrompt> prompt) = 0;

  // A message box; may block until the user closes it.
  virtual void ShowMessage(const std::u16string& text) = 0;
  // A question with two buttons; true for the first (yes). May block.
  virtual bool AskYesNo(const std::u16string& text, const std::u16string& yes, const std::u16string& no) = 0;
};

// ---------------------------------------------------------------------------

inline void DeviceLostPrompt::Answer(bool retry) {
  {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    retry_ = retry;
  }
  changed_.notify_all();
}

inline bool DeviceLostPrompt::Answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

inline void DeviceLostPrompt::Withdraw() {
  withdrawn_ = true;
  changed_.notify_all();
}

template <typename GiveUp>
DeviceLostPrompt::Outcome DeviceLostPrompt::Wait(GiveUp giveUp, int pollMs) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (answered_) return retry_ ? Outcome::kRetry : Outcome::kCancel;
    lock.unlock();
    const bool stop = giveUp();
    lock.lock();
    if (answered_) continue;
    if (stop) return Outcome::kGaveUp;
    changed_.wait_for(lock, std::chrono::milliseconds(pollMs));
  }
}

}  // namespace solvane

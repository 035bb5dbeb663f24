/*
 * Runs the online configuration refresh and keeps what it produced. StartOnlineRefresh starts one
 * worker thread that runs RefreshOnlineConfig. The worker fetches the WebParam address up to
 * kFetchAttempts times, decodes the body with BodyText and passes it to ApplyOnlineConfig.
 * ApplyOnlineConfig splits the text into <p> items, merges each one through AcceptOnlineValue into
 * the variant table, then rebuilds the support links and the update notice from that table.
 * Results live in one OnlineState: its mutex guards links and notice, while done and stop are
 * atomics shared by the worker and the main thread.
 */
#include "config/online.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "config/buildinfo.h"
#include "config/softcfg.h"
#include "config/softcfg_internal.h"
#include "platform/httpfetch.h"

namespace solvane {

namespace {

// The count includes the first fetch. Each later attempt waits kAttemptPause first, so an address
// that keeps failing costs about four seconds of waiting plus the fetch times.
constexpr int kFetchAttempts = 5;
constexpr auto kAttemptPause = std::chrono::milliseconds(1000);
// Bodies are read as text in pieces of 1024 characters; the cap keeps the
// whole answer small.
constexpr std::size_t kMaxOnlineTextBytes = 256 * 1024;
// ApplyOnlineConfig reads "link1" to "link5" by this count.
constexpr int kSupportLinkCount = 5;

// A help key may be set to an empty value, which hides the link, or to an https address; see
// AcceptOnlineValue.
constexpr std::u16string_view kHelpKeys[] = {
    u"HelpSoft",   u"HelpParam",  u"HelpDeep",   u"HelpFileSel", u"VideoHelp",
    u"HelpDelete", u"HelpFormat", u"HelpUsbDev", u"HelpRecycle", u"HelpPartLost",
};
constexpr std::u16string_view kLinkKeys[] = {u"Link1", u"Link2", u"Link3", u"Link4", u"Link5"};
constexpr std::u16string_view kUpdateKeys[] = {u"MustUpdate", u"NeedUpdate"};

// Links and notice are read and written only under mutex. done and stop are atomic because both
// threads touch them. worker and started are touched only by StartOnlineRefresh and
// StopOnlineRefresh.
struct OnlineState {
  std::mutex mutex;
  std::vector<SupportLink> links;
  UpdateNotice notice;
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};
  std::thread worker;
  bool started = false;
};

// A function-local static, created on first use, so it exists before any worker thread starts.
OnlineState& Online() {
  static OnlineState state;
  return state;
}

bool IsHttps(std::u16string_view address) { return platform::IsHttpsAddress(ToUtf8(address)); }

template <std::size_t N>
bool IsOneOf(std::u16string_view key, const std::u16string_view (&keys)[N]) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// The filter of the online items (see online.h).
bool AcceptOnlineValue(std::u16string_view key, std::u16string_view value) {
  // Keys are compared exactly, with their case as written here and without the ":" that
  // MergeSoftLineInto strips before calling.
  if (IsOneOf(key, kHelpKeys)) return value.empty() || IsHttps(value);
  if (IsOneOf(key, kLinkKeys)) {
    // A link value is "<caption>*<address>". Only the text after the first "*" must be https:
    // "Forum*" followed by an https address passes, while "Forum" with no star is rejected.
    auto star = value.find(u'*');
    return star != std::u16string_view::npos && IsHttps(value.substr(star + 1));
  }
  if (IsOneOf(key, kUpdateKeys)) {
    auto first = value.find(u'*');
    if (first == std::u16string_view::npos) return false;
    // The address is everything after the second "*". The build and message parts are checked
    // later by ParseUpdateNotice, not here.
    auto second = value.find(u'*', first + 1);
    return second != std::u16string_view::npos && IsHttps(value.substr(second + 1));
  }
  // Any other key is dropped for online text, even one that kAcceptedKeys allows.
  return false;
}

// The body as text: UTF-16LE when it starts with its byte-order mark, else
// UTF-8 (a leading mark dropped).
std::u16string BodyText(const std::string& body) {
  // UTF-16LE is recognised only by its FF FE mark. A trailing odd byte is dropped by the i + 1 <
  // size bound.
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF && static_cast<unsigned char>(body[1]) == 0xFE) {
    std::u16string text;
    for (std::size_t i = 2; i + 1 < body.size(); i += 2) {
      // The low byte comes first: bytes 41 00 give u'A'.
      text +=
          static_cast<char16_t>(static_cast<unsigned char>(body[i]) | (static_cast<unsigned char>(body[i + 1]) << 8));
    }
    return text;
  }
  std::u16string text = ToUtf16(body);
  // A UTF-8 byte-order mark decodes to U+FEFF and is removed here.
  if (!text.empty() && text.front() == u'\uFEFF') text.erase(0, 1);
  return text;
}

}  // namespace

bool ParseUpdateNotice(std::u16string_view value, std::u16string& message, std::u16string& address) {
  auto first = value.find(u'*');
  // first == 0 rejects a value that has no build before the star.
  if (first == std::u16string_view::npos || first == 0) return false;
  // The build number: leading decimal digits, as a C conversion reads them.
  unsigned long long build = 0;
  // Digits stop at the first non-digit, so "12a*..." gives build 12 and "a1*..." gives 0.
  for (std::size_t i = 0; i < first && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    // Clamping at 1 << 40 keeps build * 10 from overflowing on a long digit run.
    build = std::min<unsigned long long>(build * 10 + (value[i] - u'0'), 1ull << 40);
  }
  // An equal build is not newer, so a notice for build N is ignored by a program of build N.
  if (build <= kProgramBuild) return false;
  auto rest = value.substr(first + 1);
  auto second = rest.find(u'*');
  if (second == std::u16string_view::npos) return false;
  std::u16string_view msg = rest.substr(0, second);
  std::u16string_view addr = rest.substr(second + 1);
  // On every false return the out parameters are left untouched, so NeedUpdate can be tried into
  // the same notice after MustUpdate fails.
  if (msg.empty() || addr.empty()) return false;
  message = std::u16string(msg);
  address = std::u16string(addr);
  return true;
}

std::vector<std::u16string> SplitOnlineItems(std::u16string_view text) {
  std::vector<std::u16string> items;
  while (true) {
    // An item runs from just after "<p>" to the next "</p>". The tags are case sensitive. Example:
    // "x<p>A</p>y<p>B" gives "A" and "B", because with no closing tag the rest of the text is the
    // last item.
    auto open = text.find(u"<p>");
    if (open == std::u16string_view::npos) break;
    text.remove_prefix(open + 3);
    auto close = text.find(u"</p>");
    items.emplace_back(text.substr(0, close));
    if (close == std::u16string_view::npos) break;
  }
  return items;
}

void ApplyOnlineConfig(std::u16string_view text) {
  // Items use the Base.dat version, so lines like "Default-Link1:..." or "<version>-Link1:..." are
  // taken, the same as archive lines.
  std::u16string version = GetBaseCfg("Version");
  for (const auto& item : SplitOnlineItems(text)) {
    detail::MergeSoftLineInto(item, version, &AcceptOnlineValue);
  }
  std::vector<SupportLink> links;
  for (int n = 1; n <= kSupportLinkCount; ++n) {
    // Read back through GetSoftCfg, so a link combines the archive values with any online value
    // just merged, and a version-specific value wins over a Default one.
    std::u16string value = GetSoftCfg("link" + std::to_string(n));
    if (value.empty()) continue;
    auto star = value.find(u'*');
    // A value with no "*" becomes a caption with an empty address.
    if (star == std::u16string::npos) {
      links.push_back({value, {}});
    } else {
      links.push_back({value.substr(0, star), value.substr(star + 1)});
    }
  }
  UpdateNotice notice;
  // MustUpdate takes precedence. NeedUpdate is looked at only when MustUpdate does not parse or is
  // not newer.
  if (ParseUpdateNotice(GetSoftCfg("MustUpdate"), notice.message, notice.address)) {
    notice.kind = UpdateNoticeKind::kMustUpdate;
  } else if (ParseUpdateNotice(GetSoftCfg("NeedUpdate"), notice.message, notice.address)) {
    notice.kind = UpdateNoticeKind::kNeedUpdate;
  }
  // Links and notice are built outside the lock and swapped in together, so a reader holding the
  // mutex sees both old or both new.
  auto& state = Online();
  std::lock_guard lock(state.mutex);
  state.links = std::move(links);
  state.notice = std::move(notice);
}

void RefreshOnlineConfig() {
  auto& state = Online();
  // An empty value ends the refresh at once, with done set, so the interface does not wait for it.
  std::string address = GetSoftCfgUtf8("WebParam");
  if (address.empty()) {
    state.done = true;
    return;
  }
  if (!platform::IsHttpsAddress(address)) {
    LogLine("Online configuration skipped: not an https address");
    state.done = true;
    return;
  }
  platform::HttpFetchOptions options;
  options.maxBodyBytes = kMaxOnlineTextBytes;
  options.stop = &state.stop;
  std::u16string text;
  // The loop retries while no text has arrived, so a successful fetch whose body decodes empty
  // also leads to another attempt. stop ends the loop between attempts and also reaches the fetch
  // through options.
  for (int attempt = 0; attempt < kFetchAttempts && text.empty() && !state.stop; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kAttemptPause);
    auto result = platform::FetchHttpsText(address, options);
    if (result.ok) text = BodyText(result.body);
  }
  // A stop that comes during the last fetch discards its text instead of changing the
  // configuration.
  if (!text.empty() && !state.stop) ApplyOnlineConfig(text);
  state.done = true;
}

void StartOnlineRefresh() {
  auto& state = Online();
  // started is never cleared, so a second start after a stop does nothing.
  if (state.started) return;
  state.started = true;
  state.stop = false;
  state.worker = std::thread([] {
    ThreadScope scope("RefreshOnlineConfigThread");
    RefreshOnlineConfig();
  });
}

void StopOnlineRefresh() {
  auto& state = Online();
  // The retry loop and the fetch both see stop (the fetch through options.stop). join then waits
  // for the current attempt to return.
  state.stop = true;
  if (state.worker.joinable()) state.worker.join();
}

std::vector<SupportLink> SupportLinks() {
  auto& state = Online();
  std::lock_guard lock(state.mutex);
  return state.links;
}

UpdateNotice PendingUpdateNotice() {
  auto& state = Online();
  std::lock_guard lock(state.mutex);
  return state.notice;
}

bool IsOnlineRefreshDone() { return Online().done; }

// Leaves stop, started and the worker untouched.
void ResetOnlineStateForTesting() {
  auto& state = Online();
  std::lock_guard lock(state.mutex);
  state.links.clear();
  state.notice = {};
  state.done = false;
}

}  // namespace solvane

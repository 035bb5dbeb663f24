// The online configuration refresh: once after start a background thread
// fetches the text at the variant's "WebParam" address and merges its items
// into the variant configuration. An empty "WebParam" means no network access
// at all.
//
// The text comes from outside, so only https addresses are fetched (with
// certificate checks), and an item may only set these keys:
//   HelpSoft, HelpParam, HelpDeep, HelpFileSel, VideoHelp, HelpDelete,
//   HelpFormat, HelpUsbDev, HelpRecycle, HelpPartLost   (help addresses)
//   Link1 ... Link5                                    (support links)
//   MustUpdate, NeedUpdate                             (update notices)
// and every address it gives must be an https address (an empty help value,
// which hides the help link, is accepted). Other items are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace solvane {

// A support link of the support dialog.
struct SupportLink {
  std::u16string caption;
  std::u16string address;
};

enum class UpdateNoticeKind : unsigned char { kNone, kMustUpdate, kNeedUpdate };

struct UpdateNotice {
  UpdateNoticeKind kind = UpdateNoticeKind::kNone;
  std::u16string message;
  std::u16string address;
};

// An update value '<build>*<message>*<address>': true when the "*" stands at
// position 1 or later, the build before it is newer than this program's, and
// message and address are both non-empty.
bool ParseUpdateNotice(std::u16string_view value, std::u16string& message, std::u16string& address);

// Cuts the fetched text into its items: the texts between each "<p>" and the
// next "</p>".
std::vector<std::u16string> SplitOnlineItems(std::u16string_view text);

// Merges items into the variant configuration (only the keys listed above),
// then rebuilds the support links and the update notice. Used by the refresh
// with the fetched text; callable directly with a text for tests.
void ApplyOnlineConfig(std::u16string_view text);

// Fetches and applies the online text (steps of the refresh, on the calling
// thread). Fails silently.
void RefreshOnlineConfig();

// Starts RefreshOnlineConfig on its own thread (once); StopOnlineRefresh asks
// it to end and waits for it. Both are for the main thread.
void StartOnlineRefresh();
void StopOnlineRefresh();

// Results of the refresh, for the user interface.
std::vector<SupportLink> SupportLinks();
UpdateNotice PendingUpdateNotice();
bool IsOnlineRefreshDone();

}  // namespace solvane

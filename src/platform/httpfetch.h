// Fetching a short text over HTTPS, for the online configuration refresh.
// Only https addresses are fetched (redirects included), with certificate
// and host-name checks; the body is capped so a hostile server cannot make
// the program hold an unbounded answer.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace solvane::platform {

struct HttpFetchOptions {
  long connectTimeoutMs = 30000;
  // A transfer that moves no byte for this long is abandoned (the send and
  // receive time-out).
  long ioTimeoutMs = 30000;
  // Further tries when the connection itself fails, after a pause.
  int connectRetries = 3;
  long retryBackoffMs = 2000;
  std::size_t maxBodyBytes = 256 * 1024;
  // When set and true, the fetch ends as soon as it can.
  const std::atomic<bool>* stop = nullptr;
};

struct HttpFetchResult {
  bool ok = false;    // status 200 and a body within the cap
  long status = 0;    // HTTP status, 0 when none arrived
  std::string body;   // raw bytes of the body when ok
  std::string error;  // short reason when not ok
};

// True when the address is an absolute https address.
bool IsHttpsAddress(std::string_view url);

HttpFetchResult FetchHttpsText(const std::string& url, const HttpFetchOptions& options = {});

}  // namespace solvane::platform

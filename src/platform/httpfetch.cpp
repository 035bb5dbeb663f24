/*
 * Fetches one HTTPS resource into memory with libcurl, retrying only when the connection itself
 * fails. FetchHttpsText checks the address, sets up libcurl once per process, then runs up to
 * connectRetries + 1 attempts, each with a fresh handle. WriteBody and Progress share one Sink per
 * attempt: the first stops the transfer when the body would pass the cap, the second when the
 * caller's stop flag turns true.
 */
#include "platform/httpfetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace solvane::platform {

namespace {

// Per-attempt state handed to both callbacks through their user pointer; overflow tells a cap stop
// apart from other failures.
struct Sink {
  std::string* body;
  std::size_t maxBytes;
  bool overflow = false;
  const std::atomic<bool>* stop;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * count;
  // Returning fewer bytes than offered makes libcurl abort the transfer with a write error, so
  // nothing past maxBytes is ever stored.
  if (sink->body->size() + bytes > sink->maxBytes) {
    sink->overflow = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, bytes);
  return bytes;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  // A nonzero return aborts the transfer, so a stop request ends a slow download without waiting
  // for a time-out.
  return (sink->stop != nullptr && sink->stop->load()) ? 1 : 0;
}

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsConnectFailure(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_OPERATION_TIMEDOUT ||
         code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
}

// A null stop pointer means the fetch can never be stopped.
bool Stopped(const HttpFetchOptions& options) { return options.stop != nullptr && options.stop->load(); }

}  // namespace

bool IsHttpsAddress(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  for (char c : url) {
    // Spaces, control bytes and DEL are refused anywhere in the address; bytes of 0x80 and above
    // pass because of the unsigned cast.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

HttpFetchResult FetchHttpsText(const std::string& url, const HttpFetchOptions& options) {
  HttpFetchResult result;
  if (!IsHttpsAddress(url)) {
    result.error = "not an https address";
    return result;
  }
  GlobalInitOnce();
  for (int attempt = 0; attempt <= options.connectRetries; ++attempt) {
    if (attempt > 0) {
      // Back off in short steps so a stop request is seen quickly.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.retryBackoffMs);
      while (std::chrono::steady_clock::now() < until) {
        // A stop during the pause returns the failed result of the previous attempt.
        if (Stopped(options)) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (Stopped(options)) return result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
      result.error = "curl init failed";
      return result;
    }
    std::string body;
    Sink sink{&body, options.maxBodyBytes, false, options.stop};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Both the first request and every redirect are held to https, so a redirect to plain http
    // fails instead of being followed.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which matters when fetches run off the
    // main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The idle limit is in whole seconds with a floor of one: 30000 ms gives 30 s, 500 ms gives 1
    // s.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, options.ioTimeoutMs / 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.status = status;
    if (code == CURLE_OK) {
      // A completed transfer with any status other than 200, redirects already followed, is a
      // failure and is not retried.
      if (status != 200) {
        result.error = "status " + std::to_string(status);
        return result;
      }
      result.ok = true;
      result.body = std::move(body);
      return result;
    }
    result.error = sink.overflow ? "body too large" : curl_easy_strerror(code);
    // Retries only when no status arrived and the failure is one of the connect or send/receive
    // errors; a body over the cap or a stop request ends at once.
    if (sink.overflow || !IsConnectFailure(code) || status != 0) return result;
  }
  // Reached after the last failed attempt, with that attempt's error and status.
  return result;
}

}  // namespace solvane::platform

// Event reports: fixed 1104-byte records sent over TCP to a report server.
//
// Nothing is ever sent unless the user joined the improvement programme
// (settings value "JoinImproveSoft" is "1") and the server is configured
// (settings values "ReportServer" and "ReportPort"; there is no built-in
// server, so a fresh install sends nothing). A record carries the event
// code, a machine text naming the system (no unique identifier) and the
// event text, from which anything that looks like a path is removed.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace solvane {

inline constexpr std::size_t kEventRecordBytes = 1104;
inline constexpr u32 kEventRecordVersion = 0x0101;
inline constexpr std::size_t kEventMachineIdChars = 64;
inline constexpr std::size_t kEventTextChars = 1024;
inline constexpr int kEventSendTimeoutMs = 7000;
inline constexpr std::size_t kEventReplyMaxBytes = 100;

// Settings values (the settings file of registry.h).
inline constexpr std::string_view kRegReportServer = "ReportServer";  // host name or address
inline constexpr std::string_view kRegReportPort = "ReportPort";      // 1..65535

// Event codes named by the program.
inline constexpr u32 kEventLastRunFailed = 1;

using EventRecord = std::array<u8, kEventRecordBytes>;

// The record, little-endian:
//   0x000  4  magic "DST "
//   0x004  4  record length, 1104
//   0x008  2  version, 0x0101
//   0x00A  4  event code
//   0x00E 65  machine text (ASCII, zero-terminated, at most 64 characters)
//   0x04F 1025 event text (ASCII, zero-terminated, at most 1024 characters)
// Characters outside printable ASCII become "?".
EventRecord BuildEventRecord(u32 code, std::string_view machineId, std::string_view text);

// The event text as it may leave the machine: every word holding a "/" or a
// "\" (a path or a file name with its folder) is replaced by "<path>".
std::string ScrubEventText(std::string_view text);

// Where and whether to send.
struct EventReportTarget {
  std::string host;
  std::string port;
  bool joined = false;
  bool Usable() const { return joined && !host.empty() && !port.empty(); }
};
// From the settings values; empty (nothing sent) when unset.
EventReportTarget ReadEventReportTarget();
// Tests only: where targets come from (null restores the settings).
using EventReportTargetSource = EventReportTarget (*)();
void SetEventReportTargetSourceForTesting(EventReportTargetSource source);

// The machine text: "Linux <kernel release> <architecture>" unless set.
void SetEventMachineId(std::string_view machineId);
std::string EventMachineId();

// Connects (time-out timeoutMs for the connection and for each transfer),
// sends the whole record, reads a reply of at most 100 bytes when reply is
// not null, and closes. A failed connection logs the "ConectFailedCode"
// text with the socket error.
bool SendEventRecord(const EventReportTarget& target, const EventRecord& record, std::string* reply,
                     int timeoutMs = kEventSendTimeoutMs);

// Builds a record and queues it for the sender thread (queued) or sends it
// at once. False when it was dropped (no consent, no server, queue full) or
// sending failed.
bool ReportEvent(bool queued, u32 code, std::string_view text);

// The sender thread, which also takes the allocator's integrity events.
// Start once at program start; Stop at exit drops what is still queued
// after the record in flight.
void StartEventReportSender();
void StopEventReportSender();
// Tests: waits until the queue is empty and nothing is in flight, at most
// timeoutMs; true when it emptied.
bool WaitEventQueueEmpty(int timeoutMs);

}  // namespace solvane

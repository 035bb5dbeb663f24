// The container a camera-video scan looks for. The number is what the scan
// setup and the keep rule of the finished volumes carry (0 off).
#pragma once

#include <optional>
#include <string_view>

namespace solvane {

enum class VideoFormat : int { kNone = 0, kMp4 = 1, kMov = 2, kMts = 3 };

constexpr int VideoFormatCode(VideoFormat format) { return static_cast<int>(format); }

constexpr VideoFormat VideoFormatOfCode(int code) {
  return code >= 1 && code <= 3 ? static_cast<VideoFormat>(code) : VideoFormat::kNone;
}

// "mp4", "mov" or "mts" (the names the camera dialog and the command line
// offer); nothing for any other text.
constexpr std::optional<VideoFormat> ParseVideoFormat(std::string_view name) {
  if (name == "mp4") return VideoFormat::kMp4;
  if (name == "mov") return VideoFormat::kMov;
  if (name == "mts") return VideoFormat::kMts;
  return std::nullopt;
}

constexpr std::string_view VideoFormatName(VideoFormat format) {
  switch (format) {
    case VideoFormat::kMp4: return "mp4";
    case VideoFormat::kMov: return "mov";
    case VideoFormat::kMts: return "mts";
    case VideoFormat::kNone: break;
  }
  return "";
}

}  // namespace solvane

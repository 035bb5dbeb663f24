// The program's own version and build number.
#pragma once

namespace solvane {

inline constexpr const char* kProgramVersionText = "28.1.0";
inline constexpr unsigned kProgramBuild = 6919;

}  // namespace solvane

// Common.Version.h - the version of the system: the client reports it and compares it with a
// server's, number by number.
#pragma once

#include <string_view>

namespace kestrova {

//! The version text "major.minor.build".
inline constexpr std::string_view KSVersion = "1.3.18";
//! The parts of KSVersion.
inline constexpr int KSVersionMajor = 1;
inline constexpr int KSVersionMinor = 3;
inline constexpr int KSVersionBuild = 18;

}  // namespace kestrova

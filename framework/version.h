// Version of the model and the date of its last change.
#pragma once

namespace ruvel_version {
inline constexpr const char* kNumber = "0.1.0";
inline constexpr const char* kLastChangeDate = "2026-12-14";
inline constexpr const char* kLastChangeTime = "10:00";
// Date and time this build was compiled (build_info.cpp).
const char* build_date();
const char* build_time();
}  // namespace ruvel_version

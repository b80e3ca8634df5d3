#pragma once
// What the settings page shows of one coding agent: installed or not, where, the first line of
// its "--version", and the sign-in assessment of its default login type.
//
// Threads: any thread but the event loop (the version probe blocks for up to 10 s). Never fails.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/catalogue.hpp"

namespace zorv::backends {

struct BackendStatus {
  std::string id;
  std::string title;
  bool installed = false;
  std::optional<std::string> binary_path;  // UTF-8, invalid bytes as U+FFFD
  bool authenticated = false;
  std::string auth_validity;  // "valid", "unverified", "invalid" or "none"
  std::string auth_detail;
  std::optional<std::string> version_first_line;
  std::vector<std::string> login_types;
  std::string default_login_type;
  bool operator==(const BackendStatus&) const = default;
};

// The fields in the order above; null for an absent path or version.
nlohmann::ordered_json to_json(const BackendStatus& s);

// The version probe's bound: a probe still running then is killed with its process group and
// reaped; each stream keeps at most kVersionCaptureBytes (only its first line is read).
inline constexpr std::chrono::seconds kVersionProbeLimit{10};
inline constexpr std::size_t kVersionCaptureBytes = 65536;
inline constexpr std::size_t kVersionLineChars = 200;

// The first line of `bytes` that is not blank after trimming (lines end at "\n", one "\r"
// before it dropped; invalid UTF-8 as U+FFFD), cut to 200 characters; none when every line is
// blank.
std::optional<std::string> first_line(std::string_view bytes);
// `exe --version` with standard input from /dev/null: the first line of its standard output,
// else of its standard error; none when it cannot start, does not end within 10 s or prints no
// line. Its exit status is not looked at.
std::optional<std::string> version_first_line(const std::filesystem::path& exe);
BackendStatus status_for(const BackendSpec& spec);

}  // namespace zorv::backends

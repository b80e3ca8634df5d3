/*
 * Collects the facts about one coding agent and turns them into JSON. status_for looks up the
 * binary and assesses the sign-in separately, and runs the version probe just when a binary was
 * found. The probe's captured output goes through first_line, which picks the one line to show. A
 * missing binary or a failed probe leaves its fields empty and does not stop the rest.
 */
#include "backends/status.hpp"

#include <nlohmann/json.hpp>

#include "backends/sign_in.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace zorv::backends {

namespace {

// A probe that outlives its limit is stopped at once: it only had to print one line.
constexpr std::chrono::milliseconds kProbeKillGrace{100};

}  // namespace

nlohmann::ordered_json to_json(const BackendStatus& s) {
  using J = nlohmann::ordered_json;
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // output.
  J j;
  j["id"] = s.id;
  j["title"] = s.title;
  j["installed"] = s.installed;
  j["binary_path"] = s.binary_path ? J(*s.binary_path) : J();
  j["authenticated"] = s.authenticated;
  j["auth_validity"] = s.auth_validity;
  j["auth_detail"] = s.auth_detail;
  j["version_first_line"] = s.version_first_line ? J(*s.version_first_line) : J();
  j["login_types"] = s.login_types;
  j["default_login_type"] = s.default_login_type;
  return j;
}

std::optional<std::string> first_line(std::string_view bytes) {
  const std::string decoded = text::from_utf8_lossy(bytes);
  // `rest` and `line` are views into `decoded`, which is why the result is copied into a string of
  // its own. For "\n\r\nv1.2\n" two blank lines are passed over and "v1.2" is returned.
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) return std::string(text::cut_to_chars(line, kVersionLineChars));
  }
  return std::nullopt;
}

std::optional<std::string> version_first_line(const std::filesystem::path& exe) {
  std::error_code ec;
  // A relative PATH entry gives a relative path: the probe needs it absolute.
  const auto absolute = std::filesystem::absolute(exe, ec);
  if (ec) return std::nullopt;
  process::Options opts;
  opts.args = {"--version"};
  opts.timeout = kVersionProbeLimit;
  opts.kill_grace = kProbeKillGrace;
  opts.max_capture_bytes = kVersionCaptureBytes;
  const auto probe = process::run(absolute.native(), opts);
  // Output of a stopped probe is dropped, even if a line had already arrived.
  if (!probe || probe->timed_out || probe->cancelled) return std::nullopt;
  if (auto line = first_line(probe->out)) return line;
  return first_line(probe->err);
}

BackendStatus status_for(const BackendSpec& spec) {
  BackendStatus s;
  s.id = std::string(spec.id);
  s.title = std::string(spec.title);
  const auto exe = find_binary(spec);
  // Assessed whether or not a binary was found, so an agent can be signed in without being
  // installed.
  const AuthAssessment auth = gather_auth(spec, spec.default_login_type);
  s.installed = exe.has_value();
  if (exe) {
    s.binary_path = text::from_utf8_lossy(exe->native());
    s.version_first_line = version_first_line(*exe);
  }
  s.authenticated = auth.authenticated;
  s.auth_validity = auth.validity ? std::string(auth_state_word(*auth.validity)) : "none";
  s.auth_detail = auth.detail;
  for (const auto t : spec.login_types) s.login_types.emplace_back(t);
  s.default_login_type = std::string(spec.default_login_type);
  return s;
}

}  // namespace zorv::backends

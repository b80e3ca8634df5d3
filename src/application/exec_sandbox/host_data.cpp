/*
 * Supplies the engine-free parts of the host functions: random numbers, capped log lines and look
 * summaries.
 */
#include "exec_sandbox/host_data.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "exec_sandbox/job.hpp"
#include "json/json.hpp"

namespace zorv::exec_sandbox {

// A xorshift64* step. The state must not be zero, since zero would stay zero.
double next_random(std::uint64_t& state) {
  std::uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  const std::uint64_t bits = (x * 0x2545F4914F6CDD1DULL) >> 11;
  // 53 bits fit a double exactly, so the result lies in [0, 1).
  return static_cast<double>(bits) * 0x1.0p-53;
}

std::string log_line(std::string_view level, std::string_view joined) {
  std::string line;
  // Only "log" goes without a prefix: warn with "x" gives "[warn] x", and the prefix counts
  // towards the length limit.
  if (level == "log") {
    line = joined;
  } else {
    line.reserve(level.size() + joined.size() + 3);
    line += '[';
    line += level;
    line += "] ";
    line += joined;
  }
  return text::truncate_chars_with_ellipsis(line, kMaxLogLineChars);
}

void append_log(std::vector<std::string>& logs, std::string line) {
  if (logs.size() < kMaxLogLines) logs.push_back(std::move(line));
  else if (logs.size() == kMaxLogLines) logs.emplace_back(kLogCapMarker);
}

nlohmann::json look_summary(const nlohmann::json& look) {
  const auto member = [&](const char* key) -> nlohmann::json {
    if (!look.is_object()) return nullptr;
    auto it = look.find(key);
    return it == look.end() ? nlohmann::json(nullptr) : *it;
  };
  const nlohmann::json renders = member("renders");
  nlohmann::json s = nlohmann::json::object();
  s["id"] = member("id");
  s["name"] = member("name");
  s["createdAt"] = member("created_at");
  s["mode"] = member("mode");
  s["renders"] = renders.is_array() ? renders.size() : 0;
  // An empty object counts as overrides; a missing or null member does not.
  s["hasOverrides"] = !member("overrides").is_null();
  s["fromTemplate"] = !member("template_ref").is_null();
  return s;
}

}  // namespace zorv::exec_sandbox

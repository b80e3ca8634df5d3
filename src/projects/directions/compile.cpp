/*
 * Drives a caller-supplied model call until a reply holds an acceptable direction or the attempts
 * run out. Each reply goes through parse_compile_output, which cuts out the JSON object, parses it
 * and passes only its `direction` member to parse_and_validate. Whichever step refuses yields the
 * error whose message the next attempt quotes back to the model. One message list grows across the
 * attempts, so the retry carries the excerpt, the rejected reply and the correction in that order.
 */
#include "directions/compile.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "directions/creative_direction.hpp"
#include "json/json.hpp"

namespace zorv::direction {

namespace {

constexpr std::string_view kCompileEmDash = "\xE2\x80\x94";

AppError one_problem(std::string problem) {
  return AppError(app_error::InvalidDirection{{std::move(problem)}});
}

// An empty object shares the wording of a non-object, since neither yields a key. An object with
// `name` and `base_prompt` ends in "base_prompt, name".
std::string missing_direction_problem(const nlohmann::json& value) {
  std::vector<std::string> keys;
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  if (keys.empty()) return "compile output is not a JSON object with a 'direction' key";
  // std::string compares its chars as unsigned: byte order.
  std::sort(keys.begin(), keys.end());
  std::string problem = "compile output is missing the required 'direction' object ";
  problem += kCompileEmDash;
  problem += " top-level keys present: ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) problem += ", ";
    problem += keys[i];
  }
  return problem;
}

nlohmann::json model_message(std::string_view role, std::string content) {
  return nlohmann::json{{"role", role}, {"content", std::move(content)}};
}

}  // namespace

std::string excerpt_message(std::string_view excerpt) {
  std::string out = "Conversation excerpt:\n\n";
  out += excerpt;
  return out;
}

std::string correction_message(std::string_view error_text) {
  std::string out = "Your previous output was invalid: ";
  out += error_text;
  out += ". Re-emit ONLY the corrected JSON object ";
  out += kCompileEmDash;
  out += " raw JSON, no prose, no code fences.";
  return out;
}

std::expected<nlohmann::json, AppError> parse_compile_output(std::string_view reply) {
  auto cut = extract_json_object(reply);
  if (!cut) return std::unexpected(AppError(app_error::InvalidDirection{std::move(cut.error())}));

  auto value = json::parse_value(*cut);
  if (!value) {
    std::string problem = "compile output is not valid JSON: ";
    problem += value.error().message();
    problem += ' ';
    problem += kCompileEmDash;
    problem += " candidate began \"";
    problem += output_snippet(*cut);
    problem += '"';
    return std::unexpected(one_problem(std::move(problem)));
  }

  // A non-object takes end() in place of a lookup, so it and an object without the key meet the
  // same refusal. A null `direction` is found, and gets the type refusal instead.
  const auto found = value->is_object() ? value->find("direction") : value->end();
  if (found == value->end()) return std::unexpected(one_problem(missing_direction_problem(*value)));
  if (!found->is_object())
    return std::unexpected(one_problem("compile output 'direction' must be a JSON object"));
  // The member is written back to text because parse_and_validate takes text. Its record serves
  // only as the check and is dropped; the model's own value is what gets returned.
  if (auto checked = parse_and_validate(json::dump_compact(*found)); !checked)
    return std::unexpected(std::move(checked.error()));
  return std::move(*value);
}

std::expected<nlohmann::json, AppError> compile_direction_with_retry(const ModelCall& call,
                                                                     std::string_view excerpt) {
  std::vector<nlohmann::json> messages;
  messages.push_back(model_message("user", excerpt_message(excerpt)));
  std::optional<AppError> held;
  for (int attempt = 0; attempt < kCompileMaxAttempts; ++attempt) {
    const std::string_view system =
        attempt == 0 ? embedded::kCompileSystemPrompt : embedded::kCompileRetrySystemPrompt;
    // `held` is set here: a second attempt is reached only after the first stored its refusal.
    if (attempt > 0) messages.push_back(model_message("user", correction_message(held->message())));
    // `messages` is passed as an lvalue, so the call receives a copy and the list survives for the
    // retry.
    auto reply = call(messages, system);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto parsed = parse_compile_output(*reply);
    if (parsed) return parsed;
    held = std::move(parsed.error());
    // Moved from only after parsing is done with the reply.
    if (attempt == 0) messages.push_back(model_message("assistant", std::move(*reply)));
  }
  return std::unexpected(std::move(*held));
}

}  // namespace zorv::direction

/*
 * Assembles one prompt string in a fixed order: client and date, the filtered questionnaire
 * answers as JSON, an optional block of known facts, and a closing instruction. The answers pass
 * through a filter first, so empty questions never reach the model.
 */
#include "memory/guideline_request.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"

namespace zorv::memory {

namespace {

// A blank "answer" does not settle the matter but falls through to the dials test, where an empty
// object is enough: {"answer": "  ", "dials": {}} counts as answered.
bool question_is_answered(const nlohmann::json& question) {
  if (!question.is_object()) return false;
  if (const auto a = question.find("answer");
      a != question.end() && a->is_string() && !text::trim(a->get_ref<const std::string&>()).empty())
    return true;
  const auto d = question.find("dials");
  return d != question.end() && d->is_object();
}

nlohmann::json answered_questions_of(const nlohmann::json& answers) {
  nlohmann::json out = nlohmann::json::object();
  // Without this test items() would also walk an array and file its entries under "0", "1" and so
  // on.
  if (!answers.is_object()) return out;
  for (const auto& [id, question] : answers.items())
    if (question_is_answered(question)) out[id] = question;
  return out;
}

}  // namespace

std::string guideline_request_body(std::string_view client_name, const nlohmann::json& answers,
                                   std::string_view on_file,
                                   const std::optional<std::string>& section) {
  const nlohmann::json answered = answered_questions_of(answers);
  const std::string answers_text = answered.empty() ? std::string("{}") : json::dump_pretty(answered);
  std::string out = fmt::format(
      "Client: {}\nDate: {}\n\nQuestionnaire answers (JSON; only answered questions are "
      "present):\n{}\n",
      client_name, timefmt::date_ymd(clock().now_utc()), answers_text);
  if (!text::trim(on_file).empty())
    out += fmt::format("\nWhat is already on file about this brand:\n{}\n", on_file);
  if (section)
    out += fmt::format(
        "\nRedraft ONLY the `## {}` section. Return exactly that one section (heading line "
        "included), nothing else.\n",
        *section);
  else
    out += "\nReturn the full markdown document.\n";
  return out;
}

}  // namespace zorv::memory

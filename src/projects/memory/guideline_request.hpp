#pragma once
// zorv::memory guideline request: the one user message that asks the language model to draft a
// client's brand guidelines, or to redraft one of its sections, from the questionnaire answers
// and what the client's brain already holds.
//
// Pure apart from reading zorv::clock() for the date; never fails; any thread.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::memory {

// The request text: the client's name and today's UTC date, the answered questions as
// two-space JSON with sorted keys ("{}" when none), the on-file text when it is not blank
// (copied as given), then the instruction to redraft only `section` when one is given (an
// empty one too), else to return the whole document.
//
// A question (an entry of an object `answers`) is answered when its "answer" is a string that
// is not blank after trimming or its "dials" is an object; answered entries are copied whole.
// Any other `answers` value holds no answered question.
std::string guideline_request_body(std::string_view client_name, const nlohmann::json& answers,
                                   std::string_view on_file,
                                   const std::optional<std::string>& section);

}  // namespace zorv::memory

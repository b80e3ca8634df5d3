/*
 * Tests a reply's statements about finished changes against the outcomes of the tools run in the
 * turn, and rewrites the sentences those outcomes don't support. A check gathers the unsupported
 * claims, which can be turned into chat messages asking for a corrected draft. The settling step
 * then chooses between draft and revision, checks the choice again, and replaces any sentence that
 * still fails with a plain statement of doubt. Nothing is kept between calls: request, outcomes
 * and text are passed in each time, so a check and a later rewrite agree only if given the same
 * ones.
 */
#include "agent/claims_verify.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/internal/claims_evidence.hpp"
#include "agent/internal/claims_text.hpp"
#include "core/text.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxClaims = 8;
// Limits the result text alone, after its white space is collapsed; the tool name and "ok; result:
// " come on top.
constexpr std::size_t kOutcomeLineChars = 600;

std::string verify_join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The words of a text split at runs of white space, joined with one blank.
std::string verify_collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    if (text::is_white_space(text::next_code_point(s, pos))) {
      // Leading white space sets no flag because out is still empty, and trailing white space is
      // never written because no further character follows to flush it. "  a \n b " gives "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(s.substr(at, pos - at));
  }
  return out;
}

// The last piece of `s` split at the given single-byte separators that is not blank.
std::optional<std::string_view> verify_last_piece(std::string_view s, std::string_view separators) {
  std::size_t end = s.size();
  for (;;) {
    // With end at 0, end - 1 would wrap round and search the whole text again, so a text of
    // separators alone would never finish. For "A. B. " split at ".", the blank tail is skipped
    // and " B" is returned, untrimmed.
    const std::size_t cut = end == 0 ? std::string_view::npos : s.find_last_of(separators, end - 1);
    const std::size_t begin = cut == std::string_view::npos ? 0 : cut + 1;
    const std::string_view piece = s.substr(begin, end - begin);
    if (!text::trim(piece).empty()) return piece;
    if (cut == std::string_view::npos) return std::nullopt;
    end = cut;
  }
}

std::optional<std::string_view> verify_first_piece(std::string_view s,
                                                   std::string_view separators) {
  std::size_t begin = 0;
  // begin may equal the size after a trailing separator; that last empty piece then ends the
  // search with nullopt.
  while (begin <= s.size()) {
    const std::size_t cut = s.find_first_of(separators, begin);
    const std::size_t end = cut == std::string_view::npos ? s.size() : cut;
    const std::string_view piece = s.substr(begin, end - begin);
    if (!text::trim(piece).empty()) return piece;
    if (cut == std::string_view::npos) return std::nullopt;
    begin = cut + 1;
  }
  return std::nullopt;
}

// What the request says about itself, read once per call and then used to judge every sentence of
// the reply.
struct VerifyRequest {
  bool mutation;
  ClassList classes;
};

VerifyRequest verify_read_request(std::string_view request) {
  return {request_asks_for_mutation(request), artifact_classes_in(request)};
}

// The line that stands in for a sentence whose claims are unsupported.
std::string verify_replacement_line(bool has_actions, std::string_view sentence,
                                    const std::optional<PlacementCounts>& placed,
                                    std::string_view request, std::span<const Claim> unverified) {
  // The order of the cases matters: pending actions win over any count, and a wrong count wins
  // over the general line.
  if (has_actions) return "These changes are awaiting confirmation from the app.";
  const PlacementCount claimed = placement_count_in(sentence);
  if (claimed.kind == PlacementKind::board_total) {
    return "I couldn't confirm the board's total image count.";
  }
  if (claimed.kind == PlacementKind::placement && placed && placed->total != 0 &&
      claimed.count != placed->total) {
    const std::uint64_t total = placed->total;
    std::string shortfall;
    if (image_count_in(request) == claimed.count && claimed.count > total) {
      shortfall = "I couldn't confirm the remaining " + std::to_string(claimed.count - total) + ".";
    } else {
      shortfall = "I couldn't confirm the full requested placement.";
    }
    return "Confirmed " + std::to_string(total) + " images added to the board. " + shortfall;
  }
  return honest_line(unverified);
}

}  // namespace

Verdict check_reply_for_request(std::string_view reply, std::span<const ToolOutcome> outcomes,
                                std::string_view request) {
  Verdict verdict;
  // A blank reply, or a request that asks for a status recap, gives a verdict with no claims,
  // whatever the outcomes say.
  if (text::trim(reply).empty() || request_is_status_recap(request)) return verdict;
  const ProseAndPending prose = prose_and_pending_actions(reply);
  const VerifyRequest req = verify_read_request(request);
  // A long reply repeats few readings of its claims; each is judged against the outcomes once.
  struct Judged {
    std::string_view cls;
    ClaimReading reading;
    bool supported;
  };
  std::vector<Judged> judged;
  for_each_claim_sentence(prose.prose, req.mutation, [&](std::string_view sentence) {
    const ClassList classes = claim_classes_in(sentence, req.mutation, req.classes);
    if (classes.empty()) return true;
    const ClaimReading reading = read_claim(sentence);
    for (std::string_view cls : classes) {
      // A sentence repeated word for word is listed once per class; a differently worded one with
      // the same reading still gets its own entry.
      const bool listed =
          std::any_of(verdict.claims.begin(), verdict.claims.end(), [&](const Claim& c) {
            return c.artifact_class == cls && c.sentence == sentence;
          });
      if (listed) continue;
      auto it = std::find_if(judged.begin(), judged.end(), [&](const Judged& j) {
        return j.cls == cls && j.reading == reading;
      });
      if (it == judged.end()) {
        judged.push_back({cls, reading, outcomes_evidence_claim(outcomes, cls, reading)});
        // push_back may move the vector's storage, so the iterator has to be taken afresh.
        it = judged.end() - 1;
      }
      if (it->supported) continue;
      verdict.claims.push_back(Claim{std::string(sentence), cls});
      if (verdict.claims.size() >= kMaxClaims) return false;
    }
    return true;
  });
  return verdict;
}

std::vector<nlohmann::json> correction_messages(std::string_view reply,
                                                std::span<const ToolOutcome> outcomes,
                                                std::span<const Claim> claims) {
  std::string outcome_lines;
  for (const ToolOutcome& o : outcomes) {
    outcome_lines += "- " + o.server + "__" + o.tool + ": ";
    // An error's result text is left out, so the model isn't shown details of a failed call as if
    // they were an outcome.
    if (o.is_error) {
      outcome_lines += "not confirmed (the operation did not complete successfully)\n";
    } else if (o.result) {
      // Collapsing line breaks keeps each outcome on one list line.
      const std::string words = verify_collapse_white_space(*o.result);
      if (words.empty()) {
        outcome_lines += "ok\n";
      } else {
        outcome_lines += "ok; result: ";
        outcome_lines += text::cut_to_chars(words, kOutcomeLineChars);
        outcome_lines += "\n";
      }
    } else {
      outcome_lines += "ok\n";
    }
  }
  if (outcomes.empty()) outcome_lines = "- (no tool calls ran this turn)\n";
  std::string claim_lines;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (i > 0) claim_lines += "\n";
    claim_lines += "- [";
    claim_lines += claims[i].artifact_class;
    claim_lines += "] ";
    claim_lines += claims[i].sentence;
  }
  std::vector<Json> out;
  out.push_back(Json{{"role", "user"},
                     {"content",
                      "Here is the reply draft to accuracy-check. The next message carries this "
                      "turn's actual tool outcomes."}});
  // The draft is sent as the assistant's own turn, so the final message can ask for it to be
  // revised.
  out.push_back(Json{{"role", "assistant"}, {"content", std::string(reply)}});
  out.push_back(Json{{"role", "user"},
                     {"content", "Actual tool outcomes this turn:\n" + outcome_lines +
                                     "Claims in the draft with no matching successful outcome:\n" +
                                     claim_lines +
                                     "\n\nRevise the draft per your instructions and return only "
                                     "the revised reply."}});
  return out;
}

std::string settle_for_request(std::string_view draft, const std::optional<std::string>& revised,
                               std::span<const ToolOutcome> outcomes, std::string_view request) {
  // A draft with pending actions is never swapped for the revision, which might drop or change
  // them; only its sentences are rewritten.
  if (!prose_and_pending_actions(draft).pending.empty()) {
    return replace_unverified_claims(draft, outcomes, request);
  }
  std::string_view candidate = draft;
  if (revised) {
    const std::string_view trimmed = text::trim(*revised);
    // A blank revision, or one that brings in pending actions of its own, is ignored and the draft
    // stands.
    if (!trimmed.empty() && prose_and_pending_actions(trimmed).pending.empty()) candidate = trimmed;
  }
  if (check_reply_for_request(candidate, outcomes, request).verified()) {
    return without_em_dashes(candidate);
  }
  return replace_unverified_claims(candidate, outcomes, request);
}

std::string replace_unverified_claims(std::string_view text, std::span<const ToolOutcome> outcomes,
                                      std::string_view request) {
  const ProseAndPending prose = prose_and_pending_actions(text);
  const VerifyRequest req = verify_read_request(request);
  const bool has_actions = !prose.pending.empty();
  const std::optional<PlacementCounts> placed = confirmed_placement_counts(outcomes);
  std::string out;
  std::size_t cursor = 0;
  for (std::string_view sentence : split_sentences(prose.prose)) {
    // Offsets found in the prose are used on text, which works only while both have the same byte
    // positions and each sentence is a view into prose.prose.
    const std::size_t begin = static_cast<std::size_t>(sentence.data() - prose.prose.data());
    const std::size_t end = begin + sentence.size();
    std::vector<std::string_view> confirmed;
    std::vector<Claim> unverified;
    for (std::string_view cls : claim_classes_in(sentence, req.mutation, req.classes)) {
      if (outcomes_evidence_claim(outcomes, cls, sentence)) {
        confirmed.push_back(class_label(cls));
      } else {
        unverified.push_back(Claim{std::string(sentence), cls});
      }
    }
    if (unverified.empty()) continue;
    // Copied from text rather than from the prose, so pending actions between sentences survive.
    out.append(text.substr(cursor, begin - cursor));
    std::string line = verify_replacement_line(has_actions, sentence, placed, request, unverified);
    if (!confirmed.empty()) {
      line = "The " + verify_join(confirmed, " and ") + " changes are confirmed. " + line;
    }
    const std::string_view after = text::trim_start(text.substr(end));
    if (after.starts_with("and ") || after.starts_with("but ") || after.starts_with("although ") ||
        after.starts_with("yet ") || after.starts_with("however ")) {
      // Each replacement line ends in a full stop, which becomes a comma when the following text
      // carries on with a conjunction.
      line.back() = ',';
    }
    // Avoids saying the same doubt twice in a row. The look back uses out, so it sees lines
    // already replaced, while the look ahead uses the original text. A line that also confirms
    // something is always kept.
    if (confirmed.empty() && states_same_uncertainty(line, unverified)) {
      const auto before_piece = verify_last_piece(out, ".!\n;");
      const auto next_piece = verify_first_piece(text.substr(end), ".!;\n");
      if ((before_piece && states_same_uncertainty(*before_piece, unverified)) ||
          (next_piece && states_same_uncertainty(*next_piece, unverified))) {
        // The blank before the dropped sentence goes too, since the text after it brings its own.
        out.resize(text::trim_end(out).size());
        cursor = end;
        continue;
      }
    }
    out += line;
    cursor = end;
  }
  out.append(text.substr(cursor));
  return without_em_dashes(out);
}

std::string honest_line(std::span<const Claim> claims) {
  std::vector<std::string_view> labels;
  for (const Claim& c : claims) {
    const std::string_view label = class_label(c.artifact_class);
    // Duplicates are compared by label, so several claims of one class name it once.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  if (labels.empty()) return "I couldn't confirm the requested changes.";
  return "I couldn't confirm the " + verify_join(labels, " and ") + " changes.";
}

// True if the text holds a hedge phrase and names the class of every claim. Labels are searched
// for in lower-cased text, so one with capitals would never match; with no claims, the hedge alone
// is enough.
bool states_same_uncertainty(std::string_view text, std::span<const Claim> claims) {
  const std::string lower = lower_full(text);
  if (!contains_any(lower, HEDGE_PHRASES)) return false;
  return std::all_of(claims.begin(), claims.end(), [&](const Claim& c) {
    return lower.find(class_label(c.artifact_class)) != std::string::npos;
  });
}

std::string without_em_dashes(std::string_view text) {
  const std::string prose = prose_and_pending_actions(text).prose;
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(text, pos);
    // Where prose and text differ at this byte, the dash lies outside the prose, and is left as it
    // is to keep pending actions unchanged.
    if (c != U'\u2014' || prose[at] != text[at]) {
      out.append(text.substr(at, pos - at));
      continue;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += ',';
    // A second cursor peeks at the next character without consuming it. Both "a — b" and "a—b"
    // become "a, b".
    std::size_t next = pos;
    if (pos >= text.size() || !text::is_white_space(text::next_code_point(text, next))) out += ' ';
  }
  return out;
}

// Classes without a wording of their own come back as the same view, so the result lives no longer
// than the argument's characters.
std::string_view class_label(std::string_view artifact_class) {
  if (artifact_class == kClassMood) return "mood board";
  if (artifact_class == kClassShotlist) return "shot list";
  return artifact_class;
}

}  // namespace zorv::agent

/*
 * Collects saved research about a client into one text by repeating a pass of reads until
 * something turns up. A pass reports its text and whether anything answered, and the loop uses
 * both: answered but empty is worth another pass after a pause, while no answer ends the wait. The
 * outermost function runs that loop under the account context and turns a cancelled wait into an
 * exception.
 */
#include "brand_analyzer/research_notes.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "research/brelm_research.hpp"
#include "research/research_context.hpp"

namespace zorv::brand_analyzer {

namespace {

// Adds "heading\nexcerpt" to the notes when the excerpt has content.
void add_notes_section(std::string& notes, std::string_view heading, const std::string& excerpt) {
  if (excerpt.empty()) return;
  if (!notes.empty()) notes += "\n\n";
  notes += heading;
  notes += '\n';
  notes += excerpt;
}

}  // namespace

PulledNotes pull_notes(const research::ResearchContext& context, std::string_view client_id,
                       std::string_view brand_name, const CancelToken& cancel) {
  PulledNotes pass;
  const std::string client = research::urlencoding_path(client_id);
  const auto read = [&](const std::string& path) {
    std::optional<nlohmann::json> reply = research::brelm_get(context, path, cancel);
    // Tests the optional and not its content: a reply of {} counts as answered and so keeps the
    // wait going.
    if (reply) pass.answered = true;
    return reply;
  };

  if (const auto commerce = read("/brelm/clients/" + client + "/commerce"))
    add_notes_section(pass.notes, kCommerceHeading, research::commerce_excerpt(*commerce));
  if (const auto social = read("/brelm/clients/" + client + "/social")) {
    // Reached only without a social reply; a reply with an empty excerpt does not lead to the
    // captures.
    add_notes_section(pass.notes, kSocialHeading, research::social_excerpt(*social));
  } else if (const auto captures = read("/brelm/monid/captures?zorv_client_id=" + client)) {
    add_notes_section(pass.notes, kSocialHeading, research::captures_excerpt(*captures));
  }
  const std::string_view name = text::trim(brand_name);
  // The size is in bytes: "A" is not looked up, but "é" is, being two bytes in UTF-8.
  if (name.size() >= 2) {
    if (const auto creators =
            read("/brelm/suggest-creators?q=" + research::urlencoding_path(name) + "&limit=8"))
      add_notes_section(pass.notes, kCreatorsHeading, research::creators_excerpt(*creators));
  }
  return pass;
}

std::string notes_for_brand_wait(const research::ResearchContext& context,
                                 std::string_view client_id, std::string_view brand_name,
                                 std::chrono::milliseconds longest,
                                 std::chrono::milliseconds pause, const CancelToken& cancel) {
  const MonoTime start = clock().now_mono();
  for (;;) {
    PulledNotes pass = pull_notes(context, client_id, brand_name, cancel);
    if (!pass.notes.empty() || !pass.answered || cancel.is_cancelled()) return std::move(pass.notes);
    // Tested after a pass, so at least one always runs. With 36 s, pauses of 3 s and reads that
    // take no time, passes start at 0, 3 and so on to 36, thirteen in all.
    if (clock().now_mono() - start >= longest) return {};
    if (cancel.wait_for(pause) != CancelReason::None) return {};
  }
}

std::expected<std::string, AppError> research_notes_wait(const research::ResearchContext& context,
                                                         std::string_view client_id,
                                                         const BrandInput& input,
                                                         const CancelToken& cancel) {
  if (auto current = context.ensure_current(); !current)
    return std::unexpected(std::move(current.error()));
  auto notes = context.await_while_current(
      [&](const CancelToken& token) -> std::expected<std::string, AppError> {
        // The reads and pauses follow the context's token rather than the outer `cancel`, so that
        // an account change can end them too.
        return notes_for_brand_wait(context, client_id, input.name, kNotesLongestWait, kNotesPause,
                                    token);
      },
      cancel);
  // A cancelled wait returns normally, often with empty notes, and would look like a success
  // without this check. An error skips it, so a stale account is reported even when `cancel` has
  // also ended.
  if (notes) cancel.check();
  return notes;
}

}  // namespace zorv::brand_analyzer

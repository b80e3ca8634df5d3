/*
 * Renders dropped conversation as plain text and has a model condense such text into a summary
 * that is kept on disk for reuse. The two span renderers build one line per message with
 * collapse_white_space and pass it to push_capped_line, which bounds the text sent to the model.
 * Orchestrator::summarize_dropped_span takes a rendered span, looks for a matching file under the
 * scope's key, and calls the model when there is none. Both outcomes of that call are recorded,
 * and only a summary that is not empty is stored. A failed model call yields no summary rather
 * than an error.
 */
#include "orchestrator/dropped_summaries.hpp"

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/message.hpp"
#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/stream.hpp"
#include "orchestrator/model_client.hpp"
#include "orchestrator/orchestrator.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "usage/model_calls.hpp"

namespace zorv::orchestrator {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// store_summary writes this key and reusable_summary requires it, so renaming it makes the files
// already stored count as misses.
constexpr std::string_view kSpanDigestKey = "span_sha256";

// The stored summary when the file names this kind, count and span; else nothing.
std::optional<std::string> reusable_summary(const fs::path& path, std::string_view kind,
                                            std::uint64_t dropped, std::string_view digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Text that does not parse to an object is handled like an absent file: the caller asks the
  // model again and may overwrite it.
  const Json doc = zorv::json::parse_outside_or_discarded(bytes.str());
  if (!doc.is_object()) return std::nullopt;
  const auto k = doc.find("kind");
  const auto d = doc.find("dropped");
  const auto s = doc.find("summary");
  const auto h = doc.find(kSpanDigestKey);
  if (k == doc.end() || !k->is_string() || k->get_ref<const std::string&>() != kind)
    return std::nullopt;
  // The parser holds a non-negative integer as unsigned, so a stored -3 or 3.0 fails the type test
  // before the value is read.
  if (d == doc.end() || !d->is_number_unsigned() || d->get<std::uint64_t>() != dropped)
    return std::nullopt;
  // The digest ties the summary to the exact text: two spans of the same kind may both have
  // dropped 12 messages, but different content gives a different digest and so a new summary.
  if (h == doc.end() || !h->is_string() || h->get_ref<const std::string&>() != digest)
    return std::nullopt;
  if (s == doc.end() || !s->is_string() || text::trim(s->get_ref<const std::string&>()).empty())
    return std::nullopt;
  return s->get<std::string>();
}

void store_summary(const fs::path& path, std::uint64_t generation, std::uint64_t dropped,
                   std::string_view kind, std::string_view summary, std::string_view digest) {
  // The write is tied to the account generation the summary was made for, and nothing is stored
  // when begin_write refuses it. `write` stays in scope until the file has been written.
  auto write = account_boundary::begin_write(generation);
  if (!write) return;
  std::error_code ec;
  fsutil::create_private_dirs(path.parent_path(), ec);
  if (ec) return;
  // Keys keep their insertion order in the file. The dump replaces invalid UTF-8, where the
  // library's default handler would throw.
  nlohmann::ordered_json doc;
  doc["dropped"] = dropped;
  doc["kind"] = std::string(kind);
  doc["summary"] = std::string(summary);
  doc[std::string(kSpanDigestKey)] = std::string(digest);
  (void)fsutil::write_atomic(path, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// An empty result makes render_working_span skip the part without adding a separator for it.
std::string part_text(const Json& part) {
  const auto type = part.find("type");
  if (type == part.end() || !type->is_string()) return {};
  if (*type == "image_url") return "[image]";
  if (*type == "text") {
    const auto t = part.find("text");
    if (t != part.end() && t->is_string()) return t->get<std::string>();
  }
  return {};
}

}  // namespace

std::string summarize_text(std::string_view text, std::size_t limit) {
  return text::truncate_chars_with_ellipsis(text, limit);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(text, pos);
    if (text::is_white_space(cp)) {
      // A space is only owed here and is written when the next visible character arrives, so a run
      // yields one space and the ends yield none: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// The first cap counts characters and the second counts bytes. A line that does not fit is skipped
// without closing the text, so a later, shorter one may still go in: at 23,900 bytes a 200-byte
// line is left out, but a 50-byte line after it is added.
void push_capped_line(std::string& text, std::string line) {
  if (text::char_count(line) > kRenderedLineChars) line = summarize_text(line, kRenderedLineChars);
  if (text.size() + line.size() > kRenderedSpanBytes) return;
  if (!text.empty()) text.push_back('\n');
  text += line;
}

// The pointers must not be null; they are dereferenced unchecked.
std::string render_history_span(std::span<const chat::Message* const> messages) {
  std::string out;
  for (const chat::Message* m : messages) {
    std::string line = m->role + ": " + collapse_white_space(m->content);
    if (!m->images.empty()) line += " [" + std::to_string(m->images.size()) + " image(s)]";
    push_capped_line(out, std::move(line));
  }
  return out;
}

// Tolerates malformed messages, since each level of the JSON is type-checked before it is read: a
// message without a string role is shown as "?", and content that is neither a string nor an array
// leaves the text empty. An assistant message with null content and one call to "shell" still
// gives a line that ends in "[called tools: shell]".
std::string render_working_span(std::span<const Json> messages) {
  std::string out;
  for (const Json& m : messages) {
    const auto role = m.is_object() ? m.find("role") : m.end();
    std::string line = role != m.end() && role->is_string() ? role->get<std::string>() : "?";
    std::string content;
    if (const auto c = m.is_object() ? m.find("content") : m.end(); c != m.end()) {
      if (c->is_string()) {
        content = c->get<std::string>();
      } else if (c->is_array()) {
        for (const Json& part : *c) {
          std::string t = part.is_object() ? part_text(part) : std::string();
          if (t.empty()) continue;
          if (!content.empty()) content.push_back(' ');
          content += t;
        }
      }
    }
    line += ": " + collapse_white_space(content);
    if (const auto calls = m.is_object() ? m.find("tool_calls") : m.end();
        calls != m.end() && calls->is_array()) {
      std::string names;
      for (const Json& call : *calls) {
        const auto f = call.is_object() ? call.find("function") : call.end();
        if (f == call.end() || !f->is_object()) continue;
        const auto n = f->find("name");
        if (n == f->end() || !n->is_string()) continue;
        if (!names.empty()) names += ", ";
        names += n->get<std::string>();
      }
      if (!names.empty()) line += " [called tools: " + names + "]";
    }
    push_capped_line(out, std::move(line));
  }
  return out;
}

std::string state_card_text(std::string_view user_request, std::uint64_t dropped,
                            std::uint32_t round) {
  return "[State card: context was compacted to fit the window. Original request: \"" +
         summarize_text(collapse_white_space(user_request), kStateCardRequestChars) + "\". " +
         std::to_string(dropped) +
         " earlier working messages were dropped (the turn is at tool round " +
         std::to_string(round) +
         "); their content is gone unless a summary of them precedes this card. Do not re-run "
         "completed work, and ask the user to restate anything from the dropped context that you "
         "still need.]";
}

// The result is ASCII without dots or separators, so it names one file inside the directory:
// "../x" becomes "___x". Different keys can meet in one name ("a/b" and "a_b" both give "a_b");
// the digest check in reusable_summary then decides whether the stored summary fits.
std::string summary_file_key(std::string_view key) {
  std::string out;
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < key.size() && chars < kSummaryKeyChars) {
    const char32_t cp = text::next_code_point(key, pos);
    const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                      (cp >= '0' && cp <= '9') || cp == '-';
    out.push_back(keep ? static_cast<char>(cp) : '_');
    ++chars;
  }
  return out.empty() ? std::string("root") : out;
}

std::filesystem::path thread_summary_path(std::string_view key) {
  return fsutil::data_root() / kThreadSummariesDir / (summary_file_key(key) + ".json");
}

std::optional<std::string> Orchestrator::summarize_dropped_span(
    std::string span, std::string_view api_key, std::string_view summary_key,
    std::string_view kind, std::uint64_t dropped, std::uint64_t account_generation,
    llm::Provider provider, const CancelToken& cancel) const {
  if (dropped == 0 || text::trim(span).empty()) return std::nullopt;
  const fs::path path = thread_summary_path(summary_key);
  // Taken before the span is moved into the request below; the same digest serves the lookup and
  // the later store.
  const std::string digest = hash::sha256_hex(span);
  if (auto stored = reusable_summary(path, kind, dropped, digest)) return stored;

  const std::string model = compaction_model(provider);
  std::vector<Json> messages;
  messages.push_back(Json{{"role", "user"}, {"content", std::move(span)}});
  // The call runs under a source built from the caller's token and the summary's own time limit,
  // so a slow summary cannot hold up the turn for the full length of a normal call.
  CancelSource limit = CancelSource::with_timeout(cancel, kSummaryTimeLimit);
  // Starts as an error because the value is assigned inside the try block and read after it.
  std::expected<llm::StreamResult, AppError> reply = std::unexpected(AppError::config(""));
  try {
    reply = model_client_->chat(api_key, model, kSummarizerPrompt, std::move(messages),
                                kSummaryTemperature, provider, limit.token());
  } catch (const std::exception& e) {  // a summary is optional: no failure reaches the turn
    reply = std::unexpected(AppError::config(e.what()));
  }

  usage::ModelCallContext call;
  call.account_generation = account_generation;
  call.session_id = summary_key;
  call.purpose = kSummaryPurpose;
  call.requested_model = model;
  if (reply) {
    const usage::ModelCallResponse response = llm::to_model_call_response(*reply);
    usage::record_model_call(call, usage::ModelCallOutcome::Completed, &response);
  } else {
    // Only a token whose reason is TimedOut is recorded as a timeout; a stop for another reason
    // counts as Failed, as an error reply does.
    usage::record_model_call(call, limit.token().reason() == CancelReason::TimedOut
                                       ? usage::ModelCallOutcome::TimedOut
                                       : usage::ModelCallOutcome::Failed);
    return std::nullopt;
  }
  const std::string summary(text::trim(reply->content));
  if (summary.empty()) return std::nullopt;
  // Storing is best effort: the summary is returned even when the write was refused or failed.
  store_summary(path, account_generation, dropped, kind, summary, digest);
  return summary;
}

}  // namespace zorv::orchestrator

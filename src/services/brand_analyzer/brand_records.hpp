#pragma once
// zorv::brand_analyzer brand records: what the user tells the system about a client's brand
// (BrandInput, with its JSON forms), the check every brand file operation runs first (the client
// exists and belongs to the active organisation), the client's brand files (the saved input
// "brand_input.json", the record of the last failed analysis "brand_last_error.json" and the
// place of the brand store "brand_identity.json"), what an analysis answers
// (BrandAnalysisResult) and the analyzer of one analysis (BrandAnalyzer).
// Any thread; no lock of its own. Every file is replaced whole (fsutil::write_atomic), so a
// reader sees the old or the new file; of two writers of one file the last one wins.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "brand_analyzer/progress.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "types/free_json.hpp"
#include "web/page_fetch.hpp"
#include "web/public_fetch.hpp"

namespace zorv::types {
struct MemoryItem;
struct ProfileFact;
}  // namespace zorv::types

namespace zorv::llm {
struct StreamResult;
}

namespace zorv::brand_analyzer {
struct DeepDiveResult;
}

namespace zorv::research {
class ResearchContext;
}

namespace zorv::shell {
class AppHandle;
}

namespace zorv::brand_analyzer {

inline constexpr std::string_view kBrandInputFile = "brand_input.json";
inline constexpr std::string_view kBrandLastErrorFile = "brand_last_error.json";
inline constexpr std::string_view kBrandIdentityFile = "brand_identity.json";

// The source of every profile fact and the `source_chat_id` of every memory item that a brand
// analysis makes.
inline constexpr std::string_view kBrandAnalysisSource = "brand_analysis";

// Every text as received: nothing trimmed or normalised, `name` may be empty.
struct BrandInput {
  std::string name;
  std::optional<std::string> website;
  std::optional<std::string> instagram;
  std::optional<std::string> tiktok;
  std::optional<std::string> twitter;
  std::optional<std::string> youtube;
  std::optional<std::string> pinterest;
  std::optional<std::string> linkedin;
  std::optional<std::string> facebook;
  std::optional<std::string> audience;
  std::optional<std::string> positioning;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> image_paths;
  bool operator==(const BrandInput&) const = default;
};

// The reader of a value or of bytes (json::from_value / json::from_text): `name` a string, the
// others missing or null for absent; unknown keys skipped, a repeated key refused; the positional
// form of exactly 13 values. The writers give all 13 keys, absent values as null.
nlohmann::json to_value(const BrandInput& input);

// The client's folder (memory::client_dir, its error unchanged) once the registry names the
// client (Client 404 "Client <id> not found") and the client's organisation is the active one,
// both absent counting as the same (Client 403 "That client does not belong to the active
// workspace."). Creates no folder but "clients". The id is used as received. Throws AppError.
std::filesystem::path require_active_client_dir(std::string_view client_id);

// The client's saved input: require_active_client_dir's refusals thrown; a missing, unreadable or
// unparsable "brand_input.json" is none (the file left as it is).
std::optional<BrandInput> saved_brand_input(std::string_view client_id);

// Replaces the client's "brand_input.json" with `input` as pretty JSON of all 13 keys, its
// `image_paths` written as null (images are handed in again with every analysis). Throws
// require_active_client_dir's refusals and write_atomic's error. The caller holds the account
// write.
void set_saved_brand_input(std::string_view client_id, const BrandInput& input);

// The most characters of a failure's detail that "brand_last_error.json" keeps.
inline constexpr std::size_t kLastErrorRawChars = 4000;

// The last failed analysis as load_last_error reads it.
struct LastError {
  std::string at;     // RFC 3339, UTC
  std::string error;  // the error's display text
  bool operator==(const LastError&) const = default;
};

// `at` and `error` of the client's "brand_last_error.json" when both are JSON strings; none when
// the file is missing, is no regular file (a folder, a pipe), cannot be read or is not such a
// JSON object. Throws require_active_client_dir's refusals.
std::optional<LastError> load_last_error(std::string_view client_id);

// Removes the client's "brand_last_error.json"; a missing one is success. Throws
// require_active_client_dir's refusals and Io for any other failure (a folder at that name is
// not removed).
void clear_last_error(std::string_view client_id);

// Records `error` as the client's last failed analysis, under an account write of its own for
// `expected_generation` held from before the client check until the file is written (its
// refusal is answered and nothing is written). The record holds `at` (now, UTC, "+00:00"),
// `error` (error.message()) and `raw`: the first kLastErrorRawChars characters of a given
// non-empty `raw`; none for an empty one; without `raw`, the `raw` member of the record it
// replaces, of any JSON type, when that reads. Keys sorted, pretty JSON, write_atomic.
// Answers the client check's refusal or the write's error.
[[nodiscard]] std::expected<void, AppError> persist_last_error_detail(
    std::string_view client_id, const AppError& error, std::optional<std::string_view> raw,
    std::uint64_t expected_generation);

// Passes one step's outcome on unchanged, recording a failure first (persist_last_error_detail,
// whose own failure is ignored). For any value type, void included.
template <class T>
std::expected<T, AppError> preserve_brand_error(std::string_view client_id,
                                                std::optional<std::string_view> raw,
                                                std::expected<T, AppError> result,
                                                std::uint64_t expected_generation) {
  if (!result) (void)persist_last_error_detail(client_id, result.error(), raw, expected_generation);
  return result;
}

// What one brand analysis answers. Written only: json::to_compact and json::to_pretty give the
// five keys in this order (json::to_value sorts them).
struct BrandAnalysisResult {
  types::FreeJson brand_data;  // the compiled brand identity JSON
  std::uint32_t facts_created = 0;
  std::uint32_t memory_items_created = 0;
  std::uint32_t tokens_used = 0;  // of the compile step, input plus output
  bool deep_research_complete = false;
};

// How long one analysis may go on retrying model requests, counted from the analyzer's making.
inline constexpr std::chrono::seconds kAnalysisBudget{600};

// The analyzer of one analysis: its own model client and its deadline. Made by the command that
// runs the analysis and dropped with it; never shared or stored. Its model client may be used
// from any thread (llm::LlmClient).
class BrandAnalyzer {
 public:
  // The model client with llm::LlmClient::default_options() (connect 20 s, no overall limit);
  // the deadline kAnalysisBudget after clock().now_mono().
  BrandAnalyzer();

  const llm::LlmClient& llm() const { return llm_; }
  MonoTime deadline() const { return deadline_; }

  // The client's folder (require_active_client_dir, whose refusals it throws) joined with
  // "brand_identity.json".
  std::filesystem::path brand_store_path(std::string_view client_id) const;

  // The profile facts of a brand identity JSON (brand_facts.cpp): one per row of the fixed
  // table whose member is there with a meaningful value (json_value_has_meaningful_content),
  // in table order, the value copied unchanged; source kBrandAnalysisSource, not pinned, one
  // `updated_at` (now) for all. Anything else than an object gives none.
  static std::vector<types::ProfileFact> brand_to_profile_facts_all(const nlohmann::json& brand);

  // The memory items of a brand identity JSON (brand_memory.cpp), in the fixed table's order:
  // a string value, each string element of an array, or an object's string members as one
  // "name: value, …" text in ascending name order; trimmed, blank ones and the lower-case word
  // "null" dropped. Each with a fresh ids::short_id(), `client_id`, no project, source
  // kBrandAnalysisSource and one `created_at` (now) for all. Not cut in number or length.
  static std::vector<types::MemoryItem> brand_to_memory_items_all(const nlohmann::json& brand,
                                                                  std::string_view client_id);

  // Sends "brand-progress" through `emitter` (progress.cpp) under an account write for
  // `generation`: the write's refusal is answered and nothing is sent. The payload's keys come
  // sorted: accountGeneration, clientId, message, phase, progress. What the emitter throws is
  // ignored.
  [[nodiscard]] static std::expected<void, AppError> emit_progress(
      const BrandEmitter& emitter, std::string_view client_id, std::string_view phase,
      double progress, std::string_view message, std::uint64_t generation);

  // One model request of the analysis through the expert chain (expert_chain.cpp,
  // run_brand_expert_chain with this analyzer's client and deadline): the first completion with
  // non-blank text, or the chain's error. Throws Cancelled when `cancel` ends it.
  [[nodiscard]] std::expected<llm::StreamResult, AppError> chat_experts(
      std::string_view key, std::string_view system, const std::vector<nlohmann::json>& messages,
      std::uint64_t generation, float temperature, bool online, llm::Provider provider,
      const CancelToken& cancel = CancelToken::never()) const;

  // One brand request of the common form (compile_rounds.cpp): the account test, brand_provider
  // of `key`, then chat_experts with [{"role": "user", "content": user_message}], online off.
  // The first failure is answered.
  [[nodiscard]] std::expected<llm::StreamResult, AppError> call_with_fallback(
      std::string_view key, std::string_view system, std::string_view user_message,
      std::uint64_t generation, float temperature,
      const CancelToken& cancel = CancelToken::never()) const;

  // The visual analysis of the brand's reference images (image_analysis.cpp): one request of
  // the common form whose user content is the instruction text and then, of the first
  // kMaxAnalysedImages paths, each one workspace::read_image_base64 admits (a path it refuses is
  // skipped and still counts). Answers the completion's text or the request's error.
  [[nodiscard]] std::expected<std::string, AppError> analyze_images(
      std::string_view key, std::span<const std::string> image_paths, std::uint64_t generation,
      const CancelToken& cancel = CancelToken::never()) const;

  // The six deep-dive passes (deep_dive.cpp) over the brand context, each announced as a
  // "deepen" progress event: their observations as memory items of `client_id` and whether
  // every pass met its threshold. Never fails: a failed pass clears the flag, an account change
  // or a refused event drops every observation. Throws Cancelled when `cancel` ends it.
  DeepDiveResult deep_dive_research(const BrandEmitter& emitter, std::string_view key,
                                    std::string_view client_id, std::string_view context,
                                    std::uint64_t generation,
                                    const CancelToken& cancel = CancelToken::never()) const;

  // The brand context text (expert_chain.cpp): "Brand name: <name>" (as given), the input lines
  // (push_input_sections), the product pages, the website research summary and the visual
  // analysis, each only when not empty, joined with blank lines.
  static std::string brand_context(const BrandInput& input, std::string_view research_summary,
                                   std::optional<std::string_view> visual_analysis,
                                   std::span<const std::string> product_lines);

  // The user message of a compile: the brand context's sections, the IMPORTANT section naming
  // `focus_gaps` when there are any, inside the request to return only the JSON object.
  static std::string build_user_prompt(
      const BrandInput& input, std::string_view research_summary,
      std::optional<std::string_view> visual_analysis, std::span<const std::string> product_lines,
      std::optional<std::span<const std::string>> focus_gaps);

  // The research summary of a brand (research_gathering.cpp): the research addresses the crawl
  // did not cover read with web::fetch_page and `policy`, the material of the crawl's page
  // excerpts, its catalogue titles and those addresses, and one summary request through the
  // expert chain (with live web access when nothing could be read). Never fails: whatever goes
  // wrong gives the empty text. Throws Cancelled when `cancel` ends it.
  std::string fetch_website_content(
      std::string_view key, const BrandInput& input, std::span<const web::Page> pages,
      std::span<const std::string> catalog_titles, std::uint64_t generation,
      const CancelToken& cancel = CancelToken::never(),
      const web::AddressPolicy& policy = web::public_address_policy()) const;

  // One whole brand analysis of `client_id` (analysis.cpp): the merged input saved, the
  // gathering steps, the compile, the facts, memory items and identity written under the
  // account of `generation`, their embeddings and the stored brand identity, each phase sent
  // through `emitter`. `app` starts the client-picture task; `policy` admits the addresses the
  // crawl and the page reads may open. Answers the result or the first failure that ends it.
  [[nodiscard]] std::expected<BrandAnalysisResult, AppError> analyze_and_build_profile(
      const BrandEmitter& emitter, const shell::AppHandle& app, std::string_view key,
      std::string_view client_id, BrandInput input,
      std::optional<std::vector<std::string>> focus_gaps, std::uint64_t generation,
      const research::ResearchContext& research_context,
      const CancelToken& cancel = CancelToken::never(),
      const web::AddressPolicy& policy = web::public_address_policy()) const;

 private:
  llm::LlmClient llm_;
  MonoTime deadline_;
};

}  // namespace zorv::brand_analyzer

template <>
struct zorv::json::Describe<zorv::brand_analyzer::BrandInput> {
  using T = zorv::brand_analyzer::BrandInput;
  static constexpr std::string_view name = "BrandInput";
  static constexpr auto fields = field_table(
      field("name", &T::name), field("website", &T::website), field("instagram", &T::instagram),
      field("tiktok", &T::tiktok), field("twitter", &T::twitter), field("youtube", &T::youtube),
      field("pinterest", &T::pinterest), field("linkedin", &T::linkedin),
      field("facebook", &T::facebook), field("audience", &T::audience),
      field("positioning", &T::positioning), field("notes", &T::notes),
      field("image_paths", &T::image_paths));
};

template <>
struct zorv::json::Describe<zorv::brand_analyzer::BrandAnalysisResult> {
  using T = zorv::brand_analyzer::BrandAnalysisResult;
  static constexpr std::string_view name = "BrandAnalysisResult";
  static constexpr auto fields = field_table(
      field("brand_data", &T::brand_data), field("facts_created", &T::facts_created),
      field("memory_items_created", &T::memory_items_created), field("tokens_used", &T::tokens_used),
      field("deep_research_complete", &T::deep_research_complete));
};

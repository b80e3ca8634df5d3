/*
 * Turns a brand's website, socials, images and saved input into a stored profile: facts, memory
 * items, an identity text, embeddings and the brand JSON. analyze_and_build_profile drives one
 * ProfileBuild through saving the input, gathering, compiling, building the writes and storing
 * them, and each step consumes what the one before returned. Account-scoped reads and writes open
 * a short write for the generation the analysis started under, so the long network and model steps
 * run without holding one. Failures travel back as AppError values, while a cancellation leaves by
 * exception from the cancel checks between steps.
 */
#include "brand_analyzer/analysis.hpp"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/brand_facts.hpp"
#include "brand_analyzer/brand_scrape.hpp"
#include "brand_analyzer/brand_text.hpp"
#include "brand_analyzer/client_picture.hpp"
#include "brand_analyzer/compile_rounds.hpp"
#include "brand_analyzer/deep_dive.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "brand_analyzer/research_gathering.hpp"
#include "brand_analyzer/research_notes.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "llm/stream.hpp"
#include "memory/embedding_writes.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "memory/reconcile.hpp"
#include "registry/clients.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::brand_analyzer {

namespace {

// (kind, text) of one memory item, hashed as a pair.
template <class S>
using KindTextKey = std::pair<S, S>;

// Takes keys of owned strings as well as of views, since write_batches_held keeps one set of each.
struct KindTextHash {
  template <class S>
  std::size_t operator()(const KindTextKey<S>& key) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(key.first);
    const std::size_t b = std::hash<std::string_view>{}(key.second);
    // Mixes the second hash with shifts of the first. A plain XOR would give 0 for every pair with
    // equal halves and the same value for (x, y) and (y, x).
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The outcome of a step that throws AppError, as a value.
template <class F>
auto attempt(F&& f) -> std::expected<std::invoke_result_t<F&>, AppError> {
  using T = std::invoke_result_t<F&>;
  // Catches AppError and nothing else, so other exceptions pass through to the caller.
  try {
    // A void step needs its own branch, because its call yields no value to put into the expected.
    if constexpr (std::is_void_v<T>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const AppError& error) {
    return std::unexpected(error);
  }
}

// Keeps a value that has visible text; a blank one counts as absent. With slot "  " and nothing
// saved, the slot ends up empty rather than blank.
void fill(std::optional<std::string>& slot, const std::optional<std::string>& saved) {
  if (slot && !text::trim(*slot).empty()) return;
  slot = saved;
}

// What the user entered now wins field by field, and the saved input fills the gaps. The image
// paths are not taken over from the saved input, so the images analysed are those of the current
// request.
BrandInput merge_saved_input(BrandInput input, const BrandInput& saved) {
  if (text::trim(input.name).empty()) input.name = saved.name;
  fill(input.website, saved.website);
  fill(input.instagram, saved.instagram);
  fill(input.tiktok, saved.tiktok);
  fill(input.twitter, saved.twitter);
  fill(input.youtube, saved.youtube);
  fill(input.pinterest, saved.pinterest);
  fill(input.linkedin, saved.linkedin);
  fill(input.facebook, saved.facebook);
  fill(input.audience, saved.audience);
  fill(input.positioning, saved.positioning);
  fill(input.notes, saved.notes);
  return input;
}

bool present_not_blank(const std::optional<std::string>& value) {
  return value && !text::trim(*value).empty();
}

// The caller holds the account write for the whole call. Facts go first, then the new feed rows,
// then the reconcile. Nothing is rolled back: after a failure midway the earlier rows stay, and a
// later run with the same kinds and texts finds them in the feed and skips them.
std::expected<std::uint32_t, AppError> write_batches_held(std::string_view client_id,
                                                          std::span<const types::ProfileFact> facts,
                                                          std::vector<types::MemoryItem>& batch) {
  for (const types::ProfileFact& fact : facts)
    if (auto set = memory::update_profile_fact(client_id, fact); !set)
      return std::unexpected(std::move(set.error()));
  auto feed = memory::read_memory_feed(client_id);
  if (!feed) return std::unexpected(std::move(feed.error()));
  // The keys are views into the rows of `feed`, so that vector must stay alive and unchanged while
  // the set is used.
  std::unordered_set<KindTextKey<std::string_view>, KindTextHash> stored;
  stored.reserve(feed->size());
  for (const types::MemoryItem& row : *feed) stored.emplace(row.kind, row.text);
  // Holds owned strings because the lower-cased texts are temporaries. It catches repeats within
  // the batch regardless of case and outer white space, whereas `stored` compares exactly: of
  // "Warm light" and "warm light " in one batch the second is dropped, but a "Warm light" in the
  // feed does not stop a new "warm light".
  std::unordered_set<KindTextKey<std::string>, KindTextHash> seen;
  seen.reserve(batch.size());
  std::uint32_t appended = 0;
  // Taken by reference so that the cut text stays in the caller's batch; the reconcile below and
  // the later embeddings then work on the same text as the feed row.
  for (types::MemoryItem& item : batch) {
    // Cut before the keys: an item cut the same way next time is recognised as stored.
    item.text = memory::cut_memory_text(item.text);
    if (!seen.emplace(item.kind, unicode::to_lower_full(text::trim(item.text))).second) continue;
    if (stored.contains(KindTextKey<std::string_view>(item.kind, item.text))) continue;
    if (auto added = memory::append_memory_item(client_id, item); !added)
      return std::unexpected(std::move(added.error()));
    ++appended;
  }
  // Folds in the whole batch, including items skipped above as repeats or as already stored.
  if (!batch.empty())
    if (auto folded = memory::reconcile_profile(client_id, batch); !folded)
      return std::unexpected(std::move(folded.error()));
  return appended;
}

}  // namespace

// Product links do not count, as they come from the crawl and not from a model's answer. No facts,
// twelve links and one item with blank text give false; a single non-blank observation gives true.
bool brand_batches_have_content(std::span<const types::ProfileFact> facts,
                                std::span<const types::MemoryItem> batch) {
  if (!facts.empty()) return true;
  for (const types::MemoryItem& item : batch)
    if (item.kind != "product_link" && !text::trim(item.text).empty()) return true;
  return false;
}

std::expected<std::uint32_t, AppError> write_brand_batches(std::string_view client_id,
                                                           std::span<const types::ProfileFact> facts,
                                                           std::vector<types::MemoryItem>& batch,
                                                           std::uint64_t generation,
                                                           std::string_view raw) {
  // The lambda bounds the account write, so it is closed before preserve_brand_error receives the
  // outcome.
  auto written = [&]() -> std::expected<std::uint32_t, AppError> {
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
    return write_batches_held(client_id, facts, batch);
  }();
  return preserve_brand_error(client_id, raw, std::move(written), generation);
}

std::expected<std::optional<types::MemoryItem>, AppError> write_brand_identity(
    std::string_view client_id, std::string_view identity_text, std::uint64_t generation,
    std::string_view raw) {
  // A blank text is a success without a row, which write_and_embed takes as having no identity to
  // embed.
  if (text::trim(identity_text).empty()) return std::optional<types::MemoryItem>();
  auto row = [&]() -> std::expected<std::optional<types::MemoryItem>, AppError> {
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
    auto upserted = memory::upsert_identity(client_id, identity_text, kBrandAnalysisSource);
    if (!upserted) return std::unexpected(std::move(upserted.error()));
    return std::optional<types::MemoryItem>(std::move(*upserted));
  }();
  return preserve_brand_error(client_id, raw, std::move(row), generation);
}

std::expected<void, AppError> store_brand_identity(const BrandAnalyzer& analyzer,
                                                   std::string_view client_id,
                                                   const nlohmann::json& brand,
                                                   std::uint64_t generation, std::string_view raw) {
  // Cleared when the store path cannot be worked out; that error then goes back to the caller
  // without passing through preserve_brand_error.
  bool record = true;
  auto stored = [&]() -> std::expected<void, AppError> {
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(std::move(write.error()));
    std::string pretty;
    // Catches std::exception here because attempt below handles AppError alone, and a serialising
    // failure should come back as a Json error.
    try {
      pretty = json::dump_pretty(brand);
    } catch (const std::exception& e) {
      return std::unexpected(AppError::json(e.what()));
    }
    auto path = attempt([&] { return analyzer.brand_store_path(client_id); });
    if (!path) {
      record = false;
      return std::unexpected(std::move(path.error()));
    }
    if (auto written = fsutil::write_atomic(*path, pretty); !written)
      return std::unexpected(std::move(written.error()));
    // The last error is cleared after the file has been written, so a failed write leaves the
    // earlier record in place.
    return attempt([&] { clear_last_error(client_id); });
  }();
  if (!record) return stored;
  return preserve_brand_error(client_id, raw, std::move(stored), generation);
}

namespace {

// What the gathering found: the crawl, the research summary (with the social research and the
// research notes), the summary's snippet as it was before those, and the notes.
struct Gathered {
  SiteScrape scrape;
  std::string summary;
  // Kept apart from `summary` because the identity text receives the notes separately and would
  // otherwise hold them twice.
  std::string snippet;
  std::string notes;
};

// The compile's reply, the brand identity it carries and the visual analysis it was given.
struct Compiled {
  llm::StreamResult reply;
  nlohmann::json brand;
  std::optional<std::string> visual;

  // Tells two cases apart: no value when the client gave no images, an empty view when the images
  // could not be described. The view points into this object and must not outlive it.
  std::optional<std::string_view> visual_view() const {
    return visual ? std::optional<std::string_view>(*visual) : std::nullopt;
  }
};

// What the analysis writes: the facts, the memory items (the compile's, the product links and
// the deep dives' observations), the deep dives' outcome and the identity text.
struct ProfileWrites {
  std::vector<types::ProfileFact> facts;
  std::vector<types::MemoryItem> batch;
  DeepDiveResult deep;
  std::string identity_text;
};

// One analysis of a client and what its steps share.
struct ProfileBuild {
  // Carries the generation of the analysis with each message. The steps treat a refused message as
  // their own failure and stop there.
  std::expected<void, AppError> emit(std::string_view phase, double progress, std::string_view message) const {
    return BrandAnalyzer::emit_progress(emitter, client_id, phase, progress, message, generation);
  }
  std::expected<BrandInput, AppError> save_input(BrandInput input) const;
  std::expected<void, AppError> lift_client_picture(const BrandInput& merged) const;
  std::expected<Gathered, AppError> gather(const BrandInput& merged) const;
  std::expected<Compiled, AppError> compile(const BrandInput& merged, const Gathered& gathered,
                                            const std::optional<std::vector<std::string>>& focus_gaps) const;
  std::expected<ProfileWrites, AppError> build_writes(const BrandInput& merged, const Gathered& gathered,
                                                      const Compiled& compiled) const;
  std::expected<std::uint32_t, AppError> write_and_embed(ProfileWrites& writes, std::string_view raw) const;

  // analyze_and_build_profile fills these members by position, so a change of their order must be
  // made there too. Apart from the generation and the logger they borrow the caller's arguments,
  // so a ProfileBuild must not outlive that call.
  const BrandAnalyzer& analyzer;
  const BrandEmitter& emitter;
  const shell::AppHandle& app;
  std::string_view key;
  std::string_view client_id;
  std::uint64_t generation;
  const research::ResearchContext& research_context;
  const CancelToken& cancel;
  const web::AddressPolicy& policy;
  std::shared_ptr<spdlog::logger> log;
};

// The input merged with the saved one and saved, and the handles handed on, under one account
// write.
std::expected<BrandInput, AppError> ProfileBuild::save_input(BrandInput input) const {
  BrandInput merged;
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // The directory check comes first, so a client it refuses ends the step before any input is read
  // or saved.
  auto saved = attempt([&] {
    (void)require_active_client_dir(client_id);
    return saved_brand_input(client_id);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Without a saved input, as on a first analysis, the given one is used unchanged.
  merged = *saved ? merge_saved_input(std::move(input), **saved) : std::move(input);
  if (auto kept = attempt([&] { set_saved_brand_input(client_id, merged); }); !kept)
    return std::unexpected(std::move(kept.error()));
  // Receives the merged input, so handles known from an earlier run are handed on even when this
  // request left them blank. It must stay inside the write opened above.
  persist_handles_and_enqueue_fastmoss(client_id, merged, research_context);
  return merged;
}

// The client picture, lifted beside the analysis when the client has none.
std::expected<void, AppError> ProfileBuild::lift_client_picture(const BrandInput& merged) const {
  if (present_not_blank(merged.website)) {
    bool has_picture = false;
    {
      // The inner block closes the account write before the picture task is started.
      auto write = account_boundary::begin_write(generation);
      if (!write) return std::unexpected(std::move(write.error()));
      has_picture = registry::clients::has_client_picture(client_id);
    }
    if (!has_picture)
      spawn_client_picture_task(app, std::string(client_id), *merged.website, generation, policy);
  }
  return {};
}

// The crawl, the research summary, the social research and the research notes; nothing of it
// ends the analysis but the research notes.
std::expected<Gathered, AppError> ProfileBuild::gather(const BrandInput& merged) const {
  // The list can hold empty strings, so the loop below looks for a non-empty entry instead of
  // testing the size. LinkedIn and Facebook are not passed in: a brand with nothing but those gets
  // no website summary, though the social research and the notes still run.
  const std::vector<std::string> addresses =
      research_urls(merged.website, merged.instagram, merged.tiktok, merged.twitter,
                    merged.youtube, merged.pinterest);
  bool has_address = false;
  for (const std::string& address : addresses) has_address = has_address || !address.empty();

  Gathered out;
  // This check is repeated before each slow step, so a cancelled analysis does not begin the next
  // crawl or request.
  cancel.check();
  SiteScrape& scrape = out.scrape;
  if (merged.website && !text::trim(*merged.website).empty())
    scrape = scrape_website(*merged.website, cancel, policy);
  if (const std::vector<std::string> misses = scrape_notes(scrape.pages); !misses.empty())
    log->warn("Brand scrape misses: {}", fmt::join(misses, "; "));

  cancel.check();
  std::string& summary = out.summary;
  if (has_address)
    summary = analyzer.fetch_website_content(key, merged, scrape.pages, scrape.catalog_titles, generation,
                                             cancel, policy);
  // Must be cut before the social research and the notes are appended to `summary`, which is a
  // reference to the growing text.
  out.snippet = std::string(text::cut_to_chars(summary, kSummarySnippetChars));
  if (auto sent = emit("research", 0.08, "Checking shop, social, and Creator Brelm..."); !sent)
    return std::unexpected(std::move(sent.error()));

  cancel.check();
  if (const std::vector<std::string> social = enrich_profile(merged, research_context, cancel);
      !social.empty()) {
    summary += kSocialResearchHeading;
    summary += fmt::format("{}", fmt::join(social, "\n"));
  }

  cancel.check();
  auto notes = research_notes_wait(research_context, client_id, merged, cancel);
  if (!notes) return std::unexpected(std::move(notes.error()));
  if (!notes->empty()) {
    // The blank line goes in only when something precedes the notes, so a summary made of notes
    // alone does not start with empty lines.
    if (!summary.empty()) summary += "\n\n";
    summary += *notes;
  }
  // Moved last, after the summary has taken its copy; build_writes hands the notes to the identity
  // text as extra detail.
  out.notes = std::move(*notes);
  if (!scrape.product_links.empty())
    log->info("Auto-collected {} product/collection links from the brand site",
              scrape.product_links.size());
  return out;
}

// The visual analysis of the images and the compile of the brand identity; a reply the compile
// cannot use is recorded as the client's last error.
std::expected<Compiled, AppError> ProfileBuild::compile(
    const BrandInput& merged, const Gathered& gathered,
    const std::optional<std::vector<std::string>>& focus_gaps) const {
  if (auto sent = emit("visual", 0.15, "Analyzing visual identity patterns..."); !sent)
    return std::unexpected(std::move(sent.error()));
  Compiled out;
  if (merged.image_paths && !merged.image_paths->empty()) {
    cancel.check();
    auto described = analyzer.analyze_images(key, *merged.image_paths, generation, cancel);
    // A failed image analysis does not end the run. It leaves an empty description, and the
    // compile goes on from the text sources.
    out.visual = described ? std::move(*described) : std::string();
  }
  if (auto sent = emit("compile", 0.25, "Compiling brand identity..."); !sent)
    return std::unexpected(std::move(sent.error()));
  // An absent list and an empty one stay distinct for the prompt builder. The span borrows
  // `focus_gaps`, which the caller keeps alive.
  std::optional<std::span<const std::string>> gaps;
  if (focus_gaps) gaps = std::span<const std::string>(*focus_gaps);
  const std::string user_prompt = BrandAnalyzer::build_user_prompt(merged, gathered.summary, out.visual_view(),
                                                                   gathered.scrape.product_links, gaps);
  cancel.check();
  auto compiled =
      call_with_fallback_retrying(analyzer, emitter, key, client_id, user_prompt, generation, cancel);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  out.reply = std::move(*compiled);
  // Refers into `out.reply`, so the reply has to be moved into `out` first.
  const std::string& raw = out.reply.content;
  std::optional<nlohmann::json> brand = usable_brand_compile(raw);
  if (!brand) {
    // The rounds accept only a usable reply; this guards the hand-over between them.
    const AppError refused = final_compile_error();
    (void)persist_last_error_detail(client_id, refused, raw, generation);
    return std::unexpected(refused);
  }
  out.brand = std::move(*brand);
  return out;
}

// The facts and memory items of the brand identity, the product links, the deep dives and the
// identity text; an analysis that produced none of them is recorded as the client's last error.
std::expected<ProfileWrites, AppError> ProfileBuild::build_writes(const BrandInput& merged,
                                                                  const Gathered& gathered,
                                                                  const Compiled& compiled) const {
  if (auto sent = emit("parse", 0.4, "Parsing brand identity..."); !sent)
    return std::unexpected(std::move(sent.error()));
  if (auto sent = emit("profile", 0.45, "Building living profile..."); !sent)
    return std::unexpected(std::move(sent.error()));
  ProfileWrites out;
  out.facts = BrandAnalyzer::brand_to_profile_facts_all(compiled.brand);
  std::vector<types::MemoryItem>& batch = out.batch;
  batch = BrandAnalyzer::brand_to_memory_items_all(compiled.brand, client_id);
  // Read once, so all links of one analysis carry the same creation time.
  const std::string links_at = timefmt::now_rfc3339();
  for (const std::string& link : gathered.scrape.product_links) {
    types::MemoryItem item;
    item.id = ids::short_id();
    item.client_id = std::string(client_id);
    item.kind = "product_link";
    item.text = link;
    item.source_chat_id = std::string(kBrandAnalysisSource);
    item.created_at = links_at;
    batch.push_back(std::move(item));
  }
  // Built from the merged input, the full summary, the visual analysis and the links, so the deep
  // dives see the gathered material and not just the compile's answer.
  const std::string context = BrandAnalyzer::brand_context(merged, gathered.summary, compiled.visual_view(),
                                                           gathered.scrape.product_links);
  cancel.check();
  // Answers a result rather than an error: dives that fall short show in `complete`, which selects
  // the closing message, and whatever they observed is still stored.
  out.deep = analyzer.deep_dive_research(emitter, key, client_id, context, generation, cancel);
  // The observations are moved out, so after this loop `out.deep` is of use for its `complete`
  // flag and not for its items.
  for (types::MemoryItem& item : out.deep.observations) batch.push_back(std::move(item));

  // Goes through clock(), so a fake clock also sets the date passed to the identity text.
  const std::string as_of = timefmt::date_ymd(clock().now_utc());
  out.identity_text = compose_identity_text(
      compiled.brand, IdentitySources{.fallback_name = merged.name,
                                      .is_talent = memory::entity_is_talent(client_id),
                                      .extra_detail = gathered.notes,
                                      .product_titles = gathered.scrape.catalog_titles,
                                      .site_summary = gathered.snippet,
                                      .as_of = as_of});

  // Tested after the deep dives, so their observations can rescue a compile that gave no facts or
  // items, and before any profile write, so an empty result leaves the stored profile as it was.
  if (!brand_batches_have_content(out.facts, batch)) {
    const AppError nothing(app_error::Stream{std::string(kNothingProducedText)});
    (void)persist_last_error_detail(client_id, nothing, compiled.reply.content, generation);
    return std::unexpected(nothing);
  }
  return out;
}

// The writes of the facts, items and identity, then the embeddings of the items and the
// identity; answers how many items were appended.
std::expected<std::uint32_t, AppError> ProfileBuild::write_and_embed(ProfileWrites& writes,
                                                                     std::string_view raw) const {
  // The rows are stored before anything is embedded, so an embedding that fails later costs no
  // profile data. `raw` goes along so that a failed write can be recorded with the model's reply.
  auto appended = write_brand_batches(client_id, writes.facts, writes.batch, generation, raw);
  if (!appended) return std::unexpected(std::move(appended.error()));
  auto identity = write_brand_identity(client_id, writes.identity_text, generation, raw);
  if (!identity) return std::unexpected(std::move(identity.error()));

  if (auto sent = emit("embeddings", 0.95, "Generating semantic embeddings..."); !sent)
    return std::unexpected(std::move(sent.error()));
  // An embedding is optional but the account is not. The result of the add is dropped, so a failed
  // request moves on to the next item, while account_still_current afterwards still ends the run
  // when the generation has moved.
  const auto embed = [&](const types::MemoryItem& item) -> std::expected<void, AppError> {
    cancel.check();
    (void)await_while_account_current(
        generation, cancel, [&](const CancelToken& token) -> std::expected<void, AppError> {
          return vectordb::add_entry_for_account_generation(analyzer.llm(), key, client_id, item.id,
                                                            item.text, item.kind, generation,
                                                            importance_for(item.kind), token);
        });
    return account_still_current(generation);
  };
  for (const types::MemoryItem& item : writes.batch)
    if (auto ok = embed(item); !ok) return std::unexpected(std::move(ok.error()));
  // Empty when the identity text was blank.
  if (*identity)
    if (auto ok = embed(**identity); !ok) return std::unexpected(std::move(ok.error()));
  return *appended;
}

}  // namespace

std::expected<BrandAnalysisResult, AppError> BrandAnalyzer::analyze_and_build_profile(
    const BrandEmitter& emitter, const shell::AppHandle& app, std::string_view key,
    std::string_view client_id, BrandInput input,
    std::optional<std::vector<std::string>> focus_gaps, std::uint64_t generation,
    const research::ResearchContext& research_context, const CancelToken& cancel,
    const web::AddressPolicy& policy) const {
  using Result = std::expected<BrandAnalysisResult, AppError>;
  // The initialisers follow the member order of ProfileBuild.
  const ProfileBuild run{*this, emitter, app, key, client_id, generation, research_context, cancel, policy,
                         log::logger(kBrandLogTarget)};

  auto merged = run.save_input(std::move(input));
  if (!merged) return Result(std::unexpect, std::move(merged.error()));
  if (auto sent = run.emit("research", 0.05, "Researching the brand from the site and socials...");
      !sent)
    return Result(std::unexpect, std::move(sent.error()));
  if (auto lifted = run.lift_client_picture(*merged); !lifted)
    return Result(std::unexpect, std::move(lifted.error()));
  auto gathered = run.gather(*merged);
  if (!gathered) return Result(std::unexpect, std::move(gathered.error()));
  auto compiled = run.compile(*merged, *gathered, focus_gaps);
  if (!compiled) return Result(std::unexpect, std::move(compiled.error()));
  auto writes = run.build_writes(*merged, *gathered, *compiled);
  if (!writes) return Result(std::unexpect, std::move(writes.error()));

  // A reference into `compiled`, valid for the rest of the function: only the brand is moved out
  // below, not the reply.
  const std::string& raw = compiled->reply.content;
  auto appended = run.write_and_embed(*writes, raw);
  if (!appended) return Result(std::unexpect, std::move(appended.error()));
  // Comes after all profile writes and embeddings, because it also clears the client's last error.
  // A run that failed earlier does not reach it and keeps its record.
  if (auto stored = store_brand_identity(*this, client_id, compiled->brand, generation, raw); !stored)
    return Result(std::unexpect, std::move(stored.error()));

  if (auto sent = run.emit("done", 1.0, writes->deep.complete ? kAnalysisCompleteText : kAnalysisPartialText);
      !sent)
    return Result(std::unexpect, std::move(sent.error()));

  BrandAnalysisResult result;
  // The brand can be moved here because store_brand_identity was the last to read it.
  result.brand_data = types::FreeJson(std::move(compiled->brand));
  result.facts_created = static_cast<std::uint32_t>(writes->facts.size());
  // Counts rows added to the feed, not items produced. Of 40 items with 3 repeats within the batch
  // and 7 others already stored, 30 are reported; the identity row is not included. The fact count
  // above takes every fact written.
  result.memory_items_created = *appended;
  // Input plus output tokens of the compile's reply; the usage of the deep dives and the image
  // analysis is not added here.
  result.tokens_used = compiled->reply.input_tokens + compiled->reply.output_tokens;
  result.deep_research_complete = writes->deep.complete;
  return result;
}

}  // namespace zorv::brand_analyzer

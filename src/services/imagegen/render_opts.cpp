/*
 * Turns request parameters and stored settings into render options, and also writes the prompt
 * text, ranks reference images and loads the workflow template. Options are looked up in the
 * parameters first, then in the settings, then in built-in defaults; a parameter of the wrong type
 * counts as absent. opts_from_params and direction_render_opts share the quality, steps and cfg
 * rules but differ on size, aspect and batch. In pick_references the query and the asset texts
 * both go through tokens, so they are compared in the same lowered form. Workflow failures come
 * back as values with the reason in the text.
 */
#include "imagegen/render_opts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "imagegen/engines.hpp"
#include "json/json.hpp"
#include "types/rows.hpp"
#include "types/settings.hpp"

namespace zorv::imagegen {

namespace {

using Json = nlohmann::json;

// Entries must be lower case, as they are compared with lowered words, and shorter ones would have
// no effect because tokens drops words under three characters first. A new word needs the array
// size raised with it.
constexpr std::array<std::string_view, 22> kStopWords = {
    "the",  "and",  "for",  "its",  "are",  "was",  "has",  "not",  "but",  "all",   "per",
    "one",  "two",  "with", "that", "this", "from", "into", "over", "have", "each", "under"};

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

// Bytes of multi-byte UTF-8 characters fail all three ranges, so tokens treats them as separators:
// "café" yields "caf".
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

const Json* member(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A JSON integer that is not negative. Numbers with a fraction or an exponent are floats and do
// not count.
std::optional<std::uint64_t> non_negative_integer(const Json& params, const char* key) {
  const Json* v = member(params, key);
  if (!v) return std::nullopt;
  // The parser stores non-negative integers as unsigned, but a value set from a signed integer in
  // C++ is stored as signed, so both forms are accepted.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> string_param(const Json& params, const char* key) {
  const Json* v = member(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Wraps instead of saturating: 4294967297 becomes 1. Steps and batch are clamped only after this
// cut.
std::optional<std::uint32_t> low_32(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Digits with an optional leading "+", no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Only one sign is dropped, so "+16" gives 16 and "++16" fails the digit test, as "16px" does.
  // 4294967296 passes that test but is refused by from_chars as out of range.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string blank_or(const std::optional<std::string>& stored, std::string_view fallback) {
  // Trimming decides only whether the value is blank; a stored value is returned with its own
  // spaces.
  if (stored && !text::trim(*stored).empty()) return *stored;
  return std::string(fallback);
}

// Words of an already tokenised query found in `text`'s tokens, counted by walking the smaller
// set against the larger.
std::size_t overlap(const std::unordered_set<std::string>& query, std::string_view text) {
  // Both sides are sets, so a shared word counts once however often the text repeats it.
  const auto words = tokens(text);
  const auto& small = words.size() < query.size() ? words : query;
  const auto& large = words.size() < query.size() ? query : words;
  std::size_t n = 0;
  for (const auto& w : small) n += large.contains(w);
  return n;
}

AppError stream_error(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

AppError unreadable(const std::string& path, std::string_view reason) {
  return stream_error(fmt::format("Can't read workflow file {}: {}", path, reason));
}

// The whole file when it is a regular file of at most kMaxWorkflowBytes; otherwise the reason.
// Opened without blocking, so that a FIFO named by the settings cannot hold the render.
std::expected<std::string, std::string> read_workflow_file(const std::string& path) {
  // O_NOCTTY keeps a terminal device named by the path from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(os_error_text(errno));
  struct stat st {};
  // The open descriptor is examined, not the path, so the type and size belong to the very file
  // that is read below even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const std::string too_large = fmt::format("larger than {} MiB", kMaxWorkflowBytes >> 20);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxWorkflowBytes)
    return std::unexpected(too_large);
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt a read before it delivers data; that is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same cap.
    if (out.size() > kMaxWorkflowBytes) return std::unexpected(too_large);
  }
  return out;
}


// The quality (the parameter, else the settings', else "balanced") and the steps and cfg it
// implies unless given: each from the parameters, then the settings, steps clamped to 1…150 and
// cfg to 0…30.
void set_quality_steps_cfg(const types::Settings& settings, const Json& params,
                           comfy::RenderOpts& o) {
  o.quality = string_param(params, "quality");
  // An unknown quality is kept as given but takes the balanced numbers: "draft" stays "draft" with
  // 25 steps and cfg 7.
  if (!o.quality) o.quality = settings.render_quality ? *settings.render_quality : "balanced";
  std::uint32_t default_steps = 25;
  float default_cfg = 7.0f;
  if (*o.quality == "fast") {
    default_steps = 14;
    default_cfg = 5.5f;
  } else if (*o.quality == "high") {
    default_steps = 40;
    default_cfg = 7.5f;
  }

  std::optional<std::uint32_t> steps = low_32(non_negative_integer(params, "steps"));
  if (!steps) steps = settings.render_steps;
  // The clamp covers stored settings as well as parameters: 0 becomes 1 and 500 becomes 150. A
  // count written as 20.0 is a float, so it is ignored and the settings' value is used.
  o.steps = std::clamp<std::uint32_t>(steps.value_or(default_steps), 1, 150);

  // Clamped as a double before narrowing: a JSON number beyond the float range has no float.
  double cfg = default_cfg;
  if (const Json* v = member(params, "cfg"); v && v->is_number()) cfg = v->get<double>();
  else if (settings.render_cfg) cfg = settings.render_cfg->value;
  o.cfg = static_cast<float>(std::clamp(cfg, 0.0, 30.0));
}

}  // namespace

comfy::RenderOpts opts_from_params(const types::Settings& settings, const Json& params) {
  comfy::RenderOpts o;
  set_quality_steps_cfg(settings, params, o);

  o.width = low_32(non_negative_integer(params, "width"));
  // Width and height fall back separately here: a width of 800 in the parameters and a stored
  // height of 600 give 800 by 600.
  if (!o.width) o.width = settings.render_width;
  o.height = low_32(non_negative_integer(params, "height"));
  if (!o.height) o.height = settings.render_height;

  o.aspect = string_param(params, "aspect");
  if (!o.aspect) o.aspect = settings.render_aspect;
  // Cleared after the fallback, so "auto" in the parameters also overrides a stored "16:9" and
  // leaves no aspect.
  if (o.aspect && (o.aspect->empty() || *o.aspect == "auto")) o.aspect.reset();

  // The batch comes from the parameters alone, with no stored default. 0 becomes 1 and 9 becomes
  // 4.
  const std::uint32_t batch = low_32(non_negative_integer(params, "batch")).value_or(1);
  o.batch = std::clamp<std::uint32_t>(batch, 1, 4);

  // The seed keeps its full 64 bits, unlike the sizes and counts above.
  o.seed = non_negative_integer(params, "seed");
  if (!o.seed) o.seed = settings.render_seed;

  o.sampler = blank_or(settings.render_sampler, "euler");
  o.scheduler = blank_or(settings.render_scheduler, "normal");
  return o;
}

DirectionRenderOpts direction_render_opts(const types::Settings& settings, const Json& overrides,
                                          const std::optional<std::string>& direction_aspect,
                                          std::optional<std::uint32_t> batch) {
  DirectionRenderOpts out;
  comfy::RenderOpts& o = out.opts;
  set_quality_steps_cfg(settings, overrides, o);

  const auto width = low_32(non_negative_integer(overrides, "width"));
  const auto height = low_32(non_negative_integer(overrides, "height"));
  // The size is taken as a pair from one source, so that the two sides are never mixed: an
  // override of width 800 alone, with 1024 by 768 stored, gives 1024 by 768. With no full pair
  // both stay unset and opts_wh turns to the aspect.
  if (width && height) {
    o.width = width;
    o.height = height;
  } else if (settings.render_width && settings.render_height) {
    o.width = settings.render_width;
    o.height = settings.render_height;
  }

  o.aspect = string_param(overrides, "aspect");
  if (!o.aspect) o.aspect = settings.render_aspect;
  if (o.aspect && (o.aspect->empty() || *o.aspect == "auto")) o.aspect.reset();
  // Comes after "auto" has been cleared, so an "auto" override leads to the direction's own aspect
  // and not to the stored one.
  if (!o.aspect) o.aspect = direction_aspect;

  o.seed = non_negative_integer(overrides, "seed");
  if (!o.seed) o.seed = settings.render_seed;
  // Taken as passed, without the 1 to 4 clamp of opts_from_params.
  o.batch = batch.value_or(1);
  o.sampler = blank_or(settings.render_sampler, "euler");
  o.scheduler = blank_or(settings.render_scheduler, "normal");
  out.negative = negative_from_settings(settings);
  return out;
}

// The pair is fit for use as a ratio, not as a pixel size: an explicit width and height are
// returned as they are, but "16:9" gives 16 and 9. An aspect that does not parse counts as square,
// 1 and 1.
std::pair<std::uint32_t, std::uint32_t> opts_wh(const comfy::RenderOpts& opts) {
  if (opts.width && opts.height) return {*opts.width, *opts.height};
  if (opts.aspect) {
    const std::string_view aspect = text::trim(*opts.aspect);
    const auto colon = aspect.find(':');
    if (colon != std::string_view::npos) {
      auto w = parse_u32(text::trim(aspect.substr(0, colon)));
      auto h = parse_u32(text::trim(aspect.substr(colon + 1)));
      if (w && h) return {*w, *h};
    }
  }
  return {1, 1};
}

std::string api_prompt(std::string_view prompt, std::string_view negative,
                       const comfy::RenderOpts& opts) {
  std::string out(prompt);
  const std::string_view n = text::trim(negative);
  // The stock negative is left out, so only a negative that differs from it reaches the prompt.
  // With prompt "a cat", negative "text" and aspect "16:9" the result has three lines: "a cat",
  // "AVOID: text" and "Aspect ratio: 16:9."
  if (!n.empty() && n != kDefaultNegative) {
    out += "\nAVOID: ";
    out += n;
  }
  if (opts.aspect) {
    out += "\nAspect ratio: ";
    out += *opts.aspect;
    out += '.';
  }
  return out;
}

// Joins the string values in the tree with spaces, depth first; keys, numbers, booleans and nulls
// add nothing. An object with b holding "x" and "y" and a holding "z" gives "z x y".
std::string direction_terms(const Json& direction) {
  // An explicit stack: a deeply nested direction must not exhaust the thread's stack.
  std::vector<const Json*> stack{&direction};
  std::string out;
  bool first = true;
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      // A flag is used because `out` can still be empty after an empty first string, and the next
      // string must get its space even then.
      if (!first) out += ' ';
      out += v->get_ref<const std::string&>();
      first = false;
    } else if (v->is_array()) {
      // The stack hands back the last item pushed, so pushing in reverse keeps the array's own
      // order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    } else if (v->is_object()) {
      // nlohmann::json keeps members ordered by key (byte order); pushed in reverse so the
      // smallest key is walked first.
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    }
  }
  return out;
}

std::unordered_set<std::string> tokens(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Lowering can change the byte length of non-ASCII text, so the scan below runs over `lowered`
  // and never uses positions from `text`. Pure ASCII takes the simpler path.
  const std::string lowered = ascii ? text::to_ascii_lowercase(text) : unicode::to_lower_full(text);
  std::unordered_set<std::string> out;
  std::size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && !is_ascii_alnum(lowered[i])) ++i;
    const std::size_t start = i;
    while (i < lowered.size() && is_ascii_alnum(lowered[i])) ++i;
    const std::string_view word(lowered.data() + start, i - start);
    // "A red fox and the 4k sky" leaves red, fox and sky. The set stores its own copies, since
    // `word` points into a local string.
    if (word.size() >= 3 && !is_stop_word(word)) out.emplace(word);
  }
  return out;
}

RefAsset ref_asset(const types::AssetEntry& asset) {
  // Members are set by position, so this list has to keep the order of RefAsset's own members.
  return RefAsset{asset.filename, asset.name, asset.tags, asset.origin, asset.description};
}

std::vector<std::string> pick_references(std::string_view query, std::span<const RefAsset> assets,
                                         std::size_t max) {
  const auto words = tokens(query);
  // A query with no usable words could score nothing, so the assets are not tokenised at all.
  if (words.empty()) return {};
  struct Scored {
    std::size_t score;
    const RefAsset* asset;
  };
  std::vector<Scored> scored;
  for (const RefAsset& a : assets) {
    if (a.origin == "cover" || a.origin == "render") continue;
    std::size_t score = 0;
    // Tags are scored one by one, so a word found in two tags counts twice. For the query "red
    // fox", tags "fox" and "red fox" give 3 and 6, the name "Fox" gives 2 and the description "a
    // fox at dawn" gives 1: 12 in all.
    for (const auto& tag : a.tags) score += 3 * overlap(words, tag);
    score += 2 * overlap(words, a.name);
    if (a.description) score += overlap(words, *a.description);
    // Assets without a shared word are left out, so the result may be shorter than `max` but is
    // never padded. The pointer refers into `assets`, which outlives this call's list.
    if (score > 0) scored.push_back({score, &a});
  }
  // Equal scores are ordered by file name, so the choice does not hang on the order of the assets.
  // The stable sort keeps input order when the names are equal too.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.asset->filename < y.asset->filename;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < max; ++i)
    out.push_back(scored[i].asset->filename);
  return out;
}

std::vector<std::string> ref_filenames(std::span<const std::filesystem::path> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    // The last component, with empty and "." components skipped: "a/b/" and "a/b/." name "b".
    const std::string& whole = path.native();
    std::string_view last;
    std::size_t pos = 0;
    // The last component ends at the string's size, which moves `pos` one past it and ends the
    // loop. An empty path makes one pass and finds nothing.
    while (pos <= whole.size()) {
      std::size_t end = whole.find('/', pos);
      if (end == std::string::npos) end = whole.size();
      const std::string_view part(whole.data() + pos, end - pos);
      if (!part.empty() && part != ".") last = part;
      pos = end + 1;
    }
    // Paths that name no file, such as "/" or "a/..", are returned whole, so each input still has
    // one entry at its own position.
    const bool none = last.empty() || last == "..";
    out.push_back(text::from_utf8_lossy(none ? std::string_view(whole) : last));
  }
  return out;
}

bool is_cloud_engine(std::string_view engine_id) {
  // The colon is part of the match, so a bare "openai" does not count as a cloud engine.
  return engine_id.starts_with("openai:") || engine_id.starts_with("openrouter:") ||
         engine_id.starts_with("fal:");
}

// An empty optional means that no template applies, because the engine is a cloud one or the
// setting is blank. A path that is set but cannot be read or parsed is an error, not a silent
// return to no template.
std::expected<std::optional<Json>, AppError> workflow_template(const types::Settings& settings,
                                                               std::string_view engine_id) {
  if (is_cloud_engine(engine_id)) return std::optional<Json>{};
  if (!settings.comfyui_workflow || text::trim(*settings.comfyui_workflow).empty())
    return std::optional<Json>{};
  const std::string& path = *settings.comfyui_workflow;
  auto contents = read_workflow_file(path);
  // The path may hold bytes that are not UTF-8, so it is converted for the message only; the file
  // is opened by its exact bytes.
  if (!contents) return std::unexpected(unreadable(text::from_utf8_lossy(path), contents.error()));
  // The reader's message is valid UTF-8 however the file was made: a picture chosen by mistake
  // is not.
  auto parsed = json::parse_outside(*contents);
  if (!parsed)
    return std::unexpected(stream_error(fmt::format(
        "Workflow file isn't valid JSON (export it in API format): {}", parsed.error().message())));
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace zorv::imagegen

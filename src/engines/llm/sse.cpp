/*
 * Turns the bytes of a model reply's event stream into lines, and the JSON events parsed from them
 * into text, reasoning, token counts, citations, tool calls, thinking blocks, errors and an end
 * state. The line decoder takes chunks cut at arbitrary bytes and holds back an unfinished
 * character or line until a later chunk completes it. One walk over an event yields an index of
 * pointers into its JSON, so that JSON must outlive the index; the readers and accumulators work
 * from those pointers. The accumulators expect events in stream order and are used up by their
 * finish call. Anthropic events have a shape of their own, and the other providers share the
 * "choices" shape.
 */
#include "llm/sse.hpp"

#include <cstring>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"

namespace zorv::llm {

using Json = nlohmann::json;

namespace {

// Length of a trailing sequence that is a valid but unfinished UTF-8 prefix (0 when none).
std::size_t sse_incomplete_tail(std::string_view bytes) {
  // Walks back from the end to the last byte that is not a continuation byte and asks whether its
  // sequence is still short. For "a" E2 80 the lead E2 is found at k = 2 and needs 3 bytes, so the
  // answer is 2; for "a" E2 80 94 it is 0.
  const std::size_t n = bytes.size();
  // Three bytes are enough: the longest UTF-8 sequence has four, and with all four present it is
  // no longer unfinished.
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto lead = static_cast<unsigned char>(bytes[n - k]);
    if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
    // ASCII and bytes that cannot start a sequence leave `need` at 0, so they end here together
    // with complete sequences.
    if (need <= k) return 0;
    for (std::size_t i = 1; i < k; ++i) {
      const auto c = static_cast<unsigned char>(bytes[n - k + i]);
      unsigned char lo = 0x80, hi = 0xBF;
      // The second byte has a narrower range after these leads: E0 and F0 would otherwise allow
      // overlong forms, ED surrogates, and F4 values above U+10FFFF. ED A0 therefore gives 0 and
      // is decoded at once instead of waiting for a third byte that could not make it valid.
      if (i == 1) {
        if (lead == 0xE0) lo = 0xA0;
        else if (lead == 0xED) hi = 0x9F;
        else if (lead == 0xF0) lo = 0x90;
        else if (lead == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) return 0;
    }
    return k;
  }
  return 0;
}

// The member `key` of `v` when `v` is an object that has it.
const Json* sse_member(const Json* v, std::string_view key) {
  // A null `v` answers null, so lookups can be nested without checking each level.
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}
const Json* sse_member(const Json& v, std::string_view key) { return sse_member(&v, key); }

// The text of `v` when it is a string.
const std::string* sse_text(const Json* v) {
  // Points into the JSON value without copying, so the pointer lasts no longer than that value.
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> sse_string(const Json* v) {
  if (const std::string* s = sse_text(v)) return *s;
  return std::nullopt;
}

bool sse_text_is(const Json* v, std::string_view want) {
  const std::string* s = sse_text(v);
  return s && *s == want;
}

// The JSON library keeps signed and unsigned integers apart, hence the two tests. Fractions,
// negative numbers and other types give none, even 3.0.
std::optional<std::uint64_t> sse_non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint32_t> sse_count(const Json* v) {
  // None means the event carried no usable count, which callers can tell apart from a reported 0.
  if (!v) return std::nullopt;
  if (auto n = sse_non_negative(*v)) return static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

template <std::size_t N>
bool sse_key_is(const std::string& key, const char (&name)[N]) {
  // N includes the literal's closing zero byte, so the text is N - 1 long. The sizes are compared
  // first, which keeps memcmp inside the key.
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

const Json* sse_object_or_null(const Json& v) { return v.is_object() ? &v : nullptr; }
const Json* sse_array_or_null(const Json& v) { return v.is_array() ? &v : nullptr; }

void sse_append_array(std::vector<Json>& out, const Json* arr) {
  if (!arr || !arr->is_array()) return;
  for (const auto& e : *arr) out.push_back(e);
}

}  // namespace

// Sorting keys by length first leaves a few comparisons per key. A new key has to go under the
// case of its own length ("content_block" is 13), or it will not be found. The members stored are
// pointers into `e`, not copies.
SseEvent::SseEvent(const Json& e) : event(e) {
  if (!e.is_object()) return;
  for (const auto& [key, value] : e.get_ref<const Json::object_t&>()) {
    switch (key.size()) {
      case 4:
        if (sse_key_is(key, "type")) type = &value;
        break;
      case 5:
        if (sse_key_is(key, "index")) index = &value;
        else if (sse_key_is(key, "model")) model = &value;
        else if (sse_key_is(key, "error")) error = &value;
        else if (sse_key_is(key, "delta")) delta = sse_object_or_null(value);
        else if (sse_key_is(key, "usage")) usage = sse_object_or_null(value);
        break;
      case 7:
        if (sse_key_is(key, "choices")) choices_member = &value;
        else if (sse_key_is(key, "message")) message = sse_object_or_null(value);
        break;
      case 9:
        if (sse_key_is(key, "citations")) citations = sse_array_or_null(value);
        break;
      case 11:
        if (sse_key_is(key, "annotations")) annotations = &value;
        break;
      case 13:
        if (sse_key_is(key, "content_block")) content_block = sse_object_or_null(value);
        break;
      default:
        break;
    }
  }
  if (!choices_member) return;
  // As the pointer "/choices/0" reads it: the first element of an array, or the member "0".
  const Json* first = nullptr;
  if (choices_member->is_array()) {
    choices = choices_member;
    // Indexing an empty const array is undefined, and providers do send an empty list, for example
    // with a closing usage event.
    if (!choices->empty()) first = &(*choices)[0];
  } else {
    // This form leaves `choices` alone, so text and citations are not read from it, while the
    // first choice's finish reason and tool call fragments are.
    first = sse_member(choices_member, "0");
  }
  if (!first || !first->is_object()) return;
  for (const auto& [key, value] : first->get_ref<const Json::object_t&>()) {
    if (sse_key_is(key, "delta")) choice_delta = sse_object_or_null(value);
    else if (sse_key_is(key, "finish_reason")) choice_finish_reason = &value;
    else if (sse_key_is(key, "message")) choice_message = &value;
    else if (sse_key_is(key, "annotations")) choice_annotations = &value;
  }
  if (!choice_delta) return;
  for (const auto& [key, value] : choice_delta->get_ref<const Json::object_t&>()) {
    if (sse_key_is(key, "content")) delta_content = &value;
    else if (sse_key_is(key, "tool_calls")) delta_tool_calls = &value;
    else if (sse_key_is(key, "reasoning")) delta_reasoning = &value;
    else if (sse_key_is(key, "reasoning_content")) delta_reasoning_content = &value;
    else if (sse_key_is(key, "annotations")) delta_annotations = &value;
  }
}

std::string stream_line_too_long_text(std::size_t max_line_bytes) {
  std::string limit = std::to_string(max_line_bytes) + " bytes";
  // Exact multiples of 1048576 are shown in MiB: 2097152 becomes "2 MiB", while 1000 stays "1000
  // bytes".
  if (max_line_bytes % (std::size_t{1} << 20) == 0)
    limit = std::to_string(max_line_bytes >> 20) + " MiB";
  return "event-stream line longer than the " + limit + " limit";
}

std::expected<std::vector<std::string>, AppError> SseLineDecoder::push(std::string_view chunk) {
  auto lines = push_views(chunk);
  if (!lines) return std::unexpected(std::move(lines.error()));
  // Copies the lines, so unlike the views of push_views they stay valid after the next push and
  // after the chunk is gone.
  return std::vector<std::string>(lines->begin(), lines->end());
}

std::expected<std::span<const std::string_view>, AppError> SseLineDecoder::push_views(
    std::string_view chunk) {
  // The returned views point into the chunk, `decoded_` or `joined_`. They hold until the next
  // push and as long as the caller keeps the chunk's buffer.
  lines_.clear();
  // The chunk's text: its own bytes when they are whole, valid UTF-8 and no held tail comes
  // before them (the common case, read without a copy); else the lossy decoding of the held
  // tail and the chunk.
  std::string_view text;
  bool own_bytes = false;
  if (pending_bytes_.empty()) {
    // A character cut by the chunk's end must not count as invalid, so the tail is set aside
    // before the check. A chunk "ab" E2 gives the text "ab" and keeps E2 for the next call.
    const std::size_t tail = sse_incomplete_tail(chunk);
    if (text::is_valid_utf8(chunk.substr(0, chunk.size() - tail))) {
      text = chunk.substr(0, chunk.size() - tail);
      pending_bytes_.assign(chunk.substr(text.size()));
      own_bytes = true;
    }
  }
  if (!own_bytes) {
    // A held tail has to be joined with the new bytes before decoding: E2 followed by 80 94 is one
    // character, but decoded apart both parts would turn into replacement characters. The joined
    // bytes may again end in an unfinished character, so the tail is measured anew.
    pending_bytes_.append(chunk);
    const std::size_t tail = sse_incomplete_tail(pending_bytes_);
    const std::string_view whole(pending_bytes_.data(), pending_bytes_.size() - tail);
    // The result goes into a member because the line views may point at it after this call
    // returns. It must also be made before the erase below, which changes the bytes `whole` looks
    // at.
    decoded_ = text::from_utf8_lossy(whole);
    pending_bytes_.erase(0, whole.size());
    text = decoded_;
  }

  // Gives up the held bytes, text and lines and releases the two large buffers, so nothing of the
  // over-long line stays in memory.
  const auto too_long = [&]() -> std::expected<std::span<const std::string_view>, AppError> {
    pending_bytes_.clear();
    pending_text_.clear();
    pending_text_.shrink_to_fit();
    joined_.clear();
    joined_.shrink_to_fit();
    lines_.clear();
    return std::unexpected(AppError(app_error::Stream{stream_line_too_long_text(max_line_bytes_)}));
  };
  const auto add = [&](std::string_view line) {
    // Trimming comes before the empty test, so a line of blanks is dropped like the empty lines
    // between events.
    line = text::trim(line);
    if (!line.empty()) lines_.push_back(line);
  };
  std::size_t start = 0;
  std::size_t lf = text.find('\n');
  // Only the new text can end the unfinished line: what came before held no line feed.
  if (lf != std::string_view::npos && !pending_text_.empty()) {
    // Tested before joining, so the buffer does not grow past the limit first. Lengths are counted
    // in decoded bytes before trimming, and a line of exactly the limit passes.
    if (pending_text_.size() + lf > max_line_bytes_) return too_long();
    // The swap hands over the unfinished text without copying it and lets both strings reuse their
    // capacity. One `joined_` is enough, because at most the first line of a call continues older
    // text; it must not change again before the return, since a view points into it.
    joined_.swap(pending_text_);
    joined_.append(text.substr(0, lf));
    pending_text_.clear();
    add(joined_);
    start = lf + 1;
    lf = text.find('\n', start);
  }
  for (; lf != std::string_view::npos; lf = text.find('\n', start)) {
    if (lf - start > max_line_bytes_) return too_long();
    add(text.substr(start, lf - start));
    start = lf + 1;
  }
  // What follows the last line feed waits for the next chunk. It is held to the same limit, so a
  // stream that sends no line feed cannot grow the buffer without bound.
  pending_text_.append(text.substr(start));
  if (pending_text_.size() > max_line_bytes_) return too_long();
  return std::span<const std::string_view>(lines_);
}

// The overloads taking plain JSON build the index for a single question. Code that asks several
// things of one event should build the SseEvent once and pass that.
SseDelta parse_sse_payload(Provider provider, const Json& event) {
  return parse_sse_payload(provider, SseEvent(event));
}

SseDelta parse_sse_payload(Provider provider, const SseEvent& e) {
  SseDelta out;
  if (provider == Provider::Anthropic) {
    if (sse_text_is(e.type, "content_block_delta")) {
      out.text = sse_string(sse_member(e.delta, "text"));
      // A thinking piece is returned by itself, so such an event yields reasoning and neither text
      // nor token counts.
      if (auto thinking = sse_string(sse_member(e.delta, "thinking"))) {
        SseDelta reasoning_only;
        reasoning_only.reasoning = std::move(thinking);
        return reasoning_only;
      }
    }
    // Anthropic reports input tokens inside the opening message and output tokens in a usage
    // object at the event's top level, so the two usually come from different events. Both are
    // looked up whatever the event's type is.
    out.input_tokens = sse_count(sse_member(sse_member(e.message, "usage"), "input_tokens"));
    out.output_tokens = sse_count(sse_member(e.usage, "output_tokens"));
    return out;
  }
  // The text is read from a list of choices only.
  if (e.choices) {
    out.text = sse_string(e.delta_content);
    // The choice goes by presence: "reasoning_content" is read when the delta has no "reasoning"
    // member.
    out.reasoning = sse_string(e.delta_reasoning ? e.delta_reasoning : e.delta_reasoning_content);
  }
  // Read outside the choices test, because usage can come with an empty list:
  // {"choices":[],"usage":{"prompt_tokens":12}} gives 12 input tokens and no text.
  out.input_tokens = sse_count(sse_member(e.usage, "prompt_tokens"));
  out.output_tokens = sse_count(sse_member(e.usage, "completion_tokens"));
  return out;
}

std::string omitted_arguments_text(std::uint64_t bytes) {
  // 70000 gives {"omitted_bytes":70000}, which is itself a valid JSON object and needs no
  // escaping.
  return "{\"omitted_bytes\":" + std::to_string(bytes) + "}";
}

bool accumulate_citations(Json& acc, const Json& event) { return accumulate_citations(acc, SseEvent(event)); }

// Gathers from the event first and touches `acc` after that, so an event without sources leaves it
// unchanged and answers false. New entries go behind earlier ones, and duplicates are kept.
bool accumulate_citations(Json& acc, const SseEvent& e) {
  std::vector<Json> annotations;
  std::vector<Json> citations;
  if (e.choices) {
    bool first = true;
    for (const auto& choice : *e.choices) {
      if (first && choice.is_object()) {
        // The first choice's members were found with the event's.
        sse_append_array(annotations, sse_member(e.choice_message, "annotations"));
        sse_append_array(annotations, e.delta_annotations);
        sse_append_array(annotations, e.choice_annotations);
      } else {
        sse_append_array(annotations, sse_member(sse_member(choice, "message"), "annotations"));
        sse_append_array(annotations, sse_member(sse_member(choice, "delta"), "annotations"));
        sse_append_array(annotations, sse_member(choice, "annotations"));
      }
      first = false;
    }
  }
  sse_append_array(annotations, e.annotations);
  if (e.citations) {
    for (const auto& c : *e.citations)
      if (c.is_string()) citations.push_back(c);
  }
  if (annotations.empty() && citations.empty()) return false;
  // An accumulator that starts as null becomes an object here. Its two lists are made the same way
  // on first use, since indexing a missing key creates a null member.
  if (!acc.is_object()) acc = Json::object();
  if (!annotations.empty()) {
    Json& arr = acc["annotations"];
    if (!arr.is_array()) arr = Json::array();
    for (auto& a : annotations) arr.push_back(std::move(a));
  }
  if (!citations.empty()) {
    Json& arr = acc["citations"];
    if (!arr.is_array()) arr = Json::array();
    for (auto& c : citations) arr.push_back(std::move(c));
  }
  return true;
}

namespace {

bool args_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A \u escape of four hex digits at `at` that names the first half of a surrogate pair.
bool high_surrogate_escape(const std::string& s, std::size_t at) {
  if (at + 6 > s.size() || s[at + 1] != 'u') return false;
  const char a = s[at + 2];
  const char b = static_cast<char>(s[at + 3] | 0x20);
  return a == 'd' || a == 'D' ? (b == '8' || b == '9' || b == 'a' || b == 'b') : false;
}

// Drops what the end of the text broke off inside an open string: a lone backslash, a \u escape
// short of its four digits, and a first surrogate half whose second half never came.
void cut_broken_escape(std::string& s, std::optional<std::size_t> last, std::optional<std::size_t> before) {
  if (last && (s.size() < *last + 2 || (s[*last + 1] == 'u' && s.size() < *last + 6))) {
    s.resize(*last);
    last = before;
  }
  if (last && s.size() == *last + 6 && high_surrogate_escape(s, *last)) s.resize(*last);
}

}  // namespace

// Tries the mildest reading first: blank text is an empty object, then the text as it stands, then
// without trailing commas, then with its open ends closed, and last cut back to `whole` and
// closed. A null value is the answer when none of these parses, so callers must expect one.
Json parse_tool_args(std::string_view input) {
  if (text::trim(input).empty()) return Json::object();
  if (auto parsed = zorv::json::parse_outside_event_or_discarded(input); !parsed.is_discarded())
    return parsed;

  // One walk: drops commas that stand before a closing bracket, keeps the brackets still open,
  // and notes the last place (`whole`) after which closing those brackets leaves valid JSON:
  // after an opening or closing bracket, before a comma, after a string that is a value.
  std::string copy;
  copy.reserve(input.size());
  std::vector<char> stack;
  bool in_string = false;
  bool escaped = false;
  bool string_is_value = false;
  std::optional<std::size_t> escape_at, prev_escape_at;  // the string's last two escapes
  std::optional<std::size_t> last_significant;          // position in `copy`
  std::optional<std::size_t> whole;
  for (const char c : input) {
    if (in_string) {
      // The character after a backslash is taken without a look at it, so an escaped quote does
      // not end the string and a doubled backslash does not start a new escape.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
        // Two positions are enough, because a surrogate pair is the longest unit, made of two
        // escapes. They count in `copy`, which can be shorter than the input once a comma was
        // dropped.
        prev_escape_at = escape_at;
        escape_at = copy.size();
      } else if (c == '"') {
        in_string = false;
        // The quote is pushed below, hence the + 1. A key does not count: closing right after {"a"
        // would leave a key without a value.
        if (string_is_value) whole = copy.size() + 1;
      }
      copy.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = true;
      // At the top level, in an array or after a colon a string is a value; elsewhere in an object
      // it is a key. This must be read before `last_significant` moves to the new quote.
      string_is_value = stack.empty() || stack.back() == '[' ||
                        (last_significant && copy[*last_significant] == ':');
      escape_at.reset();
      prev_escape_at.reset();
      last_significant = copy.size();
      copy.push_back(c);
      continue;
    }
    if (c == ']' || c == '}') {
      // For "[1, ]" `copy` holds "[1, " with the comma at 2. Cutting to length 2 drops the comma
      // and the space behind it, and the bracket then makes "[1]". One comma is dropped per
      // bracket, so "[1,,]" still fails to parse.
      if (last_significant && copy[*last_significant] == ',') {
        copy.resize(*last_significant);
        last_significant.reset();
        for (std::size_t i = copy.size(); i > 0; --i) {
          if (!args_space(copy[i - 1])) {
            last_significant = i - 1;
            break;
          }
        }
      }
      const char open = c == ']' ? '[' : '{';
      // A closing bracket that does not match the innermost open one is not guessed at; the result
      // is null.
      if (stack.empty() || stack.back() != open) return Json();
      stack.pop_back();
      last_significant = copy.size();
      copy.push_back(c);
      whole = copy.size();
      continue;
    }
    // Taken before the comma is pushed, so the cut excludes it. For a bare number or literal the
    // comma is the sign that it was complete.
    if (c == ',') whole = copy.size();
    if (!args_space(c)) last_significant = copy.size();
    copy.push_back(c);
    if (c == '[' || c == '{') {
      stack.push_back(c);
      whole = copy.size();
    }
  }
  if (!in_string && stack.empty()) {
    auto repaired = zorv::json::parse_outside_event_or_discarded(copy);
    if (repaired.is_discarded()) return Json();
    return repaired;
  }

  // The text stops inside strings, arrays or objects (a reply cut off mid-arguments): close
  // them. No bracket opens or closes after `whole`, so the same closers fit there, where a cut
  // key, a missing value or half a number is left behind.
  std::string closers;
  closers.reserve(stack.size());
  // Innermost first: the stack is read from its top, so {"a":[ is closed with ]}.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) closers.push_back(*it == '[' ? ']' : '}');
  std::string closed = copy;
  // {"a":"he becomes {"a":"he"}. If the open string is a key, as in {"a":1,"b, the closed text
  // does not parse and the cut below takes over.
  if (in_string) {
    cut_broken_escape(closed, escape_at, prev_escape_at);
    closed.push_back('"');
  }
  closed += closers;
  if (auto repaired = zorv::json::parse_outside_event_or_discarded(closed); !repaired.is_discarded())
    return repaired;
  if (!whole) return Json();
  // For {"a":1,"b":tr the closed text fails, `whole` is 6 (before the comma), and {"a":1 plus the
  // closer gives {"a":1}.
  copy.resize(*whole);
  copy += closers;
  auto repaired = zorv::json::parse_outside_event_or_discarded(copy);
  if (repaired.is_discarded()) return Json();
  return repaired;
}

ToolCallAccumulator::ToolCallAccumulator(const std::vector<ToolDef>& tools) {
  // Kept so that ingest_openai can tell a repeated full name from a further piece of one.
  for (const auto& t : tools) known_names_.insert(t.name);
}

const PartialToolCall* ToolCallAccumulator::call_at(std::uint64_t index) const {
  auto it = calls_.find(index);
  return it == calls_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> ToolCallAccumulator::ingest(Provider provider, const Json& event) {
  return ingest(provider, SseEvent(event));
}

// Answers the index of the call whose arguments grew, or none when an event brought just an id or
// a name. `broken_` is final: once fragments cannot be assigned, later events are ignored and
// finish() reports the error.
std::optional<std::uint64_t> ToolCallAccumulator::ingest(Provider provider, const SseEvent& event) {
  std::optional<std::uint64_t> grew;
  if (broken_ || !event.event.is_object()) return grew;
  if (provider == Provider::Anthropic) ingest_anthropic(event, grew);
  else ingest_openai(event, grew);
  if (broken_) return std::nullopt;
  return grew;
}

void ToolCallAccumulator::ingest_anthropic(const SseEvent& event, std::optional<std::uint64_t>& grew) {
  const std::string* type = sse_text(event.type);
  if (!type) return;
  const auto index = event.index ? sse_non_negative(*event.index) : std::nullopt;
  if (*type == "content_block_start") {
    if (!sse_text_is(sse_member(event.content_block, "type"), "tool_use")) return;
    // Without an index, or with one already in use, later argument pieces could end up in the
    // wrong call, so the stream counts as broken.
    if (!index || calls_.contains(*index)) {
      broken_ = true;
      return;
    }
    PartialToolCall& call = calls_[*index];
    call = PartialToolCall{sse_string(sse_member(event.content_block, "id")).value_or(""),
                           sse_string(sse_member(event.content_block, "name")).value_or(""), ""};
    held_bytes_ += call.id.size() + call.name.size();
  } else if (*type == "content_block_delta") {
    const std::string* piece = sse_text(sse_member(event.delta, "partial_json"));
    // Text and thinking deltas leave here, before the index test, because their blocks have no
    // entry in `calls_`.
    if (!piece) return;
    if (!index || !calls_.contains(*index)) {
      broken_ = true;
      return;
    }
    calls_[*index].arguments += *piece;
    held_bytes_ += piece->size();
    grew = *index;
  }
}

void ToolCallAccumulator::ingest_openai(const SseEvent& event, std::optional<std::uint64_t>& grew) {
  const Json* fragments = event.delta_tool_calls;
  if (!fragments || !fragments->is_array() || fragments->empty()) return;
  for (const Json& element : *fragments) {
    // One walk over the fragment's members and one over its function's.
    const Json* id_json = nullptr;
    const Json* index_json = nullptr;
    const Json* function = nullptr;
    if (element.is_object()) {
      for (const auto& [key, value] : element.get_ref<const Json::object_t&>()) {
        if (sse_key_is(key, "id")) id_json = &value;
        else if (sse_key_is(key, "index")) index_json = &value;
        else if (sse_key_is(key, "function")) function = &value;
      }
    }
    const Json* name_json = nullptr;
    const Json* arguments_json = nullptr;
    if (function && function->is_object()) {
      for (const auto& [key, value] : function->get_ref<const Json::object_t&>()) {
        if (sse_key_is(key, "name")) name_json = &value;
        else if (sse_key_is(key, "arguments")) arguments_json = &value;
      }
    }
    const std::string* id = sse_text(id_json);
    // An empty id counts as absent, so a continuation fragment with "id":"" is placed by its
    // index.
    if (id && id->empty()) id = nullptr;
    // A null index is likewise treated as absent, but a present one that is negative or not an
    // integer breaks the stream.
    const bool has_index = index_json && !index_json->is_null();
    std::optional<std::uint64_t> index;
    if (has_index) {
      index = sse_non_negative(*index_json);
      if (!index) {
        broken_ = true;
        return;
      }
    }
    // Finds the call a fragment belongs to. With both id and index, the two must agree with what
    // earlier fragments said. A known id alone leads to its call, and a new one opens the lowest
    // free index: after a call at 0, a bare id "b" gets 1. An index alone is taken as it is, and
    // with neither there must be exactly one call.
    std::uint64_t target = 0;
    if (id) {
      std::optional<std::uint64_t> found;
      if (const auto it = index_of_id_.find(*id); it != index_of_id_.end()) found = it->second;
      if (has_index) {
        if (found && *found != *index) {
          broken_ = true;
          return;
        }
        // A call opened by index alone has no id yet and may still receive one; a different id
        // already stored there means two calls share an index.
        if (auto it = calls_.find(*index); it != calls_.end() && !it->second.id.empty() &&
                                           it->second.id != *id) {
          broken_ = true;
          return;
        }
        target = *index;
      } else if (found) {
        target = *found;
      } else {
        target = 0;
        while (calls_.contains(target)) ++target;
      }
    } else if (has_index) {
      target = *index;
    } else {
      if (calls_.size() != 1) {
        broken_ = true;
        return;
      }
      target = calls_.begin()->first;
    }
    // Creates the call if the index is new, even without an id. finish() refuses it if the id or
    // the name does not follow.
    PartialToolCall& call = calls_[target];
    if (id && call.id != *id) {
      // A call's id is set once: a fragment naming another id for it broke the stream above.
      call.id = *id;
      index_of_id_.emplace(*id, target);
      held_bytes_ += id->size();
    }
    if (const std::string* name = sse_text(name_json)) {
      // Names come in pieces or are repeated whole. Holding "read_", the piece "file" is no known
      // tool and is appended; holding "read", the known name "read_file" replaces it, where
      // appending would give "readread_file". Without a tool list, pieces are appended.
      if (!known_names_.empty() && known_names_.contains(*name) && name->starts_with(call.name))
        call.name = *name;
      else
        call.name += *name;
      held_bytes_ += name->size();
    }
    if (const std::string* args = sse_text(arguments_json)) {
      call.arguments += *args;
      held_bytes_ += args->size();
      grew = target;
    }
  }
}

std::expected<std::vector<ToolCall>, AppError> ToolCallAccumulator::finish_stream(bool completed) && {
  // This must be refused here: parse_tool_args closes texts that were cut off, so half-received
  // arguments could otherwise pass as a whole call.
  if (!completed && !calls_.empty())
    return std::unexpected(AppError(app_error::Stream{std::string(kToolCallsUnfinished)}));
  return std::move(*this).finish();
}

std::expected<std::vector<ToolCall>, AppError> ToolCallAccumulator::finish() && {
  const auto mixed_up = [] {
    return std::unexpected(AppError(app_error::Stream{std::string(kToolCallsMixedUp)}));
  };
  if (broken_) return mixed_up();
  std::set<std::string_view> ids;
  for (const auto& [i, call] : calls_) {
    // Catches calls that lack an id or a name, and two indexes with the same id, which
    // ingest_anthropic does not compare. The set holds views into `calls_`, which stays unchanged
    // during this loop.
    if (call.id.empty() || call.name.empty() || !ids.insert(call.id).second) return mixed_up();
  }
  // A pass of its own before anything is parsed: one call nested too deeply refuses the whole
  // reply, so no partial list is returned.
  for (const auto& [i, call] : calls_) {
    if (call.arguments.size() > kMaxToolArgumentBytes) continue;  // never parsed
    if (auto deep = zorv::json::nesting_error(call.arguments)) {
      return std::unexpected(AppError(app_error::Stream{
          "tool call `" + call.name + "` arguments refused: " + deep->message()}));
    }
  }
  std::vector<ToolCall> out;
  out.reserve(calls_.size());
  for (auto& [i, call] : calls_) {
    if (call.arguments.size() > kMaxToolArgumentBytes) {
      // Oversized arguments do not fail the reply; the call goes out with their byte count in
      // place of parsed content.
      out.push_back(ToolCall{call.id, call.name, types::FreeJson(), call.arguments.size()});
      continue;
    }
    // A tool called without arguments gets an empty object, and unreadable text gets null.
    out.push_back(ToolCall{call.id, call.name, types::FreeJson(parse_tool_args(call.arguments))});
  }
  return out;
}

void ThinkingBlockAccumulator::ingest(Provider provider, const Json& event) {
  if (provider != Provider::Anthropic) return;
  ingest(provider, SseEvent(event));
}

void ThinkingBlockAccumulator::ingest(Provider provider, const SseEvent& event) {
  if (provider != Provider::Anthropic || !event.event.is_object()) return;
  std::uint64_t index = 0;
  // A missing or unusable index counts as 0 in start and delta events alike, so a stream without
  // indexes still matches its own block.
  if (event.index) index = sse_non_negative(*event.index).value_or(0);
  const std::string* type = sse_text(event.type);
  if (!type) return;
  if (*type == "content_block_start") {
    const std::string* block_type = sse_text(sse_member(event.content_block, "type"));
    if (block_type && *block_type == "redacted_thinking") {
      // A redacted block arrives complete in its start event, so it goes straight to the finished
      // list and is not opened.
      ThinkingBlock b;
      b.kind = ThinkingBlock::Kind::Redacted;
      b.data = sse_string(sse_member(event.content_block, "data")).value_or("");
      held_bytes_ += b.data.size();
      finished_.push_back(std::move(b));
    } else if (block_type && *block_type == "thinking") {
      open_ = Open{sse_string(sse_member(event.content_block, "thinking")).value_or(""), index, ""};
    }
  } else if (*type == "content_block_delta") {
    // Deltas of text and tool blocks come through here too; comparing the index keeps them out of
    // the open thinking block.
    if (!open_ || open_->index != index) return;
    const std::string* delta_type = sse_text(sse_member(event.delta, "type"));
    if (delta_type && *delta_type == "thinking_delta") {
      if (const std::string* t = sse_text(sse_member(event.delta, "thinking"))) open_->thinking += *t;
    } else if (delta_type && *delta_type == "signature_delta") {
      if (const std::string* t = sse_text(sse_member(event.delta, "signature"))) {
        open_->signature += *t;
        held_bytes_ += t->size();
      }
    }
  } else if (*type == "content_block_stop") {
    close_open_block();
  }
}

void ThinkingBlockAccumulator::close_open_block() {
  // Called on a stop event and again by finish(). Clearing `open_` at the end makes the second
  // call do nothing, so a block is not added twice.
  if (!open_) return;
  ThinkingBlock b;
  b.thinking = std::move(open_->thinking);
  b.signature = std::move(open_->signature);
  finished_.push_back(std::move(b));
  open_.reset();
}

std::vector<ThinkingBlock> ThinkingBlockAccumulator::finish() && {
  // A block whose stop event did not arrive is still handed out with what it has.
  close_open_block();
  return std::move(finished_);
}

std::optional<std::string> extract_stream_error(const Json& event) {
  return extract_stream_error(SseEvent(event));
}

std::optional<std::string> extract_stream_error(const SseEvent& e) {
  if (const Json* error = e.error) {
    // Null, an empty string and an empty object count as no error, so an event that merely carries
    // the field does not end the stream.
    const bool empty = error->is_null() ||
                       (error->is_string() && error->get_ref<const std::string&>().empty()) ||
                       (error->is_object() && error->empty());
    if (!empty) {
      std::string message = "provider returned an error";
      // {"error":{"message":"busy"}} and {"error":"busy"} both give "provider stream error: busy";
      // an object without a text message keeps the general wording.
      if (const std::string* m = sse_text(sse_member(error, "message")))
        message = *m;
      else if (error->is_string())
        message = error->get<std::string>();
      return "provider stream error: " + message;
    }
  }
  if (sse_text_is(e.choice_finish_reason, "error"))
    return std::string("provider stream error: finish_reason=error");
  return std::nullopt;
}

std::optional<StreamCompletion> tool_stream_completion(bool anthropic, const Json& event) {
  return tool_stream_completion(anthropic, SseEvent(event));
}

// None means the event says nothing about the end. Reasons not listed, among them "max_tokens" and
// "length", are Incomplete, so an unfamiliar reason is not taken for a finished reply.
std::optional<StreamCompletion> tool_stream_completion(bool anthropic, const SseEvent& e) {
  if (!e.event.is_object()) return std::nullopt;
  if (anthropic) {
    // Decided by the type alone: after a "max_tokens" delta that gave Incomplete, the closing
    // message_stop still gives Complete.
    if (sse_text_is(e.type, "message_stop")) return StreamCompletion::Complete;
    const std::string* reason = sse_text(sse_member(e.delta, "stop_reason"));
    if (!reason) return std::nullopt;
    if (*reason == "end_turn" || *reason == "tool_use" || *reason == "stop_sequence")
      return StreamCompletion::Complete;
    return StreamCompletion::Incomplete;
  }
  const std::string* reason = sse_text(e.choice_finish_reason);
  if (!reason) return std::nullopt;
  if (*reason == "stop" || *reason == "tool_calls" || *reason == "function_call")
    return StreamCompletion::Complete;
  return StreamCompletion::Incomplete;
}

std::optional<std::string> reported_response_model(bool anthropic, const Json& event) {
  return reported_response_model(anthropic, SseEvent(event));
}

std::optional<std::string> reported_response_model(bool anthropic, const SseEvent& e) {
  if (!e.event.is_object()) return std::nullopt;
  const std::string* model = nullptr;
  if (anthropic) {
    if (!sse_text_is(e.type, "message_start")) return std::nullopt;
    model = sse_text(sse_member(e.message, "model"));
  } else {
    model = sse_text(e.model);
  }
  // The limit counts bytes, not characters. A name that passes is returned as sent, without
  // trimming.
  if (!model || model->size() > 512 || text::trim(*model).empty()) return std::nullopt;
  // The loop has no step of its own because next_code_point moves `pos`. One control character
  // rejects the whole name instead of being removed.
  for (std::size_t pos = 0; pos < model->size();) {
    if (text::is_control(text::next_code_point(*model, pos))) return std::nullopt;
  }
  return *model;
}

std::string replace_long_dashes(std::string text) {
  // Most texts hold neither: found at memory speed, the text is handed back as it came.
  std::size_t at = text.find("\xE2\x80");
  // The em dash (E2 80 94) and the horizontal bar (E2 80 95) share their first two bytes with
  // other punctuation, such as the en dash (E2 80 93) and curly quotes, so the search goes on
  // until the third byte fits too.
  while (at != std::string::npos &&
         !(at + 2 < text.size() && (static_cast<unsigned char>(text[at + 2]) == 0x94 ||
                                    static_cast<unsigned char>(text[at + 2]) == 0x95))) {
    at = text.find("\xE2\x80", at + 1);
  }
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  // Everything before the first match is copied in one piece, and the loop starts at the match
  // itself.
  out.append(text, 0, at);
  for (std::size_t i = at; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0x94 ||
         static_cast<unsigned char>(text[i + 2]) == 0x95)) {
      // Three bytes replace three, so the length stays the same. Spaces already around the dash
      // are kept: "a—b" becomes "a - b", and a spaced dash ends up with two spaces on each side.
      out += " - ";
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace zorv::llm

/*
 * Turns a provider's event stream into text, reasoning, token counts, citations, tool calls and
 * thinking blocks. SseLineDecoder cuts the incoming bytes into lines; the other functions work on
 * events already parsed to JSON and read absent or mistyped fields as missing. The two
 * accumulators join fragments by appending, so events must reach them in arrival order, and their
 * finish methods use them up. A tool-call stream that cannot be put together is remembered as
 * broken and reported only at the end.
 */
#include "llm/sse.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"

namespace zorv::llm {

using Json = nlohmann::json;

namespace {

// Length of a trailing sequence that is a valid but unfinished UTF-8 prefix (0 when none).
std::size_t sse_incomplete_tail(std::string_view bytes) {
  // A sequence has at most four bytes, so an unfinished one has at most three. A text ending in E2
  // 80 gives 2, the start of a three-byte character; one ending in a plain letter gives 0.
  const std::size_t n = bytes.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto lead = static_cast<unsigned char>(bytes[n - k]);
    if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte: look further back
    std::size_t need = 0;
    if (lead >= 0xC2 && lead <= 0xDF) need = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) need = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) need = 4;
    // `need` is still 0 for ASCII and for bytes that cannot start a sequence; otherwise the
    // sequence is already complete. Either way there is nothing to hold back.
    if (need <= k) return 0;
    for (std::size_t i = 1; i < k; ++i) {
      const auto c = static_cast<unsigned char>(bytes[n - k + i]);
      unsigned char lo = 0x80, hi = 0xBF;
      // Some lead bytes narrow the range of the second byte: E0 80 would be overlong, ED A0 a
      // surrogate, F4 90 beyond U+10FFFF. Such a tail can never become valid, so waiting for more
      // bytes is pointless.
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

// The value at `pointer` ("/choices/0/delta": member names and array indexes, no escapes), if
// any. Walked in place: a json_pointer would be parsed into fresh strings for every event.
const Json* sse_ptr(const Json& v, std::string_view pointer) {
  const Json* at = &v;
  while (!pointer.empty()) {
    // Drops the leading slash without checking it, so a pointer must start with one; an empty
    // pointer gives the value itself.
    pointer.remove_prefix(1);
    const std::size_t slash = pointer.find('/');
    const std::string_view token = pointer.substr(0, slash);
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    if (at->is_object()) {
      const auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Nine digits at most keep the index from overflowing, and a leading zero is refused as in
      // JSON Pointer.
      if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (const char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

std::optional<std::string> sse_string_at(const Json& v, const char* pointer) {
  const Json* j = sse_ptr(v, pointer);
  if (j && j->is_string()) return j->get<std::string>();
  return std::nullopt;
}

// A non-negative number may be held as signed or unsigned, depending on how the value was made, so
// both are accepted. Floating-point values are not, even whole ones such as 3.0.
std::optional<std::uint64_t> sse_non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint32_t> sse_count_at(const Json& v, const char* pointer) {
  const Json* j = sse_ptr(v, pointer);
  if (!j) return std::nullopt;
  if (auto n = sse_non_negative(*j)) return static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

// Each mismatch in shape gives the same shared empty object, so callers can look up members
// without null checks. Otherwise the reference points into `event` and lives only as long as it.
const Json& sse_openai_delta(const Json& event) {
  static const Json kEmpty = Json::object();
  if (!event.is_object()) return kEmpty;
  auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array() || choices->empty()) return kEmpty;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return kEmpty;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return kEmpty;
  return *delta;
}

// A member whose value is JSON null still gives a pointer; callers that treat null as absent must
// test for it.
const Json* sse_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Takes a null pointer so that the result of sse_member can be passed straight in.
void sse_append_array(std::vector<Json>& out, const Json* arr) {
  if (!arr || !arr->is_array()) return;
  for (const auto& e : *arr) out.push_back(e);
}

}  // namespace

// A limit that is a whole number of MiB is written that way: 8388608 gives "8 MiB", 1000 gives
// "1000 bytes".
std::string stream_line_too_long_text(std::size_t max_line_bytes) {
  std::string limit = std::to_string(max_line_bytes) + " bytes";
  if (max_line_bytes % (std::size_t{1} << 20) == 0)
    limit = std::to_string(max_line_bytes >> 20) + " MiB";
  return "event-stream line longer than the " + limit + " limit";
}

// Between calls `pending_bytes_` holds only an unfinished character, `pending_text_` the decoded
// start of a line, and `scanned_` how much of that text is known to have no newline.
std::expected<std::vector<std::string>, AppError> SseLineDecoder::push(std::string_view chunk) {
  pending_bytes_.append(chunk);
  // A character split between two chunks waits here for its remaining bytes; decoded at once, its
  // halves would turn into replacement characters.
  const std::size_t tail = sse_incomplete_tail(pending_bytes_);
  const std::string_view whole(pending_bytes_.data(), pending_bytes_.size() - tail);
  pending_text_ += text::from_utf8_lossy(whole);
  // `whole` is a view into this buffer and must not be read after the erase.
  pending_bytes_.erase(0, whole.size());

  // Resets the decoder completely and gives the memory back. Lines already cut in the same push
  // are lost with the error.
  const auto too_long = [&]() -> std::expected<std::vector<std::string>, AppError> {
    pending_bytes_.clear();
    pending_text_.clear();
    pending_text_.shrink_to_fit();
    scanned_ = 0;
    return std::unexpected(AppError(app_error::Stream{stream_line_too_long_text(max_line_bytes_)}));
  };
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The unfinished line was searched by earlier pushes: only the new text can hold its end.
  std::size_t from = scanned_;
  for (;;) {
    const std::size_t lf = pending_text_.find('\n', from);
    if (lf == std::string::npos) break;
    // The limit applies to the decoded line before trimming and without its newline; a line of
    // exactly the limit passes.
    if (lf - start > max_line_bytes_) return too_long();
    const auto line = text::trim(std::string_view(pending_text_).substr(start, lf - start));
    if (!line.empty()) lines.emplace_back(line);
    start = from = lf + 1;
  }
  // Erasing once after the loop avoids moving the rest of the buffer for every line.
  pending_text_.erase(0, start);
  // The unfinished line is measured too, or a stream that never sends a newline would grow the
  // buffer without end.
  if (pending_text_.size() > max_line_bytes_) return too_long();
  scanned_ = pending_text_.size();
  return lines;
}

SseDelta parse_sse_payload(Provider provider, const Json& event) {
  SseDelta out;
  if (provider == Provider::Anthropic) {
    if (event.is_object() && event.value("type", Json()) == "content_block_delta") {
      out.text = sse_string_at(event, "/delta/text");
      // A thinking piece is returned alone, without text or counts.
      if (auto thinking = sse_string_at(event, "/delta/thinking")) {
        SseDelta reasoning_only;
        reasoning_only.reasoning = std::move(thinking);
        return reasoning_only;
      }
    }
    // Anthropic reports the input count inside the opening message and the output count in later
    // events, so one event seldom fills both.
    out.input_tokens = sse_count_at(event, "/message/usage/input_tokens");
    out.output_tokens = sse_count_at(event, "/usage/output_tokens");
    return out;
  }
  const Json& delta = sse_openai_delta(event);
  if (const Json* c = sse_member(delta, "content"); c && c->is_string())
    out.text = c->get<std::string>();
  // "reasoning_content" is looked at only when there is no "reasoning" member, so reasoning sent
  // under both names is not taken twice.
  if (const Json* r = sse_member(delta, "reasoning")) {
    if (r->is_string()) out.reasoning = r->get<std::string>();
  } else if (const Json* rc = sse_member(delta, "reasoning_content"); rc && rc->is_string()) {
    out.reasoning = rc->get<std::string>();
  }
  out.input_tokens = sse_count_at(event, "/usage/prompt_tokens");
  out.output_tokens = sse_count_at(event, "/usage/completion_tokens");
  return out;
}

// Finds are collected first, and `acc` is touched only when there are some: an event without
// sources leaves even a null `acc` as it was. Duplicates are kept, in order of arrival.
void accumulate_citations(Json& acc, const Json& event) {
  std::vector<Json> annotations;
  std::vector<Json> citations;
  if (const Json* choices = sse_member(event, "choices"); choices && choices->is_array()) {
    // Unlike the text, which comes from the first choice, sources are gathered from all choices,
    // whether under the message, the delta or the choice itself.
    for (const auto& choice : *choices) {
      if (const Json* m = sse_member(choice, "message")) sse_append_array(annotations, sse_member(*m, "annotations"));
      if (const Json* d = sse_member(choice, "delta")) sse_append_array(annotations, sse_member(*d, "annotations"));
      sse_append_array(annotations, sse_member(choice, "annotations"));
    }
  }
  sse_append_array(annotations, sse_member(event, "annotations"));
  if (const Json* c = sse_member(event, "citations"); c && c->is_array()) {
    for (const auto& e : *c)
      if (e.is_string()) citations.push_back(e);
  }
  if (annotations.empty() && citations.empty()) return;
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
}

// Blank input means no arguments and gives an empty object. Text that does not parse gets one
// repair, the removal of a comma before a closing bracket: `{"a":[1,2,],}` becomes `{"a":[1,2]}`.
// Whatever still fails gives null.
Json parse_tool_args(std::string_view input) {
  if (text::trim(input).empty()) return Json::object();
  if (auto parsed = zorv::json::parse_outside_or_discarded(input); !parsed.is_discarded())
    return parsed;

  std::string copy;
  copy.reserve(input.size());
  std::vector<char> stack;
  bool in_string = false;
  bool escaped = false;
  // For a string this stays at its opening quote, so a comma inside the string, as in `[","]`, is
  // not taken for a trailing one.
  std::optional<std::size_t> last_significant;  // position in `copy`
  for (const char c : input) {
    if (in_string) {
      copy.push_back(c);
      // An escaped quote must not end the string, or the brackets after it would be counted
      // wrongly.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      last_significant = copy.size();
      copy.push_back(c);
      continue;
    }
    if (c == ']' || c == '}') {
      if (last_significant && copy[*last_significant] == ',') {
        // Cuts the comma and the white space after it. Only one is removed: `[1,,]` becomes
        // `[1,]`, which the second parse refuses.
        copy.resize(*last_significant);
        last_significant.reset();
        for (std::size_t i = copy.size(); i > 0; --i) {
          const char p = copy[i - 1];
          if (p != ' ' && p != '\t' && p != '\n' && p != '\r') {
            last_significant = i - 1;
            break;
          }
        }
      }
      const char open = c == ']' ? '[' : '{';
      // A closing bracket must match the innermost open one; mismatched text is given up.
      if (stack.empty() || stack.back() != open) return Json();
      stack.pop_back();
      last_significant = copy.size();
      copy.push_back(c);
      continue;
    }
    if (c == '[' || c == '{') stack.push_back(c);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') last_significant = copy.size();
    copy.push_back(c);
  }
  // Cut-off text is not completed: guessing the missing end could give a call arguments the model
  // never finished.
  if (in_string || escaped || !stack.empty()) return Json();
  auto repaired = zorv::json::parse_outside_or_discarded(copy);
  if (repaired.is_discarded()) return Json();
  return repaired;
}

ToolCallAccumulator::ToolCallAccumulator(const std::vector<ToolDef>& tools) {
  for (const auto& t : tools) known_names_.insert(t.name);
}

const PartialToolCall* ToolCallAccumulator::call_at(std::uint64_t index) const {
  auto it = calls_.find(index);
  return it == calls_.end() ? nullptr : &it->second;
}

// Returns the index of a call whose arguments were added to, if any. Once the state is broken,
// further events are ignored and finish reports the failure.
std::optional<std::uint64_t> ToolCallAccumulator::ingest(Provider provider, const Json& event) {
  std::optional<std::uint64_t> grew;
  if (broken_ || !event.is_object()) return grew;
  if (provider == Provider::Anthropic) ingest_anthropic(event, grew);
  else ingest_openai(event, grew);
  // An earlier fragment of the same event may have set `grew` before a later one broke the state.
  if (broken_) return std::nullopt;
  return grew;
}

void ToolCallAccumulator::ingest_anthropic(const Json& event, std::optional<std::uint64_t>& grew) {
  const Json* type = sse_member(event, "type");
  if (!type || !type->is_string()) return;
  const Json* index_json = sse_member(event, "index");
  const auto index = index_json ? sse_non_negative(*index_json) : std::nullopt;
  if (*type == "content_block_start") {
    // Text and thinking blocks start with the same event type and are passed over.
    if (sse_string_at(event, "/content_block/type") != std::optional<std::string>("tool_use")) return;
    // Without an index, or with one already in use, later argument pieces could not be assigned to
    // a call.
    if (!index || calls_.contains(*index)) {
      broken_ = true;
      return;
    }
    calls_[*index] = PartialToolCall{sse_string_at(event, "/content_block/id").value_or(""),
                                     sse_string_at(event, "/content_block/name").value_or(""),
                                     ""};
  } else if (*type == "content_block_delta") {
    // Deltas of other block types have no "partial_json" and leave here, before the index check
    // could mark the state broken.
    auto piece = sse_string_at(event, "/delta/partial_json");
    if (!piece) return;
    if (!index || !calls_.contains(*index)) {
      broken_ = true;
      return;
    }
    calls_[*index].arguments += *piece;
    grew = *index;
  }
}

// Each fragment is matched to a call by id and index together, by whichever of the two it has, or,
// with neither, to the only call there is. Conflicting or ambiguous fragments break the state,
// since arguments could land in the wrong call.
void ToolCallAccumulator::ingest_openai(const Json& event, std::optional<std::uint64_t>& grew) {
  const Json* fragments = sse_ptr(event, "/choices/0/delta/tool_calls");
  if (!fragments || !fragments->is_array() || fragments->empty()) return;
  for (const Json& element : *fragments) {
    std::optional<std::string> id;
    if (const Json* j = sse_member(element, "id"); j && j->is_string() && !j->get<std::string>().empty())
      id = j->get<std::string>();
    const Json* index_json = sse_member(element, "index");
    // A null index counts as absent, but one that is present and not a non-negative integer breaks
    // the state.
    const bool has_index = index_json && !index_json->is_null();
    std::optional<std::uint64_t> index;
    if (has_index) {
      index = sse_non_negative(*index_json);
      if (!index) {
        broken_ = true;
        return;
      }
    }
    std::uint64_t target = 0;
    if (id) {
      std::optional<std::uint64_t> found;
      for (const auto& [i, call] : calls_)
        if (call.id == *id) {
          found = i;
          break;
        }
      // Id and index must agree both ways. With "a" at 0, a fragment with "a" at 1 breaks the
      // state, and so does "b" at 0. A call that has no id yet may still receive one.
      if (has_index) {
        if (found && *found != *index) {
          broken_ = true;
          return;
        }
        if (auto it = calls_.find(*index); it != calls_.end() && !it->second.id.empty() &&
                                           it->second.id != *id) {
          broken_ = true;
          return;
        }
        target = *index;
      } else if (found) {
        target = *found;
      } else {
        // A new id without an index takes the lowest free slot: with 0 and 2 in use it gets 1.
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
    PartialToolCall& call = calls_[target];
    if (id) call.id = *id;
    if (auto name = sse_string_at(element, "/function/name")) {
      // A known tool name that extends what is held replaces it, so "read_file" sent twice stays
      // "read_file". Other pieces are appended: "read" and then "_file" give the same name.
      if (!known_names_.empty() && known_names_.contains(*name) && name->starts_with(call.name))
        call.name = *name;
      else
        call.name += *name;
    }
    if (auto args = sse_string_at(element, "/function/arguments")) {
      call.arguments += *args;
      // With several calls in one event, the last one that had arguments is reported.
      grew = target;
    }
  }
}

// Without a proper end the last arguments may be cut short, so any gathered call is refused; a
// stream without calls still succeeds.
std::expected<std::vector<ToolCall>, AppError> ToolCallAccumulator::finish_stream(bool completed) && {
  if (!completed && !calls_.empty())
    return std::unexpected(AppError(app_error::Stream{std::string(kToolCallsUnfinished)}));
  return std::move(*this).finish();
}

// All calls are checked before one is converted, so the result is the whole set or an error. Each
// needs a name and an id of its own.
std::expected<std::vector<ToolCall>, AppError> ToolCallAccumulator::finish() && {
  const auto mixed_up = [] {
    return std::unexpected(AppError(app_error::Stream{std::string(kToolCallsMixedUp)}));
  };
  if (broken_) return mixed_up();
  std::set<std::string_view> ids;
  for (const auto& [i, call] : calls_) {
    if (call.id.empty() || call.name.empty() || !ids.insert(call.id).second) return mixed_up();
  }
  for (const auto& [i, call] : calls_) {
    // Depth is checked before parsing, so arguments nested too deeply never reach parse_tool_args.
    if (auto deep = zorv::json::nesting_error(call.arguments)) {
      return std::unexpected(AppError(app_error::Stream{
          "tool call `" + call.name + "` arguments refused: " + deep->message()}));
    }
  }
  std::vector<ToolCall> out;
  out.reserve(calls_.size());
  // Arguments beyond repair do not fail the stream: the call goes out with null arguments.
  for (auto& [i, call] : calls_)
    out.push_back(ToolCall{call.id, call.name, types::FreeJson(parse_tool_args(call.arguments))});
  return out;
}

// At most one thinking block is open at a time. Redacted blocks arrive whole in their start event
// and go straight to the finished list.
void ThinkingBlockAccumulator::ingest(Provider provider, const Json& event) {
  if (provider != Provider::Anthropic || !event.is_object()) return;
  // A missing index counts as 0 at the start and in the deltas, so the two still match.
  std::uint64_t index = 0;
  if (const Json* j = sse_member(event, "index"))
    index = sse_non_negative(*j).value_or(0);
  const Json* type = sse_member(event, "type");
  if (!type || !type->is_string()) return;
  if (*type == "content_block_start") {
    const auto block_type = sse_string_at(event, "/content_block/type");
    if (block_type == "redacted_thinking") {
      ThinkingBlock b;
      b.kind = ThinkingBlock::Kind::Redacted;
      b.data = sse_string_at(event, "/content_block/data").value_or("");
      finished_.push_back(std::move(b));
    } else if (block_type == "thinking") {
      open_ = Open{sse_string_at(event, "/content_block/thinking").value_or(""), index, ""};
    }
  } else if (*type == "content_block_delta") {
    // Deltas of text and tool blocks end up here too and are ignored.
    if (!open_ || open_->index != index) return;
    const auto delta_type = sse_string_at(event, "/delta/type");
    if (delta_type == "thinking_delta") {
      open_->thinking += sse_string_at(event, "/delta/thinking").value_or("");
    } else if (delta_type == "signature_delta") {
      open_->signature += sse_string_at(event, "/delta/signature").value_or("");
    }
  } else if (*type == "content_block_stop") {
    close_open_block();
  }
}

void ThinkingBlockAccumulator::close_open_block() {
  if (!open_) return;
  ThinkingBlock b;
  b.thinking = std::move(open_->thinking);
  b.signature = std::move(open_->signature);
  finished_.push_back(std::move(b));
  open_.reset();
}

// A block whose stop event never came is still handed over, with what had arrived.
std::vector<ThinkingBlock> ThinkingBlockAccumulator::finish() && {
  close_open_block();
  return std::move(finished_);
}

std::optional<std::string> extract_stream_error(const Json& event) {
  if (const Json* error = sse_member(event, "error")) {
    // Null, an empty string and an empty object mean no error. Any other value is one, even a bare
    // number, which gets the general message.
    const bool empty = error->is_null() || (error->is_string() && error->get<std::string>().empty()) ||
                       (error->is_object() && error->empty());
    if (!empty) {
      std::string message = "provider returned an error";
      if (const Json* m = sse_member(*error, "message"); m && m->is_string())
        message = m->get<std::string>();
      else if (error->is_string())
        message = error->get<std::string>();
      return "provider stream error: " + message;
    }
  }
  if (event.is_object() && sse_string_at(event, "/choices/0/finish_reason") == "error")
    return std::string("provider stream error: finish_reason=error");
  return std::nullopt;
}

// No value means that this event says nothing about the end. A stop reason outside the listed
// ones, such as "length" or "max_tokens", gives Incomplete.
std::optional<StreamCompletion> tool_stream_completion(bool anthropic, const Json& event) {
  if (!event.is_object()) return std::nullopt;
  if (anthropic) {
    if (sse_string_at(event, "/type") == "message_stop") return StreamCompletion::Complete;
    auto reason = sse_string_at(event, "/delta/stop_reason");
    if (!reason) return std::nullopt;
    if (*reason == "end_turn" || *reason == "tool_use" || *reason == "stop_sequence")
      return StreamCompletion::Complete;
    return StreamCompletion::Incomplete;
  }
  auto reason = sse_string_at(event, "/choices/0/finish_reason");
  if (!reason) return std::nullopt;
  if (*reason == "stop" || *reason == "tool_calls" || *reason == "function_call")
    return StreamCompletion::Complete;
  return StreamCompletion::Incomplete;
}

std::optional<std::string> reported_response_model(bool anthropic, const Json& event) {
  if (!event.is_object()) return std::nullopt;
  std::optional<std::string> model;
  if (anthropic) {
    if (sse_string_at(event, "/type") != "message_start") return std::nullopt;
    model = sse_string_at(event, "/message/model");
  } else {
    model = sse_string_at(event, "/model");
  }
  // The name comes from the provider, so an overlong or blank one, or one with control characters,
  // is treated as not reported.
  if (!model || model->size() > 512 || text::trim(*model).empty()) return std::nullopt;
  for (std::size_t pos = 0; pos < model->size();) {
    if (text::is_control(text::next_code_point(*model, pos))) return std::nullopt;
  }
  return model;
}

std::string replace_long_dashes(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Matches the UTF-8 bytes of U+2014 and U+2015. Spaces already around the dash stay, and a
    // sequence cut off at the end of the input is copied as it is.
    if (i + 2 < input.size() && static_cast<unsigned char>(input[i]) == 0xE2 &&
        static_cast<unsigned char>(input[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(input[i + 2]) == 0x94 ||
         static_cast<unsigned char>(input[i + 2]) == 0x95)) {
      out += " - ";
      i += 2;
      continue;
    }
    out.push_back(input[i]);
  }
  return out;
}

}  // namespace zorv::llm

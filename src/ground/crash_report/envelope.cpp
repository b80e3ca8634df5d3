/*
 * Turns envelopes into line-framed bytes and back, and sorts items into kinds by their "type"
 * header. The writer computes "length" from the payload and the reader takes it out again once
 * used, so items read back hold no count that could disagree with their bytes. Reading works on a
 * shrinking view of the input: each step takes a line or a counted run of bytes off the front, and
 * the first part that does not read fails the whole envelope.
 */
#include "crash_report/envelope.hpp"

#include <utility>

namespace zorv::envelope {

namespace {

using Json = nlohmann::ordered_json;

// Strings that are not valid UTF-8 would make dump throw by default; the replace handler writes a
// replacement character instead. Line feeds inside strings come out escaped, so the result is one
// line, which the framing depends on.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The next line without its line feed; `rest` moves past it.
std::string_view take_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  // Without a line feed nl is npos and this takes all that is left; an exhausted input therefore
  // keeps giving empty lines.
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::expected<Json, std::string> object_line(std::string_view line, std::string_view what) {
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
  Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(std::string(what) + " is no JSON object");
  return value;
}

}  // namespace

ItemType item_type_named(std::string_view type) {
  static constexpr std::pair<std::string_view, ItemType> kNames[] = {
      {"event", ItemType::Event},         {"client_report", ItemType::ClientReport},
      {"session", ItemType::Session},     {"sessions", ItemType::Sessions},
      {"transaction", ItemType::Transaction}, {"attachment", ItemType::Attachment},
      {"check_in", ItemType::CheckIn},    {"log", ItemType::Log},
      {"statsd", ItemType::Metric},       {"metric_buckets", ItemType::Metric},
  };
  for (const auto& [name, kind] : kNames)
    if (name == type) return kind;
  return ItemType::Raw;
}

ItemType EnvelopeItem::type() const {
  auto it = headers.find("type");
  // get_ref throws on a value that is no string, so a "type" such as 5 has to be caught here and
  // counts as Raw.
  if (it == headers.end() || !it->is_string()) return ItemType::Raw;
  return item_type_named(it->get_ref<const std::string&>());
}

EnvelopeItem event_item(const Json& event) {
  EnvelopeItem item;
  item.headers["type"] = "event";
  item.headers["content_type"] = "application/json";
  item.payload = compact(event);
  return item;
}

std::string write_envelope(const Envelope& envelope) {
  // read_envelope refuses a header line that is no object, so null or array headers are written as
  // {}.
  std::string out = compact(envelope.headers.is_object() ? envelope.headers : Json::object());
  out += '\n';
  for (const EnvelopeItem& item : envelope.items) {
    Json headers = item.headers.is_object() ? item.headers : Json::object();
    // Replaces any "length" the caller left in the headers. It counts bytes, which lets a payload
    // hold line feeds of its own.
    headers["length"] = item.payload.size();
    out += compact(headers);
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

std::expected<Envelope, std::string> read_envelope(std::string_view bytes) {
  std::string_view rest = bytes;
  Envelope envelope;
  auto headers = object_line(take_line(rest), "the envelope's header line");
  if (!headers) return std::unexpected(std::move(headers.error()));
  envelope.headers = std::move(*headers);
  for (;;) {
    // The end of the input also reads as an empty line, so one test ends both kinds of envelope.
    const std::string_view line = trim_end(take_line(rest));
    if (line.empty()) break;
    auto item_headers = object_line(line, "an item's header line");
    if (!item_headers) return std::unexpected(std::move(item_headers.error()));
    EnvelopeItem item;
    auto length = item_headers->find("length");
    if (length != item_headers->end()) {
      if (!length->is_number_unsigned()) return std::unexpected(std::string("an item's length is no count"));
      const auto n = length->get<std::uint64_t>();
      // Has to come before the cut: substr would quietly shorten the payload, and remove_prefix
      // must not go past the end.
      if (n > rest.size()) return std::unexpected(std::string("an item's payload is shorter than its length"));
      item.payload = std::string(rest.substr(0, n));
      rest.remove_prefix(n);
      // Takes the line feed after the payload. With length 3 and "abc\n" left, "\n" remains here;
      // unread, it would look like the empty line that ends the envelope.
      take_line(rest);
      item_headers->erase("length");
    } else {
      item.payload = std::string(take_line(rest));
    }
    item.headers = std::move(*item_headers);
    envelope.items.push_back(std::move(item));
  }
  return envelope;
}

}  // namespace zorv::envelope

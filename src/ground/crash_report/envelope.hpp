#pragma once
// The crash-report service's envelope: one line of JSON headers, then per item one line of JSON
// item headers (its "type" and the payload's "length" in bytes) followed by the payload and a
// line feed. write_envelope and read_envelope are the one writer and reader of that framing.
//
// Threads: plain values and pure functions; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv::envelope {

// The kinds of item, kept apart so that the sender can keep or drop each kind.
enum class ItemType : std::uint8_t {
  Event,         // "event": an error or message event (JSON)
  ClientReport,  // "client_report": the client's own counts of what it dropped
  Session,       // "session"
  Sessions,      // "sessions": session aggregates
  Transaction,   // "transaction"
  Attachment,    // "attachment"
  CheckIn,       // "check_in"
  Log,           // "log"
  Metric,        // "statsd" or "metric_buckets"
  Raw,           // any other type, or none
};

// The kind an item's "type" header names.
ItemType item_type_named(std::string_view type);

struct EnvelopeItem {
  // The item's headers in their order, without "length" (the writer sets it from the payload).
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  std::string payload;  // the bytes as sent

  ItemType type() const;
};

struct Envelope {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  std::vector<EnvelopeItem> items;
};

// An "event" item holding the event's compact JSON.
EnvelopeItem event_item(const nlohmann::ordered_json& event);

// The envelope's bytes.
std::string write_envelope(const Envelope& envelope);

// Reads the framing: the header line must be a JSON object; each item's header line an object
// whose "length", when present, counts the payload's bytes (without it the payload runs to the
// next line feed). An empty line where an item would start ends the envelope. The error text
// names what did not read.
[[nodiscard]] std::expected<Envelope, std::string> read_envelope(std::string_view bytes);

}  // namespace zorv::envelope

/*
 * Reads and writes the usage of a finished turn, alone or as a ledger line. Both forms share
 * read_delta_entries and write_delta_entries, which handle keys inside an object the caller has
 * opened, so a ledger line can keep "phases" beside the delta's own keys.
 */
#include "chat/usage_records.hpp"

#include "chat/internal/record_keys.hpp"

namespace zorv::json {

using chat::internal::RecordKeys;

namespace {

// The place of a key is both its case in read_delta_field and its bit in kDeltaRequired. `cost` is
// last, at place 7, so 0x7f covers places 0 to 6.
constexpr std::string_view kDeltaKeys[] = {"timestamp", "model",  "tokens_in",  "tokens_out",
                                           "latency_ms", "rounds", "tool_calls", "cost"};
// Every key but `cost`.
constexpr std::uint64_t kDeltaRequired = 0x7f;

// Reads the value of delta key `i`.
void read_delta_field(Reader& r, std::size_t i, chat::TurnUsageDelta& d) {
  switch (i) {
    case 0: json::read(r, d.timestamp); break;
    case 1: json::read(r, d.model); break;
    case 2: json::read(r, d.tokens_in); break;
    case 3: json::read(r, d.tokens_out); break;
    case 4: json::read(r, d.latency_ms); break;
    case 5: json::read(r, d.rounds); break;
    case 6: json::read(r, d.tool_calls); break;
    default: json::read(r, d.cost); break;
  }
}

// The delta's keys of an object; `other` gets the keys the delta does not know and answers
// whether it took the value.
template <class Other>
void read_delta_entries(Map& m, chat::TurnUsageDelta& d, Other&& other) {
  RecordKeys seen(kDeltaKeys);
  std::string_view key;
  while (m.next_key(key)) {
    int i = seen.find(key);
    if (i >= 0) {
      seen.mark(i);
      read_delta_field(m.value(), static_cast<std::size_t>(i), d);
    } else if (!other(key, m)) {
      // Every value must be consumed before the next key is read, so one that nobody took is
      // skipped here.
      m.skip_value();
    }
  }
  // Checked after the whole object, as keys may come in any order. Without a `cost` key, `d.cost`
  // keeps the value it had.
  seen.require(kDeltaRequired);
}

// Opens and closes no object, which lets the ledger writer add its own key after these.
void write_delta_entries(Writer& w, const chat::TurnUsageDelta& d) {
  w.key("timestamp");
  w.write_string(d.timestamp);
  w.key("model");
  w.write_string(d.model);
  w.key("tokens_in");
  w.write_u64(d.tokens_in);
  w.key("tokens_out");
  w.write_u64(d.tokens_out);
  w.key("latency_ms");
  w.write_u64(d.latency_ms);
  w.key("rounds");
  w.write_u64(d.rounds);
  w.key("tool_calls");
  w.write_u64(d.tool_calls);
  w.key("cost");
  json::write(w, d.cost);
}

}  // namespace

void Describe<chat::TurnUsageDelta>::read_json(Reader& r, chat::TurnUsageDelta& out) {
  r.read_map("struct TurnUsageDelta", [&](Map& m) {
    // Declines each unknown key, so its value is skipped and a full ledger line can also be read
    // as a bare delta.
    read_delta_entries(m, out, [](std::string_view, Map&) { return false; });
  });
}

void Describe<chat::TurnUsageDelta>::write_json(Writer& w, const chat::TurnUsageDelta& v) {
  w.begin_object();
  write_delta_entries(w, v);
  w.end_object();
}

void Describe<chat::TurnLedgerLine>::read_json(Reader& r, chat::TurnLedgerLine& out) {
  r.read_map("struct TurnLedgerLine", [&](Map& m) {
    bool have_phases = false;
    read_delta_entries(m, out.delta, [&](std::string_view key, Map& map) {
      if (key != "phases") return false;
      // "phases" is not among kDeltaKeys, so RecordKeys does not track it and a repeat has to be
      // caught here.
      if (have_phases) fail(msg::duplicate_field("phases"));
      have_phases = true;
      json::read(map.value(), out.phases);
      // Answering true says the value has been read, which keeps read_delta_entries from skipping
      // another one.
      return true;
    });
  });
}

void Describe<chat::TurnLedgerLine>::write_json(Writer& w, const chat::TurnLedgerLine& v) {
  w.begin_object();
  write_delta_entries(w, v.delta);
  // Without timings the key is left out entirely, not written as null.
  if (v.phases) {
    w.key("phases");
    json::write(w, *v.phases);
  }
  w.end_object();
}

}  // namespace zorv::json

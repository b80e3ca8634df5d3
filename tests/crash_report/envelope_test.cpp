// The envelope framing and the DSN's endpoint, checked against the crash-report protocol's Python
// client library (python3-sentry-sdk, the tests' oracle only): our envelopes read with its reader,
// its envelopes with ours, and its endpoint and authentication header for a set of DSNs.

#include "crash_report/envelope.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "crash_report/transport.hpp"
#include "support/python_oracle.hpp"

namespace zorv::envelope {
namespace {

using transport::Endpoint;
using transport::endpoint_from_dsn;

using OJson = nlohmann::ordered_json;
using hash::base64_decode;
using hash::base64_encode;
using hash::Bytes;

constexpr const char* kOracle = R"PY(
import base64, json, sys
from sentry_sdk.envelope import Envelope, Item, PayloadRef
from sentry_sdk.utils import Dsn, BadDsn
job = json.load(sys.stdin)
out = {}
ours = Envelope.deserialize(base64.b64decode(job["ours"]))
items = []
for item in ours.items:
    h = dict(item.headers)
    h.pop("length", None)
    if item.payload.json is not None:
        items.append({"headers": h, "json": item.payload.json})
    else:
        items.append({"headers": h, "b64": base64.b64encode(item.get_bytes()).decode()})
out["parsed"] = {"headers": ours.headers, "items": items}
theirs = Envelope(headers={"event_id": "9ec79c33ec9942ab8353589fcb2e04dc", "sent_at": "2026-12-30T12:00:00Z"})
theirs.add_event({"message": "caf\u00e9 \"quoted\"\nline", "level": "error", "extra": {"n": 1}})
theirs.add_item(Item(payload=b"raw\nbytes\x00\xff", type="attachment", filename="a.txt"))
theirs.add_item(Item(payload=PayloadRef(json={"status": "ok"}), type="session"))
theirs.add_item(Item(payload=PayloadRef(json={"discarded_events": []}), type="client_report"))
out["theirs"] = base64.b64encode(theirs.serialize()).decode()
dsns = []
for d in job["dsns"]:
    try:
        auth = Dsn(d).to_auth(job["client"])
        dsns.append({"url": auth.get_api_url("envelope"), "auth": auth.to_header()})
    except (BadDsn, ValueError):
        dsns.append(None)
out["dsns"] = dsns
print(json.dumps(out))
)PY";

TEST(CrashEnvelope, ItemKindsByTheirTypeHeader) {
  const struct {
    const char* type;
    ItemType kind;
  } cases[] = {
      {"event", ItemType::Event},           {"client_report", ItemType::ClientReport},
      {"session", ItemType::Session},       {"sessions", ItemType::Sessions},
      {"transaction", ItemType::Transaction}, {"attachment", ItemType::Attachment},
      {"check_in", ItemType::CheckIn},      {"log", ItemType::Log},
      {"statsd", ItemType::Metric},         {"metric_buckets", ItemType::Metric},
      {"Event", ItemType::Raw},             {"profile", ItemType::Raw},
  };
  for (const auto& c : cases) EXPECT_EQ(item_type_named(c.type), c.kind) << c.type;
  EnvelopeItem untyped;
  EXPECT_EQ(untyped.type(), ItemType::Raw);
  untyped.headers["type"] = 5;
  EXPECT_EQ(untyped.type(), ItemType::Raw);
}

TEST(CrashEnvelope, MalformedFramingIsAnError) {
  const char* bad[] = {
      "",                                         // no header line
      "[1]\n",                                    // headers no object
      "{}\nnot json\n",                           // item header no JSON
      "{}\n{\"type\":\"event\",\"length\":10}\nshort\n",
      "{}\n{\"type\":\"event\",\"length\":-1}\nx\n",
      "{}\n{\"type\":\"event\",\"length\":\"3\"}\nabc\n",
  };
  for (const char* text : bad) EXPECT_FALSE(read_envelope(text)) << text;
  // An empty line ends the envelope; a payload without a length runs to its line feed.
  auto read = read_envelope("{\"a\":1}\n{\"type\":\"log\"}\nline one\n\n{\"type\":\"event\"}\n{}\n");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->items.size(), 1u);
  EXPECT_EQ(read->items[0].payload, "line one");
  EXPECT_EQ(read->items[0].type(), ItemType::Log);
}

TEST(CrashEnvelope, BothWaysWithTheProtocolsOwnLibrary) {
  Envelope ours;
  ours.headers["event_id"] = "0a1b2c3d4e5f40718293a4b5c6d7e8f9";
  ours.headers["dsn"] = "https://key@crash.example/4";
  const OJson event = {{"event_id", "0a1b2c3d4e5f40718293a4b5c6d7e8f9"},
                      {"level", "error"},
                      {"message", {{"formatted", "caf\xC3\xA9 \"x\"\nsecond line"}}},
                      {"extra", {{"_zorv_native_crash_consent", {{"generation", 3}, {"lease", "l"}}}}}};
  ours.items.push_back(event_item(event));
  EnvelopeItem attachment;
  attachment.headers["type"] = "attachment";
  attachment.headers["filename"] = "log.txt";
  attachment.payload = std::string("two\nlines\0\xFF", 12);
  ours.items.push_back(attachment);
  EnvelopeItem empty;
  empty.headers["type"] = "client_report";
  ours.items.push_back(empty);
  const std::string bytes = write_envelope(ours);

  const std::vector<std::string> dsns = {
      "https://abc123@crash.example/42",
      "http://pub:sec@127.0.0.1:9000/7",
      "https://KEY@Crash.Example:443/prefix/path/17",
      "https://key@crash.example/api/0017",
      " https://key@crash.example/5 ",
      "https://crash.example/42",       // no public key
      "https://key@crash.example/",     // no project
      "https://key@crash.example/4x",
      "ftp://key@crash.example/4",
  };
  const std::string client = "zorv/1.0.17";
  OJson job = {{"ours", base64_encode(bytes)}, {"client", client}, {"dsns", OJson::array()}};
  for (const auto& d : dsns) job["dsns"].push_back(std::string(text::trim(d)));
  const OJson answer = OJson::parse(test::python_oracle(kOracle, job.dump()));

  // Ours, read by the library: the same headers, items and payloads.
  const OJson& parsed = answer["parsed"];
  EXPECT_EQ(parsed["headers"], ours.headers);
  ASSERT_EQ(parsed["items"].size(), 3u);
  EXPECT_EQ(parsed["items"][0]["headers"], (OJson{{"type", "event"}, {"content_type", "application/json"}}));
  EXPECT_EQ(parsed["items"][0]["json"], event);
  EXPECT_EQ(parsed["items"][1]["headers"]["filename"].get<std::string>(), "log.txt");
  EXPECT_EQ(base64_decode(parsed["items"][1]["b64"].get<std::string>()).value_or(Bytes{}),
            Bytes(attachment.payload.begin(), attachment.payload.end()));
  EXPECT_EQ(parsed["items"][2]["b64"].get<std::string>(), "");

  // Theirs, read by ours.
  const auto theirs_bytes = base64_decode(answer["theirs"].get<std::string>());
  ASSERT_TRUE(theirs_bytes);
  auto theirs = read_envelope(std::string(theirs_bytes->begin(), theirs_bytes->end()));
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(theirs->headers["event_id"].get<std::string>(), "9ec79c33ec9942ab8353589fcb2e04dc");
  ASSERT_EQ(theirs->items.size(), 4u);
  EXPECT_EQ(theirs->items[0].type(), ItemType::Event);
  EXPECT_EQ(OJson::parse(theirs->items[0].payload)["message"].get<std::string>(), "caf\xC3\xA9 \"quoted\"\nline");
  EXPECT_EQ(theirs->items[1].type(), ItemType::Attachment);
  EXPECT_EQ(theirs->items[1].payload, std::string("raw\nbytes\0\xFF", 11));
  EXPECT_EQ(theirs->items[1].headers["filename"].get<std::string>(), "a.txt");
  EXPECT_FALSE(theirs->items[1].headers.contains("length"));
  EXPECT_EQ(theirs->items[2].type(), ItemType::Session);
  EXPECT_EQ(theirs->items[3].type(), ItemType::ClientReport);
  // Written again by ours, it reads the same.
  auto again = read_envelope(write_envelope(*theirs));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->items.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(again->items[i].headers, theirs->items[i].headers);
    EXPECT_EQ(again->items[i].payload, theirs->items[i].payload);
  }

  // The endpoint and header the library derives from each DSN.
  ASSERT_EQ(answer["dsns"].size(), dsns.size());
  for (std::size_t i = 0; i < dsns.size(); ++i) {
    const std::optional<Endpoint> mine = endpoint_from_dsn(dsns[i], client);
    const OJson& expected = answer["dsns"][i];
    if (expected.is_null()) {
      EXPECT_EQ(mine, std::nullopt) << dsns[i];
    } else {
      ASSERT_TRUE(mine) << dsns[i];
      EXPECT_EQ(mine->envelope_url, expected["url"].get<std::string>()) << dsns[i];
      EXPECT_EQ(mine->auth_header, expected["auth"].get<std::string>()) << dsns[i];
    }
  }
  EXPECT_EQ(endpoint_from_dsn("   ", client), std::nullopt);
}

}  // namespace
}  // namespace zorv::envelope

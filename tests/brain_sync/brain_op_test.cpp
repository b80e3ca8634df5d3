/*
 * Pins down the JSON form of a brain operation by writing records to compact text, reading them
 * back and comparing text again. One test starts from fresh operations, one from a record with
 * several optional fields set, and one runs a table of raw texts through the reader, as objects
 * and as arrays. Because whole texts are compared, field order and the leaving out of absent
 * fields are checked along with the values. The tests share only the fixed id and the array
 * builder.
 */
#include "brain_sync/brain_op.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "json/json.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;

// Used where the id has to look real; other cases read with op_id "x", so the reader does not
// insist on a UUID.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The fifteen values in field order, `count` of them (the first `count` of the full list, then
// nulls for any beyond fifteen).
std::string array_form(std::size_t count) {
  // Each entry is JSON text already, so strings bring their own quotes. An array has no keys and
  // position alone picks the field: "a.pdf" at index 7 must come back as doc_name and "m-1" at
  // index 10 as media_id. A field inserted into the record shifts these places and the lengths 14,
  // 15 and 16 used below.
  const std::vector<std::string> values = {
      "\"" + std::string(kId) + "\"", "\"doc_add\"", "null", "null", "null", "null", "null",
      "\"a.pdf\"", "\"brief\"", "null", "\"m-1\"", "null", "null", "\"Ann <u1>\"",
      "\"2026-01-01T00:00:00+00:00\""};
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    // With a count of 16, index 15 has no entry and becomes null, so the text is valid JSON and
    // only its length is wrong. With 14 the timestamp is cut off.
    out += i < values.size() ? values[i] : "null";
  }
  return out + "]";
}

TEST(BrainOpTest, AFreshOperationHoldsOnlyItsThreeRequiredFieldsInOrder) {
  const BrainOp op = BrainOp::make(kClear);
  EXPECT_TRUE(ids::is_uuid(op.op_id));
  EXPECT_EQ(op.op_id.size(), 36u);
  // Compares the id with a lowered copy of itself. The cast to unsigned char matters because
  // std::tolower is undefined for negative values.
  EXPECT_EQ(op.op_id, [&] {
    std::string lower = op.op_id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
  EXPECT_TRUE(op.created_at.ends_with("+00:00")) << op.created_at;
  EXPECT_TRUE(timefmt::parse_rfc3339(op.created_at));
  // The id and time differ on each run, so the expected text is built from the operation itself.
  // Optional fields must be missing altogether, not written as null.
  EXPECT_EQ(json::to_compact(op), R"({"op_id":")" + op.op_id + R"(","kind":"clear","created_at":")" +
                                      op.created_at + R"("})");
  // Two operations of one instant and entity still differ.
  EXPECT_NE(BrainOp::make(kClear).op_id, BrainOp::make(kClear).op_id);
}

TEST(BrainOpTest, PresentFieldsAreWrittenInTableOrderAndReadBack) {
  BrainOp op = BrainOp::make(kIngestMark);
  op.item = types::MemoryItem{"i1", "c1", "", "notes", "hello", std::nullopt, "t"};
  op.doc_name = "a.pdf";
  op.doc_names = std::vector<std::string>{"x", "y"};
  op.ingested_items = 7;
  // Each inner list is a pair that starts with a string, so nlohmann builds an object here and not
  // an array.
  op.payload = nlohmann::json{{"b", 1}, {"a", nullptr}};
  op.actor = "Ann <u1>";
  const std::string text = json::to_compact(op);
  // The quotes are part of the search text, so "doc_name" cannot match inside "doc_names".
  const std::vector<std::string> keys = {"\"op_id\"", "\"kind\"", "\"item\"", "\"doc_name\"",
                                         "\"doc_names\"", "\"ingested_items\"", "\"payload\"",
                                         "\"actor\"", "\"created_at\""};
  // Each search starts where the previous key was found, so a key written too early is not found
  // and the test stops.
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " after " << at << " in " << text;
    at = found;
  }
  auto back = json::from_text<BrainOp>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::to_compact(*back), text);
}

// What reads and what does not, and what a read record writes back.
TEST(BrainOpTest, ReadingEdgeCases) {
  // Parsed first, an array one too long is told by its length.
  const auto longer = json::from_value<BrainOp>(nlohmann::json::parse(array_form(16)));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "invalid length 16, expected fewer elements in array");
  // The head ends in a comma so that a case can splice fields in before the timestamp; the case
  // without created_at has to cut that comma off again.
  const std::string head = R"({"op_id":")" + std::string(kId) + R"(","kind":"clear",)";
  const std::string at = R"("created_at":"2026-01-01T00:00:00+00:00")";
  struct Case {
    std::string name;
    std::string text;
    bool reads;
    std::string written_or_error;  // the compact form written back, or a part of the error
  };
  const std::string plain = head + at + "}";
  // A whole number outside the range is an invalid value (4294967296 is one past the largest),
  // while 1.5 is an invalid type. An unknown kind reads and is written back unchanged, so kinds
  // are not checked against a list here.
  const std::vector<Case> cases = {
      {"null payload is absent", head + R"("payload":null,)" + at + "}", true, plain},
      {"extra key skipped and dropped", head + R"("extra":{"x":[1]},)" + at + "}", true, plain},
      {"members in any order", R"({"created_at":"2026-01-01T00:00:00+00:00","kind":"clear","op_id":")" +
                                   std::string(kId) + "\"}",
       true, plain},
      {"missing created_at", head.substr(0, head.size() - 1) + "}", false, "missing field `created_at`"},
      {"missing op_id", R"({"kind":"clear",)" + at + "}", false, "missing field `op_id`"},
      {"missing kind", R"({"op_id":"x",)" + at + "}", false, "missing field `kind`"},
      {"duplicate key", head + R"("kind":"clear",)" + at + "}", false, "duplicate field `kind`"},
      {"largest u32 count", head + R"("ingested_items":4294967295,)" + at + "}", true,
       head + R"("ingested_items":4294967295,)" + at + "}"},
      {"count past u32", head + R"("ingested_items":4294967296,)" + at + "}", false, "invalid value"},
      {"negative count", head + R"("ingested_items":-1,)" + at + "}", false, "invalid value"},
      {"fractional count", head + R"("ingested_items":1.5,)" + at + "}", false, "invalid type"},
      {"number kind", R"({"op_id":"x","kind":3,)" + at + "}", false, "invalid type"},
      {"string doc_names", head + R"("doc_names":"a",)" + at + "}", false, "invalid type"},
      {"unknown kind reads", R"({"op_id":"x","kind":"telepathy",)" + at + "}", true,
       R"({"op_id":"x","kind":"telepathy",)" + at + "}"},
      {"array of 14", array_form(14), false, "invalid length 14"},
      {"array of 16", array_form(16), false, ""},
      {"array of 15", array_form(15), true,
       R"({"op_id":")" + std::string(kId) +
           R"(","kind":"doc_add","doc_name":"a.pdf","doc_type":"brief","media_id":"m-1","actor":"Ann <u1>",)" +
           at + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::from_text<BrainOp>(c.text);
    // A mismatch ends the whole test, so later rows do not run; the trace names the row that
    // failed.
    ASSERT_EQ(read.has_value(), c.reads) << (read ? json::to_compact(*read) : read.error().message());
    if (read) {
      EXPECT_EQ(json::to_compact(*read), c.written_or_error);
      // The value form (the outbox payload) reads back the same.
      auto again = json::from_value<BrainOp>(json::to_value(*read));
      ASSERT_TRUE(again);
      EXPECT_EQ(json::to_compact(*again), c.written_or_error);
    } else {
      EXPECT_NE(read.error().message().find(c.written_or_error), std::string::npos)
          << c.name << ": " << read.error().message();
    }
  }
}

}  // namespace
}  // namespace zorv::brain_sync

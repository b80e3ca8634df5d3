// Turn-recovery records: what is left out when absent, the key's optional owner, the phase
// names, and the array forms.
#include "chat/turn_recovery.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"

namespace zorv::chat {
namespace {

using test::text_error;
using test::value_error;

// The keys stand in the order in which the writer puts them and the absent owner is spelled out as
// null, because the tests compare whole strings.
const std::string kKey =
    R"({"accountOwner":null,"orgId":"org","contextId":"proj","projectCreatedAt":"2026-01-01",)"
    R"("threadId":"th","messageId":"m1"})";
// The nullable fields are listed with null, so that this text comes back unchanged after reading
// and writing.
const std::string kMessage =
    R"({"id":"m1","role":"assistant","content":"done","reasoning":null,"images":[],)"
    R"("model":null,"timestamp":"t","plan":null,"tokens_in":null,"tokens_out":null,)"
    R"("latency_ms":null,"routing":null})";

// Puts `authority` as raw text right after the message. It must be empty or begin with its own
// comma, otherwise the result is not valid JSON. The keys follow the writer's order, so the result
// serves both as input and as expected output.
std::string record(std::string_view authority) {
  return R"({"key":)" + kKey + R"(,"requestId":"r1","message":)" + kMessage +
         std::string(authority) +
         R"(,"phase":"pending","createdAt":"2026-01-02T00:00:00+00:00",)"
         R"("updatedAt":"2026-01-02T00:00:01.5+00:00"})";
}

// An absent authority drops its key from the output, whereas an absent account owner is kept as
// null inside the key object. The six keys left are key, requestId, message, phase, createdAt and
// updatedAt.
TEST(TurnRecovery, RecordWithoutAuthorityHasSixKeys) {
  const std::string six = record("");
  HarnessRecoveryRecord r = test::from_text<HarnessRecoveryRecord>(six);
  EXPECT_FALSE(r.action_authority.has_value());
  EXPECT_FALSE(r.key.account_owner.has_value());
  EXPECT_EQ(r.message.id, "m1");
  EXPECT_EQ(json::to_compact(r), six);
  EXPECT_EQ(json::to_value(r).size(), 6u);
  // A null authority reads as absent and is not written back, so the result is the six-key text
  // again.
  EXPECT_EQ(test::round_trip<HarnessRecoveryRecord>(record(R"(,"actionAuthority":null)")), six);
  // Unknown keys of a record are skipped and lost on writing, unlike in the strict tool-outcome
  // reader.
  EXPECT_EQ(test::round_trip<HarnessRecoveryRecord>(record(R"(,"extra":{"a":1})")), six);
  EXPECT_EQ(test::from_text<HarnessRecoveryRecord>(json::to_pretty(r)), r);
}

TEST(TurnRecovery, Authority) {
  // An empty model string is a value of its own. It must survive the round trip and not turn into
  // an absent model.
  const std::string with_model = R"(,"actionAuthority":{"userRequest":"make a deck",)"
                                 R"("turnKind":"continuation","model":""})";
  HarnessRecoveryRecord r = test::from_text<HarnessRecoveryRecord>(record(with_model));
  ASSERT_TRUE(r.action_authority.has_value());
  EXPECT_EQ(r.action_authority->turn_kind, ChatTurnKind::Continuation);
  EXPECT_EQ(r.action_authority->model, "");
  EXPECT_EQ(json::to_compact(r), record(with_model));

  // An enum word may also come as an object with that word as its one key and null as its value.
  // It is written back in the plain form, `"recap"`, and the absent model gets no key.
  HarnessActionAuthority a = test::from_text<HarnessActionAuthority>(
      R"({"userRequest":"u","turnKind":{"recap":null}})");
  EXPECT_EQ(a, (HarnessActionAuthority{"u", ChatTurnKind::Recap, std::nullopt}));
  EXPECT_EQ(json::to_compact(a), R"({"userRequest":"u","turnKind":"recap"})");
  // In array form the trailing model may be left out, so two elements are enough and a third sets
  // it. One element is too few because turnKind is required, though the message names the full
  // count of 3.
  EXPECT_EQ(test::from_text<HarnessActionAuthority>(R"(["u","user"])"),
            (HarnessActionAuthority{"u", ChatTurnKind::User, std::nullopt}));
  EXPECT_EQ(test::from_text<HarnessActionAuthority>(R"(["u","user","a/b"])").model, "a/b");
  EXPECT_EQ(text_error<HarnessActionAuthority>(R"({"userRequest":"u"})"),
            "missing field `turnKind`");
  EXPECT_EQ(text_error<HarnessActionAuthority>(R"(["u"])"),
            "invalid length 1, expected struct HarnessActionAuthority with 3 elements");
}

// Reading accepts a key without accountOwner, but writing puts it back as null, so the output has
// all six keys whichever way the input was given.
TEST(TurnRecovery, KeyAndPhase) {
  HarnessRecoveryKey k = test::from_text<HarnessRecoveryKey>(
      R"({"orgId":"o","contextId":"c","projectCreatedAt":"p","threadId":"t","messageId":"m"})");
  EXPECT_FALSE(k.account_owner.has_value());
  EXPECT_EQ(json::to_compact(k),
            R"({"accountOwner":null,"orgId":"o","contextId":"c","projectCreatedAt":"p",)"
            R"("threadId":"t","messageId":"m"})");
  EXPECT_EQ(test::from_text<HarnessRecoveryKey>(R"(["u","o","c","p","t","m"])").account_owner,
            "u");
  // `k` has the same five other fields but no owner. An empty owner string must therefore compare
  // as different from no owner, or two distinct keys would be taken for one.
  EXPECT_NE(k, test::from_text<HarnessRecoveryKey>(R"(["","o","c","p","t","m"])"));

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"contextId":"c","projectCreatedAt":"p","threadId":"t","messageId":"m"})",
       "missing field `orgId`"},
      {R"([null,"o","c","p","t"])",
       "invalid length 5, expected struct HarnessRecoveryKey with 6 elements"},
  };
  // The array case has its null owner in place but lacks the last element, messageId. Leaving out
  // the owner is allowed in an object, where fields are found by name and not by position.
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<HarnessRecoveryKey>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<HarnessRecoveryKey>(c.text), c.error) << c.text;
  }

  // The stored words are lower case with underscores and are matched exactly, so the enumerator's
  // own spelling `Pending` is refused.
  EXPECT_EQ(test::from_text<HarnessRecoveryPhase>(R"("receipts_durable")"),
            HarnessRecoveryPhase::ReceiptsDurable);
  EXPECT_EQ(test::from_text<HarnessRecoveryPhase>(R"({"pending":null})"),
            HarnessRecoveryPhase::Pending);
  EXPECT_EQ(text_error<HarnessRecoveryPhase>(R"("Pending")"),
            "unknown variant `Pending`, expected `pending` or `receipts_durable`");
  EXPECT_EQ(json::to_compact(HarnessRecoveryPhase::ReceiptsDurable), R"("receipts_durable")");
}

// In array form the position decides the field. The null in fourth place stands for the absent
// authority, so that `receipts_durable` lands in fifth place as the phase.
TEST(TurnRecovery, RecordArrayForm) {
  const std::string seven = "[" + kKey + R"(,"r1",)" + kMessage +
                            R"(,null,"receipts_durable","c","u"])";
  HarnessRecoveryRecord r = test::from_text<HarnessRecoveryRecord>(seven);
  EXPECT_EQ(r.phase, HarnessRecoveryPhase::ReceiptsDurable);
  EXPECT_FALSE(r.action_authority.has_value());
  EXPECT_EQ(text_error<HarnessRecoveryRecord>("[" + kKey + R"(,"r1",)" + kMessage + "]"),
            "invalid length 3, expected struct HarnessRecoveryRecord with 7 elements");
}

}  // namespace
}  // namespace zorv::chat

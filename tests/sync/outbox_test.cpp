/*
 * Checks the outbox, the append-only JSONL file per workspace that holds local changes waiting to
 * be sent. The tests drive try_enqueue and then look at what reached the activity folder: the line
 * itself, the rotated backups and the local mutation counter. Lines written that way are read back
 * with read_outbox_change, so writer and reader are held to one format. Further tests cover the
 * tenant check, the path names, the reader's error positions and nesting limit, and the quarantine
 * records for lines that cannot be read. The mutation counter, the account generation, the clock
 * and the outbox cap are shared state, so tests compare the counter with a starting value, and
 * those that replace the clock or the cap put it back.
 */
#include "sync/outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/time.hpp"
#include "registry/neighbours.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/deep_json.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/signed_in.hpp"
#include "sync/config.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Tests take this value before they act and compare differences, since earlier writes in the same
// process may already have moved the counter.
std::uint64_t mutations() { return registry::local_mutation_revision().load(); }

// Every file of the folder, by name.
std::set<std::string> names_in(const fs::path& dir) {
  // The error_code overloads make a missing folder give an empty set instead of an exception. The
  // set is sorted, and the rotation test relies on that to find the backup as the last name.
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// Adds a known user to the signed-in base fixture, because the writer stamps that user's id and
// name into each line and several tests compare exact bytes or lengths.
class OutboxTest : public test::SignedInTest {
 protected:
  // The checks here are EXPECT because the ASSERT macros return from the function and so cannot be
  // used in a constructor. The name holds a two-byte UTF-8 letter, which makes byte length differ
  // from character count in the size tests.
  OutboxTest() {
    EXPECT_TRUE(workspace::update_settings([](types::Settings& s) {
      s.user_id = "u-7";
      s.user_name = "Ada L\xC3\xB6we";
    }));
  }
  fs::path activity() const { return root() / "activity"; }
  fs::path outbox(const std::string& ws) const { return activity() / (ws + ".outbox.jsonl"); }
  // A missing file reads as empty text, so a snapshot taken before the first write has size 0 and
  // the whole file then counts as new.
  std::string outbox_text(const std::string& ws) const {
    return fs::exists(outbox(ws)) ? test::slurp(outbox(ws)) : std::string();
  }
};

// ---- the tenant check and the configuration -------------------------------------------------

TEST_F(OutboxTest, QueuesRefusesOrSkipsEachChangeSignedInAndSignedOut) {
  // Refused is an error result. NotQueued is a success that holds false, so callers can tell a
  // rejected change from one that simply had nowhere to go.
  enum Outcome { Queued, Refused, NotQueued };
  struct Case {
    std::string name;
    std::string ws, type, id, op;
    std::optional<Json> payload;
    Outcome outcome;
  };
  const Json p1_of_w1 = {{"id", "p1"}, {"org_id", "w1"}};
  // Registry rows (project, client, talent, workspace) need a payload that matches the workspace
  // for an upsert. A client or talent delete may omit the payload, but one that is given must
  // still match. A board carries no tenant data to check, so only its op is restricted. The last
  // row pairs an empty workspace with a foreign org_id: it yields false and not an error, which
  // shows that the empty id is handled before the tenant check.
  const std::vector<Case> cases = {
      {"project of this workspace", "w1", "project", "p1", "upsert", p1_of_w1, Queued},
      {"project of another workspace", "w1", "project", "p1", "upsert",
       Json{{"id", "p1"}, {"org_id", "w2"}}, Refused},
      {"workspace row of another id", "w1", "workspace", "w2", "upsert", Json{{"id", "w2"}},
       Refused},
      {"workspace row of itself", "w1", "workspace", "w1", "upsert", Json{{"id", "w1"}}, Queued},
      {"client upsert without payload", "w1", "client", "c1", "upsert", std::nullopt, Refused},
      {"client upsert with a null payload", "w1", "client", "c1", "upsert", Json(), Refused},
      {"client delete without payload", "w1", "client", "c1", "delete", std::nullopt, Queued},
      {"client delete of another id", "w1", "client", "c1", "delete",
       Json{{"id", "c2"}, {"org_id", "w1"}}, Refused},
      {"talent delete with its own row", "w1", "talent", "t1", "delete",
       Json{{"id", "t1"}, {"org_id", "w1"}}, Queued},
      {"board upsert without payload", "w1", "board", "b1", "upsert", std::nullopt, Queued},
      {"project restore", "w1", "project", "p1", "restore", Json{{"id", "p1"}, {"org_id", "w1"}},
       Refused},
      {"workspace delete", "w1", "workspace", "w1", "delete", std::nullopt, Refused},
      {"board with another op", "w1", "board", "b1", "patch", Json::object(), Refused},
      {"empty workspace id", "", "project", "p1", "upsert", Json{{"id", "p1"}, {"org_id", "w9"}},
       NotQueued},
  };
  // The same table runs twice. The folder is removed after signing out so that the check at the
  // end of the pass can tell whether signed-out calls create it again.
  for (const bool signed_in : {true, false}) {
    if (!signed_in) {
      test::sign_out_of_sync();
      fs::remove_all(activity());
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (signed_in ? " (signed in)" : " (signed out)"));
      const std::string before = outbox_text("w1");
      const auto r = try_enqueue(c.ws, c.type, c.id, c.op, c.payload, "s");
      // This branch does not look at signed_in: an inconsistent change is an error even when
      // nothing would have been queued.
      if (c.outcome == Refused) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_json(),
                  AppError::config("refusing tenant-inconsistent " + c.type + " " + c.id + " " +
                                   c.op + " for workspace " + c.ws)
                      .to_json());
        EXPECT_EQ(outbox_text("w1"), before);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Signed out, a change that passes the tenant check still returns false and leaves the file
      // as it was.
      const bool queued = signed_in && c.outcome == Queued;
      EXPECT_EQ(*r, queued);
      const std::string after = outbox_text("w1");
      if (!queued) {
        EXPECT_EQ(after, before);
        continue;
      }
      ASSERT_GT(after.size(), before.size());
      // Only the bytes past the old size are parsed. If the writer had added two lines, the reader
      // would fail on the trailing characters of the second.
      const OutboxChange line =
          read_outbox_change(std::string_view(after).substr(before.size())).value();
      EXPECT_EQ(line.entity_type, c.type);
      EXPECT_EQ(line.entity_id, c.id);
      EXPECT_EQ(line.op, c.op);
      // An absent payload is written as null and must come back as an empty optional, not as an
      // optional holding a JSON null.
      EXPECT_EQ(line.payload, c.payload);
    }
    if (!signed_in) EXPECT_FALSE(fs::exists(activity())) << "signed out creates no folder";
  }
}

// Ids are compared as strings without conversion, so the number 1 does not match. Most types also
// need org_id equal to the workspace, and an empty workspace does not match even an empty org_id.
// The exact type "workspace" is matched by its own id instead: w2 fails for w1 although its org_id
// says w1. "Workspace" with a capital falls under the general rule and therefore needs org_id.
TEST(RegistryPayloads, MatchTheirWorkspaceByIdAndOrganisation) {
  struct Case {
    std::string type, id, ws;
    Json payload;
    bool matches;
  };
  for (const Case& c : {
           Case{"project", "p1", "w1", {{"id", "p1"}, {"org_id", "w1"}}, true},
           Case{"project", "p1", "w1", {{"id", 1}, {"org_id", "w1"}}, false},
           Case{"project", "p1", "w1", {{"id", "p2"}, {"org_id", "w1"}}, false},
           Case{"project", "p1", "w1", {{"id", "p1"}}, false},
           Case{"project", "p1", "w1", {{"id", "p1"}, {"org_id", nullptr}}, false},
           Case{"client", "c1", "", {{"id", "c1"}, {"org_id", ""}}, false},
           Case{"workspace", "w1", "w1", {{"id", "w1"}}, true},
           Case{"workspace", "w2", "w1", {{"id", "w2"}, {"org_id", "w1"}}, false},
           Case{"Workspace", "w1", "w1", {{"id", "w1"}}, false},
           Case{"Workspace", "w1", "w1", {{"id", "w1"}, {"org_id", "w1"}}, true},
           Case{"talent", "t1", "w1", Json::array({"t1"}), false},
       }) {
    EXPECT_EQ(registry_payload_matches_workspace(c.type, c.id, c.ws, c.payload), c.matches)
        << c.type << " " << c.id << " " << c.ws << " " << c.payload.dump();
  }
  EXPECT_TRUE(is_registry_entity("talent"));
  // The type check is case-sensitive and separate from the payload match, which accepts a
  // "Workspace" row when its id and org_id fit.
  EXPECT_FALSE(is_registry_entity("Workspace"));
  EXPECT_FALSE(is_registry_entity("board"));
}

// ---- the written line -----------------------------------------------------------------------

TEST_F(OutboxTest, WritesOneCompactLineInMemberOrderWithTheCurrentUser) {
  // Confirms that the fixture's settings reach the identity code; without this, a mismatch in the
  // expected bytes below would be hard to place.
  const identity::User me = identity::current_user();
  ASSERT_EQ(me.id, "u-7");
  ASSERT_TRUE(try_enqueue("w1", "board", "b1", "upsert", Json{{"z", 1}, {"a", "\xC3\xA9"}},
                          "Saved the board")
                  .value());
  ASSERT_TRUE(try_enqueue("w1", "client", "c1", "delete", std::nullopt, "").value());
  // The outer members follow the order of the struct, while the payload keys come out sorted
  // because nlohmann::json keeps objects in a sorted map: z was given first, yet a is written
  // first. Non-ASCII text stays as raw UTF-8, and an absent payload and an empty summary are still
  // written out.
  EXPECT_EQ(test::slurp(outbox("w1")),
            "{\"workspace_id\":\"w1\",\"entity_type\":\"board\",\"entity_id\":\"b1\",\"op\":"
            "\"upsert\",\"payload\":{\"a\":\"\xC3\xA9\",\"z\":1},\"actor_id\":\"u-7\","
            "\"actor_name\":\"Ada L\xC3\xB6we\",\"summary\":\"Saved the board\"}\n"
            "{\"workspace_id\":\"w1\",\"entity_type\":\"client\",\"entity_id\":\"c1\",\"op\":"
            "\"delete\",\"payload\":null,\"actor_id\":\"u-7\",\"actor_name\":\"Ada L\xC3\xB6we\","
            "\"summary\":\"\"}\n");
  // Each write registers with the account boundary while it runs, so a count left above zero here
  // would mean that a finished write had not been released.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

// Covers the gap between reading the configuration and appending. The configuration carries the
// generation it was read under; moving the current one on by 1 makes it stale, and append_under
// must refuse before it builds a line, so neither the file nor the mutation counter changes.
TEST_F(OutboxTest, AGenerationMovedAfterTheConfigurationWritesNothing) {
  const SyncConfig cfg = config().value();
  const std::uint64_t before = mutations();
  account_boundary::set_generation_for_testing(cfg.account_generation + 1);
  const auto r = outbox_detail::append_under(cfg, "w1", "board", "b1", "upsert", Json::object(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), account_boundary::kRefusal);
  EXPECT_FALSE(fs::exists(outbox("w1")));
  EXPECT_EQ(mutations(), before);
  // The next call reads the new generation and queues.
  EXPECT_TRUE(try_enqueue("w1", "board", "b1", "upsert", Json::object(), "").value());
}

// The counter moves when a line has been built, before the path is resolved and the file is
// written. Two good writes, one failed append and one bad path therefore add 4, while a refused
// change and an empty workspace add nothing.
TEST_F(OutboxTest, NotesOneLocalMutationPerBuiltLineAlsoWhenTheAppendFails) {
  const std::uint64_t start = mutations();
  ASSERT_TRUE(try_enqueue("w1", "board", "b1", "upsert", std::nullopt, "").value());
  ASSERT_TRUE(try_enqueue("w1", "board", "b2", "upsert", std::nullopt, "").value());
  EXPECT_EQ(mutations(), start + 2);
  // Nothing built: no mutation.
  EXPECT_FALSE(try_enqueue("w1", "project", "p1", "upsert", std::nullopt, "").has_value());
  // Unlike the refused project above, an empty workspace is a success holding false, hence the
  // check on value().
  EXPECT_FALSE(try_enqueue("", "board", "b1", "upsert", std::nullopt, "").value());
  EXPECT_EQ(mutations(), start + 2);
  // A folder where the outbox belongs: the line was built, the append fails.
  fs::create_directories(outbox("w2"));
  const auto failed = try_enqueue("w2", "board", "b1", "upsert", std::nullopt, "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<app_error::Io>()) << failed.error().message();
  EXPECT_EQ(mutations(), start + 3);
  // An unsafe workspace id is the path's error, after the line was built.
  const auto unsafe = try_enqueue("../w", "board", "b1", "upsert", std::nullopt, "");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_NE(unsafe.error().message().find("Invalid name"), std::string::npos);
  EXPECT_EQ(mutations(), start + 4);
  // This is where "../w" would land if it were joined to the activity folder unchecked.
  EXPECT_FALSE(fs::exists(root() / "w.outbox.jsonl"));
}

// The live outbox rotates at 20 MiB: a line that fits exactly stays, one byte more rotates first.
TEST_F(OutboxTest, RotatesTheLiveOutboxAtTwentyMebibytes) {
  // Must equal what try_enqueue builds from the same arguments and the fixture's user, because the
  // prefill sizes depend on its exact byte length.
  const OutboxChange probe{"w1", "board", "b1", "upsert", std::nullopt, "u-7", "Ada L\xC3\xB6we", ""};
  // outbox_line leaves out the final newline, so one byte is added for it.
  const std::uint64_t line = outbox_line(probe).size() + 1;
  // Leaves a live outbox of exactly the given size and no backups. resize_file grows the file to
  // size - 1 without writing megabytes of content, and the last byte is a newline so that the next
  // record starts on its own line.
  const auto prefill = [&](std::uint64_t size) {
    fs::remove_all(activity());
    fs::create_directories(activity());
    test::spit(outbox("w1"), "");
    fs::resize_file(outbox("w1"), size - 1);
    const int fd = ::open(outbox("w1").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  };
  // (cap - line) + line is exactly the cap, which is still allowed, so the live file stays the
  // only one in the folder.
  prefill(kOutboxCap - line);
  ASSERT_TRUE(try_enqueue("w1", "board", "b1", "upsert", std::nullopt, "").value());
  EXPECT_EQ(fs::file_size(outbox("w1")), kOutboxCap);
  EXPECT_EQ(names_in(activity()).size(), 1u);

  // With one byte more, the sum would be cap + 1. The old file is moved aside first, and the new
  // live file holds just the one appended line.
  prefill(kOutboxCap - line + 1);
  ASSERT_TRUE(try_enqueue("w1", "board", "b1", "upsert", std::nullopt, "").value());
  EXPECT_EQ(fs::file_size(outbox("w1")), line);
  const std::set<std::string> names = names_in(activity());
  ASSERT_EQ(names.size(), 2u);
  // The live name is a prefix of the backup name and so sorts before it, which makes the backup
  // the last entry.
  EXPECT_TRUE(names.rbegin()->starts_with("w1.outbox.jsonl.bak.")) << *names.rbegin();
}

// ---- paths ----------------------------------------------------------------------------------

TEST_F(OutboxTest, PathsNameTheWorkspaceFilesOfTheActivityFolder) {
  EXPECT_EQ(outbox_path("w1").value(), activity() / "w1.outbox.jsonl");
  EXPECT_EQ(sending_path("w1").value(), activity() / "w1.outbox.sending");
  const PendingPaths p = PendingPaths::for_workspace("w1").value();
  EXPECT_EQ(p.activity_dir, activity());
  EXPECT_EQ(p.registry_upsert_intents, activity() / "registry-pending-upserts.json");
  EXPECT_EQ(p.registry_delete_journals, activity() / "registry-pending-deletes");
  EXPECT_EQ(p.outbox_file_name, "w1.outbox.jsonl");
  EXPECT_EQ(p.sending_file_name, "w1.outbox.sending");
  EXPECT_EQ(p.backup_name_prefix, "w1.outbox.jsonl.bak.");
  // An empty name, a parent reference, a separator and a leading tilde must be refused by all
  // three entry points, so that none of them yields a path from such an id.
  for (const std::string_view bad : {"", "..", "a/b", "~x"}) {
    EXPECT_FALSE(outbox_path(bad).has_value()) << bad;
    EXPECT_FALSE(sending_path(bad).has_value()) << bad;
    const auto pending = PendingPaths::for_workspace(bad);
    ASSERT_FALSE(pending.has_value()) << bad;
    EXPECT_TRUE(pending.error().is<app_error::Io>());
  }
}

// ---- the reader -----------------------------------------------------------------------------

TEST(OutboxChangeReader, TakesTheLinesTheWriterWritesAndTheLenientForms) {
  // Payload and summary are left out on purpose: these six are the members the reader insists on.
  const std::string required =
      R"("workspace_id":"w1","entity_type":"board","entity_id":"b1","op":"upsert","actor_id":"u1","actor_name":"Ann")";
  // The defaults that an incomplete record falls back to: no payload and an empty summary.
  const OutboxChange bare{"w1", "board", "b1", "upsert", std::nullopt, "u1", "Ann", ""};
  struct Case {
    std::string name, text;
    OutboxChange expected;
  };
  OutboxChange with_payload = bare;
  with_payload.payload = Json{{"k", Json::array({1, 2})}};
  with_payload.summary = "S";
  // The array form lists the values in struct member order, with payload in fifth place. Only the
  // summary at the end may be missing there, whereas an object may leave out the payload too.
  for (const Case& c : {
           Case{"the six required members", "{" + required + "}", bare},
           Case{"payload null", "{" + required + R"(,"payload":null})", bare},
           Case{"unknown members skipped",
                "{" + required + R"(,"seq":4,"extra":{"deep":[{}]}})", bare},
           Case{"trailing carriage return", "{" + required + "}\r", bare},
           Case{"white space around", " \t{" + required + "}\n", bare},
           Case{"written form", outbox_line(with_payload), with_payload},
           Case{"array of eight", R"(["w1","board","b1","upsert",{"k":[1,2]},"u1","Ann","S"])",
                with_payload},
           Case{"array without summary", R"(["w1","board","b1","upsert",null,"u1","Ann"])", bare},
       }) {
    SCOPED_TRACE(c.name);
    const auto from_text = read_outbox_change(std::string_view(c.text));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
    EXPECT_EQ(*from_text, c.expected);
    // The text and byte overloads must agree on each accepted form.
    const auto from_bytes = read_outbox_change(hash::bytes_of(c.text));
    ASSERT_TRUE(from_bytes.has_value());
    EXPECT_EQ(*from_bytes, c.expected);
  }
  EXPECT_EQ(outbox_line(bare),
            R"({"workspace_id":"w1","entity_type":"board","entity_id":"b1","op":"upsert","payload":null,"actor_id":"u1","actor_name":"Ann","summary":""})");
}

TEST(OutboxChangeReader, RefusesWhatTheWriterNeverWritesWithPositions) {
  const std::string head = R"({"workspace_id":"w1","entity_type":"board","entity_id":"b1","op":"upsert",)";
  struct Case {
    std::string text, error;
  };
  for (const Case& c : {
           Case{head + R"("actor_id":"u1"})", "missing field `actor_name` at line 1 column 90"},
           Case{head + R"("actor_name":"A"})", "missing field `actor_id` at line 1 column 91"},
           Case{head + R"("actor_id":"u1","actor_name":"A","summary":null})",
                "invalid type: null, expected a string at line 1 column 121"},
           Case{head + R"("actor_id":"u1","actor_name":"A","op":"delete"})",
                "duplicate field `op` at line 1 column 111"},
           Case{head + R"("actor_id":"u1","actor_name":"A"} {})",
                "trailing characters at line 1 column 109"},
           Case{head + "\n" + R"("actor_id":7,"actor_name":"A"})",
                "invalid type: integer `7`, expected a string at line 2 column 12"},
           Case{R"("w1")", "invalid type: string \"w1\", expected struct OutboxChange at line 1 column 4"},
           Case{"null", "invalid type: null, expected struct OutboxChange at line 1 column 4"},
           Case{R"(["w1","board","b1","upsert",null])",
                "invalid length 5, expected struct OutboxChange with 8 elements at line 1 column 33"},
           Case{"[]", "invalid length 0, expected struct OutboxChange with 8 elements at line 1 column 2"},
           Case{R"(["w1","board","b1","upsert",null,"u1","A","s",1])",
                "trailing characters at line 1 column 47"},
           Case{"", "EOF while parsing a value at line 1 column 0"},
       }) {
    const auto r = read_outbox_change(std::string_view(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // The byte reader refuses bytes that are not UTF-8.
  const std::string bad = head + "\"actor_id\":\"u\xff\",\"actor_name\":\"A\"}";
  EXPECT_FALSE(read_outbox_change(hash::bytes_of(bad)).has_value());
}

// Nesting counts from the record's own object, in skipped values too: 127 levels read, 128 do
// not, so a line too deep for the reader is set aside by the drain rather than read in part.
TEST(OutboxChangeReader, HoldsEveryValueToTheNestingLimit) {
  const std::string head =
      R"({"workspace_id":"w","entity_type":"board","entity_id":"b","op":"upsert","actor_id":"u","actor_name":"A",)";
  // A known and an unknown key are both tried because the reader skips unknown values, and
  // skipping must count depth as well.
  for (const std::string_view key : {"payload", "unknown"}) {
    SCOPED_TRACE(key);
    const auto at = [&](std::size_t inner) {
      return read_outbox_change(head + "\"" + std::string(key) + "\":" + test::nested_arrays(inner) + "}");
    };
    // The record's object is level 1, so 126 nested arrays reach 127 and pass, while 127 arrays
    // reach 128 and fail.
    EXPECT_TRUE(at(126).has_value());
    const auto deep = at(127);
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(deep.error().text.starts_with("recursion limit exceeded")) << deep.error().text;
    // A depth far beyond the limit must also come back as an error and not exhaust the stack.
    EXPECT_FALSE(at(100'000).has_value());
  }
}

// ---- quarantine -----------------------------------------------------------------------------

class OutboxQuarantine : public test::TempRootTest {
 protected:
  fs::path folder() const { return root() / "activity" / "w1.outbox-quarantine"; }
};

// A quarantine file is named after a hash of the segment's file name, the line number and the raw
// bytes. Quarantining the same line again therefore hits the same name and succeeds without a
// second file, while another line number or segment gives a new one. The four calls below leave
// three files.
TEST_F(OutboxQuarantine, NamesEachLineByItsSegmentNumberAndBytes) {
  // A fixed clock makes the quarantined_at value in the record predictable.
  auto fake = std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2026-05-06T07:08:09Z"));
  const auto previous = set_clock(fake);
  // The explicit length of 12 keeps the NUL byte, which would otherwise end the literal: 10
  // characters of text, then 0xff and 0x00. Such bytes cannot be held in a JSON string, hence the
  // base64 member.
  const std::string raw = std::string("{\"broken\":\xff\x00", 12) + "line";
  const fs::path segment = root() / "activity" / "w1.outbox.sending";
  ASSERT_TRUE(quarantine_outbox_line("w1", segment, 3, raw, "expected value"));
  ASSERT_TRUE(quarantine_outbox_line("w1", segment, 3, raw, "another error"));
  ASSERT_TRUE(quarantine_outbox_line("w1", segment, 4, raw, "expected value"));
  ASSERT_TRUE(quarantine_outbox_line("w1", root() / "elsewhere" / "w1.outbox.jsonl.bak.x", 3,
                                     raw, "expected value"));
  set_clock(previous);

  // The expected names are computed independently in Python: SHA-256 applied twice over the file
  // name, the line number as 8 big-endian bytes and the raw line. Only the file name of the
  // segment goes in, not its folder. The output is three names followed by the base64 text.
  const std::string expected = test::python_oracle(R"(
import base64, hashlib, sys
raw = sys.stdin.buffer.read()
for segment, line in ((b"w1.outbox.sending", 3), (b"w1.outbox.sending", 4), (b"w1.outbox.jsonl.bak.x", 3)):
    inner = hashlib.sha256(segment + line.to_bytes(8, "big") + raw).digest()
    print(hashlib.sha256(inner).hexdigest() + ".json")
print(base64.b64encode(raw).decode())
)",
                                                   raw);
  std::istringstream lines(expected);
  std::vector<std::string> want;
  for (std::string l; std::getline(lines, l);) want.push_back(l);
  ASSERT_EQ(want.size(), 4u) << expected;
  const std::set<std::string> files = names_in(folder());
  EXPECT_EQ(files, (std::set<std::string>{want[0], want[1], want[2]}));

  // The first write of a name stays: its error is the first one.
  EXPECT_EQ(test::slurp(folder() / want[0]),
            "{\n  \"workspace_id\": \"w1\",\n  \"segment\": \"w1.outbox.sending\",\n  \"line\": 3,\n"
            "  \"error\": \"expected value\",\n  \"raw_base64\": \"" + want[3] + "\",\n"
            "  \"quarantined_at\": \"2026-05-06T07:08:09+00:00\"\n}");
}

TEST_F(OutboxQuarantine, RefusesAnUnsafeWorkspaceAndKeepsInvalidNamesReadable) {
  const auto unsafe = quarantine_outbox_line("../w1", root() / "s", 1, "x", "e");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_TRUE(unsafe.error().is<app_error::Io>());
  // The two places checked are the one "../w1" would reach from the activity folder and the one it
  // would give if only the slash were dropped.
  EXPECT_FALSE(fs::exists(root() / "w1.outbox-quarantine"));
  EXPECT_FALSE(fs::exists(root() / "activity" / "..w1.outbox-quarantine"));

  // 0xff is a legal byte in a POSIX file name but not in UTF-8, so the record shows it as U+FFFD,
  // whose encoding is EF BF BD, instead of failing to be written.
  ASSERT_TRUE(quarantine_outbox_line("w1", root() / "seg\xff", 1, "x", "e"));
  const std::set<std::string> files = names_in(folder());
  ASSERT_EQ(files.size(), 1u);
  const Json record = Json::parse(test::slurp(folder() / *files.begin()));
  EXPECT_EQ(record["segment"], "seg\xEF\xBF\xBD");
  EXPECT_EQ(record["raw_base64"], "eA==");
}

// ---- many writers ---------------------------------------------------------------------------

TEST_F(OutboxTest, ConcurrentWritersLoseNoLineAndSplitNone) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  // A cap of 8 KiB forces many rotations while the threads are appending, which is when a line
  // could be lost, split or written twice.
  set_outbox_cap_for_testing(8 * 1024);
  const std::uint64_t start = mutations();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and index make each id unique across the 4000 lines, for example "3:17", and the
        // padding of 0 to 96 characters varies where the lines fall against the cap.
        const auto r = try_enqueue("w1", "board", std::to_string(t) + ":" + std::to_string(i),
                                   "upsert", Json{{"pad", std::string(static_cast<std::size_t>(i % 97), 'x')}}, "");
        // Both an error and a plain false count as failures, since each call is expected to queue.
        if (!r || !*r) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The default cap returns before the first ASSERT, so a failed check cannot leave the small one
  // in place for later tests.
  set_outbox_cap_for_testing(std::nullopt);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mutations(), start + kThreads * kEach);

  std::map<std::string, int> seen;
  std::size_t files = 0;
  for (const std::string& name : names_in(activity())) {
    ASSERT_TRUE(name == "w1.outbox.jsonl" || name.starts_with("w1.outbox.jsonl.bak.")) << name;
    ++files;
    const std::string text = test::slurp(activity() / name);
    ASSERT_TRUE(text.ends_with("\n")) << name;
    std::istringstream in(text);
    // Each line must parse by itself. A line cut by a rotation or mixed with another writer's
    // bytes would fail here.
    for (std::string l; std::getline(in, l);) {
      const auto change = read_outbox_change(std::string_view(l));
      ASSERT_TRUE(change.has_value()) << name << ": " << l;
      ++seen[change->entity_id];
    }
  }
  // The lines are at least 152 bytes each, so 4000 of them need more than 70 files of 8 KiB; a
  // count of 10 or fewer would mean that rotation was hardly exercised.
  EXPECT_GT(files, 10u) << "the small cap rotated the outbox";
  // 4000 distinct ids show that no line was lost, and the count of 1 for each shows that none was
  // repeated in a backup.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace zorv::sync

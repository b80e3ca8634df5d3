/*
 * Checks the store that records, per server, user and workspace, which sync sequences were
 * acknowledged and the latest acknowledgement of each entity. The tests persist batches of acks or
 * plant a file by hand, then compare the raw bytes, the parsed Record and the result of load. They
 * cover the scope's digest and path, the merge and conflict rules, the order of checks on reading,
 * concurrent writers and interrupted writes. State lives in files under a temporary root, so tests
 * that loop over cases remove or overwrite the scope's file before each one. Two tests also start
 * node to compare with another implementation, and one of them uses Python as well.
 */
#include "sync/receipts.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "platform/process.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/mcp_peer.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::sync_receipts {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Server part of the scope behind file(), digest() and persist(). A test that uses another server
// has to call scope_path, load or persist_ack directly.
constexpr std::string_view kServer = "https://sync.example.test";

// Success maps to the empty string, so a single EXPECT_EQ can demand either success or one exact
// message. An error with an empty message would look like success here.
std::string error_of(const std::expected<void, AppError>& r) { return r ? "" : r.error().message(); }
template <class T> std::string error_of(const std::expected<T, AppError>& r) {
  return r ? "" : r.error().message();
}

class ReceiptsTest : public test::TempRootTest {
 protected:
  // The path comes from scope_path itself, so these helpers follow any change of naming;
  // DigestMatchesPythonAndNode is what pins the name independently. value() throws for a refused
  // scope, so pass only valid names.
  fs::path file(std::string_view user = "u1", std::string_view ws = "w1") const {
    return scope_path(kServer, user, ws).value().path;
  }
  std::string digest(std::string_view user = "u1", std::string_view ws = "w1") const {
    return scope_path(kServer, user, ws).value().digest;
  }
  // Tied to the scope (u1, w1), the same one that file() and digest() default to and write_record
  // writes.
  std::expected<void, AppError> persist(std::vector<Ack> acks) {
    return persist_ack(kServer, "u1", "w1", acks);
  }
  // A receipts file of the scope (u1, w1) with these members over the defaults.
  void write_record(Json patch) {
    // The defaults form a valid record with nothing in it: without a patch the file loads without
    // error, so a refusal in a test comes from the patched members alone.
    Json record = {{"version", 1}, {"scope_sha256", digest()}, {"sequences", Json::array()},
                   {"latest", Json::array()}};
    // A patched member replaces the default of that name or is added as a new one, as {"extra":
    // true} is. A null patch has no items and leaves the defaults.
    for (auto& [k, v] : patch.items()) record[k] = v;
    // nlohmann's default object keeps keys sorted by name, so this file starts with "latest" where
    // persist_ack starts with "version". Readers must therefore cope with members in another
    // order.
    test::spit(file(), record.dump());
  }
};

Ack ack(std::int64_t seq, std::string type, std::string id, std::string op = "upsert") {
  return Ack{seq, std::move(type), std::move(id), std::move(op)};
}

// ---- scope --------------------------------------------------------------------------------

TEST_F(ReceiptsTest, ScopeRefusesBlankControlAndUnsafeParts) {
  // An empty error means the scope must be accepted.
  struct Case {
    std::string server, user, ws, error;
  };
  // Two rules with different messages meet here. Blank parts and control characters, including
  // U+0080 to U+009F encoded as two UTF-8 bytes, give the scope error; a user or workspace unfit
  // as a name gives "Invalid name" with the quoted value. The server may hold slashes, quotes and
  // backslashes, as the last row shows.
  const std::vector<Case> cases = {
      {"", "u1", "w1", "io: invalid sync receipt scope"},
      {" \t ", "u1", "w1", "io: invalid sync receipt scope"},
      {"https://a\x01", "u1", "w1", "io: invalid sync receipt scope"},
      {"https://a", "u\n1", "w1", "io: invalid sync receipt scope"},
      {"https://a", "u1", "w\x7F", "io: invalid sync receipt scope"},
      {"https://a", "u1", "w\xC2\x85", "io: invalid sync receipt scope"},  // U+0085
      {"https://a", "u1", "w\xC2\x9F", "io: invalid sync receipt scope"},  // U+009F
      {"https://a", "\xE3\x80\x80", "w1", "io: invalid sync receipt scope"},  // ideographic space only
      {"https://a", "../u", "w1", "io: Invalid name: \"../u\""},
      {"https://a", "u1", "a/b", "io: Invalid name: \"a/b\""},
      {"https://a", "u1", "w\xC2\xA0x", ""},  // U+00A0 is no control character
      {"https://a/\"quoted\"\\", "u1", "w1", ""},
  };
  for (const Case& c : cases) {
    const auto where = scope_path(c.server, c.user, c.ws);
    EXPECT_EQ(error_of(where), c.error) << c.server << " | " << c.user << " | " << c.ws;
    // load and persist_ack must refuse a bad scope with the very message of scope_path, so callers
    // see one error whichever entry point they use.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(load(c.server, c.user, c.ws)), c.error);
      const std::vector<Ack> one = {ack(1, "project", "p1")};
      EXPECT_EQ(error_of(persist_ack(c.server, c.user, c.ws, one)), c.error);
    }
  }
  // The directory itself may exist, but it must be empty: neither the refused writes nor the
  // accepted scope_path calls may leave a file behind.
  EXPECT_FALSE(fs::exists(root() / "activity") && !fs::is_empty(root() / "activity"));
}

// The digest is the lower-case hex SHA-256 of the compact JSON array [server, user, workspace] in
// UTF-8. All three languages must serialise that array to the same bytes, or they would look for
// the receipts of one scope in different files.
TEST_F(ReceiptsTest, DigestMatchesPythonAndNode) {
  // Strings on which JSON writers tend to differ: quotes and backslashes, accented letters,
  // U+2028, a character beyond the 16-bit range and U+00A0. One that escaped any non-ASCII
  // character would hash other bytes.
  const std::vector<std::vector<std::string>> triples = {
      {"https://sync.example.test", "u1", "w1"},
      {"http://127.0.0.1:8080/base\\\"q", "user \"quoted\"", "w-\xC3\xA9t\xC3\xA9"},
      {"https://\xE2\x80\xA8line", "\xF0\x9F\x98\x80", "w\xC2\xA0"},
  };
  // One JSON array per line. dump() escapes line feeds inside strings, so a line feed can only end
  // a triple.
  std::string lines;
  for (const auto& t : triples) lines += Json(t).dump() + "\n";
  const std::string python = test::python_oracle(
      "import sys, json, hashlib\n"
      "for line in sys.stdin:\n"
      "    t = json.loads(line)\n"
      "    text = json.dumps(t, separators=(',', ':'), ensure_ascii=False)\n"
      "    print(hashlib.sha256(text.encode('utf-8')).hexdigest())\n",
      lines);
  // Splitting on line feeds leaves an empty last piece, which the script skips; otherwise
  // JSON.parse would throw on it.
  auto node = process::run(
      "node", process::Options{.args = {"-e",
                                        "const c=require('crypto');"
                                        "for(const l of require('fs').readFileSync(0,'utf8')"
                                        ".split('\\n')){if(!l)continue;"
                                        "console.log(c.createHash('sha256').update(JSON.stringify("
                                        "JSON.parse(l)),'utf8').digest('hex'))}"},
                               .stdin_data = lines});
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE(node->ok()) << node->err;
  std::string ours;
  for (const auto& t : triples) {
    const auto where = scope_path(t[0], t[1], t[2]);
    ASSERT_TRUE(where.has_value()) << where.error().message();
    // The line feed matches what print and console.log add after each digest, so the outputs can
    // be compared whole, order included.
    ours += where->digest + "\n";
    EXPECT_EQ(where->path, root() / "activity" / (where->digest + ".sync-receipts.json"));
  }
  EXPECT_EQ(ours, python);
  EXPECT_EQ(ours, node->out);
}

// Each later call changes just one part of the first scope, so four files prove that user, server
// and workspace all enter the digest.
TEST_F(ReceiptsTest, EachUserServerAndWorkspaceHasItsOwnFile) {
  const std::vector<Ack> one = {ack(1, "project", "p1")};
  ASSERT_EQ(error_of(persist_ack(kServer, "u1", "w1", one)), "");
  ASSERT_EQ(error_of(persist_ack(kServer, "u2", "w1", one)), "");
  ASSERT_EQ(error_of(persist_ack("https://other.test", "u1", "w1", one)), "");
  ASSERT_EQ(error_of(persist_ack(kServer, "u1", "w2", one)), "");
  std::set<fs::path> files;
  for (const auto& e : fs::directory_iterator(root() / "activity")) files.insert(e.path());
  EXPECT_EQ(files.size(), 4u);
  const auto scope = Scope::create(kServer, "u1", "w1");
  ASSERT_TRUE(scope.has_value());
  // A Scope is bound to the workspace it was created with. A w2 file does exist at this point, so
  // the refusal comes from comparing the names and not from a missing file.
  EXPECT_EQ(error_of(scope->load("w2")), "io: sync receipt workspace changed");
  EXPECT_TRUE(scope->load("w1")->contains(1));
}

// ---- persist ------------------------------------------------------------------------------

TEST_F(ReceiptsTest, PersistMergesRefusesAndKeepsTheFileOnRefusal) {
  // When error is set, sequences and latest are not compared; the file's bytes before and after
  // the call are compared instead.
  struct Case {
    std::string name;
    std::vector<Ack> stored;  // persisted first
    std::vector<Ack> acks;
    std::string error;
    std::vector<std::int64_t> sequences;  // after
    std::vector<Ack> latest;              // after, in file order
  };
  const Ack p10 = ack(10, "project", "P");
  // A batch must be strictly increasing in itself but may fall below what is stored: 7 after 10 on
  // entity P gives {7, 10} and the latest stays 10. A recorded sequence conflicts if it comes back
  // for another entity, or with another op while it is the entity's latest. With 7 and 10 both
  // stored for P, a 7 with another op passes, as the file keeps no op for the older 7.
  const std::vector<Case> cases = {
      {"equal sequences", {}, {ack(5, "project", "P"), ack(5, "client", "C")},
       "io: sync acknowledgement sequences must increase", {}, {}},
      {"falling sequences", {}, {ack(6, "project", "P"), ack(5, "client", "C")},
       "io: sync acknowledgement sequences must increase", {}, {}},
      {"seq 0", {}, {ack(0, "project", "P")}, "io: invalid sync acknowledgement", {}, {}},
      {"op restore", {}, {ack(1, "project", "P", "restore")}, "io: invalid sync acknowledgement", {}, {}},
      {"op in capitals", {}, {ack(1, "project", "P", "Upsert")}, "io: invalid sync acknowledgement", {}, {}},
      {"entity id of spaces", {}, {ack(1, "project", "   ")}, "io: invalid sync acknowledgement", {}, {}},
      {"entity type with a control", {}, {ack(1, "pro\x1Fject", "P")},
       "io: invalid sync acknowledgement", {}, {}},
      {"invalid after a valid one", {}, {ack(1, "project", "P"), ack(2, "", "C")},
       "io: invalid sync acknowledgement", {}, {}},
      {"older seq of an entity only adds it", {p10}, {ack(7, "project", "P")}, "", {7, 10}, {p10}},
      {"same seq other op conflicts", {p10}, {ack(10, "project", "P", "delete")},
       "io: conflicting sync acknowledgement sequence", {10}, {p10}},
      {"same ack again changes nothing", {p10}, {p10}, "", {10}, {p10}},
      {"recorded seq of another entity conflicts", {p10}, {ack(10, "client", "C")},
       "io: conflicting sync acknowledgement sequence", {10}, {p10}},
      {"recorded older seq of the entity is accepted", {ack(7, "project", "P"), p10},
       {ack(7, "project", "P", "delete")}, "", {7, 10}, {p10}},
      {"conflict late in the list writes nothing", {p10},
       {ack(11, "client", "C"), ack(12, "project", "P")}, "", {10, 11, 12},
       {ack(11, "client", "C"), ack(12, "project", "P")}},
      {"conflict after new ones writes nothing", {p10},
       {ack(3, "client", "C"), ack(10, "talent", "T")},
       "io: conflicting sync acknowledgement sequence", {10}, {p10}},
      {"a newer seq replaces the latest", {p10}, {ack(20, "project", "P", "delete")}, "", {10, 20},
       {ack(20, "project", "P", "delete")}},
      {"latest ordered by type then id in bytes", {},
       {ack(1, "talent", "a"), ack(2, "project", "b"), ack(3, "project", "B"), ack(4, "client", "z")},
       "", {1, 2, 3, 4},
       {ack(4, "client", "z"), ack(3, "project", "B"), ack(2, "project", "b"), ack(1, "talent", "a")}},
  };
  for (const Case& c : cases) {
    // Each case starts without a file, so sequences of an earlier case cannot cause a conflict in
    // this one.
    std::error_code ec;
    fs::remove(file(), ec);
    if (!c.stored.empty()) ASSERT_EQ(error_of(persist(c.stored)), "") << c.name;
    // A missing file counts as "", so a refused first write must not leave any content behind
    // either.
    const std::string before = fs::exists(file()) ? test::slurp(file()) : "";
    EXPECT_EQ(error_of(persist(c.acks)), c.error) << c.name;
    if (!c.error.empty()) {
      // A batch is all or nothing. With 10 stored for P, the batch 3 for C, then 10 for T, fails
      // on its second ack, and 3 must not reach the file.
      EXPECT_EQ(fs::exists(file()) ? test::slurp(file()) : "", before) << c.name;
      continue;
    }
    const std::string text = test::slurp(file());
    const Record record = json::from_text_or_throw<Record>(text);
    EXPECT_EQ(record.sequences, c.sequences) << c.name;
    EXPECT_EQ(record.latest, c.latest) << c.name;
    // Writing the parsed record again must give the same bytes, which pins member order and
    // spacing as well as the values.
    EXPECT_EQ(json::to_compact(record), text) << c.name << ": compact, no final line feed";
  }
}

TEST_F(ReceiptsTest, EmptyListWritesNothingAndTheFileIsCompactInOrder) {
  EXPECT_EQ(error_of(persist({})), "");
  EXPECT_FALSE(fs::exists(file()));
  // Taken after the empty persist and before the first real write, so the growth checked below
  // belongs to that write.
  const auto before = receipts_revision();
  ASSERT_EQ(error_of(persist({ack(3, "project", "p1"), ack(9, "board", "p1", "delete")})), "");
  EXPECT_GT(receipts_revision(), before);
  // The two lists are ordered differently: sequences rise by number, 3 then 9, while latest goes
  // by entity type, so board with 9 stands before project with 3.
  EXPECT_EQ(test::slurp(file()),
            R"({"version":1,"scope_sha256":")" + digest() +
                R"(","sequences":[3,9],"latest":[{"seq":9,"entity_type":"board","entity_id":"p1",)"
                R"("op":"delete"},{"seq":3,"entity_type":"project","entity_id":"p1","op":"upsert"}]})");
  const auto loaded = load(kServer, "u1", "w1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->sequences(), (std::vector<std::int64_t>{3, 9}));
  EXPECT_EQ(loaded->highest(), 9);
  EXPECT_TRUE(loaded->contains(3));
  EXPECT_FALSE(loaded->contains(4));
  // An entity is its type and id together: p1 exists as a board and as a project, each with its
  // own latest ack, and asking for either half with a wrong other half finds nothing.
  EXPECT_EQ(loaded->latest("board", "p1"), ack(9, "board", "p1", "delete"));
  EXPECT_EQ(loaded->latest("board", "p2"), std::nullopt);
  EXPECT_EQ(loaded->latest("chat", "p1"), std::nullopt);
}

// The two writes here leave 1 and 2 recorded before the file is replaced from outside, so a writer
// that trusted what it remembered would show itself in the next merge.
TEST_F(ReceiptsTest, AFileChangedBesideTheWriterIsReadAgain) {
  ASSERT_EQ(error_of(persist({ack(1, "project", "p1")})), "");
  ASSERT_EQ(error_of(persist({ack(2, "project", "p1")})), "");
  // Another writer's file of the same scope.
  write_record({{"sequences", {1, 5}},
                {"latest", {{{"seq", 1}, {"entity_type", "project"}, {"entity_id", "p1"}, {"op", "upsert"}},
                            {{"seq", 5}, {"entity_type", "client"}, {"entity_id", "c1"}, {"op", "delete"}}}}});
  ASSERT_EQ(error_of(persist({ack(7, "talent", "t1"), ack(9, "project", "p1")})), "");
  const std::string text = test::slurp(file());
  const Record record = json::from_text_or_throw<Record>(text);
  // 2 is gone and 5 is present, so the merge started from the replaced file. p1 moves from 1 to 9,
  // while the foreign c1 entry with 5 is carried over.
  EXPECT_EQ(record.sequences, (std::vector<std::int64_t>{1, 5, 7, 9}));
  EXPECT_EQ(record.latest, (std::vector<Ack>{ack(5, "client", "c1", "delete"), ack(9, "project", "p1"),
                                             ack(7, "talent", "t1")}));
  EXPECT_EQ(json::to_compact(record), text);
  // A file made unreadable beside it is refused, not written over.
  test::spit(file(), "[");
  // Starting afresh on a file that cannot be parsed would drop every recorded sequence, so the
  // write has to fail and leave the bytes alone.
  EXPECT_NE(error_of(persist({ack(10, "project", "p1")})), "");
  EXPECT_EQ(test::slurp(file()), "[");
}

// ---- load ---------------------------------------------------------------------------------

TEST_F(ReceiptsTest, LoadChecksTheFileInOrder) {
  struct Case {
    std::string name;
    std::string text;  // "" : built from `patch`
    Json patch;
    std::string error;  // prefix of the message
  };
  const Json a1 = {{"seq", 1}, {"entity_type", "project"}, {"entity_id", "p1"}, {"op", "upsert"}};
  const Json a2 = {{"seq", 2}, {"entity_type", "client"}, {"entity_id", "c1"}, {"op", "delete"}};
  // The variants below each break one rule: an unknown member, an op outside upsert and delete, a
  // sequence that the record does not list, and a second entry for the entity of a1.
  Json a1_extra = a1;
  a1_extra["note"] = "x";
  Json a1_patch = a1;
  a1_patch["op"] = "patch";
  Json a1_seq2 = a1;
  a1_seq2["seq"] = 2;
  Json a2_as_p1 = a2;
  a2_as_p1["entity_type"] = "project";
  a2_as_p1["entity_id"] = "p1";
  // Ends just before the sequences value, so a case can append text that a Json value cannot hold,
  // such as 01 or the same member twice.
  const std::string head = "{\"version\":1,\"scope_sha256\":\"" + digest() + "\",\"sequences\":";
  // The prefix tells which stage refuses. Text that does not fit the types fails as json: 256 does
  // not fit the version, and 9223372036854775808 is one above the largest i64. Values that fit but
  // break a rule fail as io, as -1 does. The case "whole" shows that latest may be unsorted on
  // reading, project before client, and that 7 may be recorded without a latest entry.
  const std::vector<Case> cases = {
      {"both empty", "", Json::object(), ""},
      {"version 2", "", {{"version", 2}}, "io: invalid sync receipt record"},
      {"version beyond u8", "", {{"version", 256}}, "json: invalid value: integer `256`, expected u8"},
      {"another scope", "", {{"scope_sha256", std::string(64, 'a')}}, "io: invalid sync receipt record"},
      {"repeated sequence", "", {{"sequences", {3, 3}}, {"latest", Json::array({a1})}}, "io: invalid sync receipt record"},
      {"falling sequences", "", {{"sequences", {5, 1}}, {"latest", Json::array({a1})}}, "io: invalid sync receipt record"},
      {"sequence 0", "", {{"sequences", {0, 1}}, {"latest", Json::array({a1})}}, "io: invalid sync receipt record"},
      {"invalid ack", "", {{"sequences", Json::array({1})}, {"latest", Json::array({a1_patch})}}, "io: invalid sync acknowledgement"},
      {"latest seq not recorded", "", {{"sequences", Json::array({1})}, {"latest", Json::array({a1_seq2})}},
       "io: inconsistent sync receipt sequence"},
      {"two latest with one seq", "", {{"sequences", {1, 2}}, {"latest", {a1, {{"seq", 1}, {"entity_type", "client"}, {"entity_id", "c1"}, {"op", "upsert"}}}}},
       "io: inconsistent sync receipt sequence"},
      {"one entity twice", "", {{"sequences", {1, 2}}, {"latest", {a1, a2_as_p1}}},
       "io: duplicate sync receipt entity"},
      {"sequences without latest", "", {{"sequences", Json::array({1})}}, "io: incomplete sync receipt record"},
      {"whole", "", {{"sequences", {1, 2, 7}}, {"latest", {a1, a2}}}, ""},
      {"extra member", "", {{"extra", true}}, "json: unknown field `extra`"},
      {"extra member in an ack", "", {{"sequences", Json::array({1})}, {"latest", Json::array({a1_extra})}},
       "json: unknown field `note`"},
      {"missing member", R"({"version":1,"sequences":[],"latest":[]})", nullptr,
       "json: missing field `scope_sha256`"},
      {"repeated member", R"({"version":1,"version":1})", nullptr, "json: duplicate field `version`"},
      {"array forms", "", nullptr, ""},
      {"short array form", "[1]", nullptr,
       "json: invalid length 1, expected struct Record with 4 elements"},
      {"not JSON", "{", nullptr, "json: "},
      // Shapes beside the written one: read by the same rules.
      {"leading zero", head + "[01],\"latest\":[]}", nullptr, "json: "},
      {"fraction", head + "[1.0],\"latest\":[]}", nullptr, "json: invalid type: floating point `1.0`"},
      {"negative", head + "[-1],\"latest\":[]}", nullptr, "io: invalid sync receipt record"},
      {"beyond i64", head + "[9223372036854775808],\"latest\":[]}", nullptr,
       "json: invalid value: integer `9223372036854775808`"},
      {"white space and another order",
       " {\"latest\" : [ [ 2, \"project\", \"p1\", \"upsert\" ] ],\n \"sequences\" : [ 2 ] ,"
       "\"version\":1,\"scope_sha256\":\"" + digest() + "\"} ",
       nullptr, ""},
      {"latest twice", head + "[],\"latest\":[],\"latest\":[]}", nullptr,
       "json: duplicate field `latest`"},
      {"member after latest", head + "[],\"latest\":[],\"x\":1}", nullptr,
       "json: unknown field `x`"},
      {"written shape", head + "[2,5],\"latest\":[{\"seq\":5,\"entity_type\":\"a\",\"entity_id\":\"b\",\"op\":\"delete\"}]}",
       nullptr, ""},
  };
  for (const Case& c : cases) {
    // This case is picked by name, so the string must match the table. Under another name it would
    // fall through to write_record with a null patch, write the default record and still pass. The
    // text gives the members by position: version, scope, sequences, latest, and within an ack
    // seq, type, id, op.
    if (c.name == "array forms")
      test::spit(file(), "[1,\"" + digest() + "\",[4],[[4,\"talent\",\"t1\",\"delete\"]]]");
    else if (!c.text.empty())
      test::spit(file(), c.text);
    else
      write_record(c.patch);
    const std::string before = test::slurp(file());
    const auto loaded = load(kServer, "u1", "w1");
    const std::string got = error_of(loaded);
    // Only the start is compared, because parser messages may go on with details of their own.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name << ": " << got;
    if (c.error.empty()) {
      // An empty prefix matches any message, so success needs this exact check.
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    // A write loads first: refused alike, the file left as it was.
    const std::vector<Ack> one = {ack(100, "project", "p9")};
    EXPECT_EQ(error_of(persist_ack(kServer, "u1", "w1", one)), got) << c.name;
    EXPECT_EQ(test::slurp(file()), before) << c.name;
    // The error's kind must agree with the prefix of its message, so callers can branch on the
    // kind without reading the text.
    EXPECT_EQ(loaded.error().kind(), std::string(c.error.starts_with("json") ? "json" : "io")) << c.name;
  }
  std::error_code ec;
  fs::remove(file(), ec);
  // A scope that was never written is no error: it loads as an empty record, which is also where a
  // first persist starts.
  const auto missing = load(kServer, "u1", "w1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// A JavaScript number is exact only up to 2^53; near the top of i64 all three values would round
// to 2^63. The exact digits from node show that the file carries plain integers that a lossless
// reader gets back unchanged.
TEST_F(ReceiptsTest, SequencesNearTheTopOfI64ReadBackExactlyInLosslessJson) {
  const std::int64_t top = INT64_MAX;
  ASSERT_EQ(error_of(persist({ack(top - 2, "project", "p1"), ack(top - 1, "client", "c1"),
                              ack(top, "talent", "t1")})),
            "");
  const auto loaded = load(kServer, "u1", "w1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->highest(), top);
  auto peer = process::run("node", process::Options{.args = {test::peer_file("receipts_seq_peer.mjs")},
                                                    .stdin_data = test::slurp(file())});
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(peer->ok()) << peer->err;
  // The sequences come first in rising order, then the entities in the order of latest: client,
  // project, talent, although p1 was persisted first.
  EXPECT_EQ(peer->out,
            "9223372036854775805\n9223372036854775806\n9223372036854775807\n"
            "c1 9223372036854775806\np1 9223372036854775805\nt1 9223372036854775807\n");
}

TEST_F(ReceiptsTest, TwoThreadsPersistingIntoOneScopeLoseNothing) {
  constexpr int kBatches = 60;
  const auto writer = [&](int parity, std::string* error) {
    for (int b = 0; b < kBatches; ++b) {
      // Gives the threads interleaved but disjoint ranges: thread 0 writes 1 to 3, then 21 to 23;
      // thread 1 writes 11 to 13, then 31 to 33. No sequence or entity is shared, so any error or
      // missing entry comes from the concurrency. A batch may also arrive after higher sequences
      // of the other thread.
      const std::int64_t base = (static_cast<std::int64_t>(b) * 2 + parity) * 10;
      std::vector<Ack> acks;
      for (int i = 1; i <= 3; ++i)
        acks.push_back(ack(base + i, parity ? "client" : "project", "e" + std::to_string(base + i)));
      // Keeps the first error only, since later ones may just follow from it. Each thread has its
      // own string, read after join, so no lock is needed.
      if (auto r = persist_ack(kServer, "u1", "w1", acks); !r && error->empty())
        *error = r.error().message();
    }
  };
  std::string e0, e1;
  std::thread t0(writer, 0, &e0);
  std::thread t1(writer, 1, &e1);
  t0.join();
  t1.join();
  EXPECT_EQ(e0, "");
  EXPECT_EQ(e1, "");
  const auto loaded = load(kServer, "u1", "w1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // 60 batches of 3 from 2 threads make 360. If two writers loaded the same file and both replaced
  // it, the later one would erase the other's batch and the count would fall short.
  EXPECT_EQ(loaded->sequences().size(), static_cast<std::size_t>(kBatches * 2 * 3));
}

TEST_F(ReceiptsTest, ACrashDuringPersistLeavesTheOldOrTheNewFile) {
  const std::vector<Ack> old_acks = {ack(1, "project", "p1"), ack(2, "client", "c1")};
  const std::vector<Ack> new_acks = {ack(3, "project", "p1"), ack(4, "talent", "t1")};
  std::string old_text, new_text;
  {
    // Uninterrupted writes supply the two reference texts: the old one records 1 and 2, the new
    // one 1 to 4 with p1 moved from 1 to 3.
    ASSERT_EQ(error_of(persist(old_acks)), "");
    old_text = test::slurp(file());
    ASSERT_EQ(error_of(persist(new_acks)), "");
    new_text = test::slurp(file());
  }
  test::CrashSweep sweep;
  // Removing the whole directory also clears anything an interrupted write left beside the file,
  // so each run starts from exactly the old record.
  sweep.setup = [&] {
    fs::remove_all(root() / "activity");
    test::ok_or_throw(persist_ack(kServer, "u1", "w1", old_acks));
  };
  sweep.operation = [&] { test::ok_or_throw(persist_ack(kServer, "u1", "w1", new_acks)); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string text = test::slurp(file());
    // Any third text would be a partial write. Once the operation has completed, the old text is
    // no longer acceptable either.
    EXPECT_TRUE(text == old_text || text == new_text) << "step " << at.step;
    if (at.completed) EXPECT_EQ(text, new_text);
    const auto loaded = load(kServer, "u1", "w1");
    EXPECT_TRUE(loaded.has_value()) << "step " << at.step;
    // The retried batch after a crash merges without a conflict.
    EXPECT_EQ(error_of(persist_ack(kServer, "u1", "w1", new_acks)), "") << "step " << at.step;
    // The retry ends in the same bytes from both states: from the old file it merges 3 and 4, and
    // from the new one it finds the same acks recorded and changes nothing.
    EXPECT_EQ(test::slurp(file()), new_text) << "step " << at.step;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 1u);
}

}  // namespace
}  // namespace zorv::sync_receipts

#include "sync/receipts.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "sync/session.hpp"

namespace zorv::sync_receipts {

namespace fs = std::filesystem;

struct ReceiptsAccess {
  static std::vector<std::int64_t>& sequences(Receipts& r) { return r.sequences_; }
  static auto& latest(Receipts& r) { return r.latest_; }
  static const auto& latest(const Receipts& r) { return r.latest_; }
};

namespace {

std::atomic<std::uint64_t> g_revision{0};

AppError invalid(std::string text) { return AppError::io(IoKind::InvalidData, std::move(text)); }

bool holds_control_character(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_control(text::next_code_point(s, pos))) return true;
  return false;
}

bool usable_text(std::string_view s) {
  return !text::trim(s).empty() && !holds_control_character(s);
}

// The file exactly as persist_ack writes it, read without the general reader: the set of
// sequences grows by one number per acknowledged change, and a whole file is read and written
// again for every batch. Anything else (white space, another member order, the array form, a
// number that is not a plain JSON integer within range) answers none, and the general reader
// then reads the text with its own rules and error texts, so both paths give one result.
std::optional<Record> read_as_written(std::string_view text) {
  constexpr std::string_view kHead = R"({"version":1,"scope_sha256":")";
  constexpr std::string_view kSequences = R"(","sequences":[)";
  constexpr std::string_view kLatest = R"(,"latest":)";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::size_t pos = kHead.size();
  if (text.size() < pos + 64) return std::nullopt;
  const std::string_view digest = text.substr(pos, 64);
  if (!std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  pos += 64;
  if (text.substr(pos, kSequences.size()) != kSequences) return std::nullopt;
  pos += kSequences.size();

  Record record;
  record.scope_sha256 = std::string(digest);
  const char* const begin = text.data();
  const char* const end = text.data() + text.size();
  // The list holds digits and commas up to its "]": one pass counts the numbers to reserve for.
  if (const std::size_t close = text.find(']', pos); close != std::string_view::npos)
    record.sequences.reserve(
        static_cast<std::size_t>(std::count(text.begin() + pos, text.begin() + close, ',')) + 1);
  if (pos < text.size() && text[pos] == ']') {
    ++pos;
  } else {
    for (;;) {
      // A JSON integer without sign: "0" or a digit 1-9 and more digits.
      if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
      if (text[pos] == '0' && pos + 1 < text.size() && text[pos + 1] >= '0' && text[pos + 1] <= '9')
        return std::nullopt;
      std::int64_t value = 0;
      const auto [stop, ec] = std::from_chars(begin + pos, end, value);
      if (ec != std::errc{}) return std::nullopt;
      record.sequences.push_back(value);
      pos = static_cast<std::size_t>(stop - begin);
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < text.size() && text[pos] == ']') {
        ++pos;
        break;
      }
      return std::nullopt;
    }
  }
  if (text.substr(pos, kLatest.size()) != kLatest || !text.ends_with('}')) return std::nullopt;
  pos += kLatest.size();
  auto latest = json::from_text<std::vector<Ack>>(text.substr(pos, text.size() - 1 - pos));
  if (!latest) return std::nullopt;
  record.latest = std::move(*latest);
  return record;
}

// The compact form the general writer gives a Record of these members (table order, no white
// space), with the sequences written straight into the text. `sequences_end` receives the
// offset of the "]" that closes the sequences.
std::string write_as_compact(std::string_view digest, const std::vector<std::int64_t>& sequences,
                             const std::vector<Ack>& latest, std::size_t& sequences_end) {
  std::string out = R"({"version":1,"scope_sha256":)";
  out += json::to_compact(std::string(digest));
  out += R"(,"sequences":[)";
  // Room for every number as long as the last (the highest) and its comma, grown when a number
  // would not fit; cut back to what was written.
  std::size_t at = out.size();
  const std::size_t widest = sequences.empty() ? 1 : std::to_string(sequences.back()).size();
  out.resize(at + sequences.size() * (widest + 1) + 32);
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    if (out.size() - at < 22) out.resize(out.size() * 2);
    if (i) out[at++] = ',';
    const auto [stop, ec] = std::to_chars(out.data() + at, out.data() + out.size(), sequences[i]);
    at = static_cast<std::size_t>(stop - out.data());
  }
  out.resize(at);
  sequences_end = out.size();
  out += R"(],"latest":)";
  out += json::to_compact(latest);
  out += '}';
  return out;
}

// The last file persist_ack wrote and what it holds (guarded by mutation_lock()). A file that
// still holds exactly these bytes needs no second reading, and new sequences above all the
// recorded ones are spliced into its text: a batch then costs little more than the file's read
// and write, however many sequences the scope has gathered.
struct WrittenFile {
  fs::path path;
  std::string text;
  std::size_t sequences_end = 0;
  Receipts receipts;
};

WrittenFile& last_written() {
  static WrittenFile file;
  return file;
}

// The checks of a load, over the file's bytes.
std::expected<Receipts, AppError> load_text(std::string_view bytes, std::string_view digest) {
  Receipts out;
  std::optional<Record> record = read_as_written(bytes);
  if (!record) {
    auto read = json::from_text<Record>(bytes);
    if (!read) return std::unexpected(read.error().to_app_error());
    record = std::move(*read);
  }

  if (record->version != 1 || record->scope_sha256 != digest)
    return std::unexpected(invalid("invalid sync receipt record"));
  std::int64_t previous = 0;
  for (const std::int64_t seq : record->sequences) {
    if (seq < 1 || seq <= previous) return std::unexpected(invalid("invalid sync receipt record"));
    previous = seq;
  }
  const auto& sequences = record->sequences;
  // Which recorded sequences an entry of `latest` has taken, by their place in `sequences`.
  std::vector<bool> taken(sequences.size(), false);
  auto& latest = ReceiptsAccess::latest(out);
  for (Ack& ack : record->latest) {
    if (auto ok = validate_ack(ack); !ok) return std::unexpected(std::move(ok.error()));
    const auto at = std::lower_bound(sequences.begin(), sequences.end(), ack.seq);
    if (at == sequences.end() || *at != ack.seq ||
        taken[static_cast<std::size_t>(at - sequences.begin())])
      return std::unexpected(invalid("inconsistent sync receipt sequence"));
    taken[static_cast<std::size_t>(at - sequences.begin())] = true;
    auto& of_type = latest[ack.entity_type];
    if (of_type.contains(ack.entity_id))
      return std::unexpected(invalid("duplicate sync receipt entity"));
    std::string id = ack.entity_id;
    of_type.emplace(std::move(id), std::move(ack));
  }
  if (sequences.empty() != record->latest.empty())
    return std::unexpected(invalid("incomplete sync receipt record"));
  ReceiptsAccess::sequences(out) = std::move(record->sequences);
  return out;
}

// The file's bytes; none for a file that does not exist.
std::expected<std::optional<std::string>, AppError> read_receipts_file(const fs::path& path) {
  auto bytes = fsutil::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error().io_kind() == IoKind::NotFound) return std::optional<std::string>();
    return std::unexpected(std::move(bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<Receipts, AppError> load_file(const fs::path& path, std::string_view digest) {
  auto bytes = read_receipts_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return Receipts{};
  return load_text(**bytes, digest);
}

}  // namespace

std::optional<Ack> Receipts::latest(std::string_view entity_type,
                                    std::string_view entity_id) const {
  const auto type = latest_.find(entity_type);
  if (type == latest_.end()) return std::nullopt;
  const auto id = type->second.find(entity_id);
  if (id == type->second.end()) return std::nullopt;
  return id->second;
}

bool Receipts::contains(std::int64_t seq) const {
  return std::binary_search(sequences_.begin(), sequences_.end(), seq);
}

std::optional<std::int64_t> Receipts::highest() const {
  if (sequences_.empty()) return std::nullopt;
  return sequences_.back();
}

std::expected<ScopePath, AppError> scope_path(std::string_view server, std::string_view user_id,
                                              std::string_view workspace_id) {
  for (const std::string_view part : {server, user_id, workspace_id}) {
    // Invalid UTF-8 could not be written as the JSON text the digest is taken over.
    if (!usable_text(part) || !text::is_valid_utf8(part))
      return std::unexpected(AppError::io(IoKind::InvalidInput, "invalid sync receipt scope"));
  }
  if (auto ok = fsutil::safe_segment(user_id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = fsutil::safe_segment(workspace_id); !ok)
    return std::unexpected(std::move(ok.error()));
  auto dir = sync::sync_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const nlohmann::json triple = nlohmann::json::array(
      {std::string(server), std::string(user_id), std::string(workspace_id)});
  std::string digest = hash::sha256_hex(json::dump_compact(triple));
  fs::path path = *dir / (digest + std::string(kReceiptsSuffix));
  return ScopePath{std::move(digest), std::move(path)};
}

std::expected<Scope, AppError> Scope::create(std::string_view server, std::string_view user_id,
                                             std::string_view workspace_id) {
  auto where = scope_path(server, user_id, workspace_id);
  if (!where) return std::unexpected(std::move(where.error()));
  Scope scope;
  scope.digest_ = std::move(where->digest);
  scope.path_ = std::move(where->path);
  scope.workspace_id_ = std::string(workspace_id);
  return scope;
}

std::expected<Receipts, AppError> Scope::load(std::string_view workspace_id) const {
  if (workspace_id != workspace_id_)
    return std::unexpected(invalid("sync receipt workspace changed"));
  return load_file(path_, digest_);
}

std::expected<Receipts, AppError> load(std::string_view server, std::string_view user_id,
                                       std::string_view workspace_id) {
  auto scope = Scope::create(server, user_id, workspace_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return scope->load(workspace_id);
}

std::expected<void, AppError> validate_ack(const Ack& ack) {
  if (ack.seq < 1 || (ack.op != "upsert" && ack.op != "delete") ||
      !usable_text(ack.entity_type) || !usable_text(ack.entity_id))
    return std::unexpected(invalid("invalid sync acknowledgement"));
  return {};
}

std::mutex& mutation_lock() {
  static std::mutex mu;
  return mu;
}

std::expected<void, AppError> persist_ack(std::string_view server, std::string_view user_id,
                                          std::string_view workspace_id,
                                          std::span<const Ack> acks) {
  for (const Ack& ack : acks)
    if (auto ok = validate_ack(ack); !ok) return ok;
  for (std::size_t i = 1; i < acks.size(); ++i)
    if (acks[i].seq <= acks[i - 1].seq)
      return std::unexpected(invalid("sync acknowledgement sequences must increase"));

  std::lock_guard lock(mutation_lock());
  auto scope = Scope::create(server, user_id, workspace_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto bytes = read_receipts_file(scope->path());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  WrittenFile& cache = last_written();
  // Taken out of the cache for the merge; put back only once the merged file is written.
  const bool cached = *bytes && cache.path == scope->path() && **bytes == cache.text;
  std::string cached_text;
  std::size_t cached_end = 0;
  std::expected<Receipts, AppError> current = Receipts{};
  if (cached) {
    current = std::move(cache.receipts);
    cached_text = std::move(cache.text);
    cached_end = cache.sequences_end;
  } else if (*bytes) {
    current = load_text(**bytes, scope->digest());
  }
  cache = WrittenFile{};
  if (!current) return std::unexpected(std::move(current.error()));

  std::vector<std::int64_t>& sequences = ReceiptsAccess::sequences(*current);
  auto& latest = ReceiptsAccess::latest(*current);
  // The list's own sequences are ascending, so the new ones are too: one merge at the end keeps
  // a large file's set sorted without re-sorting it.
  std::vector<std::int64_t> added;
  for (const Ack& ack : acks) {
    auto& of_type = latest[ack.entity_type];
    const auto existing = of_type.find(ack.entity_id);
    if (std::binary_search(sequences.begin(), sequences.end(), ack.seq)) {
      if (existing == of_type.end() || existing->second.seq < ack.seq ||
          (existing->second.seq == ack.seq && existing->second.op != ack.op))
        return std::unexpected(invalid("conflicting sync acknowledgement sequence"));
      continue;
    }
    if (existing == of_type.end())
      of_type.emplace(ack.entity_id, ack);
    else if (existing->second.seq < ack.seq)
      existing->second = ack;
    added.push_back(ack.seq);
  }
  if (acks.empty()) return {};

  const std::size_t old_size = sequences.size();
  const bool all_above = added.empty() || sequences.empty() || added.front() > sequences.back();
  sequences.insert(sequences.end(), added.begin(), added.end());
  if (!all_above)
    std::inplace_merge(sequences.begin(),
                       sequences.begin() + static_cast<std::ptrdiff_t>(old_size), sequences.end());

  std::vector<Ack> in_order;
  for (const auto& [type, ids] : latest)
    for (const auto& [id, ack] : ids) in_order.push_back(ack);
  std::string text;
  std::size_t sequences_end = 0;
  if (cached && all_above && old_size > 0) {
    text.reserve(cached_end + added.size() * 21 + in_order.size() * 96 + 16);
    text.append(cached_text, 0, cached_end);
    char digits[24];
    for (const std::int64_t seq : added) {
      text += ',';
      const auto [stop, ec] = std::to_chars(digits, digits + sizeof digits, seq);
      text.append(digits, static_cast<std::size_t>(stop - digits));
    }
    sequences_end = text.size();
    text += R"(],"latest":)";
    text += json::to_compact(in_order);
    text += '}';
  } else {
    text = write_as_compact(scope->digest(), sequences, in_order, sequences_end);
  }
  // write_atomic flushes the folder after its rename. A failure of that last flush leaves the
  // new file in place, so the revision rises whatever the write answers.
  auto written = fsutil::write_atomic(scope->path(), text);
  g_revision.fetch_add(1, std::memory_order_acq_rel);
  if (written) cache = WrittenFile{scope->path(), std::move(text), sequences_end, std::move(*current)};
  return written;
}

std::uint64_t receipts_revision() { return g_revision.load(std::memory_order_acquire); }

}  // namespace zorv::sync_receipts

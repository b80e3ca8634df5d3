/*
 * Creates or replaces one text file and answers with a unified diff of the change. h_fs_write
 * checks its arguments, resolves the path, reads the old text, writes the new one and only then
 * builds the diff, so a refusal before the write leaves the file as it was. unified_diff sets
 * aside the lines common to both ends, lets middle_ops align what is left and prints hunks from
 * the resulting operations. The operations hold views into the old and new text, so both must stay
 * alive until the diff is finished.
 */
#include "first_party_fs/write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "first_party_fs/internal/folder_io.hpp"
#include "first_party_fs/paths.hpp"
#include "store/fsutil_beneath.hpp"
#include "tools/results.hpp"

namespace zorv::first_party_fs {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using first_party_mcp::err_result;
using first_party_mcp::ok_result;

namespace {

// Unchanged lines shown on each side of a change. kJoinGap is twice this, so two hunks that stay
// apart never print the same line; change both together.
constexpr std::size_t kContext = 3;
// Changes with at most this many unchanged lines between them share a hunk.
constexpr std::size_t kJoinGap = 6;

enum class OpKind : std::uint8_t { Context, Removed, Added };
// `line` is a view into one of the texts given to unified_diff and owns nothing.
struct Op {
  OpKind kind;
  std::string_view line;
};

// Aligns two line lists by their longest common subsequence. Cell (r, c) of the table holds the
// length of that subsequence for a[r..] and b[c..], so the walk from the front can see which step
// keeps more lines in common. For a = {x, y} and b = {y, z} cell (1, 0) is 1 and cell (0, 1) is 0,
// so x is removed, y is kept as context and z is added.
void middle_ops(std::span<const std::string_view> a, std::span<const std::string_view> b, std::vector<Op>& ops) {
  const std::size_t n = a.size(), m = b.size();
  std::size_t i = 0, j = 0;
  if (n > 0 && m > 0) {
    const std::size_t w = m + 1;
    // The extra row and column stay 0 and stand for an exhausted side. Memory grows with the
    // product of the two lengths: at the caller's cap of 2000 lines each this is 2001 * 2001 cells
    // of 4 bytes, about 16 MB.
    std::vector<std::uint32_t> table((n + 1) * w, 0);
    for (std::size_t r = n; r-- > 0;) {
      for (std::size_t c = m; c-- > 0;) {
        table[r * w + c] = a[r] == b[c] ? table[(r + 1) * w + c + 1] + 1
                                        : std::max(table[(r + 1) * w + c], table[r * w + c + 1]);
      }
    }
    while (i < n && j < m) {
      if (a[i] == b[j]) {
        ops.push_back({OpKind::Context, a[i]});
        ++i;
        ++j;
      } else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) {
        // A tie also comes here, which puts the removed line before the added one when a line is
        // replaced.
        ops.push_back({OpKind::Removed, a[i++]});
      } else {
        ops.push_back({OpKind::Added, b[j++]});
      }
    }
  }
  // Whatever is left once one side has run out, or the whole input when the other side was empty
  // from the start.
  for (; i < n; ++i) ops.push_back({OpKind::Removed, a[i]});
  for (; j < m; ++j) ops.push_back({OpKind::Added, b[j]});
}

// The permission bits a plain create gives a file: 0666 less the process's umask, read without
// changing it (umask(2) sets as it reads, which other threads would see).
unsigned new_file_mode() {
  // Used when the status file cannot be opened or has no such line; it gives a new file 0644.
  unsigned mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      // The value is octal: "0022" reads as 022, and 0666 less 022 is 0644.
      mask = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      break;
    }
  }
  return 0666u & ~mask;
}

}  // namespace

UnifiedDiff unified_diff(std::string_view before, std::string_view after, std::string_view path) {
  const auto a = internal::split_lines(before);
  const auto b = internal::split_lines(after);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  // Bounded by what the prefix left over, so a repeated line is not counted at both ends. With old
  // lines {a, a} and new lines {a, a, a} the prefix takes two, the suffix none, and the middle is
  // one added line.
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  const std::size_t old_middle = a.size() - prefix - suffix;
  const std::size_t new_middle = b.size() - prefix - suffix;
  UnifiedDiff out;
  out.truncated = old_middle > kDiffMiddleCap || new_middle > kDiffMiddleCap;

  // The operation list is the prefix's context, the middle's operations, then the suffix's
  // context; only the middle is built, the context on either side is read from the old lines.
  std::vector<Op> middle;
  // Only the first kDiffMiddleCap lines of each middle are compared, which bounds the table in
  // middle_ops; `truncated` tells the caller that lines were left out.
  middle_ops(std::span(a).subspan(prefix, std::min(old_middle, kDiffMiddleCap)),
             std::span(b).subspan(prefix, std::min(new_middle, kDiffMiddleCap)), middle);
  const std::size_t total = prefix + middle.size() + suffix;
  auto op_at = [&](std::size_t k) -> Op {
    if (k < prefix) return {OpKind::Context, a[k]};
    if (k < prefix + middle.size()) return middle[k - prefix];
    return {OpKind::Context, a[a.size() - suffix + (k - prefix - middle.size())]};
  };
  // Old-side and new-side lines before operation k.
  std::vector<std::size_t> mid_old(middle.size() + 1, 0), mid_new(middle.size() + 1, 0);
  // A removed line counts on the old side only, an added line on the new side only and a context
  // line on both. The extra last entry holds the totals of the middle.
  for (std::size_t k = 0; k < middle.size(); ++k) {
    mid_old[k + 1] = mid_old[k] + (middle[k].kind != OpKind::Added ? 1 : 0);
    mid_new[k + 1] = mid_new[k] + (middle[k].kind != OpKind::Removed ? 1 : 0);
  }
  // Both sides advance together in the prefix and the suffix, so only the middle needs the running
  // counts.
  auto lines_before = [&](std::size_t k, const std::vector<std::size_t>& mid) {
    if (k <= prefix) return k;
    if (k <= prefix + middle.size()) return prefix + mid[k - prefix];
    return prefix + mid.back() + (k - prefix - middle.size());
  };

  out.text = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  std::vector<std::size_t> changes;
  for (std::size_t k = 0; k < middle.size(); ++k) {
    if (middle[k].kind != OpKind::Context) changes.push_back(prefix + k);
  }
  // If both middles had lines, their first lines would differ and give a change. No change
  // therefore means that the two line lists are equal although the texts may not be.
  if (changes.empty()) {
    out.text += "(only the trailing newline changed)\n";
    return out;
  }
  // Prints one hunk for the changes between operations `first` and `last`, both included, with
  // context cut off at the ends of the list.
  auto emit = [&](std::size_t first, std::size_t last) {
    // The sizes are unsigned, so the subtraction must not go below zero near the start.
    const std::size_t lo = first >= kContext ? first - kContext : 0;
    const std::size_t hi = std::min(last + kContext + 1, total);
    const std::size_t old_lo = lines_before(lo, mid_old), new_lo = lines_before(lo, mid_new);
    const std::size_t old_len = lines_before(hi, mid_old) - old_lo;
    const std::size_t new_len = lines_before(hi, mid_new) - new_lo;
    // A side without lines names the line before the hunk, as the unified format wants. Two lines
    // added to an empty old side give "@@ -0,0 +1,2 @@".
    const std::size_t old_start = old_len > 0 ? old_lo + 1 : old_lo;
    const std::size_t new_start = new_len > 0 ? new_lo + 1 : new_lo;
    out.text += fmt::format("@@ -{},{} +{},{} @@\n", old_start, old_len, new_start, new_len);
    for (std::size_t k = lo; k < hi; ++k) {
      const Op op = op_at(k);
      out.text += op.kind == OpKind::Context ? ' ' : op.kind == OpKind::Removed ? '-' : '+';
      out.text += op.line;
      out.text += '\n';
    }
  };
  std::size_t first = changes.front(), last = changes.front();
  for (std::size_t k = 1; k < changes.size(); ++k) {
    // Changes at 10 and 17 have six unchanged lines between them and share a hunk; at 10 and 18
    // they part, and the hunks cover 7 to 13 and 15 to 21.
    if (changes[k] > last + kJoinGap + 1) {
      emit(first, last);
      first = changes[k];
    }
    last = changes[k];
  }
  // The loop emits a group only when the next one begins, so the last group is still open here.
  emit(first, last);
  return out;
}

Json h_fs_write(const Json& args) {
  const auto input = first_party_mcp::arg_str(args, "path");
  if (!input) return err_result("path_required", "fs_write needs a \"path\"");
  const Json* content_value = args.is_object() && args.contains("content") ? &args["content"] : nullptr;
  if (content_value == nullptr || !content_value->is_string()) {
    return err_result("content_required", "fs_write needs a string \"content\" (\"\" empties the file)");
  }
  const std::string& content = content_value->get_ref<const std::string&>();
  if (content.size() > kWriteContentCap) {
    return err_result("too_large", fmt::format("content is {} bytes \u2014 writes are capped at {} bytes",
                                               content.size(), kWriteContentCap));
  }
  auto resolved = resolve(*input, true);
  if (!resolved) return std::move(resolved.error());
  const fs::path& real = resolved->real;
  const fs::path root(resolved->containing_mount.path);

  // The existing file through one descriptor that follows no link below the mount and does not
  // block: a FIFO or a device at the path is refused at once instead of read for ever.
  std::string old;
  bool created = true;
  unsigned mode = 0;
  auto opened = internal::open_beneath(root, real);
  if (opened) {
    const auto& st = opened->st;
    if (S_ISDIR(st.st_mode)) {
      return err_result("is_a_directory", fmt::format("\"{}\" is a folder \u2014 fs_write writes files", *input));
    }
    if (!S_ISREG(st.st_mode)) {
      return err_result("not_a_file",
                        fmt::format("\"{}\" is not a regular file \u2014 fs_write writes regular files", *input));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Checked before the read, so the buffer for the old text cannot exceed the cap.
    if (size > kWriteExistingCap) {
      return err_result("too_large", fmt::format("\"{}\" is {} bytes \u2014 fs_write only replaces files up to {} "
                                                 "bytes",
                                                 *input, size, kWriteExistingCap));
    }
    auto bytes = internal::read_up_to(opened->fd.get(), static_cast<std::size_t>(size));
    if (!bytes) {
      return err_result("unreadable", fmt::format("cannot read \"{}\" before writing: {}", *input,
                                                  internal::errno_text(bytes.error())));
    }
    if (internal::has_nul(*bytes, internal::kNulWindow)) {
      return err_result("binary_file", fmt::format("\"{}\" is binary \u2014 fs_write only overwrites text files", *input));
    }
    // The old lines end up in the diff inside the JSON result, and a strict dump throws on bytes
    // that are not UTF-8.
    if (!text::is_valid_utf8(*bytes)) {
      return err_result("not_text",
                        fmt::format("\"{}\" is not valid UTF-8 \u2014 fs_write only overwrites text files", *input));
    }
    old = std::move(*bytes);
    created = false;
    // The replacement keeps the read, write and execute bits of the old file; set-id and sticky
    // bits are dropped.
    mode = st.st_mode & 0777;
  } else if (const int err = opened.error(); err != ENOENT && err != ELOOP && err != ENOTDIR) {
    // Nothing at the name (or a link there, which the write replaces) is a new file; anything
    // else that stops the open is a file that cannot be read.
    return err_result("unreadable",
                      fmt::format("cannot read \"{}\" before writing: {}", *input, internal::errno_text(err)));
  } else {
    mode = new_file_mode();
  }

  const Json bytes_written = content.size();
  if (old == content) {
    return ok_result({{"bytes", bytes_written},
                      {"changed", false},
                      {"created", false},
                      {"diff", {{"format", "unified"}, {"text", ""}, {"truncated", false}}},
                      {"path", internal::path_text(real)}});
  }
  // Written below the mount's own folder, no folder on the way followed as a link or created.
  if (auto written = fsutil::write_atomic_beneath(root, real.lexically_relative(root), content, mode, false);
      !written) {
    return err_result("write_failed", fmt::format("could not write \"{}\": {}", *input, written.error().message()));
  }
  const std::string path = internal::path_text(real);
  // `old` still holds the text read before the write, so the file need not be read again.
  UnifiedDiff diff = unified_diff(old, content, path);
  return ok_result({{"before_bytes", old.size()},
                    {"bytes", bytes_written},
                    {"changed", true},
                    {"created", created},
                    {"diff", {{"format", "unified"}, {"text", std::move(diff.text)}, {"truncated", diff.truncated}}},
                    {"path", path}});
}

}  // namespace zorv::first_party_fs

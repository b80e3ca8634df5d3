#include "registry/internal/repair_marks.hpp"

#include <dirent.h>

#include <algorithm>
#include <filesystem>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "registry/internal/files.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry::internal {

namespace repair_marks_detail {

fs::path repairs_dir() { return fsutil::data_root() / std::string(fsutil::kRepairMarksDir); }

std::string_view repair_word(RepairKind kind) {
  return kind == RepairKind::TrashMove ? "trash-move" : "photo-rename";
}

fs::path scanned_path(RepairKind kind) {
  return repairs_dir() / ("scanned-" + std::string(repair_word(kind)));
}

std::string repair_prefix(RepairKind kind) { return std::string(repair_word(kind)) + "-"; }

// The names in the marks folder that start with `prefix`; none when it does not exist.
std::vector<std::string> repair_names_with(std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(repairs_dir().c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix)) out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The project id a mark holds; none when it is not one (a write cut short leaves no mark, but a
// damaged file must not name a folder).
std::optional<std::string> repair_mark_id(const fs::path& mark) {
  const std::optional<std::string> text = read_file(mark);
  if (!text) return std::nullopt;
  std::string id(text::trim(*text));
  if (id.empty() || !fsutil::safe_segment(id)) return std::nullopt;
  return id;
}

void remove_repair_mark(const fs::path& mark) {
  if (auto removed = fsutil::remove_file_durable(mark); !removed)
    log::logger("projects")->warn("repair mark {} stays: {}", path_text(mark),
                                  removed.error().message());
}

}  // namespace repair_marks_detail

RepairMark::RepairMark(RepairKind kind, std::string_view project_id) {
  check_store_id(project_id);
  const std::string name = repair_marks_detail::repair_prefix(kind) + ids::uuid_v4();
  const fs::path file = repair_marks_detail::repairs_dir() / name;
  check(fsutil::write_atomic(file, std::string(project_id) + "\n"));
  file_ = file.string();
}

void RepairMark::settled() noexcept {
  if (file_.empty()) return;
  try {
    repair_marks_detail::remove_repair_mark(file_);
  } catch (const std::exception&) {
    // The next start repairs the folder once more, which changes nothing.
  }
  file_.clear();
}

std::vector<std::string> marked_projects(RepairKind kind) {
  std::vector<std::string> ids;
  const std::string prefix = repair_marks_detail::repair_prefix(kind);
  for (const std::string& name : repair_marks_detail::repair_names_with(prefix)) {
    const fs::path mark = repair_marks_detail::repairs_dir() / name;
    if (auto id = repair_marks_detail::repair_mark_id(mark)) {
      ids.push_back(std::move(*id));
    } else {
      log::logger("projects")->warn("unreadable repair mark {} removed", path_text(mark));
      repair_marks_detail::remove_repair_mark(mark);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void clear_marks(RepairKind kind, std::string_view project_id) {
  const std::string prefix = repair_marks_detail::repair_prefix(kind);
  for (const std::string& name : repair_marks_detail::repair_names_with(prefix)) {
    const fs::path mark = repair_marks_detail::repairs_dir() / name;
    const std::optional<std::string> id = repair_marks_detail::repair_mark_id(mark);
    if (id && *id == project_id) check(fsutil::remove_file_durable(mark));
  }
}

bool scanned(RepairKind kind) { return is_file(repair_marks_detail::scanned_path(kind)); }

void record_scanned(RepairKind kind) {
  // Written after the scan's own durable repairs; a scan run twice repairs nothing the second time.
  check(fsutil::write_marker(repair_marks_detail::scanned_path(kind), "1\n"));
}

}  // namespace zorv::registry::internal

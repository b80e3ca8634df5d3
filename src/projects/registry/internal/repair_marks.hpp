#pragma once
// Marks of project folders that a crash may leave needing a start-up repair, so that start-up
// reads one folder instead of visiting every project: a file ".repairs/<kind>-<uuid>" in the
// data root holding the project id, written durably before the work that a crash could cut
// short begins, and removed once that work has ended (done or rolled back). A mark left behind
// names the one folder to repair; a mark of work that did end costs one needless repair, never a
// missed one.
//
// Data roots written by builds that kept no marks may hold such work unmarked: until the full
// repair of a kind has run once on the root (recorded in ".repairs/scanned-<kind>"), start-up
// runs it over every folder instead of reading the marks.
//
// Any thread; marking and listing throw AppError, removing a mark only logs a failure.

#include <string>
#include <string_view>
#include <vector>

namespace zorv::registry::internal {

enum class RepairKind { TrashMove, PhotoRename };

// A mark held for the life of one operation: written at construction, removed by settled() (the
// work ended, either way). An operation that leaves by an exception before settled() keeps its
// mark for the next start.
class RepairMark {
 public:
  RepairMark(RepairKind kind, std::string_view project_id);
  RepairMark(const RepairMark&) = delete;
  RepairMark& operator=(const RepairMark&) = delete;
  void settled() noexcept;

 private:
  std::string file_;
};

// The project ids marked for `kind` (sorted, each once), the marks read in one listing. A mark
// that cannot be read (a write cut short) is removed: its work never began.
std::vector<std::string> marked_projects(RepairKind kind);
// Removes the marks of `kind` that name `project_id`, once its repair has run.
void clear_marks(RepairKind kind, std::string_view project_id);

// Whether the full repair of `kind` has run on this data root, and recording that it has.
bool scanned(RepairKind kind);
void record_scanned(RepairKind kind);

}  // namespace zorv::registry::internal

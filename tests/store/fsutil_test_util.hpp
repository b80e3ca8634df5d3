/*
 * Lets file-store tests read permission bits and folder contents, and change process-wide state
 * for the length of a scope. The scope classes act in their constructor and undo it in their
 * destructor, so overlapping scopes over the same state must end in reverse order of their
 * creation. The step trace can also be ended early, by reading it.
 */
#pragma once
// Small helpers shared by the file-store tests.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "store/failpoint.hpp"
#include "support/file_bytes.hpp"

namespace zorv::test {

namespace fs = std::filesystem;

// Gives 0 when stat fails, so a missing path shows up as a wrong mode in a comparison. It follows
// links and keeps the setuid, setgid and sticky bits beside the nine permission bits.
inline unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Entry names of a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives an end iterator, so it reads as an empty list.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline size_t count_temp_files(const fs::path& dir) {
  size_t n = 0;
  for (const auto& name : names_in(dir))
    if (name.starts_with(".tmp")) ++n;
  return n;
}

// The parse result is dereferenced unchecked, so the text must be a valid time.
inline SystemTime utc(const char* rfc3339) { return *timefmt::parse_rfc3339(rfc3339); }

// Installs a FakeClock for the scope.
class FakeClockScope {
 public:
  explicit FakeClockScope(SystemTime start)
      : clock_(std::make_shared<FakeClock>(start)), previous_(set_clock(clock_)) {}
  ~FakeClockScope() { set_clock(previous_); }
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }

 private:
  // Must stay declared before `previous_`: members initialise in declaration order, and installing
  // the clock needs it built.
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class EnvScope {
 public:
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied at once, since setenv may invalidate the pointer. A variable set to "" is put back as
    // "", not unset.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the scope, as a literal does.
  const char* name_;
  std::optional<std::string> previous_;
};

// The durable steps taken while the scope lives.
class StepTrace {
 public:
  StepTrace() { failpoint::start_trace(); }
  ~StepTrace() {
    if (!stopped_) failpoint::stop_trace();
  }
  std::vector<failpoint::StepRecord> take() {
    // Keeps the destructor from stopping the trace a second time.
    stopped_ = true;
    return failpoint::stop_trace();
  }
  // The folders flushed, in order.
  std::vector<std::string> dir_syncs() {
    // Ends the trace through take(), so call only one of the two, once.
    std::vector<std::string> out;
    for (const auto& r : take())
      if (r.step == failpoint::Step::SyncDir) out.push_back(r.path);
    return out;
  }

 private:
  bool stopped_ = false;
};

}  // namespace zorv::test

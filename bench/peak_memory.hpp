#pragma once
// Peak resident memory of one measured call: resets the kernel's peak mark where it can
// (/proc/self/clear_refs), else falls back to getrusage's lifetime maximum.

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace zorv::bench {

inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

inline long maxrss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

class PeakMemory {
 public:
  PeakMemory() {
    ::malloc_trim(0);
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    exact_ = static_cast<bool>(reset);
    base_ = exact_ ? status_kb("VmRSS:") : maxrss_kb();
  }
  double rise_mb() const {
    long peak = exact_ ? status_kb("VmHWM:") : maxrss_kb();
    return static_cast<double>(peak - base_) / 1024.0;
  }

 private:
  bool exact_ = false;
  long base_ = 0;
};

}  // namespace zorv::bench

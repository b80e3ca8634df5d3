#pragma once
// One variable of this process's environment set (or, with nullopt, removed) for the life of
// the object, then put back as it was. Children started meanwhile inherit it. Only for the
// test's own thread while no other thread reads the environment.

#include <cstdlib>
#include <optional>
#include <string>

namespace zorv::test {

class ScopedVar {
 public:
  ScopedVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zorv::test

#pragma once
// Seams: a slot through which an area reaches a service that a higher area (or a test) provides,
// with a default kept for processes that install none. These helpers tell a slot's default from
// what replaced it.

#include <functional>

namespace zorv::seam {

// True when `used` holds a callable other than the one `fallback` holds: something replaced the
// default. Callables are told apart by their type, so a default must be a lambda or a function
// object of its own (two plain function pointers of one type read as the same).
template <class Signature>
bool replaces(const std::function<Signature>& used, const std::function<Signature>& fallback) {
  if (!used) return false;
  if (!fallback) return true;
  return used.target_type() != fallback.target_type();
}

}  // namespace zorv::seam

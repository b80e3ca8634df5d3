// The four functions of the IANA zone library (libdate-tz) that the schedules call, defined here
// as forwarders: the library is opened on the first call (dlopen) instead of being linked, so that
// a start that computes no schedule in a named zone does not load it (about 0.5 ms of processor
// time at every start). The declarations are the library's own (date/tz.h, compiled with the
// library's definitions); each forwarder calls the library's definition of the same function.
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "platform/shared_library.hpp"

namespace {

constexpr const char* kZoneLibrary = "libdate-tz.so.3";

using SysInfoOf = date::sys_info (date::time_zone::*)(date::sys_seconds) const;
using LocalInfoOf = date::local_info (date::time_zone::*)(date::local_seconds) const;

struct ZoneLibrary {
  const date::time_zone* (*locate_zone)(std::string_view) = nullptr;
  const date::time_zone* (*current_zone)() = nullptr;
  SysInfoOf sys_info_of = nullptr;
  LocalInfoOf local_info_of = nullptr;
  std::optional<std::string> failure;
};

// A member function pointer of a non-virtual member function at `address` (the Itanium C++ ABI's
// representation: the address and a zero adjustment of `this`).
template <class MemberFn>
MemberFn member_at(void* address) {
  struct Representation {
    void* address;
    std::ptrdiff_t adjustment;
  };
  static_assert(sizeof(MemberFn) == sizeof(Representation));
  const Representation r{address, 0};
  MemberFn fn;
  std::memcpy(&fn, &r, sizeof fn);
  return fn;
}

const ZoneLibrary& zone_library() {
  static ZoneLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] {
    void* locate = nullptr;
    void* current = nullptr;
    void* sys_info = nullptr;
    void* local_info = nullptr;
    const zorv::platform::LibrarySymbol symbols[] = {
        {"_ZN4date11locate_zoneESt17basic_string_viewIcSt11char_traitsIcEE", &locate},
        {"_ZN4date12current_zoneEv", &current},
        {"_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS1_3_V212system_clockENS1_"
         "8durationIlSt5ratioILl1ELl1EEEEEE",
         &sys_info},
        {"_ZNK4date9time_zone13get_info_implENSt6chrono10time_pointINS_7local_tENS1_8durationIlSt5"
         "ratioILl1ELl1EEEEEE",
         &local_info},
    };
    lib.failure = zorv::platform::load_library(kZoneLibrary, symbols);
    if (lib.failure) return;
    lib.locate_zone = reinterpret_cast<const date::time_zone* (*)(std::string_view)>(locate);
    lib.current_zone = reinterpret_cast<const date::time_zone* (*)()>(current);
    lib.sys_info_of = member_at<SysInfoOf>(sys_info);
    lib.local_info_of = member_at<LocalInfoOf>(local_info);
  });
  if (lib.failure) throw std::runtime_error(*lib.failure);
  return lib;
}

}  // namespace

namespace date {

const time_zone* locate_zone(std::string_view tz_name) { return zone_library().locate_zone(tz_name); }

const time_zone* current_zone() { return zone_library().current_zone(); }

// Only reached through a zone the library returned, so the library is open by then.
sys_info time_zone::get_info_impl(sys_seconds tp) const {
  return (this->*zone_library().sys_info_of)(tp);
}

local_info time_zone::get_info_impl(local_seconds tp) const {
  return (this->*zone_library().local_info_of)(tp);
}

}  // namespace date

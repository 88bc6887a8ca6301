#pragma once
// What the simulated host's files share: its limits, how it sees each kind, and small
// helpers for its messages. Internal to host/; nothing outside includes it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "host/sim/sim_host.h"
#include "plugin/hostapi/byte_io.h"

// g++ says so with __SANITIZE_ADDRESS__, clang (which builds the fuzzers) with a feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_SIM_ASAN 1
#endif

#if defined(ORVANE_SIM_ASAN) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#define ORVANE_SIM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ORVANE_SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ORVANE_SIM_POISON(p, n) ((void)(p), (void)(n))
#define ORVANE_SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace orvane::sim::detail {

// A request beyond this is taken for a negative size or garbage from the plug-in.
constexpr std::size_t kMaxHandleBytes = 64u << 20;
constexpr std::size_t kMaxTextUnits = 1u << 20;
constexpr std::int32_t kMaxArguments = 64;
constexpr int kMaxRowDepth = 16;
constexpr std::size_t kVariableBytes = sizeof(HostVariable);
// What the host keeps of the memory it let go of before it frees the older half.
constexpr std::size_t kMaxQuarantineBytes = 64u << 20;

constexpr std::uint32_t kTextMagic = 0x54584554;  // "TEXT" when dumped
constexpr std::uint32_t kRefTag = 0x52;
constexpr std::uint32_t kObjectTag = 0x4F;

// How the host itself sees each kind. Kept apart from the plug-in's own table on purpose,
// so that a wrong row there is not mirrored here.
struct HostKind {
  enum class Class { Opaque, Undefined, Plain, Reference, Text, Object, HandleRecord, Array };
  Class cls = Class::Opaque;
  std::size_t payloadBytes = 0;  // scalars: bytes of payload from offset 2
  std::size_t elementBytes = 0;  // arrays: bytes per element; 0 for packed bits
};

inline HostKind KindInfo(std::uint8_t kind) {
  using C = HostKind::Class;
  switch (kind) {
    case 5: return {C::Undefined, 0, 0};
    case 1: return {C::Plain, 8, 0};
    case 4: return {C::Plain, 6, 0};
    case 6: case 9: case 11: return {C::Plain, 4, 0};
    case 10: return {C::Reference, 4, 0};
    case 30: return {C::HandleRecord, 8, 0};
    case 33: return {C::Text, 16, 0};
    case 38: return {C::Object, 4, 0};
    case 13: return {C::Array, 0, 12};
    case 14: return {C::Array, 0, 8};
    case 15: return {C::Array, 0, 2};
    case 16: case 19: case 32: case 39: return {C::Array, 0, 4};
    case 17: return {C::Array, 0, 6};
    case 20: return {C::Array, 0, 42};
    case 22: return {C::Array, 0, 0};
    case 31: return {C::Array, 0, 8};
    case 34: return {C::Array, 0, 16};
    default: return {C::Opaque, 0, 0};
  }
}

inline std::int64_t HostBlockBytes(std::uint8_t kind, std::int32_t n) {
  const HostKind k = KindInfo(kind);
  if (k.cls != HostKind::Class::Array) return 0;
  if (k.elementBytes == 0) return (static_cast<std::int64_t>(n) + 8) / 8;
  return (static_cast<std::int64_t>(n) + 1) * static_cast<std::int64_t>(k.elementBytes);
}

inline bool AllZero(const unsigned char* p, std::size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

inline std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

inline std::string Quoted(std::u16string_view text) {
  constexpr std::size_t kShown = 64;
  std::string out = "\"" + ToUtf8(text.substr(0, kShown));
  if (text.size() > kShown) out += "...";
  return out + "\"";
}

inline std::uint32_t Field(const unsigned char (&f)[4]) { return LoadAt<std::uint32_t>(f); }
inline void SetField(unsigned char (&f)[4], std::uint32_t v) { StoreAt(f, 0, v); }

}  // namespace orvane::sim::detail

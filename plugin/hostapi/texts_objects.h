#pragma once
// Host values the plug-in cannot make itself: texts, references, empty objects, and
// host commands run by number.
#include <cstdint>

#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"

namespace orvane {

constexpr std::uint16_t kVersionEmptyObjectCommand = 0x1630;  // command 1471 exists from here
constexpr std::uint16_t kVersionTextObjectCommand = 0x1400;   // command 1218 exists from here
constexpr std::int32_t kCommandNewEmptyObject = 1471;
constexpr std::int32_t kCommandNewObjectFromText = 1218;

// A new host text holding the NUL-terminated UTF-16 `text` (copied during the call).
HostText NewHostText(const char16_t* text);
// Hands `text` back to the host, whatever it holds, and leaves it all zero. The zeroing
// follows the host call, so `text` must not lie in a block the host may move meanwhile
// (an unlocked handle's data): dispose a copy of such an element instead.
void DisposeHostText(HostText* text);
// A new host reference; 0 when the host made none.
std::uint32_t NewHostRef();
// Releases a host reference.
void DisposeHostRef(std::uint32_t reference);
// The host's version: the low 16 bits of its answer.
std::uint16_t GetHostVersion();
// Runs host command `command` with `count` consecutive argument records starting at
// `arguments`. Returns the host's result; Undefined when the command wrote none, all
// zero when no argument list could be made. LastHostError is the command call's.
HostVariable RunHostCommand(std::int32_t command, const HostVariable* arguments, std::int16_t count);
// A new empty object reference, made the way the host's version allows; 0 when none.
std::uint32_t NewEmptyObject();

}  // namespace orvane

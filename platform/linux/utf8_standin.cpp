/*
 * Answers every conversion with 0, the contract's failure value, and writes nothing.
 */
#include "platform/system_api.h"
namespace orvane {
int MultiByteToWideChar(UINT, DWORD, const char*, int, char16_t*, int) { return 0; }
}  // namespace orvane

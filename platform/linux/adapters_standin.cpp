/*
 * Reports that the machine has no interfaces and leaves the buffer and *size untouched.
 */
#include "platform/system_api.h"
namespace orvane {
ULONG GetAdaptersAddresses(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES*, ULONG*) { return ERROR_NO_DATA; }
}  // namespace orvane

#include "host/load/machine_query.h"

#include "host/sim/sim_host.h"

#if defined(_WIN32)
#include <windows.h>

#include "host/load/import_table.h"
#else
#include <dlfcn.h>
#endif

namespace orvane::sim {
namespace {

// Each thread's machine: threads that list different machines at once each see their own.
thread_local AdapterMachine* t_machine = nullptr;
thread_local std::vector<ServedQuery>* t_queries = nullptr;
thread_local const std::function<void()>* t_beforeAnswer = nullptr;

constexpr std::uint32_t kErrorGenFailure = 31;

std::uint32_t AnswerServed(void* buffer, std::uint32_t* size) {
  if (t_beforeAnswer != nullptr) (*t_beforeAnswer)();
  // The machine is the system's side: what it and its record allocate is not the plug-in's.
  HostSideScope scope;
  ServedQuery query;
  query.given = *size;
  query.answer = AnswerQuery(*t_machine, buffer, size);
  query.reported = *size;
  if (t_queries != nullptr) t_queries->push_back(query);
  return query.answer;
}

#if defined(_WIN32)
using QueryFn = ULONG(WINAPI*)(ULONG, ULONG, void*, void*, ULONG*);
// The system's query, for threads that serve no machine; one DLL is served at a time.
QueryFn g_systemQuery = nullptr;

ULONG WINAPI ServedGetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, void* buffer, ULONG* size) {
  if (t_machine == nullptr || size == nullptr) {
    return g_systemQuery != nullptr ? g_systemQuery(family, flags, reserved, buffer, size) : kErrorGenFailure;
  }
  std::uint32_t bytes = *size;
  const std::uint32_t answer = AnswerServed(buffer, &bytes);
  *size = bytes;
  return answer;
}
#endif

}  // namespace

MachineServing::MachineServing(void* module) : module_(module) {
#if defined(_WIN32)
  if (module_ == nullptr) {
    problem_ = "no loaded DLL to serve machines to";
    return;
  }
  system_ = ReplaceImport(static_cast<HMODULE>(module_), "IPHLPAPI.DLL", "GetAdaptersAddresses",
                          reinterpret_cast<void*>(&ServedGetAdaptersAddresses));
  if (system_ == nullptr) {
    problem_ = "the DLL imports no GetAdaptersAddresses from IPHLPAPI.DLL";
    return;
  }
  // A second serving of the same module finds its own function in the slot.
  if (system_ != reinterpret_cast<void*>(&ServedGetAdaptersAddresses)) g_systemQuery = reinterpret_cast<QueryFn>(system_);
#else
  // The shared object calls the program's hook only where the program exports one.
  if (::dlsym(RTLD_DEFAULT, "orvane_system_adapter_query") == nullptr) {
    problem_ = "this program exports no orvane_system_adapter_query to serve the shared object's query";
  }
#endif
}

MachineServing::~MachineServing() {
#if defined(_WIN32)
  if (system_ != nullptr && system_ != reinterpret_cast<void*>(&ServedGetAdaptersAddresses)) {
    ReplaceImport(static_cast<HMODULE>(module_), "IPHLPAPI.DLL", "GetAdaptersAddresses", system_);
  }
#endif
}

void ServeOnThisThread(AdapterMachine* machine, std::vector<ServedQuery>* queries,
                       const std::function<void()>* beforeAnswer) {
  t_machine = machine;
  t_queries = queries;
  t_beforeAnswer = beforeAnswer;
}

std::uint32_t AnswerHookedQuery(std::uint32_t family, std::uint32_t flags, void* reserved, void* buffer,
                                std::uint32_t* size, const void* caller) {
  if (t_machine != nullptr && size != nullptr) return AnswerServed(buffer, size);
#if defined(_WIN32)
  (void)family, (void)flags, (void)reserved, (void)caller;
  return kErrorGenFailure;
#else
  // The shared object's own definition of the hook, which the program's took the place
  // of: looked up in the object that called, not in the program. Asked afresh each time,
  // since the load group maps the object again and again, wherever the loader puts it.
  using QueryFn = std::uint32_t (*)(std::uint32_t, std::uint32_t, void*, void*, std::uint32_t*);
  Dl_info info{};
  if (::dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return kErrorGenFailure;
  void* const object = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  if (object == nullptr) return kErrorGenFailure;
  void* const own = ::dlsym(object, "orvane_system_adapter_query");
  std::uint32_t answer = kErrorGenFailure;
  // A program that links the plug-in's code itself has only the hook; it must not call
  // itself.
  if (own != nullptr && own != ::dlsym(RTLD_DEFAULT, "orvane_system_adapter_query")) {
    answer = reinterpret_cast<QueryFn>(own)(family, flags, reserved, buffer, size);
  }
  ::dlclose(object);
  return answer;
#endif
}

}  // namespace orvane::sim

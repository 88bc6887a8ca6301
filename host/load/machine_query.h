#pragma once
// Generated adapter machines (host/sim/adapter_machine.h) served to a loaded plug-in's own
// adapter query, one machine per thread, so that its code runs on machines the user does
// not have. On Windows the DLL's import of GetAdaptersAddresses is pointed here; on Linux
// the program exports the shared object's query hook (host/load/machine_query_hook.cpp), which
// answers here. A thread that serves no machine gets the system's own answer.
#include <cstdint>
#include <functional>
#include <vector>

#include "host/sim/adapter_machine.h"

namespace orvane::sim {

// One query a served machine answered: the size it was given, its answer, and the size it
// reported back (the same as given unless it overflowed).
struct ServedQuery {
  std::uint32_t given = 0;
  std::uint32_t answer = 0;
  std::uint32_t reported = 0;
};

// Points the adapter query of `module` (the HMODULE of a loaded DLL; unused on Linux) at
// the served machines for the object's lifetime, and back at the system's when it ends.
class MachineServing {
 public:
  explicit MachineServing(void* module);
  ~MachineServing();
  MachineServing(const MachineServing&) = delete;
  MachineServing& operator=(const MachineServing&) = delete;
  // Empty when the queries reach the served machines; else why not, in words.
  const char* Problem() const { return problem_; }

 private:
  void* module_ = nullptr;
  void* system_ = nullptr;  // the import's function before it was pointed here
  const char* problem_ = nullptr;
};

// Serves `machine` to the calling thread's queries, each recorded at the end of `queries`
// (unless null) after `beforeAnswer` (unless null) has run, until called again; a null
// machine gives the thread the system's answer again. All stay the caller's and must
// outlive the serving.
void ServeOnThisThread(AdapterMachine* machine, std::vector<ServedQuery>* queries,
                       const std::function<void()>* beforeAnswer = nullptr);

// The hook's answer on Linux: the calling thread's machine, or else the query of the
// shared object at `caller` (an address inside it) that the hook takes the place of.
std::uint32_t AnswerHookedQuery(std::uint32_t family, std::uint32_t flags, void* reserved, void* buffer,
                                std::uint32_t* size, const void* caller);

}  // namespace orvane::sim

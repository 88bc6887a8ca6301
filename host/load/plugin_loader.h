#pragma once
// Loads a plug-in the way the host loads the DLL, and finds its export. On Linux: the i386
// shared object, through the system's dynamic loader. On Windows: the DLL through
// LoadLibrary and GetProcAddress, as Orvane loads it.
#include <memory>
#include <stdexcept>
#include <string>

#include "host/sim/harness.h"

namespace orvane::sim {

// Thrown out of the export's entry when the plug-in's call crashed: on Windows any
// exception raised inside it (an access violation, a stack overflow, a breakpoint, a
// software exception of any code), on Linux a fault signal (SIGSEGV, stack overflow
// included, SIGBUS, SIGILL, SIGFPE, SIGTRAP). Whatever the plug-in was doing is abandoned;
// what() names the call (selector and start), the exception and where it happened.
class PluginCrash : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PluginLibrary {
 public:
  // Loads `path` and resolves OrvanePackex; on Windows the path is read as UTF-8, and
  // `error` is UTF-8 too. On failure returns null and sets `error` to one line naming the
  // file and what it is: missing, empty, not a library of this system's kind (on Linux a
  // Windows DLL, with where the Windows tool is), one for another machine (64-bit), or a
  // library without the export.
  static std::unique_ptr<PluginLibrary> Open(const std::string& path, std::string& error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // The export, callable from any thread: a thunk that watches each call's time
  // (host/load/call_watch.h) and turns a crash inside it into PluginCrash.
  PackexFn Entry() const { return entry_; }
  const std::string& Path() const { return path_; }
  // The module LoadLibrary returned (an HMODULE) on Windows; null elsewhere.
  void* Module() const;

 private:
  struct Loaded;  // how the file is held; differs per system
  PluginLibrary(std::unique_ptr<Loaded> loaded, PackexFn entry, std::string path);
  std::unique_ptr<Loaded> loaded_;
  PackexFn entry_;
  std::string path_;
};

}  // namespace orvane::sim

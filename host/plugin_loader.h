#pragma once
// Loads a plug-in the way the host loads the DLL, and finds its export. On Linux: the i386
// shared object, through the system's dynamic loader. On Windows: the DLL through
// LoadLibrary and GetProcAddress, as Orvane loads it.
#include <memory>
#include <stdexcept>
#include <string>

#include "host/harness.h"

namespace orvane::sim {

// Thrown out of the export's entry (Windows) when the plug-in's call ended in a hardware
// exception: an access violation, such as a write through address 0, an illegal or
// privileged instruction, or a division by zero. Whatever the plug-in was doing is
// abandoned; what() names the exception, the address and the module it happened in.
class PluginCrash : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PluginLibrary {
 public:
  // Loads `path` and resolves OrvanePackex; on Windows the path is read as UTF-8, and
  // `error` is UTF-8 too. On failure returns null and sets `error` to one line naming the
  // file: a missing file, a file that is not a loadable plug-in (on Linux, a Windows DLL
  // too, with where the Windows tool is), or a library without the export.
  static std::unique_ptr<PluginLibrary> Open(const std::string& path, std::string& error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // The export, callable from any thread. On Windows, a thunk that turns a hardware
  // exception inside the call into PluginCrash.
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

#pragma once
// Loads a plug-in the way the host loads the DLL, and finds its export: either the
// Windows DLL itself, run by the project's own PE loader, or the i386 shared object.
#include <memory>
#include <string>

#include "host/harness.h"

namespace orvane::pe {
class Module;
}

namespace orvane::sim {

class PluginLibrary {
 public:
  // Loads `path` and resolves OrvanePackex: a file that starts as a Windows image goes to
  // the PE loader, anything else to the system's dynamic loader. On failure returns null
  // and sets `error` to one line naming the file: a missing file, a file that is not a
  // loadable plug-in, or a library without the export.
  static std::unique_ptr<PluginLibrary> Open(const std::string& path, std::string& error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // The export, callable from any thread: for the DLL, a thunk that readies the calling
  // thread (TEB, thread attach) before every call.
  PackexFn Entry() const { return entry_; }
  const std::string& Path() const { return path_; }
  // True when the plug-in is the Windows DLL.
  bool IsWindowsDll() const { return dll_ != nullptr; }

 private:
  PluginLibrary(void* library, std::unique_ptr<pe::Module> dll, std::size_t thunk, PackexFn entry,
                std::string path);
  void* library_;
  std::unique_ptr<pe::Module> dll_;
  std::size_t thunk_;
  PackexFn entry_;
  std::string path_;
};

}  // namespace orvane::sim

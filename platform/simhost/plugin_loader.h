#pragma once
// Loads a plug-in shared object the way the host loads the DLL, and finds its export.
#include <memory>
#include <string>

#include "platform/simhost/harness.h"

namespace orvane::sim {

class PluginLibrary {
 public:
  // Loads `path` and resolves OrvanePackex. On failure returns null and sets `error` to
  // one line naming the file: a missing file, a file that is not a loadable plug-in, or
  // a library without the export.
  static std::unique_ptr<PluginLibrary> Open(const std::string& path, std::string& error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  PackexFn Entry() const { return entry_; }
  const std::string& Path() const { return path_; }

 private:
  PluginLibrary(void* library, PackexFn entry, std::string path);
  void* library_;
  PackexFn entry_;
  std::string path_;
};

}  // namespace orvane::sim

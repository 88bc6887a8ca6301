#include "platform/simhost/plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace orvane::sim {
namespace {

constexpr const char* kExportName = "OrvanePackex";

// The loader's messages can run over several lines; the tool promises one.
std::string FirstLine(const char* text) {
  std::string s = text == nullptr ? "unknown reason" : text;
  const std::size_t end = s.find('\n');
  return end == std::string::npos ? s : s.substr(0, end);
}

}  // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string& error) {
  HostSideScope scope;
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) {
    error = "plug-in not found: " + path;
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "not a loadable plug-in: " + path + " (not a regular file)";
    return nullptr;
  }
  // A name without a slash would make the loader search the library path instead of
  // opening the file that was named.
  const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
  ::dlerror();
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    error = "not a loadable plug-in: " + path + " (" + FirstLine(::dlerror()) + ")";
    return nullptr;
  }
  ::dlerror();
  void* symbol = ::dlsym(library, kExportName);
  if (symbol == nullptr) {
    ::dlclose(library);
    error = "no export " + std::string(kExportName) + " in " + path;
    return nullptr;
  }
  return std::unique_ptr<PluginLibrary>(
      new PluginLibrary(library, reinterpret_cast<PackexFn>(symbol), path));
}

PluginLibrary::PluginLibrary(void* library, PackexFn entry, std::string path)
    : library_(library), entry_(entry), path_(std::move(path)) {}

PluginLibrary::~PluginLibrary() {
  if (library_ != nullptr) ::dlclose(library_);
}

}  // namespace orvane::sim

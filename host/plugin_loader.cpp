#include "host/plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

namespace orvane::sim {
namespace {

constexpr const char* kExportName = "OrvanePackex";

// dlerror's messages can run over several lines; the tool promises one.
std::string FirstLine(const char* text) {
  std::string s = text == nullptr ? "unknown reason" : text;
  const std::size_t end = s.find('\n');
  return end == std::string::npos ? s : s.substr(0, end);
}

// dlopen would only say "invalid ELF header" of a DLL; the developer who hands one over is
// better told where it does run.
bool StartsAsWindowsImage(const std::string& path) {
  char magic[2] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(magic, sizeof magic) && magic[0] == 'M' && magic[1] == 'Z';
}

std::unique_ptr<PluginLibrary> Fail(std::string& error, std::string message) {
  error = std::move(message);
  return nullptr;
}

}  // namespace

struct PluginLibrary::Loaded {
  void* library = nullptr;

  ~Loaded() {
    if (library != nullptr) ::dlclose(library);
  }
};

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string& error) {
  HostSideScope scope;
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return Fail(error, "plug-in not found: " + path);
  if (!S_ISREG(info.st_mode)) return Fail(error, "not a loadable plug-in: " + path + " (not a regular file)");
  if (StartsAsWindowsImage(path)) {
    return Fail(error, "not a loadable plug-in: " + path +
                           " (a Windows DLL: the Linux tool loads shared objects only; run the DLL with the "
                           "Windows tool, scripts/wine32 build/win32-wine/bin/orvane-adapters.exe, or "
                           "scripts/run-main.sh)");
  }

  // A name without a slash would make the loader search the library path instead of
  // opening the file that was named.
  const std::string name = path.find('/') == std::string::npos ? "./" + path : path;
  ::dlerror();
  void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Fail(error, "not a loadable plug-in: " + path + " (" + FirstLine(::dlerror()) + ")");
  ::dlerror();
  void* symbol = ::dlsym(library, kExportName);
  if (symbol == nullptr) {
    ::dlclose(library);
    return Fail(error, "no export " + std::string(kExportName) + " in " + path);
  }
  auto loaded = std::make_unique<Loaded>();
  loaded->library = library;
  return std::unique_ptr<PluginLibrary>(
      new PluginLibrary(std::move(loaded), reinterpret_cast<PackexFn>(symbol), path));
}

PluginLibrary::PluginLibrary(std::unique_ptr<Loaded> loaded, PackexFn entry, std::string path)
    : loaded_(std::move(loaded)), entry_(entry), path_(std::move(path)) {}

PluginLibrary::~PluginLibrary() {
  HostSideScope scope;
  loaded_.reset();
}

void* PluginLibrary::Module() const { return nullptr; }

}  // namespace orvane::sim

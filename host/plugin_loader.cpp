#include "host/plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <mutex>
#include <utility>

#include "peloader/pe_module.h"

namespace orvane::sim {
namespace {

constexpr const char* kExportName = "OrvanePackex";

// The loader's messages can run over several lines; the tool promises one.
std::string FirstLine(const char* text) {
  std::string s = text == nullptr ? "unknown reason" : text;
  const std::size_t end = s.find('\n');
  return end == std::string::npos ? s : s.substr(0, end);
}

bool StartsAsWindowsImage(const std::string& path) {
  char magic[2] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(magic, sizeof magic) && magic[0] == 'M' && magic[1] == 'Z';
}

// A DLL's export is called through a thunk, because every thread must have its TEB and
// its thread attach before it runs the DLL's code, and the harness calls the export from
// whatever thread it likes. One thunk per DLL open at once.
constexpr std::size_t kDllThunks = 8;
constexpr std::size_t kNoThunk = kDllThunks;

struct DllEntry {
  pe::Module* module = nullptr;
  PackexFn entry = nullptr;
};
DllEntry g_dllEntries[kDllThunks];
std::mutex g_dllEntriesLock;

template <std::size_t N>
void ORVANE_STDCALL DllThunk(std::int32_t selector, std::uint32_t data, std::uint32_t unused, std::uint32_t result) {
  const DllEntry& dll = g_dllEntries[N];
  dll.module->EnterThread();
  dll.entry(selector, data, unused, result);
}

template <std::size_t... N>
constexpr std::array<PackexFn, sizeof...(N)> MakeThunks(std::index_sequence<N...>) {
  return {&DllThunk<N>...};
}
constexpr std::array<PackexFn, kDllThunks> kThunks = MakeThunks(std::make_index_sequence<kDllThunks>());

std::unique_ptr<PluginLibrary> Fail(std::string& error, std::string message) {
  error = std::move(message);
  return nullptr;
}

}  // namespace

// A shared object from dlopen, or a DLL in the PE loader with the thunk slot it took.
struct PluginLibrary::Loaded {
  void* library = nullptr;
  std::unique_ptr<pe::Module> dll;
  std::size_t thunk = kNoThunk;

  ~Loaded() {
    if (library != nullptr) ::dlclose(library);
    if (dll != nullptr) {
      dll.reset();
      std::lock_guard<std::mutex> lock(g_dllEntriesLock);
      g_dllEntries[thunk] = DllEntry{};
    }
  }
};

std::unique_ptr<PluginLibrary> PluginLibrary::Open(const std::string& path, std::string& error) {
  HostSideScope scope;
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return Fail(error, "plug-in not found: " + path);
  if (!S_ISREG(info.st_mode)) return Fail(error, "not a loadable plug-in: " + path + " (not a regular file)");

  if (StartsAsWindowsImage(path)) {
    std::string why;
    std::unique_ptr<pe::Module> dll = pe::Module::Load(path, why);
    if (!dll) return Fail(error, "not a loadable plug-in: " + path + " (" + why + ")");
    void* symbol = dll->Export(kExportName);
    if (symbol == nullptr) return Fail(error, "no export " + std::string(kExportName) + " in " + path);
    std::lock_guard<std::mutex> lock(g_dllEntriesLock);
    std::size_t thunk = 0;
    while (thunk < kDllThunks && g_dllEntries[thunk].module != nullptr) ++thunk;
    if (thunk == kDllThunks) return Fail(error, "not a loadable plug-in: " + path + " (too many DLLs open)");
    g_dllEntries[thunk] = {dll.get(), reinterpret_cast<PackexFn>(symbol)};
    auto loaded = std::make_unique<Loaded>();
    loaded->dll = std::move(dll);
    loaded->thunk = thunk;
    return std::unique_ptr<PluginLibrary>(new PluginLibrary(std::move(loaded), kThunks[thunk], path, true));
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
      new PluginLibrary(std::move(loaded), reinterpret_cast<PackexFn>(symbol), path, false));
}

PluginLibrary::PluginLibrary(std::unique_ptr<Loaded> loaded, PackexFn entry, std::string path, bool windowsDll)
    : loaded_(std::move(loaded)), entry_(entry), path_(std::move(path)), windowsDll_(windowsDll) {}

PluginLibrary::~PluginLibrary() {
  HostSideScope scope;
  loaded_.reset();
}

void* PluginLibrary::Module() const { return nullptr; }

}  // namespace orvane::sim

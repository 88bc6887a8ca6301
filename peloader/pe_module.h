#pragma once
// Loads a 32-bit Windows DLL (PE32, i386) into this 32-bit Linux process and runs its own
// machine code: sections mapped with their protections, base relocations applied when the
// preferred base is taken, imports bound to the loader's stub system DLLs, native TLS,
// TLS callbacks and the entry point run for process and thread attach and detach.
//
// Not a Windows emulator: only the system functions that the product DLL calls are
// provided (peloader/stubs_*.cpp); an import that no stub table names fails the
// load, and a named one that is not provided stops the process when it is called.
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::pe {

struct ThreadEnv;

class Module {
 public:
  // Maps the DLL at `path`, binds it and runs its process attach on the calling thread.
  // On failure returns null and sets `error` to one line saying why.
  static std::unique_ptr<Module> Load(const std::string& path, std::string& error);
  // Runs the process detach on the calling thread, frees every thread's TLS blocks and
  // unmaps the image. Threads still attached get no thread detach, as with FreeLibrary.
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The address of the export `name`, or null when there is none (forwarders included).
  void* Export(const std::string& name) const;

  // Readies the calling thread to run the DLL's code: gives it a TEB if it has none and
  // runs the thread attach the first time the thread enters this module. Call before
  // every call into the DLL from a thread that may be new.
  void EnterThread();

  std::uint32_t Base() const { return base_; }
  std::uint32_t PreferredBase() const { return preferredBase_; }
  bool Relocated() const { return base_ != preferredBase_; }
  // The file's name without its folder, in lower case.
  const std::string& FileName() const { return fileName_; }

 private:
  friend void DetachExitingThread(ThreadEnv& env);
  Module() = default;
  // Runs the TLS callbacks, then the entry point, with `reason` on the calling thread;
  // false when the entry point returned FALSE.
  bool Notify(std::uint32_t reason);
  // Gives the thread its copy of the module's native TLS template, once.
  void GiveThreadTls(ThreadEnv& env);

  std::uint32_t base_ = 0;
  std::uint32_t preferredBase_ = 0;
  std::uint32_t imageSize_ = 0;
  std::uint32_t entryPoint_ = 0;       // 0: none
  std::uint32_t exportDir_ = 0;        // RVA, 0: none
  std::uint32_t exportDirSize_ = 0;
  // Native TLS: the template, its zero fill and the callbacks array (addresses, 0: none).
  bool hasTls_ = false;
  std::uint32_t tlsStart_ = 0;
  std::uint32_t tlsEnd_ = 0;
  std::uint32_t tlsZeroFill_ = 0;
  std::uint32_t tlsCallbacks_ = 0;
  unsigned slot_ = 0;                  // module slot, also the native TLS index
  std::uint32_t generation_ = 0;       // tells a thread's attachment to this load apart
  std::string fileName_;               // the file's name without its folder
};

// The base of the earliest loaded module whose file name is `name` (compared as Windows
// compares module names: in any case, ".dll" added to a name without an extension), or 0.
std::uint32_t LoadedModuleBase(const std::string& name);

}  // namespace orvane::pe

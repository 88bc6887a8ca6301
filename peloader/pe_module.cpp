/*
 * Loads a 32-bit Windows DLL into this process and runs its entry point, without Windows.
 * Module::Load reads and checks the file, maps memory, copies the sections, relocates them if the
 * preferred base was not granted, points the imports at stubs, sets page protections and sends the
 * process attach. Loaded modules sit in a slot table guarded by the loader lock, and each load
 * gets a new generation, so per-thread state left from an earlier occupant of a slot is
 * recognised. EnterThread prepares a thread for the DLL's code and must precede calls into it;
 * DetachExitingThread and the destructor undo this per thread and per module.
 */
#include "peloader/pe_module.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "plugin/hostapi/byte_io.h"
#include "peloader/pe_format.h"
#include "peloader/stubs.h"
#include "peloader/thread_env.h"

namespace orvane::pe {
namespace {

constexpr std::uint32_t kPageBytes = 0x1000;
// Bounds the file, the image and the TLS zero fill alike. With the image at most 0x10000000 bytes,
// the RVA and size of a checked directory add up without wrapping in 32 bits.
constexpr std::size_t kMaxFileBytes = 256u << 20;
// The terminating zero has to be found within this many bytes, so the longest accepted name has
// 511 characters.
constexpr std::size_t kMaxNameBytes = 512;     // import and export names, DLL names
constexpr std::size_t kMaxTlsCallbacks = 256;  // a longer list is a damaged file

using EntryFn = std::int32_t(__attribute__((stdcall)) *)(void* instance, std::uint32_t reason, void* reserved);
using TlsCallbackFn = void(__attribute__((stdcall)) *)(void* instance, std::uint32_t reason, void* reserved);

// Which module occupies each slot, and the load generation it carries; the slot is also
// the module's native TLS index. Guarded by the loader lock.
Module* g_modules[kMaxModules] = {};
std::uint32_t g_generations[kMaxModules] = {};
// Starts at 1 because 0 in ThreadEnv::attached means that the thread is not attached to the slot.
std::uint32_t g_nextGeneration = 1;

// One section as the file describes it. A virtualSize of 0 means that rawSize gives the size in
// memory too, a rule that ParseHeaders, Load and Protect each apply.
struct Section {
  std::uint32_t rva = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
  std::uint32_t flags = 0;
};

// What Load needs from the headers, filled by ParseHeaders. A directory RVA of 0 means that the
// directory is absent; entries beyond the file's own count keep that 0.
struct Headers {
  std::uint32_t imageBase = 0;
  std::uint32_t imageSize = 0;
  std::uint32_t headersSize = 0;
  std::uint32_t entryPoint = 0;
  std::uint16_t characteristics = 0;
  std::vector<Section> sections;
  std::uint32_t dirRva[16] = {};
  std::uint32_t dirSize[16] = {};
};

// Rounds up to a multiple of to: 0x1234 with 0x1000 gives 0x2000, while 0 and exact multiples stay
// as they are.
std::uint32_t RoundUp(std::uint32_t value, std::uint32_t to) { return (value + to - 1) / to * to; }

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

bool ReadFile(const std::string& path, std::vector<unsigned char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // The size is checked before the buffer grows, so an oversized file costs no memory. An empty
  // file passes here and is refused by ParseHeaders as too short.
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxFileBytes) return false;
  in.seekg(0);
  bytes.resize(static_cast<std::size_t>(size));
  return static_cast<bool>(in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)));
}

// Headers from the file, every offset checked against its length.
bool ParseHeaders(const std::vector<unsigned char>& file, Headers& h, std::string& why) {
  // The sum is made in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 plus 0x18 gives
  // 0x100000008, which is beyond the file, where 32 bits would give 8.
  const auto fits = [&file](std::uint64_t offset, std::uint64_t bytes) { return offset + bytes <= file.size(); };
  if (!fits(0, kDosHeaderBytes)) {
    why = "too short for a Windows image";
    return false;
  }
  if (LoadAt<std::uint16_t>(file.data()) != kDosMagic) {
    why = "no MZ header";
    return false;
  }
  const std::uint32_t pe = LoadAt<std::uint32_t>(file.data(), kDosNewHeaderOffset);
  // The range test has to stand first, since pe comes straight from the file and the signature is
  // read at that offset.
  if (!fits(pe, kFileHeaderOffset + kFileHeaderBytes) || LoadAt<std::uint32_t>(file.data(), pe) != kPeSignature) {
    why = "no PE header";
    return false;
  }
  const std::size_t fileHeader = pe + kFileHeaderOffset;
  if (LoadAt<std::uint16_t>(file.data(), fileHeader + kFileMachine) != kMachineI386) {
    why = "not for i386";
    return false;
  }
  h.characteristics = LoadAt<std::uint16_t>(file.data(), fileHeader + kFileCharacteristics);
  if ((h.characteristics & kFileDll) == 0) {
    why = "not a DLL";
    return false;
  }
  const std::uint16_t sectionCount = LoadAt<std::uint16_t>(file.data(), fileHeader + kFileNumberOfSections);
  const std::uint16_t optionalSize = LoadAt<std::uint16_t>(file.data(), fileHeader + kFileSizeOfOptionalHeader);
  const std::size_t opt = fileHeader + kFileHeaderBytes;
  // The fixed part up to the directories takes 96 bytes; a shorter optional header would let the
  // reads below run into whatever follows it.
  if (optionalSize < kOptDataDirectories || !fits(opt, optionalSize) ||
      LoadAt<std::uint16_t>(file.data(), opt + kOptMagic) != kOptionalMagicPe32) {
    why = "not PE32";
    return false;
  }
  h.entryPoint = LoadAt<std::uint32_t>(file.data(), opt + kOptAddressOfEntryPoint);
  h.imageBase = LoadAt<std::uint32_t>(file.data(), opt + kOptImageBase);
  h.imageSize = LoadAt<std::uint32_t>(file.data(), opt + kOptSizeOfImage);
  h.headersSize = LoadAt<std::uint32_t>(file.data(), opt + kOptSizeOfHeaders);
  const std::uint32_t sectionAlignment = LoadAt<std::uint32_t>(file.data(), opt + kOptSectionAlignment);
  // Page protection works on whole pages, so sections must not share one. An alignment of 0x200 is
  // refused for that reason.
  if (sectionAlignment % kPageBytes != 0 || sectionAlignment == 0) {
    why = "section alignment " + Hex(sectionAlignment) + " is not a multiple of the page size";
    return false;
  }
  if (h.imageSize == 0 || h.imageSize > kMaxFileBytes || h.headersSize > h.imageSize || h.headersSize > file.size() ||
      h.imageBase % 0x10000 != 0) {
    why = "damaged image size, header size or base";
    return false;
  }
  std::uint32_t dirCount = LoadAt<std::uint32_t>(file.data(), opt + kOptNumberOfRvaAndSizes);
  // The arrays in Headers hold 16 entries, so a larger count is cut down rather than refused. The
  // header must still have room for what is left: 16 directories need 96 + 128 = 224 bytes.
  if (dirCount > 16) dirCount = 16;
  if (kOptDataDirectories + dirCount * kDataDirectoryBytes > optionalSize) {
    why = "damaged data directories";
    return false;
  }
  for (std::uint32_t d = 0; d < dirCount; ++d) {
    h.dirRva[d] = LoadAt<std::uint32_t>(file.data(), opt + kOptDataDirectories + d * kDataDirectoryBytes);
    h.dirSize[d] = LoadAt<std::uint32_t>(file.data(), opt + kOptDataDirectories + d * kDataDirectoryBytes + 4);
    // An RVA of 0 marks an absent directory, whose size is then not looked at.
    if (h.dirRva[d] != 0 && (std::uint64_t{h.dirRva[d]} + h.dirSize[d] > h.imageSize)) {
      why = "data directory " + std::to_string(d) + " lies outside the image";
      return false;
    }
  }
  // The table follows the optional header's declared size, not the last directory, because that
  // header may be longer than the part read here.
  const std::size_t table = opt + optionalSize;
  if (!fits(table, std::uint64_t{sectionCount} * kSectionHeaderBytes)) {
    why = "damaged section table";
    return false;
  }
  for (std::uint16_t i = 0; i < sectionCount; ++i) {
    const std::size_t at = table + std::size_t{i} * kSectionHeaderBytes;
    Section s;
    s.rva = LoadAt<std::uint32_t>(file.data(), at + kSectionVirtualAddress);
    s.virtualSize = LoadAt<std::uint32_t>(file.data(), at + kSectionVirtualSize);
    s.rawSize = LoadAt<std::uint32_t>(file.data(), at + kSectionSizeOfRawData);
    s.rawOffset = LoadAt<std::uint32_t>(file.data(), at + kSectionPointerToRawData);
    s.flags = LoadAt<std::uint32_t>(file.data(), at + kSectionCharacteristics);
    // span is the size in memory and copied the part that comes from the file. With a virtual size
    // of 0x3000 and 0x1200 raw bytes, 0x1200 are copied and the other 0x1E00 stay zero from the
    // fresh mapping.
    const std::uint32_t span = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    const std::uint32_t copied = s.rawSize < span ? s.rawSize : span;
    // A section below headersSize would overwrite the headers. When nothing is copied, as for a
    // section of uninitialised data, the raw offset is not checked.
    if (s.rva % kPageBytes != 0 || std::uint64_t{s.rva} + span > h.imageSize || s.rva < h.headersSize ||
        (copied != 0 && !fits(s.rawOffset, copied))) {
      // A section name of 8 characters has no terminating zero in the file, so the buffer has a
      // ninth byte for it.
      char name[kSectionNameBytes + 1] = {};
      std::memcpy(name, file.data() + at + kSectionName, kSectionNameBytes);
      why = std::string("section ") + name + " lies outside the image or the file";
      return false;
    }
    h.sections.push_back(s);
  }
  return true;
}

// The mapped image, every access checked against its size.
class Image {
 public:
  // Borrows the mapping and never unmaps it. At checks nothing itself, so callers establish the
  // range first, through Contains, RvaOf or the checks in ParseHeaders.
  Image(unsigned char* base, std::uint32_t size) : base_(base), size_(size) {}
  bool Contains(std::uint64_t rva, std::uint64_t bytes) const { return rva + bytes <= size_; }
  unsigned char* At(std::uint32_t rva) const { return base_ + rva; }
  bool Read32(std::uint64_t rva, std::uint32_t& value) const {
    if (!Contains(rva, 4)) return false;
    value = LoadAt<std::uint32_t>(base_, static_cast<std::size_t>(rva));
    return true;
  }
  // A NUL-terminated name inside the image, or false.
  bool Name(std::uint32_t rva, std::string& name) const {
    name.clear();
    for (std::uint64_t at = rva; Contains(at, 1) && name.size() < kMaxNameBytes; ++at) {
      const char c = static_cast<char>(base_[at]);
      if (c == '\0') return true;
      name.push_back(c);
    }
    return false;
  }
  // The RVA of a virtual address that must fall inside the image.
  bool RvaOf(std::uint32_t va, std::uint32_t bytes, std::uint32_t& rva) const {
    // Compares with the address the image really got, so virtual addresses must have been
    // relocated before they come here. With a base of 0x10000000, 0x10002010 gives RVA 0x2010.
    const std::uint32_t base = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base_));
    if (va < base || !Contains(std::uint64_t{va} - base, bytes)) return false;
    rva = va - base;
    return true;
  }

 private:
  unsigned char* base_;
  std::uint32_t size_;
};

// Adds delta to every 32-bit address listed in the relocation table. The arithmetic wraps on
// purpose: moving from 0x10000000 to 0x0F000000 gives delta 0xFF000000, and 0x10001234 becomes
// 0x0F001234. The image must still be writable.
bool ApplyRelocations(const Image& image, const Headers& h, std::uint32_t delta, std::string& why) {
  const std::uint32_t start = h.dirRva[kDirBaseRelocation];
  const std::uint32_t end = start + h.dirSize[kDirBaseRelocation];
  for (std::uint32_t block = start; block + kRelocBlockHeaderBytes <= end;) {
    std::uint32_t page = 0;
    std::uint32_t size = 0;
    // The results need no test: the loop condition keeps the block header inside the directory,
    // and ParseHeaders has placed the directory inside the image.
    image.Read32(block + kRelocBlockPage, page);
    image.Read32(block + kRelocBlockSize, size);
    // A size of 0 would keep the loop at the same block for ever, and an odd size would split the
    // last 16-bit entry.
    if (size < kRelocBlockHeaderBytes || size % 2 != 0 || block + size > end) {
      why = "damaged relocation block at " + Hex(block);
      return false;
    }
    for (std::uint32_t at = block + kRelocBlockHeaderBytes; at < block + size; at += 2) {
      const std::uint16_t entry = LoadAt<std::uint16_t>(image.At(at));
      const unsigned type = entry >> 12;
      // The low 12 bits are an offset from the block's page: entry 0x3A10 on page 0x5000 has type
      // 3 and target 0x5A10.
      const std::uint32_t target = page + (entry & 0x0FFFu);
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow) {
        why = "relocation type " + std::to_string(type) + " is not supported";
        return false;
      }
      if (!image.Contains(target, 4)) {
        why = "relocation at " + Hex(target) + " lies outside the image";
        return false;
      }
      StoreAt(image.At(target), 0, LoadAt<std::uint32_t>(image.At(target)) + delta);
    }
    block += size;
  }
  return true;
}

// Writes a stub's address into each import slot. A malformed table ends the work at once, but
// imports without a stub are collected first, so one error message names them all. Any missing
// import makes the load fail.
bool BindImports(const Image& image, const Headers& h, std::string& why) {
  if (h.dirRva[kDirImport] == 0) return true;
  std::string missing;
  const auto note = [&missing](const std::string& what) {
    if (!missing.empty()) missing += ", ";
    missing += what;
  };
  for (std::uint32_t d = h.dirRva[kDirImport];; d += kImportDescriptorBytes) {
    std::uint32_t lookup = 0;
    std::uint32_t nameRva = 0;
    std::uint32_t iat = 0;
    if (!image.Read32(d + kImportOriginalFirstThunk, lookup) || !image.Read32(d + kImportName, nameRva) ||
        !image.Read32(d + kImportFirstThunk, iat)) {
      why = "damaged import table";
      return false;
    }
    if (nameRva == 0 && iat == 0) break;
    std::string dll;
    if (!image.Name(nameRva, dll)) {
      why = "damaged import table";
      return false;
    }
    const StubLibrary* library = FindStubLibrary(dll);
    // Without a separate lookup table the import slots themselves hold the name entries. This
    // works because each entry is read before its own slot is overwritten.
    if (lookup == 0) lookup = iat;
    for (std::uint32_t i = 0;; ++i) {
      std::uint32_t entry = 0;
      if (!image.Read32(std::uint64_t{lookup} + 4 * i, entry) || !image.Contains(std::uint64_t{iat} + 4 * i, 4)) {
        why = "damaged import table of " + dll;
        return false;
      }
      if (entry == 0) break;
      // Stubs are found by name only, so an import by number is reported as missing even from a
      // known library; 0x80000011 is listed as "#17".
      if ((entry & kImportByOrdinal) != 0) {
        note(dll + "!#" + std::to_string(entry & 0xFFFFu));
        continue;
      }
      std::string name;
      if (!image.Name(entry + kImportHintBytes, name)) {
        why = "damaged import name in " + dll;
        return false;
      }
      // For an unknown library no lookup is made, and each of its names lands in the missing list.
      const Stub* stub = library != nullptr ? FindStub(*library, name) : nullptr;
      if (stub == nullptr) {
        note(dll + "!" + name);
        continue;
      }
      StoreAt(image.At(iat + 4 * i), 0, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(stub->address)));
    }
  }
  if (!missing.empty()) {
    why = "imports " + missing + ", which the loader does not provide";
    return false;
  }
  return true;
}

// Writable or executable pages are made readable too; a section with no memory flags gets no
// access at all.
int Protection(std::uint32_t flags) {
  int prot = PROT_NONE;
  if ((flags & kScnMemRead) != 0) prot |= PROT_READ;
  if ((flags & kScnMemWrite) != 0) prot |= PROT_READ | PROT_WRITE;
  if ((flags & kScnMemExecute) != 0) prot |= PROT_READ | PROT_EXEC;
  return prot;
}

bool Protect(unsigned char* base, const Headers& h, std::string& why) {
  // The whole image becomes read-only first, which covers the headers and any gaps between
  // sections; the loop then gives each section its own rights. The loader's own writes must be
  // finished by now.
  if (::mprotect(base, h.imageSize, PROT_READ) != 0) {
    why = "cannot protect the image";
    return false;
  }
  for (const Section& s : h.sections) {
    const std::uint32_t span = RoundUp(s.virtualSize != 0 ? s.virtualSize : s.rawSize, kPageBytes);
    if (span != 0 && ::mprotect(base + s.rva, span, Protection(s.flags)) != 0) {
      why = "cannot protect a section at " + Hex(s.rva);
      return false;
    }
  }
  return true;
}

// Clearing both fields makes the slot look never attached, so the next module in it starts afresh.
// A thread without a block holds 0 here, and free accepts that.
void FreeTlsBlock(ThreadEnv& env, unsigned slot) {
  std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(env.tlsBlocks[slot])));
  env.tlsBlocks[slot] = 0;
  env.attached[slot] = 0;
}

// Changes ASCII letters only and ignores the locale, so names compare the same everywhere.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string text) {
  for (char& c : text) c = Lower(c);
  return text;
}

// Carries the module's identity through the void pointer that ForEachThreadEnv hands to
// ForgetModule.
struct UnloadVisit {
  unsigned slot;
  std::uint32_t generation;
};

void ForgetModule(ThreadEnv& env, void* context) {
  const auto* visit = static_cast<const UnloadVisit*>(context);
  // The generation is compared so that only state belonging to the module being removed is
  // dropped.
  if (env.attached[visit->slot] == visit->generation) FreeTlsBlock(env, visit->slot);
}

}  // namespace

// Returns null and sets error on failure. Nothing is mapped until the headers have passed, and
// every failure after the mapping goes through fail, which unmaps it again.
std::unique_ptr<Module> Module::Load(const std::string& path, std::string& error) {
  std::vector<unsigned char> file;
  if (!ReadFile(path, file)) {
    error = "cannot read the file";
    return nullptr;
  }
  Headers h;
  if (!ParseHeaders(file, h, error)) return nullptr;

  void* hint = reinterpret_cast<void*>(static_cast<std::uintptr_t>(h.imageBase));
  // The preferred base is only a hint: without MAP_FIXED the kernel picks another place instead of
  // replacing an existing mapping. The memory starts out zeroed, which supplies the parts of
  // sections that the file leaves out.
  void* mapped = ::mmap(hint, h.imageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    error = "no room for an image of " + std::to_string(h.imageSize) + " bytes";
    return nullptr;
  }
  auto* base = static_cast<unsigned char*>(mapped);
  const Image image(base, h.imageSize);
  const auto fail = [&](std::string why) {
    ::munmap(mapped, h.imageSize);
    error = std::move(why);
    return nullptr;
  };

  std::memcpy(base, file.data(), h.headersSize);
  for (const Section& s : h.sections) {
    const std::uint32_t span = s.virtualSize != 0 ? s.virtualSize : s.rawSize;
    std::memcpy(base + s.rva, file.data() + s.rawOffset, s.rawSize < span ? s.rawSize : span);
  }

  const std::uint32_t actual = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(mapped));
  std::string why;
  // At the preferred base all stored addresses are already right, so even an image without
  // relocations can load there.
  if (actual != h.imageBase) {
    if ((h.characteristics & kFileRelocsStripped) != 0 || h.dirRva[kDirBaseRelocation] == 0) {
      return fail("its base " + Hex(h.imageBase) + " is taken and it has no relocations");
    }
    if (!ApplyRelocations(image, h, actual - h.imageBase, why)) return fail(why);
  }
  if (!BindImports(image, h, why)) return fail(why);
  if (h.entryPoint != 0 && !image.Contains(h.entryPoint, 1)) return fail("its entry point lies outside the image");

  // base_ stays 0 until the module is registered, so that an early failure unloads nothing.
  std::unique_ptr<Module> module(new Module());
  module->preferredBase_ = h.imageBase;
  module->imageSize_ = h.imageSize;
  module->entryPoint_ = h.entryPoint != 0 ? actual + h.entryPoint : 0;
  module->exportDir_ = h.dirRva[kDirExport];
  module->exportDirSize_ = h.dirSize[kDirExport];
  // Without a '/' find_last_of returns npos, and adding 1 wraps to 0, so the whole path is taken.
  // "/opt/Plug.DLL" becomes "plug.dll", the form LoadedModuleBase compares with.
  module->fileName_ = LowerCase(path.substr(path.find_last_of('/') + 1));

  std::uint32_t tlsIndexRva = 0;
  if (h.dirRva[kDirTls] != 0) {
    const std::uint32_t dir = h.dirRva[kDirTls];
    if (!image.Contains(dir, kTlsDirectoryBytes)) return fail("damaged TLS directory");
    // These fields are virtual addresses rather than RVAs, so they are read only after
    // ApplyRelocations has adjusted them.
    module->tlsStart_ = LoadAt<std::uint32_t>(image.At(dir + kTlsStartOfRawData));
    module->tlsEnd_ = LoadAt<std::uint32_t>(image.At(dir + kTlsEndOfRawData));
    module->tlsZeroFill_ = LoadAt<std::uint32_t>(image.At(dir + kTlsSizeOfZeroFill));
    module->tlsCallbacks_ = LoadAt<std::uint32_t>(image.At(dir + kTlsAddressOfCallBacks));
    const std::uint32_t indexVa = LoadAt<std::uint32_t>(image.At(dir + kTlsAddressOfIndex));
    std::uint32_t rva = 0;
    // An empty template is allowed wherever it points; the block then consists of zero fill alone.
    const bool templateOk =
        module->tlsEnd_ >= module->tlsStart_ &&
        (module->tlsEnd_ == module->tlsStart_ ||
         image.RvaOf(module->tlsStart_, module->tlsEnd_ - module->tlsStart_, rva)) &&
        module->tlsZeroFill_ <= kMaxFileBytes;
    if (!templateOk || !image.RvaOf(indexVa, 4, tlsIndexRva)) return fail("damaged TLS directory");
    if (module->tlsCallbacks_ != 0) {
      std::uint32_t at = 0;
      for (std::size_t i = 0;; ++i) {
        std::uint32_t callback = 0;
        // The terminating zero must be among the first 256 entries, so at most 255 callbacks are
        // accepted. Notify later walks the same list without a limit and relies on this check.
        if (i == kMaxTlsCallbacks || !image.RvaOf(module->tlsCallbacks_ + 4 * i, 4, at)) {
          return fail("damaged TLS callback list");
        }
        callback = LoadAt<std::uint32_t>(image.At(at));
        if (callback == 0) break;
        if (!image.RvaOf(callback, 1, rva)) return fail("a TLS callback lies outside the image");
      }
    }
    module->hasTls_ = true;
  }
  {
    // Held from the choice of the slot to the end of the attach, so two loads cannot take the same
    // slot.
    LoaderLock lock;
    unsigned slot = 0;
    while (slot < kMaxModules && g_modules[slot] != nullptr) ++slot;
    if (slot == kMaxModules) return fail("too many DLLs loaded at once");
    // The slot is the module's native TLS index, which its code reads from this word.
    if (module->hasTls_) StoreAt(base + tlsIndexRva, 0, static_cast<std::uint32_t>(slot));
    // Comes after the index word is stored, since that word may lie in a section that now becomes
    // read-only.
    if (!Protect(base, h, why)) return fail(why);
    // From here on the destructor would notify and unmap, so any later failure has to set base_
    // back to 0.
    module->base_ = actual;
    module->slot_ = slot;
    module->generation_ = g_nextGeneration++;
    g_modules[slot] = module.get();
    g_generations[slot] = module->generation_;

    ThreadEnv& env = CurrentThreadEnv();
    // The loading thread gets its TLS block before the entry point runs, because that code may
    // already use thread variables. Marking it attached as well keeps EnterThread from sending
    // this thread a thread attach later.
    module->GiveThreadTls(env);
    env.attached[slot] = module->generation_;
    if (!module->Notify(kProcessAttach)) {
      // After a refusal the DLL still gets its detach, while its TLS blocks exist; only then are
      // they freed in every thread.
      module->Notify(kProcessDetach);
      const UnloadVisit visit{slot, module->generation_};
      ForEachThreadEnv(ForgetModule, const_cast<UnloadVisit*>(&visit));
      g_modules[slot] = nullptr;
      g_generations[slot] = 0;
      // Without this the destructor of module would send another detach and unmap the image a
      // second time after fail.
      module->base_ = 0;
      return fail("its entry point refused the process attach");
    }
  }
  return module;
}

// Sends the process detach, drops the module's state in every thread, frees the slot and unmaps
// the image, in that order, because the detach code still needs the image and its TLS block. No
// thread may be running the DLL's code or keep a pointer from Export past this point.
Module::~Module() {
  if (base_ == 0) return;
  // The detach runs on the destroying thread, which may never have entered this module; it then
  // gets a TLS block and a thread attach first.
  EnterThread();
  {
    LoaderLock lock;
    Notify(kProcessDetach);
    const UnloadVisit visit{slot_, generation_};
    ForEachThreadEnv(ForgetModule, const_cast<UnloadVisit*>(&visit));
    g_modules[slot_] = nullptr;
    g_generations[slot_] = 0;
  }
  ::munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(base_)), imageSize_);
}

// Finds a loaded DLL by file name, ignoring case, and returns 0 if there is none. A name without a
// dot gets ".dll" added, so "Plug" finds "plug.dll".
std::uint32_t LoadedModuleBase(const std::string& name) {
  std::string wanted = LowerCase(name);
  if (wanted.find('.') == std::string::npos) wanted += ".dll";
  LoaderLock lock;
  const Module* earliest = nullptr;
  std::uint32_t earliestGeneration = 0;
  for (unsigned slot = 0; slot < kMaxModules; ++slot) {
    const Module* module = g_modules[slot];
    if (module == nullptr || module->FileName() != wanted) continue;
    // The earliest load wins, not the lowest slot: if slot 0 was reused with generation 5 and slot
    // 1 has generation 2, slot 1 is chosen.
    if (earliest == nullptr || g_generations[slot] < earliestGeneration) {
      earliest = module;
      earliestGeneration = g_generations[slot];
    }
  }
  return earliest != nullptr ? earliest->Base() : 0;
}

// Looks the name up one by one, with case respected, and returns null if it is absent or a table
// is damaged. The pointer leads into the image and lasts only as long as this Module. Call
// EnterThread before calling through it.
void* Module::Export(const std::string& name) const {
  if (exportDir_ == 0 || exportDirSize_ < kExportDirectoryBytes) return nullptr;
  const Image image(reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(base_)), imageSize_);
  std::uint32_t functionCount = 0;
  std::uint32_t nameCount = 0;
  std::uint32_t functions = 0;
  std::uint32_t names = 0;
  std::uint32_t ordinals = 0;
  if (!image.Read32(exportDir_ + kExportNumberOfFunctions, functionCount) ||
      !image.Read32(exportDir_ + kExportNumberOfNames, nameCount) ||
      !image.Read32(exportDir_ + kExportAddressOfFunctions, functions) ||
      !image.Read32(exportDir_ + kExportAddressOfNames, names) ||
      !image.Read32(exportDir_ + kExportAddressOfNameOrdinals, ordinals)) {
    return nullptr;
  }
  for (std::uint32_t i = 0; i < nameCount; ++i) {
    std::uint32_t nameRva = 0;
    std::string candidate;
    if (!image.Read32(std::uint64_t{names} + 4 * i, nameRva) || !image.Name(nameRva, candidate)) return nullptr;
    if (candidate != name) continue;
    if (!image.Contains(std::uint64_t{ordinals} + 2 * i, 2)) return nullptr;
    // A name's position leads to the function by way of the ordinal table: for name 3 the 16-bit
    // value at ordinals + 6 is read, and if it is 7, the address comes from functions + 28.
    const std::uint16_t index = LoadAt<std::uint16_t>(image.At(ordinals + 2 * i));
    std::uint32_t rva = 0;
    if (index >= functionCount || !image.Read32(std::uint64_t{functions} + 4 * index, rva)) return nullptr;
    // An address inside the export directory names another DLL's export instead.
    if (rva == 0 || (rva >= exportDir_ && rva < exportDir_ + exportDirSize_) || !image.Contains(rva, 1)) {
      return nullptr;
    }
    return image.At(rva);
  }
  return nullptr;
}

// Loads the thread's segment on every call, but gives the TLS block and sends the thread attach
// only on the thread's first entry into this load of the module.
void Module::EnterThread() {
  ThreadEnv& env = CurrentThreadEnv();
  LoadThreadSegment(env);
  // Comparing generations rather than testing for non-zero keeps a mark left by an earlier module
  // in this slot from counting. This path takes no lock.
  if (env.attached[slot_] == generation_) return;
  LoaderLock lock;
  if (env.attached[slot_] == generation_) return;
  GiveThreadTls(env);
  // Set before Notify, so an EnterThread made from within the callbacks returns early instead of
  // attaching again.
  env.attached[slot_] = generation_;
  Notify(kThreadAttach);
}

// Builds the thread's own copy of the TLS template, followed by zeros: a template of 0x20 bytes
// with 0x10 of zero fill gives 48 bytes. An existing block is kept, so unloading must have freed
// the one of an earlier module in this slot.
void Module::GiveThreadTls(ThreadEnv& env) {
  if (!hasTls_ || env.tlsBlocks[slot_] != 0) return;
  const std::uint32_t initialised = tlsEnd_ - tlsStart_;
  const std::size_t bytes = std::size_t{initialised} + tlsZeroFill_;
  // At least one byte is requested, because a null block would read as "none yet".
  auto* block = static_cast<unsigned char*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
  if (block == nullptr) Fatal("out of memory for a thread's TLS block");
  if (initialised != 0) {
    std::memcpy(block, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(tlsStart_)), initialised);
  }
  env.tlsBlocks[slot_] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block));
}

// Runs the DLL's TLS callbacks and entry point on the calling thread. The result is the entry
// point's answer, or true if there is none; only Load acts on it, for the process attach.
bool Module::Notify(std::uint32_t reason) {
  void* const instance = reinterpret_cast<void*>(static_cast<std::uintptr_t>(base_));
  // Needed here as well as in EnterThread, because Load and DetachExitingThread come to Notify
  // without passing through it.
  LoadThreadSegment(CurrentThreadEnv());
  // The TLS callbacks run before the entry point, as Windows runs them.
  if (tlsCallbacks_ != 0) {
    for (std::uint32_t at = tlsCallbacks_;; at += 4) {
      const std::uint32_t callback = LoadAt<std::uint32_t>(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(at)));
      if (callback == 0) break;
      reinterpret_cast<TlsCallbackFn>(static_cast<std::uintptr_t>(callback))(instance, reason, nullptr);
    }
  }
  if (entryPoint_ == 0) return true;
  return reinterpret_cast<EntryFn>(static_cast<std::uintptr_t>(entryPoint_))(instance, reason, nullptr) != 0;
}

// Tells each module the thread had entered that it is leaving, then frees its blocks. It takes no
// lock itself although it reads g_modules, so the caller has to hold the loader lock.
void DetachExitingThread(ThreadEnv& env) {
  for (unsigned slot = 0; slot < kMaxModules; ++slot) {
    if (env.attached[slot] == 0) continue;
    // If the module was unloaded or its slot reused, the detach is not sent, since the current
    // occupant never saw this thread attach under that generation; the block is freed all the
    // same.
    if (g_modules[slot] != nullptr && g_generations[slot] == env.attached[slot]) {
      g_modules[slot]->Notify(kThreadDetach);
    }
    FreeTlsBlock(env, slot);
  }
}

}  // namespace orvane::pe

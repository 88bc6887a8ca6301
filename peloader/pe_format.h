#pragma once
// The parts of the PE32 file format that the loader reads: offsets inside the headers and
// the directories, and the flag values it acts on. Every record is reached through
// LoadAt/StoreAt, because file bytes carry no alignment promise.
#include <cstddef>
#include <cstdint>

namespace orvane::pe {

// DOS header.
constexpr std::uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr std::size_t kDosNewHeaderOffset = 0x3C;
constexpr std::size_t kDosHeaderBytes = 0x40;

// "PE\0\0", then the 20-byte file header.
constexpr std::uint32_t kPeSignature = 0x00004550;
constexpr std::size_t kFileHeaderOffset = 4;  // from the signature
constexpr std::size_t kFileMachine = 0;
constexpr std::size_t kFileNumberOfSections = 2;
constexpr std::size_t kFileSizeOfOptionalHeader = 16;
constexpr std::size_t kFileCharacteristics = 18;
constexpr std::size_t kFileHeaderBytes = 20;
static_assert(kFileCharacteristics + 2 == kFileHeaderBytes, "file header ends with its characteristics");

constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kFileRelocsStripped = 0x0001;
constexpr std::uint16_t kFileDll = 0x2000;

// The PE32 optional header, from its start.
constexpr std::uint16_t kOptionalMagicPe32 = 0x010B;
constexpr std::size_t kOptMagic = 0;
constexpr std::size_t kOptAddressOfEntryPoint = 16;
constexpr std::size_t kOptImageBase = 28;
constexpr std::size_t kOptSectionAlignment = 32;
constexpr std::size_t kOptFileAlignment = 36;
constexpr std::size_t kOptSizeOfImage = 56;
constexpr std::size_t kOptSizeOfHeaders = 60;
constexpr std::size_t kOptNumberOfRvaAndSizes = 92;
constexpr std::size_t kOptDataDirectories = 96;
constexpr std::size_t kDataDirectoryBytes = 8;  // RVA, then size
static_assert(kOptNumberOfRvaAndSizes + 4 == kOptDataDirectories, "directories follow their count");

enum DataDirectory : std::size_t {
  kDirExport = 0,
  kDirImport = 1,
  kDirBaseRelocation = 5,
  kDirTls = 9,
};

// Section header, 40 bytes each, right after the optional header.
constexpr std::size_t kSectionHeaderBytes = 40;
constexpr std::size_t kSectionName = 0;
constexpr std::size_t kSectionNameBytes = 8;
constexpr std::size_t kSectionVirtualSize = 8;
constexpr std::size_t kSectionVirtualAddress = 12;
constexpr std::size_t kSectionSizeOfRawData = 16;
constexpr std::size_t kSectionPointerToRawData = 20;
constexpr std::size_t kSectionCharacteristics = 36;
static_assert(kSectionCharacteristics + 4 == kSectionHeaderBytes, "section header ends with its flags");

constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint32_t kScnMemRead = 0x40000000;
constexpr std::uint32_t kScnMemWrite = 0x80000000;

// Base relocation block: page RVA, block size, then 16-bit entries (type << 12 | offset).
constexpr std::size_t kRelocBlockPage = 0;
constexpr std::size_t kRelocBlockSize = 4;
constexpr std::size_t kRelocBlockHeaderBytes = 8;
constexpr unsigned kRelocAbsolute = 0;  // padding, nothing to do
constexpr unsigned kRelocHighLow = 3;   // a 32-bit address

// Import descriptor, 20 bytes each, ended by one that is all zero.
constexpr std::size_t kImportOriginalFirstThunk = 0;
constexpr std::size_t kImportName = 12;
constexpr std::size_t kImportFirstThunk = 16;
constexpr std::size_t kImportDescriptorBytes = 20;
static_assert(kImportFirstThunk + 4 == kImportDescriptorBytes, "import descriptor ends with its IAT");
constexpr std::uint32_t kImportByOrdinal = 0x80000000;
constexpr std::size_t kImportHintBytes = 2;  // before the name, in a hint/name entry

// Export directory.
constexpr std::size_t kExportNumberOfFunctions = 20;
constexpr std::size_t kExportNumberOfNames = 24;
constexpr std::size_t kExportAddressOfFunctions = 28;
constexpr std::size_t kExportAddressOfNames = 32;
constexpr std::size_t kExportAddressOfNameOrdinals = 36;
constexpr std::size_t kExportDirectoryBytes = 40;

// TLS directory (PE32: virtual addresses, not RVAs).
constexpr std::size_t kTlsStartOfRawData = 0;
constexpr std::size_t kTlsEndOfRawData = 4;
constexpr std::size_t kTlsAddressOfIndex = 8;
constexpr std::size_t kTlsAddressOfCallBacks = 12;
constexpr std::size_t kTlsSizeOfZeroFill = 16;
constexpr std::size_t kTlsDirectoryBytes = 24;

// Reasons handed to the entry point and the TLS callbacks.
enum AttachReason : std::uint32_t {
  kProcessDetach = 0,
  kProcessAttach = 1,
  kThreadAttach = 2,
  kThreadDetach = 3,
};

}  // namespace orvane::pe

#pragma once
// A simulated Orvane: answers every host code the plug-in uses, and is as strict as it can
// be about how the plug-in uses them, because it is the main instrument for finding the
// plug-in's faults on a machine without the real host.
//
// Only one host is active at a time; the stdcall callback routes to it. Handles are real
// addresses of a 32-bit word holding the data address; texts, references and objects are
// values that the host can recognise as its own, so that foreign or stale values are
// reported instead of trusted.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/sim/fault_schedule.h"
#include "plugin/hostapi/call_block.h"
#include "plugin/hostapi/variables.h"

namespace orvane::sim {

// Error codes that the host writes into a call block.
constexpr std::uint16_t kInjectedError = 0x0101;  // default for an injected failure
constexpr std::uint16_t kRefusedError = 0x0202;   // a request that the host turns down
constexpr std::uint32_t kDefaultVersion = 0x1630;
constexpr std::uint32_t kVersionKey = 0x46415354;  // the key that -56 requires in param3

// Byte patterns, so that uninitialised or stale memory is recognisable in a dump.
constexpr unsigned char kGarbageByte = 0xBE;   // fresh handle data and the growth of a resize
constexpr unsigned char kPoisonByte = 0xDD;    // blocks and words the host has let go of
constexpr unsigned char kOpaqueByte = 0x6B;    // payload of kinds whose layout the host hides

// Commands that the host runs for -636.
constexpr std::uint32_t kCommandNewObject = 1471;
constexpr std::uint32_t kCommandNewObjectOfKind = 1218;

// True while the calling thread is inside host code (the callback or a host helper).
// The allocation counter of the tests leaves those allocations out, so that it counts
// only what the plug-in allocates.
bool InsideHost();

// Marks the calling thread as inside host code for its lifetime.
class HostSideScope {
 public:
  HostSideScope();
  ~HostSideScope();
  HostSideScope(const HostSideScope&) = delete;
  HostSideScope& operator=(const HostSideScope&) = delete;
};

// How deep the calling thread is inside host code, and putting that back: for the loaders'
// crash guards, which abandon the frames of any host code the crashed call was inside.
int HostDepth();
void RestoreHostDepth(int depth);

// One host call, as the log keeps it.
struct CallRecord {
  std::int32_t code = 0;
  std::uint32_t subOperation = 0;  // param1 of -434, the command number of -636, else 0
  std::string text;                // e.g. "NewHandle 16", "Lock h2", "DisposeText t0"
  std::uint16_t error = 0;         // what the host wrote into `error`
  bool injected = false;           // the failure was asked for by the test
};

// What a host command answers in its result variable.
struct CommandReply {
  enum class Mode { NewObject, WriteKind, WriteNothing, Refuse };
  Mode mode = Mode::NewObject;
  std::uint8_t kind = 0;       // WriteKind: the kind written
  std::uint32_t payload = 0;   // WriteKind: the 32-bit payload written at offset 2

  static CommandReply Object() { return {Mode::NewObject, 38, 0}; }
  static CommandReply Kind(std::uint8_t k, std::uint32_t p = 0) { return {Mode::WriteKind, k, p}; }
  static CommandReply Nothing() { return {Mode::WriteNothing, 0, 0}; }
  // Fails with kRefusedError and writes nothing, as an unknown command does.
  static CommandReply Refused() { return {Mode::Refuse, 0, 0}; }
};

class SimHost {
 public:
  // Becomes the active host; throws std::logic_error while another one is active.
  SimHost();
  // Frees everything the host still holds, quarantined memory included, and stops being
  // active. Nothing is reported here: ask Problems() and LeakReport() before.
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // The stdcall callback that routes to the active host. A call while no host is active
  // is answered with kRefusedError, written to stderr and counted by OrphanCalls().
  static HostCallbackFn Callback();
  static SimHost* Active();
  static std::size_t OrphanCalls();

  // --- Behaviour ---------------------------------------------------------------------
  // The whole param2 that -56 answers; the plug-in takes only its low 16 bits.
  void SetVersion(std::uint32_t param2);
  // What command `number` of -636 answers. 1471 and 1218 make objects by default.
  void SetCommandReply(std::uint32_t number, CommandReply reply);

  // --- Failure injection ---------------------------------------------------------------
  // Fails the k-th host call from now on (1 = the next call). Several may be armed.
  void FailNthCall(std::size_t k, std::uint16_t error = kInjectedError);
  // Fails every call of `code`; for -434, optionally only one sub-operation.
  void FailCode(std::int32_t code, std::optional<std::uint32_t> subOperation = std::nullopt,
                std::uint16_t error = kInjectedError);
  // Fails calls as `schedule` says, its call 1 being the next host call; replaces any
  // schedule before and forgets the faults it applied. Calls armed with FailNthCall or
  // FailCode fail as armed whatever the schedule says.
  void SetFaultSchedule(FaultSchedule schedule);
  // The faults the current schedule applied, in order; kept after ClearFailures.
  const std::vector<AppliedFault>& AppliedFaults() const { return applied_; }
  // Forgets every armed failure and the schedule.
  void ClearFailures();

  // --- Call log ----------------------------------------------------------------------
  // Every call since the host was made or the log was last cleared, in order.
  const std::vector<CallRecord>& Log() const { return log_; }
  // The text of each entry from index `from` of Log().
  std::vector<std::string> LogLines(std::size_t from = 0) const;
  // Calls since the host was made; ClearLog does not reset it.
  std::size_t CallCount() const { return calls_; }
  void ClearLog();
  // Off: calls are served and counted but not kept, so that millions of calls (the
  // benchmarks) do not fill memory with log lines. On by default.
  void SetLogging(bool on) { logging_ = on; }

  // --- Compacting ----------------------------------------------------------------------
  // On: at every host call, before serving it, every unlocked block moves to a new
  // address, as a handle-based memory manager that compacts whenever it is called may
  // do. The handle's word gets the new address; the old copy is filled with kPoisonByte,
  // poisoned for ASan and checked later for writes (see Problems()). Locked blocks stay.
  // A new host starts with it on when the environment variable ORVANE_SIM_COMPACTING is
  // 1, so that a whole test suite can run against such a host; off otherwise.
  void SetCompacting(bool on) { compacting_ = on; }
  bool Compacting() const { return compacting_; }
  // Blocks moved by compacting since the host was made.
  std::size_t BlocksMoved() const { return blocksMoved_; }

  // --- Host-side values for tests and the tool --------------------------------------------
  HostText MakeText(std::u16string_view content);
  std::uint32_t MakeHandle(std::size_t bytes);  // data filled with kGarbageByte
  std::uint32_t MakeRef();
  std::uint32_t MakeObject();

  HostVariable MakeUndefined();
  HostVariable MakeInteger(std::int32_t value);
  HostVariable MakeTextVariable(std::u16string_view content);
  HostVariable MakeReference();
  HostVariable MakeObjectVariable();
  HostVariable MakeHandleRecord(std::size_t handleBytes);
  // A variable of a kind whose contents the host keeps to itself (text kinds 0, 2, 18, 21,
  // 24 and codes without a layout): kind, flag 0, payload filled with kOpaqueByte.
  HostVariable MakeOpaque(std::uint8_t kind);
  // A TextArray whose element i holds a new text of elements[i]; arraySize is
  // elements.size() - 1, so `elements` needs at least one entry (element 0).
  HostVariable MakeTextArray(const std::vector<std::u16string>& elements);
  // An array of any of the twelve resizable kinds with `arraySize` n and a block of
  // exactly the kind's byte count, copied from `block` (zero-filled when `block` is
  // empty; otherwise it must have the right size). The host treats whatever the bytes
  // say (texts, references, handles, objects, rows) as owned by the array.
  HostVariable MakeArray(ValueKind kind, std::int32_t arraySize,
                         const std::vector<unsigned char>& block = {});
  // Arrays whose every element 0..n holds a live host value.
  HostVariable MakeReferenceArray(std::int32_t arraySize);
  HostVariable MakeObjectArray(std::int32_t arraySize);
  HostVariable MakeHandleRecordArray(std::int32_t arraySize, std::size_t handleBytes);
  // An ArrayOfArrays whose row i is the 12-byte header of rows[i]; the rows pass to it.
  HostVariable MakeArrayOfArrays(const std::vector<HostVariable>& rows);

  // --- Reading -----------------------------------------------------------------------
  // The content of a live text; nullopt for the zero text and for anything not live.
  std::optional<std::u16string> TextContent(const HostText& text) const;
  // Every element of a TextArray (kinds 34, 18, 21 are not folded: only 34). Throws
  // std::runtime_error naming the fault when the variable is no TextArray, its block is
  // missing or too small, or an element is not a live text.
  std::vector<std::u16string> ReadTextArray(const HostVariable& variable) const;
  // Data of a live handle, or null; and its byte size.
  unsigned char* HandleData(std::uint32_t handle) const;
  std::size_t HandleSize(std::uint32_t handle) const;
  int LockDepth(std::uint32_t handle) const;
  bool IsLiveHandle(std::uint32_t handle) const;
  bool IsLiveText(const HostText& text) const;
  bool IsLiveRef(std::uint32_t ref) const;
  bool IsLiveObject(std::uint32_t object) const;
  // Names as the log writes them: "h2", "t3", "t0", "r1", "o1", or a description of a
  // value the host does not know.
  std::string NameOfHandle(std::uint32_t handle) const;
  std::string NameOfText(const HostText& text) const;
  std::string NameOfRef(std::uint32_t ref) const;
  std::string NameOfObject(std::uint32_t object) const;

  // --- Releasing host-side -----------------------------------------------------------------
  // Does what -410 does (problems found are recorded), without a log entry.
  void Release(HostVariable& variable);
  void ReleaseText(HostText& text);  // disposes a live text and zeroes the value

  // --- Accounting -------------------------------------------------------------------
  std::size_t LiveHandles() const { return handles_.size(); }
  std::size_t LiveTexts() const { return texts_.size(); }
  std::size_t LiveRefs() const { return refs_.size(); }
  std::size_t LiveObjects() const { return objects_.size(); }
  std::size_t LockedHandles() const;
  // Faults seen so far, one line each, in order. Asking also looks at the blocks the host
  // has let go of (moved or disposed) for bytes written since: the plug-in writes between
  // host calls, so that fault is found when someone looks, not when it happens.
  const std::vector<std::string>& Problems() const;
  void ClearProblems();
  // What is still live, one line per value, plus handles still locked.
  std::vector<std::string> LeakReport() const;
  // Disposes, as a host that recovers would, the texts, references and handles still
  // live only because an injected failure refused their disposal (the plug-in let go of
  // them as the protocol says: they are the host's to reclaim, not the plug-in's leak).
  // Returns how many there were.
  std::size_t ReleaseKeptAfterRefusedDisposal();
  // Disposes the texts that a shrink cut off right after the host failed the lock meant
  // for releasing them (a resize to fewer bytes while the latest lock of the block was
  // failed on request, whether the resize was granted or not): the plug-in could not
  // reach them, so they are the failing host's to lose, not the plug-in's leak. Returns
  // how many there were.
  std::size_t ReleaseLostInFailedShrinks();
  // No problem and nothing live.
  bool Clean() const;
  // Problems and leaks as text, for failure messages.
  std::string Report() const;

  // The callback's work; public so that the free callback can reach it.
  void Serve(std::int32_t code, HostCallBlock* block);

 private:
  struct HandleRec {
    std::uint32_t id = 0;
    std::uint32_t* word = nullptr;
    unsigned char* data = nullptr;
    std::size_t size = 0;
    int lockDepth = 0;
    bool lastLockFailed = false;  // the latest lock was failed on request: no address given
  };
  struct Failure {
    std::int32_t code;
    std::optional<std::uint32_t> subOperation;
    std::uint16_t error;
  };
  // Memory the host has let go of, kept filled with kPoisonByte until the host goes.
  struct Quarantined {
    enum class Was { MovedBlock, DisposedBlock, DisposedWord };
    void* memory;
    std::size_t bytes;
    Was was;
    std::uint32_t handleId;
    std::size_t call;       // the host call during which it was let go of
    bool reported = false;  // a write into it was reported once already
  };

  // Calls
  void HandleOp(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail);
  void NewText(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail);
  void SetResult(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail);
  void DisposeText(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail);
  void NewRef(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail);
  void DisposeRef(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail);
  void Clear(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail);
  void Version(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail);
  void Run(HostCallBlock& b, CallRecord& rec, std::optional<std::uint16_t> fail);
  // The fault asked for the current call, and whether the schedule asked for it.
  std::optional<HostFault> InjectedFailure(std::int32_t code, std::uint32_t subOperation, bool& scheduled);

  // Values
  HandleRec* FindHandle(std::uint32_t handle, const char* operation);
  const HandleRec* LiveHandle(std::uint32_t handle) const;
  std::uint32_t NewHandleRec(std::size_t bytes);
  void FreeHandle(std::uint32_t handle);
  bool ResizeHandle(HandleRec& rec, std::size_t bytes);
  // Notes the live texts at 16-byte steps from `bytes` to the block's end as lost.
  void NoteTextsCutOff(const HandleRec& rec, std::size_t bytes);
  void CheckWord(HandleRec& rec);
  HostText NewTextValue(std::u16string content);
  std::optional<std::uint32_t> TextId(const HostText& text) const;
  bool DisposeTextValue(const HostText& text, const char* context);
  bool DisposeRefValue(std::uint32_t ref, const char* context);
  bool ReleaseObjectValue(std::uint32_t object, const char* context);
  void Quarantine(void* memory, std::size_t bytes, Quarantined::Was was, std::uint32_t handleId);
  // Moves the block of every unlocked handle (compacting mode).
  void MoveUnlockedBlocks();
  // Moves one block to a new address of the same size; the old one goes to quarantine.
  void MoveBlock(HandleRec& rec);
  // Records a problem for each quarantined block with a byte that is no longer kPoisonByte.
  void CheckReleasedMemory() const;
  // What -410 does to the record at `record`, of which only `readable` bytes may be
  // touched (12 for a row inside a block, 260 for a variable). `depth` guards recursion.
  void ReleaseRecord(unsigned char* record, std::size_t readable, int depth);
  // For an address inside a live block: the bytes from it to the block's end.
  std::optional<std::size_t> BytesLeftInBlock(const unsigned char* address) const;
  void Problem(std::string text);

  std::uint32_t serial_;  // tells this host's texts from another host's
  std::uint32_t version_ = kDefaultVersion;
  std::map<std::uint32_t, CommandReply> replies_;

  std::map<std::uint32_t, HandleRec> handles_;      // by handle (address of its word)
  std::map<std::uint32_t, std::uint32_t> deadHandles_;  // handle -> id
  std::map<std::uintptr_t, std::uint32_t> byData_;  // data address -> handle
  std::map<std::uint32_t, std::u16string> texts_;   // by id
  std::set<std::uint32_t> deadTexts_;
  std::set<std::uint32_t> refs_;
  std::set<std::uint32_t> deadRefs_;
  std::set<std::uint32_t> objects_;
  std::set<std::uint32_t> deadObjects_;
  std::uint32_t nextHandleId_ = 1, nextTextId_ = 1, nextRefId_ = 1, nextObjectId_ = 1;
  // Mutable: the check for writes into it runs when problems are asked for.
  mutable std::vector<Quarantined> quarantine_;
  std::size_t quarantineBytes_ = 0;
  bool compacting_ = false;
  std::size_t blocksMoved_ = 0;

  std::set<std::uint32_t> refusedTexts_, refusedRefs_, refusedHandles_;  // see ReleaseKeptAfterRefusedDisposal
  std::set<std::uint32_t> lostTexts_;  // see ReleaseLostInFailedShrinks

  std::set<std::size_t> failCalls_;  // 1-based call numbers
  std::map<std::size_t, std::uint16_t> failCallErrors_;
  std::vector<Failure> failCodes_;
  FaultSchedule schedule_;
  std::size_t scheduleStart_ = 0;  // calls_ when the schedule was set
  std::vector<AppliedFault> applied_;
  bool refusalMoves_ = false;  // the current call is a refusal that moves the block

  std::size_t calls_ = 0;
  std::vector<CallRecord> log_;
  bool logging_ = true;
  // Mutable for the same reason as quarantine_.
  mutable std::vector<std::string> problems_;
};

// UTF-16 to UTF-8, for log lines and reports; unpaired surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view text);

}  // namespace orvane::sim

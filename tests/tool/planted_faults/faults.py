"""The planted faults: each a copy of the plug-in's sources with one realistic mistake, and the
--check group that must fail on the plug-in built from it.

A fault is one or more replacements, each of a snippet that must occur exactly once in its
file of plugin/ (the driver refuses the copy otherwise), so that a change of the sources makes
the test fail loudly instead of building an unchanged plug-in. `tiers` names the builds the
fault is run in: "so" the i386 shared object under the Linux tool, "dll" the release DLL under
Wine; a fault whose code only one of them compiles is run in that one alone.
"""
from collections import namedtuple

Fault = namedtuple("Fault", "id group what replacements tiers")
BOTH = ("so", "dll")


def fault(id, group, what, *replacements, tiers=BOTH):
    return Fault(id, group, what, replacements, tiers)


WALK = "plugin/commands/adapter_walk.cpp"
QUERY = "plugin/commands/adapter_query.cpp"
COMMAND = "plugin/commands/list_network_adapters.cpp"
TEXT_ARRAY = "plugin/hostapi/text_array_param.cpp"
RESIZE = "plugin/hostapi/array_resize.cpp"
DEFAULTS = "plugin/hostapi/defaults.cpp"
DISPATCH = "plugin/entry/dispatch.cpp"
ERROR_SLOT_WINDOWS = "plugin/system/windows/host_error_slot.cpp"
ERROR_SLOT_LINUX = "plugin/system/linux/host_error_slot.cpp"

FAULTS = [
    # What only machines with other adapters than this one show.
    fault("bluetooth_exclusion_dropped", "machines",
          "a Bluetooth adapter can be the primary",
          (WALK,
           "if (ifType == kIfTypeEthernet && descriptions[k].find(u\"Bluetooth\") == std::u16string_view::npos) {",
           "if (ifType == kIfTypeEthernet) {")),
    fault("tunnel_ieee1394_swapped", "machines",
          "the type names of 131 and 144 swapped",
          (WALK,
           "{71, \"IEEE80211\"}, {131, \"Tunnel\"},        {144, \"IEEE1394\"},",
           "{71, \"IEEE80211\"}, {131, \"IEEE1394\"},      {144, \"Tunnel\"},")),
    fault("description_friendly_name_swapped", "machines",
          "each adapter's description listed as its friendly name and the other way round",
          (WALK,
           "    descriptions[k] = texts.Copy(record.description);\n"
           "    friendlyNames[k] = texts.Copy(record.friendlyName);\n",
           "    descriptions[k] = texts.Copy(record.friendlyName);\n"
           "    friendlyNames[k] = texts.Copy(record.description);\n")),
    fault("one_query_only", "machines",
          "no second query when the buffer is too small",
          ("plugin/commands/adapter_query.h",
           "constexpr int kMaxAdapterQueries = 4;",
           "constexpr int kMaxAdapterQueries = 1;")),
    fault("mac_of_longer_address", "machines",
          "a MAC made of the first 6 bytes of an 8-byte address",
          (WALK,
           "return record.physicalAddressLength == kMacBytes;",
           "return record.physicalAddressLength >= kMacBytes;")),
    fault("first_candidate_primary", "machines",
          "the first candidate for the primary wins, not the last",
          (WALK,
           "        lists.primaryMac_ = macAddresses[k];  // the last candidate wins\n",
           "        if (lists.primaryMac_.empty()) lists.primaryMac_ = macAddresses[k];\n")),
    fault("query_buffer_leaked_each_retry", "machines",
          "the buffer of a query that overflowed is let go of instead of freed",
          (QUERY,
           "    records.buffer_.reset();\n    const std::size_t bytes",
           "    records.buffer_.release();\n    const std::size_t bytes")),
    fault("backward_next_followed", "machines",
          "a record whose Next leads back is followed, so a bent chain never ends",
          (WALK,
           "return next > at ? Accepted(next) : 0;",
           "return next != at ? Accepted(next) : 0;")),

    # The host's side, on this machine's own adapters.
    fault("default_block_kept_when_lock_fails", "host-faults",
          "a new array's block not disposed when its lock fails",
          (DEFAULTS,
           "    DisposeHostHandle(block);\n    SetArrayHandle(&record, 0);\n",
           "    SetArrayHandle(&record, 0);\n")),
    fault("lock_to_test_block", "starts",
          "an extra lock and unlock per element, to see that the block is there",
          (TEXT_ARRAY,
           "  const HostHandle handle = GetArrayHandle(&array);\n  if (HandleData(handle) == nullptr) return;\n",
           "  const HostHandle handle = GetArrayHandle(&array);\n"
           "  {\n"
           "    ScopedHostLock probe(handle);\n"
           "    if (probe.data() == nullptr) return;\n"
           "  }\n")),
    fault("element_address_kept_across_disposal", "compacting",
          "an element block's address read before the old text's disposal and written after it",
          (TEXT_ARRAY,
           "  HostText old = LoadAt<HostText>(HandleData(handle), offset);\n"
           "  DisposeHostText(&old);\n"
           "  unsigned char* const data = HandleData(handle);\n",
           "  unsigned char* const data = HandleData(handle);\n"
           "  HostText old = LoadAt<HostText>(data, offset);\n"
           "  DisposeHostText(&old);\n")),
    fault("element_zero_not_written", "starts",
          "element 0 left as the host had it",
          (TEXT_ARRAY,
           "for (std::int32_t i = 0; i < count; ++i) SetTextElement(",
           "for (std::int32_t i = 1; i < count; ++i) SetTextElement(")),
    fault("ethernet_misspelt", "starts",
          "type 6 named \"EtherNet\"",
          (WALK, "{6, \"Ethernet\"},", "{6, \"EtherNet\"},")),
    fault("last_element_kept_on_shrink", "starts",
          "a shrink releases all removed elements but the last",
          (RESIZE,
           "i <= oldSize && static_cast<std::uint64_t>(i) < reach",
           "i < oldSize && static_cast<std::uint64_t>(i) < reach")),
    fault("resize_to_same_size", "starts",
          "an array already of the right size resized all the same",
          (RESIZE, "  if (newSize == oldSize) return;\n", "")),
    # A block the compiler could drop (taken and never used) would plant nothing in the
    # DLL: this one is kept where another file could read it, as a cache would be.
    fault("block_lost_each_command", "starts",
          "a copy of each filled query buffer kept for later, the one before never freed",
          (QUERY,
           "QuerySizeMemory& ProcessQuerySize() { return g_processQuerySize; }\n",
           "QuerySizeMemory& ProcessQuerySize() { return g_processQuerySize; }\n\n"
           "void* g_lastFilledQuery = nullptr;\n"),
          (QUERY,
           "      memory.Remember(asked);\n",
           "      memory.Remember(asked);\n"
           "      g_lastFilledQuery = AllocateBytes(4096);\n")),
    fault("callback_test_inverted", "starts",
          "the command runs only without a callback, so it never makes a host call",
          (DISPATCH, "  if (!HasHostCallback()) return;\n", "  if (HasHostCallback()) return;\n")),

    # What several threads or several loads share.
    fault("host_error_one_static", "threads",
          "the latest host error kept in one variable for all threads",
          (ERROR_SLOT_WINDOWS,
           "DWORD g_slot = TLS_OUT_OF_INDEXES;\n",
           "DWORD g_slot = TLS_OUT_OF_INDEXES;\nstd::uint16_t g_hostError = 0;\n"),
          (ERROR_SLOT_WINDOWS,
           "  const auto value = reinterpret_cast<std::uintptr_t>(TlsGetValue(g_slot));\n",
           "  const std::uintptr_t value = g_hostError;\n"),
          (ERROR_SLOT_WINDOWS,
           "  if (g_slot != TLS_OUT_OF_INDEXES) TlsSetValue(g_slot, reinterpret_cast<void*>(std::uintptr_t{error}));\n",
           "  g_hostError = error;\n"),
          # The shared object keeps the record in a thread_local that nothing the command does
          # reads and no host can reach, so the Linux tool cannot see it shared; the DLL's is
          # read from its TLS slot.
          tiers=("dll",)),
    fault("mac_text_static", "threads",
          "the MAC's text formatted into one static buffer",
          (WALK, "      char mac[kMacTextBytes];\n", "      static char mac[kMacTextBytes];\n")),
    fault("tls_index_kept_at_unload", "load-unload",
          "the host-error slot's TLS index not given back when the DLL unloads",
          (ERROR_SLOT_WINDOWS,
           "  if (g_slot == TLS_OUT_OF_INDEXES) return;\n  TlsFree(g_slot);\n",
           "  if (g_slot == TLS_OUT_OF_INDEXES) return;\n"),
          tiers=("dll",)),

    # The handshake.
    fault("selectors_above_one_run_the_command", "handshake",
          "every selector from 1 up runs the command",
          (DISPATCH,
           "  if (selector != kSelectorListNetworkAdapters) return;\n",
           "  if (selector < kSelectorListNetworkAdapters) return;\n")),
    fault("version_in_wrong_word", "handshake",
          "the interface version written one word before its place",
          ("plugin/entry/init_record.h",
           "constexpr std::size_t kInitVersionOffset = 16;",
           "constexpr std::size_t kInitVersionOffset = 12;")),
]

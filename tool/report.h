#pragma once
// What the tool shows: one row per adapter from the four text arrays, the primary one
// marked, as a table for people or as JSON for scripts.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::tool {

struct AdapterRow {
  std::u16string mac;
  std::u16string type;
  std::u16string description;
  std::u16string friendlyName;
  bool primary = false;
};

struct AdapterReport {
  std::vector<AdapterRow> rows;
  std::u16string primary;
  std::size_t hostCalls = 0;
};

// Rows from elements 1..n of the four arrays (MAC texts, type names, descriptions,
// friendly names). Arrays of different lengths, or an element 0 that is not empty, are
// faults of the plug-in and are added to `problems`; missing cells show as empty. The
// row marked primary is the last one whose MAC equals `primary`.
AdapterReport BuildReport(const std::array<std::vector<std::u16string>, 4>& arrays, std::u16string primary,
                          std::size_t hostCalls, std::vector<std::string>& problems);

std::string FormatTable(const AdapterReport& report);
nlohmann::ordered_json ToJson(const AdapterReport& report);
// Same rows and primary; the number of host calls may differ.
bool SameListing(const AdapterReport& a, const AdapterReport& b);

}  // namespace orvane::tool

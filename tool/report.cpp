/*
 * Turns the four parallel text arrays and the text result left by a command into rows, and renders
 * them as a table or as JSON. BuildReport pairs the arrays by index and appends inconsistencies to
 * the caller's problem list instead of failing, so uneven arrays still give a listing.
 * FormatTable, ToJson and SameListing only read the finished report, whose texts stay UTF-16 until
 * they are printed.
 */
#include "tool/report.h"

#include <algorithm>
#include <sstream>

#include "host/sim/sim_host.h"

namespace orvane::tool {
namespace {

constexpr const char* kArrayNames[4] = {"MAC addresses", "type names", "descriptions", "friendly names"};

// Columns are padded by characters, not bytes, so that non-ASCII names line up.
std::size_t Width(const std::string& utf8) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
  // points: a two-byte letter counts once.
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Cell(const std::u16string& text) { return text.empty() ? "-" : sim::ToUtf8(text); }

}  // namespace

AdapterReport BuildReport(const std::array<std::vector<std::u16string>, 4>& arrays, std::u16string primary,
                          std::size_t hostCalls, std::vector<std::string>& problems) {
  AdapterReport report;
  report.primary = std::move(primary);
  report.hostCalls = hostCalls;
  std::size_t elements = 0;
  for (std::size_t a = 0; a < arrays.size(); ++a) {
    elements = std::max(elements, arrays[a].size());
    // Sizes 3, 3, 2, 3 add one problem, for the third array, and still give two rows.
    if (arrays[a].size() != arrays[0].size()) {
      problems.push_back("the arrays disagree: " + std::to_string(arrays[0].size()) + " " + kArrayNames[0] + ", " +
                         std::to_string(arrays[a].size()) + " " + kArrayNames[a]);
    }
    if (!arrays[a].empty() && !arrays[a][0].empty()) {
      problems.push_back(std::string("element 0 of the ") + kArrayNames[a] + " is \"" + sim::ToUtf8(arrays[a][0]) +
                         "\", not the empty text");
    }
  }
  // An array too short for index i yields an empty text, which keeps the row and avoids reading
  // past the end.
  auto cell = [&](std::size_t a, std::size_t i) { return i < arrays[a].size() ? arrays[a][i] : std::u16string(); };
  for (std::size_t i = 1; i < elements; ++i) {
    report.rows.push_back({cell(0, i), cell(1, i), cell(2, i), cell(3, i), false});
  }
  if (!report.primary.empty()) {
    // Searching from the end marks the last of several rows sharing the primary MAC; a primary
    // that matches no row marks none.
    for (auto row = report.rows.rbegin(); row != report.rows.rend(); ++row) {
      if (row->mac == report.primary) {
        row->primary = true;
        break;
      }
    }
  }
  return report;
}

std::string FormatTable(const AdapterReport& report) {
  std::vector<std::array<std::string, 4>> cells;
  cells.push_back({"MAC", "TYPE", "DESCRIPTION", "FRIENDLY NAME"});
  for (const AdapterRow& row : report.rows) {
    cells.push_back({Cell(row.mac), Cell(row.type), Cell(row.description), Cell(row.friendlyName)});
  }
  std::array<std::size_t, 4> widths{};
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < 4; ++c) widths[c] = std::max(widths[c], Width(line[c]));
  }
  std::ostringstream out;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const bool primary = r > 0 && report.rows[r - 1].primary;
    std::string line = primary ? "* " : "  ";
    for (std::size_t c = 0; c < 4; ++c) {
      line += cells[r][c];
      // Each width is its column's maximum, so the subtraction cannot wrap; the last column gets
      // no trailing spaces.
      if (c + 1 < 4) line += std::string(widths[c] - Width(cells[r][c]) + 2, ' ');
    }
    out << line << "\n";
  }
  if (report.rows.empty()) out << "  (no adapters)\n";
  out << "\nPrimary MAC: " << (report.primary.empty() ? "(none)" : sim::ToUtf8(report.primary)) << "\n";
  out << "Host calls: " << report.hostCalls << "\n";
  return out.str();
}

nlohmann::ordered_json ToJson(const AdapterReport& report) {
  // Starting from an explicit array makes an empty listing print as [] and not null.
  nlohmann::ordered_json adapters = nlohmann::ordered_json::array();
  for (const AdapterRow& row : report.rows) {
    adapters.push_back({{"mac", sim::ToUtf8(row.mac)},
                        {"type", sim::ToUtf8(row.type)},
                        {"description", sim::ToUtf8(row.description)},
                        {"friendlyName", sim::ToUtf8(row.friendlyName)}});
  }
  return {{"adapters", adapters}, {"primary", sim::ToUtf8(report.primary)}, {"hostCalls", report.hostCalls}};
}

bool SameListing(const AdapterReport& a, const AdapterReport& b) {
  // Equal row counts must be established before the loop indexes both lists. The host-call count
  // is left out, so runs may differ in it and still match.
  if (a.primary != b.primary || a.rows.size() != b.rows.size()) return false;
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    const AdapterRow& x = a.rows[i];
    const AdapterRow& y = b.rows[i];
    if (x.mac != y.mac || x.type != y.type || x.description != y.description || x.friendlyName != y.friendlyName ||
        x.primary != y.primary) {
      return false;
    }
  }
  return true;
}

}  // namespace orvane::tool

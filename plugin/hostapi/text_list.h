#pragma once
// A list of UTF-16 texts handed to the host: views of texts that the caller owns, each
// followed in memory by a 0 unit, so that every entry goes to the host as it stands.
#include <cstddef>
#include <string_view>

namespace orvane {

class TextList {
 public:
  constexpr TextList() = default;
  constexpr TextList(const std::u16string_view* entries, std::size_t count) : entries_(entries), count_(count) {}
  template <std::size_t N>
  constexpr TextList(const std::u16string_view (&entries)[N]) : TextList(entries, N) {}

  constexpr std::size_t size() const { return count_; }
  constexpr const std::u16string_view& operator[](std::size_t i) const { return entries_[i]; }
  constexpr const std::u16string_view* begin() const { return entries_; }
  constexpr const std::u16string_view* end() const { return entries_ + count_; }

 private:
  const std::u16string_view* entries_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace orvane

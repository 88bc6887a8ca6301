#pragma once
// The plug-in's lists of text views, to and from the vectors of strings that tests state
// their cases in.
#include <string>
#include <string_view>
#include <vector>

#include "plugin/hostapi/text_list.h"

namespace orvane::test {

// Views of `texts`, usable as a TextList while both live.
class TextListOf {
 public:
  explicit TextListOf(const std::vector<std::u16string>& texts) {
    for (const std::u16string& text : texts) views_.emplace_back(text.c_str(), text.size());
  }
  operator TextList() const { return {views_.data(), views_.size()}; }

 private:
  std::vector<std::u16string_view> views_;
};

// Copies of a list's texts.
inline std::vector<std::u16string> Texts(TextList list) {
  return std::vector<std::u16string>(list.begin(), list.end());
}

}  // namespace orvane::test

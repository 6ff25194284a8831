#pragma once
// Small text rules for what the services answer.
#include <string>
#include <string_view>

namespace quorin::services {

// The first n characters (not bytes) of a UTF-8 text.
inline std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace quorin::services

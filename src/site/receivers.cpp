#include "site/receivers.hpp"

#include "core/unicode.hpp"

namespace quorin::site {

std::string receiver_key(std::string_view url) {
  for (bool again = true; again;) {
    again = false;
    while (url.starts_with("http://")) url.remove_prefix(7), again = true;
    while (url.starts_with("https://")) url.remove_prefix(8), again = true;
  }
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

ReceiverIndex receiver_index(const std::vector<websdr::KiwiEntry>& list, bool lower_keys) {
  ReceiverIndex idx;
  for (const auto& e : list) {
    std::string key = receiver_key(e.url);
    if (lower_keys) key = core::text::to_lower(key);
    idx[key] = ReceiverPlace{e.name, e.loc, e.gps};
  }
  return idx;
}

std::optional<ReceiverIndex> read_receiver_index(const std::filesystem::path& data_dir, bool lower_keys) {
  auto got = websdr::read_receiver_list(data_dir);
  if (!got) return std::nullopt;
  return receiver_index(got->first, lower_keys);
}

}  // namespace quorin::site

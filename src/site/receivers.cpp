#include "site/receivers.hpp"

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace quorin::site {
namespace {

const Json* member(const Json& e, const char* key, size_t pos) {
  if (e.is_object()) {
    auto it = e.find(key);
    return it == e.end() ? nullptr : &*it;
  }
  if (e.is_array() && pos < e.size()) return &e[pos];
  return nullptr;
}

}  // namespace

std::string receiver_key(std::string_view url) {
  for (bool again = true; again;) {
    again = false;
    while (url.starts_with("http://")) url.remove_prefix(7), again = true;
    while (url.starts_with("https://")) url.remove_prefix(8), again = true;
  }
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::optional<ReceiverIndex> read_receiver_index(const std::filesystem::path& file, double now_s, bool lower_keys) {
  Json doc;
  try {
    doc = core::json::parse(core::files::read_regular_file(file.string()));
  } catch (const core::Error&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto at = doc.find("at");
  if (at == doc.end() || !at->is_number() || now_s - at->get<double>() > kReceiverListMaxAge) return std::nullopt;
  auto list = doc.find("list");
  if (list == doc.end() || !list->is_array()) return std::nullopt;
  ReceiverIndex idx;
  for (const Json& e : *list) {
    // Positions as in the entry record: kind, url, name, loc, ..., gps (11).
    const Json* url = member(e, "url", 1);
    const Json* name = member(e, "name", 2);
    const Json* loc = member(e, "loc", 3);
    const Json* gps = member(e, "gps", 11);
    if (!url || !url->is_string()) continue;
    ReceiverPlace p;
    if (name && name->is_string()) p.name = name->get<std::string>();
    if (loc && loc->is_string()) p.loc = loc->get<std::string>();
    if (gps && gps->is_array() && gps->size() == 2 && (*gps)[0].is_number() && (*gps)[1].is_number())
      p.gps = std::pair{(*gps)[0].get<double>(), (*gps)[1].get<double>()};
    std::string key = receiver_key(url->get<std::string>());
    if (lower_keys) key = core::text::to_lower(key);
    idx[key] = std::move(p);  // a later entry wins
  }
  return idx;
}

}  // namespace quorin::site

#pragma once
// The country file (cty.dat), parsed once at start-up and read-only after.
#include <cstddef>
#include <string>
#include <vector>

namespace quorin::logbook {

struct CtyTable {
  std::vector<std::string> entities;
  size_t entity_count() const { return entities.size(); }
};

}  // namespace quorin::logbook

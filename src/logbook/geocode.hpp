#pragma once
// The offline place index, built once at start-up and read-only after.
#include <cstddef>

namespace quorin::logbook {

struct PlaceIndex {
  size_t count = 0;
  size_t size() const { return count; }
};

}  // namespace quorin::logbook

#include "app/error.hpp"

#include <cstring>

namespace quorin {

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace quorin

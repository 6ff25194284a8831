#include "site/cloud.hpp"

#include <atomic>

namespace quorin::site {
namespace {
std::atomic<bool> g_log_changed{false};
}

void mark_log_changed() { g_log_changed.store(true, std::memory_order_release); }

bool take_log_changed() { return g_log_changed.exchange(false, std::memory_order_acq_rel); }

}  // namespace quorin::site

#pragma once
// A spot-report channel whose receiving end the test holds: what was sent
// so far, in order.
#include <memory>
#include <vector>

#include "spots/pskreporter.hpp"

namespace quorin::test {

struct PskTap {
  std::shared_ptr<spots::PskChannel> tx;
  spots::PskReceiver rx;
  std::vector<spots::PskMessage> got;

  PskTap() : PskTap(spots::make_psk_channel()) {}
  const std::vector<spots::PskMessage>& sent() {
    while (auto m = rx.try_recv()) got.push_back(std::move(*m));
    return got;
  }

 private:
  explicit PskTap(std::pair<std::shared_ptr<spots::PskChannel>, spots::PskReceiver> p)
      : tx(std::move(p.first)), rx(std::move(p.second)) {}
};

}  // namespace quorin::test

#pragma once
// A test that needs a peer program (jt9, sox, rigctld, ...) or a facility of
// the machine (a network namespace, root) that scripts/setup.sh provides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quorin::test {

// scripts/test.sh, and so CI, sets KESTRELON_ALL_PEERS=1: setup.sh has put
// every peer there, so a missing one is a fault of the run, not a reason to skip.
inline bool all_peers_required() {
  const char* v = std::getenv("KESTRELON_ALL_PEERS");
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace quorin::test

// Ends the test for a missing peer: skipped in a developer's partial run,
// failed in the whole run. Used like GTEST_SKIP(): MISSING_PEER() << "why".
#define MISSING_PEER()                                                                                \
  return ::testing::internal::AssertHelper(::quorin::test::all_peers_required()                       \
                                               ? ::testing::TestPartResult::kFatalFailure             \
                                               : ::testing::TestPartResult::kSkip,                    \
                                           __FILE__, __LINE__, "a peer program or facility is missing") = \
             ::testing::Message()

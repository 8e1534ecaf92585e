#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // A peer that drops a connection must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

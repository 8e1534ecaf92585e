#pragma once

// Skips a test whose peer or service could not start here: no loopback
// socket, or a TLS server or astrovane-local that did not come up.

#include <gtest/gtest.h>

#define REQUIRE_PEER(peer) \
  if (!(peer).ok()) GTEST_SKIP() << "no loopback socket or server could be opened"

#define REQUIRE_STARTED(service) \
  if (!(service).ok()) GTEST_SKIP() << "astrovane-local did not start on loopback"

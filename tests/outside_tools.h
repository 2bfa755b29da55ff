// Tests that compare with an outside decoder or encoder (PIL, ImageMagick, netpbm, libjpeg's and
// libtiff's tools, OpenCV) skip, visibly, when it is missing on a developer's machine. Where the test
// command asked for every test to run (CI=true, as CI services set it, or KEL_TEST_ALL=1, as
// scripts/test.sh sets it after installing the tools) a missing tool fails the test instead, so that a
// broken set-up cannot pass as green.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kel_test {

inline bool MustRunEverything() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && (std::strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0);
  };
  return set("CI") || set("KEL_TEST_ALL");
}

// For a part of a test that needs the tool: true when it is there. When it is missing the part is left
// out with a note in the output, or fails the test where every test must run.
inline bool OutsideToolPresent(bool present, const char* what) {
  if (present) return true;
  if (MustRunEverything()) {
    ADD_FAILURE() << what << " is missing, and every test must run here";
  } else {
    std::printf("[  NOTE    ] %s is missing: part of this test was left out\n", what);
  }
  return false;
}

}  // namespace kel_test

// Use at the start of a test body or fixture SetUp: REQUIRE_OUTSIDE_TOOL(HavePil(), "PIL").
#define REQUIRE_OUTSIDE_TOOL(present, what)                                                              \
  do {                                                                                                   \
    if (!(present)) {                                                                                    \
      if (::kel_test::MustRunEverything()) FAIL() << what << " is missing, and every test must run here"; \
      GTEST_SKIP() << what << " is missing";                                                             \
    }                                                                                                    \
  } while (0)

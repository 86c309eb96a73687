// Frees cairo's and fontconfig's caches when the test program ends, so that the leak check
// of the sanitizer build sees only what the tests themselves left behind.
#pragma once

#include <gtest/gtest.h>

#include "emulator/page_png.h"

namespace prt::emu::test {

class RenderCaches : public ::testing::Environment {
  public:
    void TearDown() override { release_render_caches(); }
};
inline const auto* const kRenderCaches = ::testing::AddGlobalTestEnvironment(new RenderCaches);

}  // namespace prt::emu::test

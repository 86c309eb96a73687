// A test fixture with printer 1 open on a ScriptedPeer, a peer whose every answer is
// scripted: for answers the emulated printer would never give.
#pragma once

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "prtlink.h"
#include "prtlink/link/link.h"
#include "prtlink/state/shared.h"
#include "tests/support/driver_env.h"

namespace prt::test {

class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prt::plat::set_time_scale(0.2);
        env_.configure_printer(1, peer_.url(), 2);
        env_.create_trace(1);
        ASSERT_TRUE(prtlink::Process_Attach());
        ASSERT_EQ(PrtOpenDeviceX(&h_, 1, 0), 0);
    }
    void TearDown() override {
        PrtCloseDeviceX(h_);
        prtlink::Process_Detach();
        prt::plat::set_time_scale(1.0);
    }
    // Identifies the peer as a printer of `model` through a POR status.
    void identify(uint8_t model) {
        peer_.push(ScriptedPeer::status_frame(1, {0x80, 0x01, model, 0x00, 0x30}));
        ASSERT_EQ(prtlink::Poll_Unit(h_, 0, 1), PRT_DEVICE_EXCEPTION);
        ASSERT_EQ(prtlink::S(0).prt_model, model);
    }
    DriverEnv env_;
    ScriptedPeer peer_;
    uint32_t h_ = PRT_INVALID_HANDLE_VALUE;
};

}  // namespace prt::test

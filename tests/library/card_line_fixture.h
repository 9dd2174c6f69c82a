// A test whose card port COM5 is open in the library's port set, with the
// card end of its line held by the test, in a private machine root.
#pragma once

#include <gtest/gtest.h>

#include "CSerial.h"
#include "VyrProcessState.h"
#include "linepeer.h"
#include "vzt.h"

class CardOnTheLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(card_.Started());
        ASSERT_TRUE(fnSerialComPortInit(&ports_, 5));
        ASSERT_TRUE(card_.WaitConnected(true));
        g_vyrState.ports = &ports_;
    }
    void TearDown() override { g_vyrState.ports = nullptr; }

    vzt::TempRoot root_;
    vzt::LinePeer card_{5};
    SerialPortSet ports_;
};

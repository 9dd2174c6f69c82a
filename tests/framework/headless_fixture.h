// The headless backend in place of the platform's, with the configuration
// program's resources.
#pragma once

#include "templates.h"
#include "vzafxheadless.h"

#include <gtest/gtest.h>

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vzafx::SetResources(&kConfigToolResources);
        vzafx::SetBackend(&backend);
    }
    void TearDown() override
    {
        vzafx::SetBackend(nullptr);
        vzafx::SetResources(nullptr);
    }
    vzafx::HeadlessBackend backend;
};

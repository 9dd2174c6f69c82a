// The headless backend with the program's resources, in a fresh machine root.
#pragma once

#include "VYRZidiConfigDlg.h"
#include "vzafxheadless.h"
#include "vzt.h"

#include <gtest/gtest.h>

#include <vector>

class ConfigToolTest : public ::testing::Test {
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
    // The templates of the dialogs that closed, in order of closing.
    std::vector<UINT> ClosedTemplates() const
    {
        std::vector<UINT> ids;
        for (const auto& closed : backend.ClosedDialogs())
            ids.push_back(closed.nTemplate);
        return ids;
    }

    vzt::TempRoot root;
    vzafx::HeadlessBackend backend;
};

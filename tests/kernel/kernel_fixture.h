// A clean kernel model around every test.
#pragma once

#include <gtest/gtest.h>

#include "kernel/kernel_model.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { km::ResetModel(); }
    void TearDown() override { km::ResetModel(); }
};

// The start of the verifier's report for a bugcheck code and name.
#define STOP_REPORT(code, name) "\\*\\*\\* STOP: " code " \\(" name "\\)"

// Runs `body` at DISPATCH_LEVEL on the calling thread.
template <typename Body>
void AtDispatch(Body body) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    body();
    KeLowerIrql(old);
}

// A clean kernel model around every test.
#pragma once

#include <gtest/gtest.h>

#include "kernel/kernel_model.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { km::ResetModel(); }
    void TearDown() override { km::ResetModel(); }
};

// The non-paged pool a driver asks for: no-execute in the 64-bit model,
// whose verifier refuses executable pool; the 32-bit model also stands for
// systems where NonPagedPool is the only non-paged type.
#if defined(__x86_64__)
constexpr POOL_TYPE kNonPagedPool = NonPagedPoolNx;
#define NONPAGED_POOL_NAME "NonPagedPoolNx"
#else
constexpr POOL_TYPE kNonPagedPool = NonPagedPool;
#define NONPAGED_POOL_NAME "NonPagedPool"
#endif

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

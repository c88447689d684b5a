// Pool blocks for the driver's objects and buffers.
#pragma once

#include "sco_audio.h"

// Allocates Size bytes of the given pool and zero-fills them; null on failure.
PVOID AllocateZeroedPool(ULONG Size, POOL_TYPE PoolType, ULONG Tag);

/*
 * Hands out pool blocks already cleared of old contents.
 */
#include "sco_pool.h"

PVOID AllocateZeroedPool(ULONG Size, POOL_TYPE PoolType, ULONG Tag) {
    PVOID Block = ExAllocatePoolWithTag(PoolType, Size, Tag);
    // Zeroing through null would fault.
    if (Block != NULL) {
        RtlZeroMemory(Block, Size);
    }
    return Block;
}

// The copies of the stream's DMA channel, with the gain scaling they apply:
// CopyTo scales the client's audio by the device's master controls into the
// region and hands it to the transport's render callback; CopyFrom takes the
// transport's capture out of the region, scaled by the microphone's
// controls, and clears what it took. They run at DISPATCH_LEVEL and call
// nothing but the transport.
#include "wave_stream.h"

namespace {

// One sample times a gain out of 1024. The product is formed in 32 bits and
// divided with truncation toward zero, so that -3 at half gain is -1, not
// the -2 a shift would give; the low 16 bits are kept.
FORCEINLINE SHORT ScaleSample(SHORT Sample, LONG Gain) {
    LONG Product =
        static_cast<LONG>(static_cast<ULONG>(static_cast<LONG>(Sample)) * static_cast<ULONG>(Gain));
    return static_cast<SHORT>(Product / 1024);
}

// 32-bit words at any address: x86 loads and stores them unaligned.
typedef ULONG __attribute__((may_alias, aligned(1))) UNALIGNED_WORD;
typedef USHORT __attribute__((may_alias, aligned(1))) UNALIGNED_HALF;
// Samples at any address: the client's data need not be aligned to a sample.
typedef SHORT __attribute__((aligned(1))) UNALIGNED_SAMPLE;

// From this many bytes on, one string operation moves or fills faster than
// general registers; below it its start-up cost dominates (a tick moves 160
// bytes).
const ULONG STRING_OPERATION_BYTES = 1024;

// Zero, held in a register: a store of a register is three bytes of code
// where a store of an immediate zero is seven, and a tick's fill of 64
// bytes a turn runs faster with the shorter stores. The empty statement
// only hides the value from the compiler; it emits nothing.
FORCEINLINE ULONG ZeroWord() {
    ULONG Zero = 0;
    __asm__("" : "+r"(Zero));
    return Zero;
}

// The last Count % 16 bytes of a run of words, Count even: what the turns
// and groups of 16 left. With Load the words are copied from From, and with
// Clear the words read are cleared behind; without Load, To is cleared.
template <bool Load, bool Clear>
FORCEINLINE void MoveTail(UNALIGNED_WORD* To, UNALIGNED_WORD* From, ULONG Count, ULONG Zero) {
    if ((Count & 8) != 0) {
        const ULONG A = Load ? From[0] : Zero, B = Load ? From[1] : Zero;
        To[0] = A;
        To[1] = B;
        if (Clear) {
            From[0] = Zero;
            From[1] = Zero;
        }
        To += 2;
        From += 2;
    }
    if ((Count & 4) != 0) {
        To[0] = Load ? From[0] : Zero;
        if (Clear) {
            From[0] = Zero;
        }
        To++;
        From++;
    }
    if ((Count & 2) != 0) {
        UNALIGNED_HALF* ToHalf = reinterpret_cast<UNALIGNED_HALF*>(To);
        UNALIGNED_HALF* FromHalf = reinterpret_cast<UNALIGNED_HALF*>(From);
        *ToHalf = Load ? *FromHalf : static_cast<USHORT>(Zero);
        if (Clear) {
            *FromHalf = static_cast<USHORT>(Zero);
        }
    }
}

// Sixteen bytes through four registers: copied from From to To (Load), and
// the bytes read cleared behind (Clear); without Load, To is cleared, and
// with Clear From as well. Every copy is inline code: the copies call
// nothing but the transport, and RtlZeroMemory or RtlCopyMemory may be calls
// of memset or memcpy.
template <bool Load, bool Clear>
FORCEINLINE void MoveGroup(UNALIGNED_WORD* To, UNALIGNED_WORD* From, ULONG Zero) {
    const ULONG A = Load ? From[0] : Zero, B = Load ? From[1] : Zero;
    const ULONG C = Load ? From[2] : Zero, D = Load ? From[3] : Zero;
    To[0] = A;
    To[1] = B;
    To[2] = C;
    To[3] = D;
    if (Clear) {
        From[0] = Zero;
        From[1] = Zero;
        From[2] = Zero;
        From[3] = Zero;
    }
}

// Count bytes, Count even, through general registers, TurnWords words a
// turn in groups of four. A tick's render copy and fill take 64 bytes a
// turn (few turns, and little but loads and stores), with the fill's zero
// in a register; the capture side, which clears what it reads, is fastest
// at 16 bytes a turn with stores of an immediate zero.
template <bool Load, bool Clear, ULONG TurnWords = 16, bool RegisterZero = true>
FORCEINLINE void MoveWords(PVOID Destination, PVOID Source, ULONG Count) {
    UNALIGNED_WORD* To = static_cast<UNALIGNED_WORD*>(Destination);
    UNALIGNED_WORD* From = static_cast<UNALIGNED_WORD*>(Source);
    const ULONG Zero = RegisterZero ? ZeroWord() : 0;
    for (ULONG Turns = Count / (TurnWords * 4); Turns != 0; Turns--) {
        _Pragma("GCC unroll 4") for (ULONG Group = 0; Group < TurnWords; Group += 4) {
            MoveGroup<Load, Clear>(To + Group, From + Group, Zero);
        }
        To += TurnWords;
        From += TurnWords;
    }
    if (TurnWords > 8 && (Count & 32) != 0) {
        MoveGroup<Load, Clear>(To, From, Zero);
        MoveGroup<Load, Clear>(To + 4, From + 4, Zero);
        To += 8;
        From += 8;
    }
    if (TurnWords > 4 && (Count & 16) != 0) {
        MoveGroup<Load, Clear>(To, From, Zero);
        To += 4;
        From += 4;
    }
    MoveTail<Load, Clear>(To, From, Count, Zero);
}

// Copies Count bytes, Count even.
FORCEINLINE void CopyBytes(PVOID Destination, PVOID Source, ULONG Count) {
    if (Count >= STRING_OPERATION_BYTES) {
        __movsb(static_cast<PUCHAR>(Destination), static_cast<const UCHAR*>(Source), Count);
    } else {
        MoveWords<true, false>(Destination, Source, Count);
    }
}

// Clears Count bytes, any count.
FORCEINLINE void ClearBytes(PVOID Destination, ULONG Count) {
    if (Count >= STRING_OPERATION_BYTES) {
        const ULONG Words = Count / sizeof(ULONG);
        __stosd(static_cast<PULONG>(Destination), 0, Words);
        __stosb(static_cast<PUCHAR>(Destination) + Words * sizeof(ULONG), 0, Count % sizeof(ULONG));
        return;
    }
    MoveWords<false, false>(Destination, Destination, Count & ~ULONG(1));
    if ((Count & 1) != 0) {
        static_cast<PUCHAR>(Destination)[Count - 1] = 0;
    }
}

// The gains of the step table, below unity, scale by a product that keeps
// the result in its upper half: times Gain * 64 the product of any sample
// stays inside 32 bits, and a truncating division by 65536 of it is the
// truncating division by 1024 of the plain one.
FORCEINLINE bool IsTableGain(LONG Gain) {
    return Gain > -1024 && Gain < 1024;
}

// Sample times Gain * 64, biased so that an arithmetic shift by 16 of it
// truncates toward zero: its upper half is the scaled sample.
FORCEINLINE LONG ScaledHigh(SHORT Sample, LONG Gain64) {
    const LONG Product = static_cast<LONG>(Sample) * Gain64;
    return Product < 0 ? Product + 65535 : Product;
}

// Count samples of Source times Gain (IsTableGain) into Destination; with
// ClearSource, each pair of samples read is cleared in the same turn, so
// the capture region's clear costs one store per two samples and no loop of
// its own. Sixteen samples a turn keep the loop's own bookkeeping off the
// per-sample cost. Of each pair, the second sample needs no shift: its
// product is stored whole as a 32-bit word, whose upper half (x86 is
// little-endian) lands on the second sample's place, and the first
// sample's result then overwrites the lower half.
template <bool ClearSource>
FORCEINLINE void ScaleRun(UNALIGNED_SAMPLE* __restrict Destination,
                          UNALIGNED_SAMPLE* __restrict Source, ULONG Count, LONG Gain) {
    const LONG Gain64 = Gain * 64;
    for (ULONG Turns = Count / 16; Turns != 0; Turns--) {
        _Pragma("GCC unroll 8") for (ULONG Lane = 0; Lane < 16; Lane += 2) {
            const LONG First = ScaledHigh(Source[Lane], Gain64);
            const LONG Second = ScaledHigh(Source[Lane + 1], Gain64);
            if (ClearSource) {
                *reinterpret_cast<UNALIGNED_WORD*>(Source + Lane) = 0;
            }
            *reinterpret_cast<UNALIGNED_WORD*>(Destination + Lane) = static_cast<ULONG>(Second);
            Destination[Lane] = static_cast<SHORT>(First >> 16);
        }
        Destination += 16;
        Source += 16;
    }
    for (ULONG Left = Count % 16; Left != 0; Left--) {
        *Destination++ = static_cast<SHORT>(ScaledHigh(*Source, Gain64) >> 16);
        if (ClearSource) {
            *Source = 0;
        }
        Source++;
    }
}

// Any gain: one of the step table's through ScaleRun, any other (the table
// never gives one) one sample at a time.
template <bool ClearSource>
FORCEINLINE void ScaleAnyGain(UNALIGNED_SAMPLE* Destination, UNALIGNED_SAMPLE* Source, ULONG Count,
                              LONG Gain) {
    if (IsTableGain(Gain)) {
        ScaleRun<ClearSource>(Destination, Source, Count, Gain);
        return;
    }
    for (ULONG Index = 0; Index < Count; Index++) {
        Destination[Index] = ScaleSample(Source[Index], Gain);
        if (ClearSource) {
            Source[Index] = 0;
        }
    }
}

// Writes Count samples of Source, scaled by Gain (or silence when Muted),
// to Destination. Unity gain and silence come out bit-identical to the
// scaled loop, so they take a plain fill or copy.
FORCEINLINE void ScaleSamples(UNALIGNED_SAMPLE* Destination, UNALIGNED_SAMPLE* Source, ULONG Count,
                              bool Muted, LONG Gain) {
    if (Muted || Gain == 0) {
        ClearBytes(Destination, Count * sizeof(SHORT));
    } else if (Gain == 1024) {
        CopyBytes(Destination, Source, Count * sizeof(SHORT));
    } else {
        ScaleAnyGain<false>(Destination, Source, Count, Gain);
    }
}

} // namespace

STDMETHODIMP_(void) ScoStreamBase::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
    // One reading of this device's master controls decides the whole copy.
    // The flag is a BOOL as the client set it: any value but 0 mutes.
    // A tick's region is far shorter than a DMA buffer: nothing wraps, and
    // silence and unity gain are a fill or a copy through registers.
    if (ByteCount < STRING_OPERATION_BYTES) {
        const ScoNodeControls* Master = Controls;
        const ULONG Mute = ReadRelaxed(Master->Mute[TOPO_MASTER_MUTE]);
        const LONG Gain = ReadRelaxed(Master->Gain[TOPO_MASTER_VOLUME]);
        // The callback is read before the region is written: the word
        // stores may alias anything, so read after them it would be loaded
        // again behind a tick's stores, and wait whenever one of them falls
        // at its offset in a page.
        const PSCO_DATA_CALLBACK Tell = RenderDataCallback;
        if (Gain == 1024 && Mute == 0) {
            MoveWords<true, false>(Destination, Source, ByteCount & ~ULONG(1));
        } else if (Mute != 0 || Gain == 0) {
            MoveWords<false, false>(Destination, Destination, ByteCount & ~ULONG(1));
        } else {
            ScaleAnyGain<false>(static_cast<UNALIGNED_SAMPLE*>(Destination),
                                static_cast<UNALIGNED_SAMPLE*>(Source), ByteCount / 2, Gain);
        }
        Tell(ByteCount, Destination);
        return;
    }

    const ScoNodeControls* Master = Controls;
    const bool Muted = ReadRelaxed(Master->Mute[TOPO_MASTER_MUTE]) != 0;
    const LONG Gain = ReadRelaxed(Master->Gain[TOPO_MASTER_VOLUME]);
    // The region's index wraps at a whole DMA buffer of samples; the
    // client's data does not.
    UNALIGNED_SAMPLE* Region = static_cast<UNALIGNED_SAMPLE*>(Destination);
    UNALIGNED_SAMPLE* Client = static_cast<UNALIGNED_SAMPLE*>(Source);
    const ULONG Samples = ByteCount / 2;
    for (ULONG Done = 0; Done < Samples; Done += WAVE_DMA_SAMPLES) {
        ULONG Count = Samples - Done;
        if (Count > WAVE_DMA_SAMPLES) {
            Count = WAVE_DMA_SAMPLES;
        }
        ScaleSamples(Region, Client + Done, Count, Muted, Gain);
    }

    // The transport is told the full count, an odd last byte included.
    RenderDataCallback(ByteCount, Destination);
}

STDMETHODIMP_(void) ScoStreamBase::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
    // The transport writes the captured bytes into the region first.
    CaptureDataCallback(ByteCount, Source);

    const bool Muted = ReadRelaxed(Controls->Mute[TOPO_MIC_MUTE]) != 0;
    const LONG Gain = ReadRelaxed(Controls->Gain[TOPO_MIC_VOLUME]);
    UNALIGNED_SAMPLE* Client = static_cast<UNALIGNED_SAMPLE*>(Destination);
    UNALIGNED_SAMPLE* Region = static_cast<UNALIGNED_SAMPLE*>(Source);
    const ULONG Samples = ByteCount / 2;

    // A region the transport leaves unfilled next time then reads as
    // silence: every byte taken is cleared, an odd last one included. A
    // tick's region is cleared in the same turns that take it.
    const ULONG Whole = Samples * sizeof(SHORT);
    if (Muted || Gain == 0) {
        if (Whole >= STRING_OPERATION_BYTES) {
            ClearBytes(Client, Whole);
            ClearBytes(Region, Whole);
        } else {
            MoveWords<false, true, 4, false>(Client, Region, Whole);
        }
    } else if (Gain == 1024) {
        if (Whole >= STRING_OPERATION_BYTES) {
            CopyBytes(Client, Region, Whole);
            ClearBytes(Region, Whole);
        } else {
            MoveWords<true, true, 4, false>(Client, Region, Whole);
        }
    } else {
        ScaleAnyGain<true>(Client, Region, Samples, Gain);
    }
    if ((ByteCount & 1) != 0) {
        reinterpret_cast<PUCHAR>(Source)[ByteCount - 1] = 0;
    }
}

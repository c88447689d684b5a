// Runs one copy over a whole DMA buffer a given number of times, for
// callgrind to count the instructions the copy itself executes:
//   sco_copy_cost to|from GAIN REPEATS
// prints the number of samples converted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lone_channel.h"

int main(int argc, char** argv) {
    using namespace bench;
    if (argc != 4 || (std::strcmp(argv[1], "to") != 0 && std::strcmp(argv[1], "from") != 0)) {
        std::fprintf(stderr, "usage: sco_copy_cost to|from GAIN REPEATS\n");
        return 2;
    }
    const bool render = std::strcmp(argv[1], "to") == 0;
    char* end = nullptr;
    const long gain = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0') {
        std::fprintf(stderr, "sco_copy_cost: GAIN '%s' is not a whole number\n", argv[2]);
        return 2;
    }
    const long repeats = std::strtol(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || repeats < 1) {
        std::fprintf(stderr, "sco_copy_cost: REPEATS '%s' is not a count of 1 or more\n", argv[3]);
        return 2;
    }

    LoneChannel lone = NewLoneChannel();
    auto* client = static_cast<int16_t*>(std::aligned_alloc(64, kDmaBytes));
    auto* dma = static_cast<int16_t*>(lone.dma);
    for (ULONG i = 0; i < kDmaBytes / 2; i++) {
        client[i] = NoiseSample(i);
        dma[i] = NoiseSample(i + kDmaBytes);
    }
    SetRenderControls(LONG(gain), false);
    SetCaptureControls(LONG(gain), false);

    for (long r = 0; r < repeats; r++) {
        if (render) {
            lone.channel->CopyTo(dma, client, kDmaBytes);
        } else {
            lone.channel->CopyFrom(client, dma, kDmaBytes);
        }
    }
    // Keep the results observable.
    unsigned sum = 0;
    for (ULONG i = 0; i < kDmaBytes / 2; i++)
        sum += uint16_t(client[i]) ^ uint16_t(dma[i]);
    std::printf("samples %lu check %u\n", (unsigned long)(repeats * (kDmaBytes / 2)), sum);
    return 0;
}

// Runs one copy over a whole DMA buffer a given number of times, for
// callgrind to count the instructions the copy itself executes:
//   sco_copy_cost to|from GAIN REPEATS [BYTES]
// With BYTES, each pass over the buffer is made of whole calls of that many bytes
// (160 is what a 10 ms tick moves), so the cost of a call is counted with
// its samples. Prints the number of samples converted and of calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lone_channel.h"

int main(int argc, char** argv) {
    using namespace bench;
    if ((argc != 4 && argc != 5) ||
        (std::strcmp(argv[1], "to") != 0 && std::strcmp(argv[1], "from") != 0)) {
        std::fprintf(stderr, "usage: sco_copy_cost to|from GAIN REPEATS [BYTES]\n");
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
    unsigned long chunk = kDmaBytes;
    if (argc == 5) {
        chunk = std::strtoul(argv[4], &end, 10);
        if (*argv[4] == '\0' || *end != '\0' || chunk < 2 || chunk % 2 != 0 || chunk > kDmaBytes) {
            std::fprintf(stderr, "sco_copy_cost: BYTES '%s' is not an even count up to %lu\n",
                         argv[4], (unsigned long)kDmaBytes);
            return 2;
        }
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

    unsigned long calls = 0;
    for (long r = 0; r < repeats; r++) {
        for (unsigned long at = 0; at + chunk <= kDmaBytes; at += chunk, calls++) {
            auto* region = reinterpret_cast<uint8_t*>(dma) + at;
            auto* data = reinterpret_cast<uint8_t*>(client) + at;
            if (render) {
                lone.channel->CopyTo(region, data, ULONG(chunk));
            } else {
                lone.channel->CopyFrom(data, region, ULONG(chunk));
            }
        }
    }
    // Keep the results observable.
    unsigned sum = 0;
    for (ULONG i = 0; i < kDmaBytes / 2; i++)
        sum += uint16_t(client[i]) ^ uint16_t(dma[i]);
    std::printf("samples %lu calls %lu check %u\n", calls * (chunk / 2), calls, sum);
    return 0;
}

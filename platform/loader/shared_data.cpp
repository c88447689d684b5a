// What an x64 image reads of the platform without calling it. The x64
// kernel headers read the clock from the shared user data page in line
// (KeQueryInterruptTime is a load from 0xFFFFF78000000008, not an import),
// an address no user-mode process can map. So its loads fault, and this
// handler answers them as the page would: it decodes the load, puts the
// model's value in the destination register and steps past it. A load it
// cannot decode, an offset of the page it does not model, or an access to
// CR8 (the IRQL the headers read and write in line, which no image of this
// driver does today) stops the model naming the instruction.
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/kernel_model.h"
#include "loader/boundary.h"

namespace loader::detail {
namespace {

constexpr uint64_t kSharedUserData = 0xFFFFF78000000000ull;
constexpr uint64_t kPageSize = 0x1000;
// KUSER_SHARED_DATA fields the headers read: the interrupt time and the
// system time (KSYSTEM_TIME: the low part, then the high part twice) and
// the tick count.
constexpr uint64_t kInterruptTime = 0x008;
constexpr uint64_t kSystemTime = 0x014;
constexpr uint64_t kTickCount = 0x320;
constexpr uint64_t kTimeIncrement = 156250; // 15.625 ms in 100 ns units

struct sigaction previous {};
std::atomic<bool> installed{false};

// Registers in the order the instruction set numbers them.
const int kRegister[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

std::string Bytes(const uint8_t* at, int count) {
    std::string text;
    char hex[4];
    for (int i = 0; i < count; i++) {
        std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", at[i]);
        text += hex;
    }
    return text;
}

// The 64-bit value at `offset` of the modelled page, for a load of `size`
// bytes; false for a field the model does not give.
bool PageValue(uint64_t offset, unsigned size, uint64_t* value) {
    auto pick = [&](uint64_t field, uint64_t whole, unsigned fieldSize) {
        if (offset < field || offset + size > field + fieldSize)
            return false;
        *value = whole >> (8 * (offset - field));
        if (size < 8)
            *value &= (uint64_t(1) << (8 * size)) - 1;
        return true;
    };
    // Each clock is read only for a load of its own field. Low part, then
    // the high part; the second copy of the high part (High2Time) follows.
    if (offset >= kInterruptTime && offset < kInterruptTime + 12) {
        const uint64_t interrupt = KeQueryInterruptTime();
        return pick(kInterruptTime, interrupt, 8) || pick(kInterruptTime + 8, interrupt >> 32, 4);
    }
    if (offset >= kSystemTime && offset < kSystemTime + 12) {
        LARGE_INTEGER system;
        KeQuerySystemTime(&system);
        const uint64_t time = uint64_t(system.QuadPart);
        return pick(kSystemTime, time, 8) || pick(kSystemTime + 8, time >> 32, 4);
    }
    return pick(kTickCount, KeQueryInterruptTime() / kTimeIncrement, 8);
}

// Decodes a load into a general register at `code`: [REX.W] A1 moffs64 (to
// RAX or EAX) or [REX] 8B /r with a base register and no index. Gives the
// destination, the size and the instruction's length.
bool DecodeLoad(const uint8_t* code, int* destination, unsigned* size, int* length) {
    int at = 0;
    uint8_t rex = 0;
    if ((code[at] & 0xF0) == 0x40)
        rex = code[at++];
    const bool wide = (rex & 0x08) != 0;
    *size = wide ? 8 : 4;
    if (code[at] == 0xA1) {
        *destination = 0;
        *length = at + 1 + 8;
        return true;
    }
    if (code[at] != 0x8B)
        return false;
    const uint8_t modrm = code[at + 1];
    const int mod = modrm >> 6;
    const int rm = modrm & 7;
    *destination = ((modrm >> 3) & 7) | ((rex & 0x04) ? 8 : 0);
    if (mod == 3 || rm == 4 || (mod == 0 && rm == 5))
        return false; // a register, an index or RIP-relative: not a load from the page
    *length = at + 2 + (mod == 1 ? 1 : mod == 2 ? 4 : 0);
    return true;
}

bool IsCr8Access(const uint8_t* code) {
    // 44 0F 20 /r: mov cr8, reg64 read; 44 0F 22 /r: write.
    return (code[0] & 0xF4) == 0x44 && code[1] == 0x0F && (code[2] == 0x20 || code[2] == 0x22) &&
           ((code[3] >> 3) & 7) == 0;
}

void Chain(int signal, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    ::signal(signal, SIG_DFL);
}

void OnFault(int signal, siginfo_t* info, void* raw) {
    auto* context = static_cast<ucontext_t*>(raw);
    greg_t* registers = context->uc_mcontext.gregs;
    const auto* code = reinterpret_cast<const uint8_t*>(registers[REG_RIP]);
    const uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
    if (address == uint64_t(registers[REG_RIP])) {
        Chain(signal, info, raw); // an execute fault: the code itself is not there
        return;
    }
    // Named only for a report: a load the model answers is on the clock's
    // path and must stay cheap.
    auto where = [code] { return km::NameAddress(uintptr_t(code)); };
    // A privileged instruction faults with no address.
    if (address == 0 && IsCr8Access(code)) {
        km::BugCheck(km::kDriverVerifierDetectedViolation, 0x1003, uintptr_t(code), 0, 0,
                     "the image accesses CR8 (the IRQL, read or written in line) at " + where() +
                         ": the model does not emulate it (" + Bytes(code, 4) + ")");
    }
    if (address < kSharedUserData || address >= kSharedUserData + kPageSize) {
        Chain(signal, info, raw);
        return;
    }
    int destination = 0, length = 0;
    unsigned size = 0;
    if (!DecodeLoad(code, &destination, &size, &length)) {
        km::BugCheck(km::kDriverVerifierDetectedViolation, 0x1004, uintptr_t(code), address, 0,
                     "the image reads the shared user data page at " + where() +
                         " with an instruction the model does not decode (" + Bytes(code, 8) + ")");
    }
    uint64_t value = 0;
    if (!PageValue(address - kSharedUserData, size, &value)) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "+0x%llX",
                      (unsigned long long)(address - kSharedUserData));
        km::BugCheck(km::kDriverVerifierDetectedViolation, 0x1005, uintptr_t(code), address, size,
                     std::string("the image reads the shared user data page at ") + offset +
                         " (from " + where() + "), which the model does not give");
    }
    registers[kRegister[destination]] = greg_t(value); // a 32-bit load zero-extends too
    registers[REG_RIP] += length;
}

} // namespace

void InstallSharedDataHandler() {
    bool expected = false;
    if (!installed.compare_exchange_strong(expected, true))
        return;
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous);
}

} // namespace loader::detail

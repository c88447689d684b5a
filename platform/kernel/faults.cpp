// The one fault hook every fallible platform call goes through: it numbers
// and records each call and answers whether this one is to fail.
#include <atomic>

#include "internal.h"

namespace km {
namespace {

// Decides, for each call reported to it, whether to inject a failure, and keeps a log that
// supports replaying a chosen one. The arming functions store a mode in one shared state: an exact
// call number, a list of rules, or a seeded random rate. ShouldFail then tests each call against
// all of them, and a hit in one is enough. Arming empties the log, so numbers count from the last
// arming, but leaves the other modes on; ClearFaults switches everything off. The rest turns
// status codes into text and passes trace lines to an optional sink.
struct Rule {
    // Consulted only when the call name is empty; when false as well, the rule matches by site.
    bool byTag = false;
    std::string call; // by the call's name when not empty
    FaultSite site{};
    ULONG tag = 0;
    size_t skip = 0;
    size_t count = 0;
    size_t seen = 0; // matching calls so far
};

struct FaultState {
    std::mutex lock;
    std::vector<FallibleCall> calls;
    size_t failNth = 0; // 0: off
    std::vector<Rule> rules;
    size_t injected = 0;
    unsigned randomPerMille = 0; // 0: off
    uint32_t randomState = 0;
};

std::atomic<TraceSink> traceSink{nullptr};
// Kept per thread so that a fallible call on another thread cannot change the number before this
// thread reads it back.
thread_local size_t lastCallNumber = 0;

// xorshift32: small, and the same sequence on every host for a seed.
uint32_t NextRandom(uint32_t& state) {
    // The state must not be zero, because shifts and XORs of zero give zero forever.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Built on first use, so it is ready even for a caller that runs during static initialization.
FaultState& State() {
    static FaultState state;
    return state;
}

// The next number is the log's size plus one, so emptying the log is the whole restart. Rules keep
// their seen counts. The caller must hold the lock.
void RestartNumbering(FaultState& s) {
    s.calls.clear();
}

} // namespace

const char* FaultSiteName(FaultSite site) {
    switch (site) {
        case FaultSite::PoolAllocation: return "PoolAllocation";
        case FaultSite::IrpBuild: return "IrpBuild";
        case FaultSite::RegistryOpen: return "RegistryOpen";
        case FaultSite::RegistryQuery: return "RegistryQuery";
        case FaultSite::RegistryWrite: return "RegistryWrite";
        case FaultSite::DeviceCreate: return "DeviceCreate";
        case FaultSite::PortClsCall: return "PortClsCall";
        case FaultSite::HeadsetCall: return "HeadsetCall";
    }
    // Reached only by a value outside the listed sites.
    return "?";
}

bool ShouldFail(FaultSite site, const char* what, ULONG tag) {
    FaultState& s = State();
    bool fail = false;
    size_t number = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Numbers start at 1, which leaves 0 free to mean off in failNth. The size is read under
        // the same lock as the push below, so two threads cannot get the same number.
        number = s.calls.size() + 1;
        if (s.failNth != 0 && number == s.failNth)
            fail = true;
        for (Rule& rule : s.rules) {
            // A name takes precedence over a tag, and a tag over a site. A call without a name
            // never matches a rule by name.
            bool matches = !rule.call.empty() ? (what != nullptr && rule.call == what)
                           : rule.byTag ? (site == FaultSite::PoolAllocation && tag == rule.tag)
                                        : (site == rule.site);
            if (!matches)
                continue;
            // Every matching rule counts the call, even when an earlier test has already decided
            // that it fails.
            size_t index = rule.seen++;
            // With skip 2 and count 1, indexes 0 and 1 pass, 2 fails and 3 passes again.
            // Subtracting skip, rather than adding it to count, keeps a huge count from
            // overflowing.
            if (index >= rule.skip && index - rule.skip < rule.count)
                fail = true;
        }
        // The order of the tests matters: a number is drawn only for pool and IRP calls while the
        // mode is on, so registry or device calls do not shift the random sequence. A rate of 250
        // fails about a quarter of the draws, and 1000 fails them all.
        if (s.randomPerMille != 0 &&
            (site == FaultSite::PoolAllocation || site == FaultSite::IrpBuild) &&
            NextRandom(s.randomState) % 1000 < s.randomPerMille) {
            fail = true;
        }
        s.calls.push_back(FallibleCall{site, what ? what : "", tag, fail});
        // Counts the call once, however many modes chose it.
        if (fail)
            s.injected++;
    }
    lastCallNumber = number;
    // Pool allocations trace themselves, with their size and address. The
    // sink is called with no lock of the model held.
    if (Tracing() && site != FaultSite::PoolAllocation) {
        Trace(std::string("#") + std::to_string(number) + " " + (what ? what : "?") + " [" +
              FaultSiteName(site) + "]" + (fail ? " -> FAILED (injected)" : " -> may proceed"));
    }
    return fail;
}

size_t FallibleCallCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().calls.size();
}

// The copy is made before the guard releases the lock, so the caller can walk it while other
// threads add calls.
std::vector<FallibleCall> FallibleCalls() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().calls;
}

// The next call becomes number 1, so 3 fails the third call from here; 0 turns this mode off.
// Arming another mode later restarts the count towards n.
void FailNth(size_t n) {
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    RestartNumbering(s);
    s.failNth = n;
}

// Arms one rule (a site, a pool tag or a call's name, after `skip` matching
// calls fail `count`), restarting the numbering as every mode does.
static void Arm(Rule rule, size_t skip, size_t count) {
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    RestartNumbering(s);
    rule.skip = skip;
    rule.count = count;
    s.rules.push_back(rule);
}

void FailSite(FaultSite site, size_t skip, size_t count) {
    Rule rule;
    rule.site = site;
    Arm(rule, skip, count);
}

// The tag is compared for pool allocations only; other sites that pass the same value do not
// match.
void FailPoolTag(ULONG tag, size_t skip, size_t count) {
    Rule rule;
    rule.byTag = true;
    rule.tag = tag;
    Arm(rule, skip, count);
}

void FailCall(const std::string& what, size_t skip, size_t count) {
    Rule rule;
    rule.call = what;
    Arm(rule, skip, count);
}

void FailAllocationsAtRandom(unsigned perMille, uint32_t seed) {
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    RestartNumbering(s);
    s.randomPerMille = perMille > 1000 ? 1000 : perMille;
    // xorshift never leaves 0; any seed, 0 included, gives a live state.
    s.randomState = seed * 2654435761u + 0x9E3779B9u;
    // The multiplier is odd, so exactly one seed lands on zero; it is moved to 1.
    if (s.randomState == 0)
        s.randomState = 1;
}

// Unlike arming, this also drops the rules and the injected total. The random state can stay,
// since it is read only while the rate is nonzero and is set again with it.
void ClearFaults() {
    FaultState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.calls.clear();
    s.failNth = 0;
    s.rules.clear();
    s.injected = 0;
    s.randomPerMille = 0;
}

const char* StatusName(NTSTATUS status) {
    struct Named {
        NTSTATUS status;
        const char* name;
    };
#define KM_STATUS(s)                                                                               \
    { s, #s }
    // Where two names share a value (STATUS_WAIT_0 and STATUS_SUCCESS), the
    // first one listed is the one shown.
    static const Named table[] = {
        KM_STATUS(STATUS_SUCCESS),
        KM_STATUS(STATUS_WAIT_0),
        KM_STATUS(STATUS_WAIT_1),
        KM_STATUS(STATUS_ABANDONED),
        KM_STATUS(STATUS_ABANDONED_WAIT_0),
        KM_STATUS(STATUS_USER_APC),
        KM_STATUS(STATUS_KERNEL_APC),
        KM_STATUS(STATUS_ALERTED),
        KM_STATUS(STATUS_TIMEOUT),
        KM_STATUS(STATUS_PENDING),
        KM_STATUS(STATUS_REPARSE),
        KM_STATUS(STATUS_MORE_ENTRIES),
        KM_STATUS(STATUS_NOT_ALL_ASSIGNED),
        KM_STATUS(STATUS_SOME_NOT_MAPPED),
        KM_STATUS(STATUS_BUFFER_ALL_ZEROS),
        KM_STATUS(STATUS_OBJECT_NAME_EXISTS),
        KM_STATUS(STATUS_GUARD_PAGE_VIOLATION),
        KM_STATUS(STATUS_DATATYPE_MISALIGNMENT),
        KM_STATUS(STATUS_BREAKPOINT),
        KM_STATUS(STATUS_SINGLE_STEP),
        KM_STATUS(STATUS_BUFFER_OVERFLOW),
        KM_STATUS(STATUS_NO_MORE_FILES),
        KM_STATUS(STATUS_DEVICE_POWERED_OFF),
        KM_STATUS(STATUS_DEVICE_BUSY),
        KM_STATUS(STATUS_NO_MORE_ENTRIES),
        KM_STATUS(STATUS_UNSUCCESSFUL),
        KM_STATUS(STATUS_NOT_IMPLEMENTED),
        KM_STATUS(STATUS_INVALID_INFO_CLASS),
        KM_STATUS(STATUS_INFO_LENGTH_MISMATCH),
        KM_STATUS(STATUS_ACCESS_VIOLATION),
        KM_STATUS(STATUS_INVALID_HANDLE),
        KM_STATUS(STATUS_INVALID_PARAMETER),
        KM_STATUS(STATUS_NO_SUCH_DEVICE),
        KM_STATUS(STATUS_NO_SUCH_FILE),
        KM_STATUS(STATUS_INVALID_DEVICE_REQUEST),
        KM_STATUS(STATUS_END_OF_FILE),
        KM_STATUS(STATUS_MORE_PROCESSING_REQUIRED),
        KM_STATUS(STATUS_NO_MEMORY),
        KM_STATUS(STATUS_ACCESS_DENIED),
        KM_STATUS(STATUS_BUFFER_TOO_SMALL),
        KM_STATUS(STATUS_OBJECT_TYPE_MISMATCH),
        KM_STATUS(STATUS_OBJECT_NAME_INVALID),
        KM_STATUS(STATUS_OBJECT_NAME_NOT_FOUND),
        KM_STATUS(STATUS_OBJECT_NAME_COLLISION),
        KM_STATUS(STATUS_OBJECT_PATH_INVALID),
        KM_STATUS(STATUS_OBJECT_PATH_NOT_FOUND),
        KM_STATUS(STATUS_OBJECT_PATH_SYNTAX_BAD),
        KM_STATUS(STATUS_DATA_ERROR),
        KM_STATUS(STATUS_MUTANT_NOT_OWNED),
        KM_STATUS(STATUS_SEMAPHORE_LIMIT_EXCEEDED),
        KM_STATUS(STATUS_DELETE_PENDING),
        KM_STATUS(STATUS_INTEGER_OVERFLOW),
        KM_STATUS(STATUS_INSUFFICIENT_RESOURCES),
        KM_STATUS(STATUS_DEVICE_NOT_CONNECTED),
        KM_STATUS(STATUS_DEVICE_NOT_READY),
        KM_STATUS(STATUS_IO_TIMEOUT),
        KM_STATUS(STATUS_NOT_SUPPORTED),
        KM_STATUS(STATUS_INTERNAL_ERROR),
        KM_STATUS(STATUS_INVALID_PARAMETER_1),
        KM_STATUS(STATUS_INVALID_PARAMETER_2),
        KM_STATUS(STATUS_INVALID_PARAMETER_3),
        KM_STATUS(STATUS_INVALID_PARAMETER_4),
        KM_STATUS(STATUS_CANCELLED),
        KM_STATUS(STATUS_CANNOT_DELETE),
        KM_STATUS(STATUS_KEY_DELETED),
        KM_STATUS(STATUS_CHILD_MUST_BE_VOLATILE),
        KM_STATUS(STATUS_INVALID_DEVICE_STATE),
        KM_STATUS(STATUS_INVALID_BUFFER_SIZE),
        KM_STATUS(STATUS_NOT_FOUND),
        KM_STATUS(STATUS_NO_MATCH),
        KM_STATUS(STATUS_PROPSET_NOT_FOUND),
        KM_STATUS(STATUS_DEVICE_REMOVED),
    };
#undef KM_STATUS
    // A linear scan in table order, which is what makes the first of two equal values win.
    for (const Named& n : table) {
        if (n.status == status)
            return n.name;
    }
    // Empty rather than null, so StatusText can test the first character directly.
    return "";
}

std::string StatusText(NTSTATUS status) {
    const char* name = StatusName(status);
    // The cast to ULONG stops a negative status from being sign-extended when widened to the
    // pointer-sized parameter of Hex.
    return name[0] ? std::string(name) : internal::Hex(ULONG(status));
}

void SetTraceSink(TraceSink sink) {
    traceSink.store(sink);
}

bool Tracing() {
    // Relaxed is enough because this is only a hint to skip building a line; Trace loads the sink
    // again before calling it.
    return traceSink.load(std::memory_order_relaxed) != nullptr;
}

void Trace(const std::string& line) {
    // Loaded once into a local, so a sink cleared by another thread after the test cannot turn the
    // call into one through null.
    if (TraceSink sink = traceSink.load())
        sink(line);
}

// Totals failures since the last ClearFaults; arming a mode does not reset it, though it empties
// the log.
size_t InjectedFailureCount() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().injected;
}

void internal::ResetFaults() {
    ClearFaults();
}

// Returns 0 on a thread that has made no fallible call. ClearFaults does not reset it.
size_t internal::LastFallibleCallNumber() {
    return lastCallNumber;
}

} // namespace km

// The one fault hook every fallible platform call goes through: it numbers
// and records each call and answers whether this one is to fail.
#include <atomic>

#include "internal.h"

namespace km {
namespace {

struct Rule {
  bool byTag = false;
  std::string call;  // by the call's name when not empty
  FaultSite site{};
  ULONG tag = 0;
  size_t skip = 0;
  size_t count = 0;
  size_t seen = 0;  // matching calls so far
};

struct FaultState {
  std::mutex lock;
  std::vector<FallibleCall> calls;
  size_t failNth = 0;  // 0: off
  std::vector<Rule> rules;
  size_t injected = 0;
  unsigned randomPerMille = 0;  // 0: off
  uint32_t randomState = 0;
};

std::atomic<TraceSink> traceSink{nullptr};
thread_local size_t lastCallNumber = 0;

// xorshift32: small, and the same sequence on every host for a seed.
uint32_t NextRandom(uint32_t &state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}


FaultState &State() {
  static FaultState state;
  return state;
}

void RestartNumbering(FaultState &s) { s.calls.clear(); }

}  // namespace

const char *FaultSiteName(FaultSite site) {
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
  return "?";
}

bool ShouldFail(FaultSite site, const char *what, ULONG tag) {
  FaultState &s = State();
  bool fail = false;
  size_t number = 0;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    number = s.calls.size() + 1;
    if (s.failNth != 0 && number == s.failNth) fail = true;
    for (Rule &rule : s.rules) {
      bool matches = !rule.call.empty() ? (what != nullptr && rule.call == what)
                     : rule.byTag       ? (site == FaultSite::PoolAllocation && tag == rule.tag)
                                        : (site == rule.site);
      if (!matches) continue;
      size_t index = rule.seen++;
      if (index >= rule.skip && index - rule.skip < rule.count) fail = true;
    }
    if (s.randomPerMille != 0 && site == FaultSite::PoolAllocation &&
        NextRandom(s.randomState) % 1000 < s.randomPerMille) {
      fail = true;
    }
    s.calls.push_back(FallibleCall{site, what ? what : "", tag, fail});
    if (fail) s.injected++;
  }
  lastCallNumber = number;
  // Pool allocations trace themselves, with their size and address. The
  // sink is called with no lock of the model held.
  if (Tracing() && site != FaultSite::PoolAllocation) {
    Trace(std::string("#") + std::to_string(number) + " " + (what ? what : "?") + " [" + FaultSiteName(site) + "]" +
          (fail ? " -> FAILED (injected)" : " -> may proceed"));
  }
  return fail;
}

size_t FallibleCallCount() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().calls.size();
}

std::vector<FallibleCall> FallibleCalls() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().calls;
}

void FailNth(size_t n) {
  FaultState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  RestartNumbering(s);
  s.failNth = n;
}

void FailSite(FaultSite site, size_t skip, size_t count) {
  FaultState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  RestartNumbering(s);
  Rule rule;
  rule.site = site;
  rule.skip = skip;
  rule.count = count;
  s.rules.push_back(rule);
}

void FailPoolTag(ULONG tag, size_t skip, size_t count) {
  FaultState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  RestartNumbering(s);
  Rule rule;
  rule.byTag = true;
  rule.tag = tag;
  rule.skip = skip;
  rule.count = count;
  s.rules.push_back(rule);
}

void FailCall(const std::string &what, size_t skip, size_t count) {
  FaultState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  RestartNumbering(s);
  Rule rule;
  rule.call = what;
  rule.skip = skip;
  rule.count = count;
  s.rules.push_back(rule);
}

void FailAllocationsAtRandom(unsigned perMille, uint32_t seed) {
  FaultState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  RestartNumbering(s);
  s.randomPerMille = perMille > 1000 ? 1000 : perMille;
  // xorshift never leaves 0; any seed, 0 included, gives a live state.
  s.randomState = seed * 2654435761u + 0x9E3779B9u;
  if (s.randomState == 0) s.randomState = 1;
}

void ClearFaults() {
  FaultState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.calls.clear();
  s.failNth = 0;
  s.rules.clear();
  s.injected = 0;
  s.randomPerMille = 0;
}

void SetTraceSink(TraceSink sink) { traceSink.store(sink); }

bool Tracing() { return traceSink.load(std::memory_order_relaxed) != nullptr; }

void Trace(const std::string &line) {
  if (TraceSink sink = traceSink.load()) sink(line);
}

size_t InjectedFailureCount() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().injected;
}

void internal::ResetFaults() { ClearFaults(); }

size_t internal::LastFallibleCallNumber() { return lastCallNumber; }

}  // namespace km

// The one fault hook every fallible platform call goes through: it numbers
// and records each call and answers whether this one is to fail.
#include "internal.h"

namespace km {
namespace {

struct Rule {
  bool byTag = false;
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
};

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
  std::lock_guard<std::mutex> guard(s.lock);
  bool fail = false;
  size_t number = s.calls.size() + 1;
  if (s.failNth != 0 && number == s.failNth) fail = true;
  for (Rule &rule : s.rules) {
    bool matches = rule.byTag ? (site == FaultSite::PoolAllocation && tag == rule.tag) : (site == rule.site);
    if (!matches) continue;
    size_t index = rule.seen++;
    if (index >= rule.skip && index - rule.skip < rule.count) fail = true;
  }
  s.calls.push_back(FallibleCall{site, what ? what : "", tag, fail});
  if (fail) s.injected++;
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

void ClearFaults() {
  FaultState &s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.calls.clear();
  s.failNth = 0;
  s.rules.clear();
  s.injected = 0;
}

size_t InjectedFailureCount() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().injected;
}

void internal::ResetFaults() { ClearFaults(); }

}  // namespace km

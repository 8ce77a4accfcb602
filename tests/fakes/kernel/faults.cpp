// Fault injection at the fake's registration and allocation calls.
#include <map>
#include <mutex>
#include <string>

#include "tests/fakes/kernel/internal.h"

namespace fk {
namespace {

// Counts calls per named site and makes a chosen one fail. fault_check counts each call and
// compares the count with the target that fault_inject set for the same site. One mutex covers the
// map of sites; the count of bad calls is a separate atomic.
struct site_state {
    int calls = 0;
    int fail_at = 0;
    int error = 0;
};
std::mutex fault_mutex;
std::map<std::string, site_state> sites;
std::atomic<uint64_t> bad_call_count;

} // namespace

void fault_inject(const char* site, int nth, int error)
{
    std::lock_guard g(fault_mutex);
    auto& s = sites[site];
    // With 3 calls counted, nth 1 gives a target of 4, so the very next call fails; the count then
    // moves past it, so the fault fires once.
    s.fail_at = s.calls + nth;
    s.error = error;
}

void fault_clear()
{
    std::lock_guard g(fault_mutex);
    sites.clear();
}

int fault_calls(const char* site)
{
    std::lock_guard g(fault_mutex);
    return sites[site].calls;
}

int fault_check(const char* site)
{
    std::lock_guard g(fault_mutex);
    auto& s = sites[site];
    s.calls++;
    return s.calls == s.fail_at ? s.error : 0;
}

void record_bad_call(const char* what)
{
    fprintf(stderr, "fake kernel: bad call: %s\n", what);
    bad_call_count++;
}

uint64_t bad_calls() { return bad_call_count.load(); }

} // namespace fk

// Runs tests several at a time, as CTest's -j does, while no two tests that
// name one resource lock run at once and a serial test runs alone.
#pragma once

#include <functional>
#include <vector>

#include "test_list.h"

namespace kiv_bundle {

// Calls run(i) for every index in order, on up to jobs threads at once; an
// index whose locks another running test holds waits, and the next that may
// run goes first. Returns when every run has returned, or, once stop() says
// so, when the running ones have.
void run_scheduled(const std::vector<const TestEntry *> &tests, unsigned jobs, const std::function<void(size_t)> &run,
                   const std::function<bool()> &stop);

} // namespace kiv_bundle

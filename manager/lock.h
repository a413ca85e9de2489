// The writers' lock of a Home: a file in the registry directory opened
// without sharing, so that managers that change the Home wait for each other
// and the system releases it when its holder dies.
#pragma once

#include <cstdint>
#include <string>

#include "problem.h"

namespace kiv_tools {

class Lock {
  public:
    Lock() = default;
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    // Waits up to wait_ms, even when the clock cannot be read.
    Problem acquire(const std::string &path, int64_t wait_ms);

  private:
    void *file_ = nullptr;
};

} // namespace kiv_tools

// Counts every heap allocation of the benchmark program: this executable
// replaces the global operator new.
#pragma once

#include <cstdint>

namespace corvessa::bench {

std::uint64_t allocation_count();

}  // namespace corvessa::bench

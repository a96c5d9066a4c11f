// The system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace vesk::random {

// Fills n bytes at p, or fails when the source cannot be read.
Status fill(void* p, std::size_t n);

// A secure random number; a failing source is an error.
Result<std::uint32_t> number();

}  // namespace vesk::random

// The handle value a refused open returns, by the short name the driver's tests use.
#pragma once

#include <cstdint>

#include "prtlink.h"

inline constexpr uint32_t kBad = PRT_INVALID_HANDLE_VALUE;

// Shared error values of the request client. A request that gets no answer in time
// returns this very value, so callers test it with Error::Is rather than by its text.
// Immutable after static initialisation; safe to read from any thread.
#pragma once

#include "vesklib/utils/error.h"

namespace vesk {

// "request timed out"
extern const Error ErrRequestTimedOut;

}  // namespace vesk

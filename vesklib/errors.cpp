/*
 * Defines the one shared value that marks a request time-out.
 */
#include "vesklib/errors.h"

namespace vesk {

const Error ErrRequestTimedOut("request timed out");

}  // namespace vesk

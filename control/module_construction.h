// How the driver builds a module: an error code thrown by the constructor
// (an int) is passed on unchanged; any other exception from inside ends the
// set-up with code 103.
#pragma once

#include <memory>
#include <utility>

#include "framework/error_codes.h"

namespace driver {

template <typename T, typename... Args>
std::unique_ptr<T> construct(Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (int) {
    throw;
  } catch (...) {
    throw err::kOtherException;
  }
}

}  // namespace driver

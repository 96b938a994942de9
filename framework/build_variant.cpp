/*
 * Keeps the one variant record callers share.
 */
#include "framework/build_variant.h"

// Built on first call, then changed by reference.
BuildVariant& build_variant() {
  static BuildVariant variant;
  return variant;
}

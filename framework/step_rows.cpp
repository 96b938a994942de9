/*
 * Holds the live keepers in one unlocked list, which constructors and destructors maintain and
 * both static calls walk.
 */
#include "framework/step_rows.h"

#include <algorithm>
#include <vector>

namespace {
std::vector<step_rows_keeper*>& keepers() {
  // Made on first use, so a keeper built during static initialisation finds it ready.
  static std::vector<step_rows_keeper*> list;
  return list;
}
}  // namespace

step_rows_keeper::step_rows_keeper() { keepers().push_back(this); }

step_rows_keeper::~step_rows_keeper() { std::erase(keepers(), this); }

void step_rows_keeper::mark_all_complete() {
  for (step_rows_keeper* k : keepers()) k->mark_rows_complete();
}

void step_rows_keeper::write_all_completed() noexcept {
  // A keeper made or deleted inside this loop could invalidate its iterators.
  for (step_rows_keeper* k : keepers()) {
    try {
      k->write_completed_rows();
    } catch (...) {
      // Its FATAL entry is written; the next output is tried.
    }
  }
}

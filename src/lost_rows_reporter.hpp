#pragma once
// For the tests only: the process's reporter of lost rows, replaced.
#include <memory>

#include "lost_rows.hpp"

namespace corvane {

// Installs `next` (not null) as the process's reporter and returns the one
// it replaced, so that a scoped replacement can put it back.
std::shared_ptr<LostRows> replace_lost_rows(std::shared_ptr<LostRows> next);

}  // namespace corvane

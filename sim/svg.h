// The session as a picture: one lane per member with its epochs, joins, the removal and the
// restart, frames delivered and refused per second, and the attacker's frames.
#pragma once

#include <string>

#include "sim/ledger.h"
#include "sim/options.h"

namespace zerv::sim {

std::string timeline_svg(const Options& options, const Ledger& ledger, bool pass);

}  // namespace zerv::sim

// The end-of-run report, as text for people and as JSON for programs.
#pragma once

#include <string>
#include <vector>

#include "sim/ledger.h"
#include "sim/options.h"

namespace zerv::sim {

std::string text_report(const Options& options, const Ledger& ledger,
                        const std::vector<std::string>& failures);
std::string json_report(const Options& options, const Ledger& ledger,
                        const std::vector<std::string>& failures);
// "verdict: PASS" or "verdict: FAIL: " and the reasons.
std::string verdict_line(const std::vector<std::string>& failures);

}  // namespace zerv::sim

// zerv-sim: a group session among several members over an in-memory network, driven through the
// library's C interface only, with a report and a verdict at the end.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/options.h"
#include "sim/report.h"
#include "sim/session.h"
#include "sim/svg.h"

int main(int argc, char** argv) {
  using namespace zerv::sim;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    std::fprintf(stderr, "zerv-sim: %s\n%s", options.error().c_str(), usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }

  // The bar only on a terminal: piped output stays clean for programs.
  const bool bar = isatty(STDOUT_FILENO) == 1;
  int shown = -1;
  auto progress = [&](double done) {
    const int percent = static_cast<int>(done * 100);
    if (!bar || percent == shown) return;
    shown = percent;
    const int filled = percent * 40 / 100;
    std::printf("\r[%s%s] %3d%% of simulated time",
                std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(40 - filled), '.').c_str(), percent);
    std::fflush(stdout);
  };

  Ledger ledger;
  {
    Session session(*options);
    ledger = session.run(progress);
  }
  if (bar) std::printf("\r%60s\r", "");
  const std::vector<std::string> failures = verdict_failures(ledger);

  if (!options->svg.empty()) {
    std::ofstream out(options->svg, std::ios::binary);
    out << timeline_svg(*options, ledger, failures.empty());
    if (!out) {
      std::fprintf(stderr, "zerv-sim: cannot write %s\n", options->svg.c_str());
      return 2;
    }
  }
  const std::string report = options->json ? json_report(*options, ledger, failures)
                                           : text_report(*options, ledger, failures);
  std::fputs(report.c_str(), stdout);
  return failures.empty() ? 0 : 1;
}

/*
 * Turns the simulator's command-line arguments into an Options value and builds the help text.
 * parse_options walks the arguments left to right, starting from the defaults in Options. A flag
 * that takes a value consumes the next argument through a local lambda, and each value is
 * range-checked before it is stored. The first bad argument ends the parse with a one-line error,
 * so the caller never receives a partly filled Options. The number and probability helpers share
 * one rule: the whole text must parse and the result must be finite.
 */
#include "sim/options.h"

#include <charconv>
#include <cmath>

namespace zerv::sim {
namespace {

constexpr int kMinMembers = 3;  // a creator, a member to remove and a member to restart
constexpr int kMaxMembers = 32;
// usage() and the --seconds error text spell out 3 and 600 themselves; they do not read
// kMinSeconds and kMaxSeconds.
constexpr double kMinSeconds = 3.0;
constexpr double kMaxSeconds = 600.0;

// Accepts text only if from_chars consumes all of it and the value is finite. "1.5x", an empty
// string and an out-of-range value fail the parse or the end check. "inf" and "nan" parse but are
// refused by isfinite. from_chars takes no leading '+' or whitespace, so " 2" is refused as well.
std::expected<double, std::string> number(std::string_view flag, std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::unexpected(std::string(flag) + ": not a number: " + std::string(text));
  }
  return v;
}

// A parse error passes through unchanged; otherwise the bound 0 ≤ p ≤ 0.5 is inclusive, so "0.5"
// is kept and "0.6" is refused.
std::expected<double, std::string> probability(std::string_view flag, std::string_view text) {
  auto v = number(flag, text);
  if (v && (*v < 0.0 || *v > 0.5)) {
    return std::unexpected(std::string(flag) + ": must lie between 0 and 0.5");
  }
  return v;
}

}  // namespace

std::string usage() {
  return "usage: zerv-sim [options]\n"
         "Simulates an end-to-end encrypted group session over an in-memory network, driving\n"
         "only the library's C interface, and prints a report with a verdict.\n"
         "\n"
         "  --members N     members of the session, " +
         std::to_string(kMinMembers) + " to " + std::to_string(kMaxMembers) +
         " (default 6)\n"
         "  --seconds S     simulated seconds, 3 to 600 (default 10)\n"
         "  --seed N        seed of the one random generator; equal seeds give equal runs\n"
         "                  (default 1)\n"
         "  --loss P        drop each media frame with probability P (0 to 0.5)\n"
         "  --reorder P     hold each media frame back behind later ones with probability P\n"
         "  --dup P         deliver each media frame twice with probability P\n"
         "  --attack        inject forged, replayed and edited frames at the members\n"
         "  --json          print the report as JSON instead of text\n"
         "  --svg FILE      draw the session's timeline into FILE\n"
         "  --help          this text\n";
}

// A later flag overwrites an earlier one, so "--loss 0.1 --loss 0.2" yields 0.2. Any argument that
// is not a known flag, including a stray positional value, ends the parse with an error.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Advances the shared index i past the consumed value, so the loop's own ++i lands on the next
    // flag. When "--seed" is the last argument it reports "--seed: needs a value" instead of
    // reading past the end.
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(std::string(flag) + ": needs a value");
      return args[++i];
    };
    // --help only sets a flag and parsing goes on, so a later bad argument still returns an error.
    if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--attack") {
      o.attack = true;
    } else if (flag == "--json") {
      o.json = true;
    } else if (flag == "--members" || flag == "--seconds" || flag == "--seed" || flag == "--loss" ||
               flag == "--reorder" || flag == "--dup" || flag == "--svg" || flag == "--fault") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (flag == "--svg") {
        // An empty value is refused here because an empty svg field means no picture is drawn.
        if (v->empty()) return std::unexpected("--svg: needs a file name");
        o.svg = std::string(*v);
      } else if (flag == "--fault") {
        if (*v == "corrupt") {
          o.fault = Fault::kCorrupt;
        } else if (*v == "drop") {
          o.fault = Fault::kDrop;
        } else {
          return std::unexpected("--fault: corrupt or drop");
        }
      } else if (flag == "--seed") {
        uint64_t s = 0;
        // Parses straight into uint64_t: a minus sign or a value above 2^64-1 makes from_chars
        // fail, and trailing text fails the end check.
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), s);
        if (ec != std::errc{} || end != v->data() + v->size()) {
          return std::unexpected("--seed: not an unsigned integer: " + std::string(*v));
        }
        o.seed = s;
      } else if (flag == "--members") {
        int n = 0;
        // A value like "4.5" stops from_chars at the '.', so the end check refuses it with the
        // same range message as an out-of-range count.
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        if (ec != std::errc{} || end != v->data() + v->size() || n < kMinMembers ||
            n > kMaxMembers) {
          return std::unexpected("--members: a whole number from " + std::to_string(kMinMembers) +
                                 " to " + std::to_string(kMaxMembers));
        }
        o.members = n;
      } else if (flag == "--seconds") {
        auto s = number(flag, *v);
        if (!s) return std::unexpected(s.error());
        // Both bounds are inclusive: 3 and 600 are accepted, 2.99 is not.
        if (*s < kMinSeconds || *s > kMaxSeconds) {
          return std::unexpected("--seconds: must lie between 3 and 600");
        }
        o.seconds = *s;
      } else {
        // Only --loss, --reorder and --dup reach this branch; the conditional chain below picks
        // which field takes the value.
        auto p = probability(flag, *v);
        if (!p) return std::unexpected(p.error());
        (flag == "--loss" ? o.loss : flag == "--reorder" ? o.reorder : o.dup) = *p;
      }
    } else {
      return std::unexpected("unknown option: " + std::string(flag));
    }
  }
  return o;
}

}  // namespace zerv::sim

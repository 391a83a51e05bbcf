#include "sim/svg.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace zerv::sim {
namespace {

constexpr double kLeft = 150;  // lane names and bar scales to the left of this
constexpr double kRight = 30;
constexpr double kWidth = 1100;
constexpr double kLane = 76;
constexpr double kBandTop = 8;  // the epoch band, from the top of its lane
constexpr double kBandHeight = 22;
constexpr double kBarHeight = 18;   // delivered frames, up from the line
constexpr double kDownHeight = 12;  // refused frames, down from it
constexpr double kTidSize = 9;      // font size of the transition labels
constexpr double kTidRow = 11;
constexpr size_t kTidRows = 3;
constexpr double kLegendRow = 20;
constexpr double kMinBarSlot = 12;  // pixels for one group of three bars

std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A generous estimate of the advance of sans-serif text: enough to keep labels apart and inside
// the picture.
double text_width(std::string_view text, double size) {
  return static_cast<double>(text.size()) * size * 0.62;
}

// Text that starts at x, moved left where it would run past the right edge.
std::string label(double x, double y, std::string_view text, double size,
                  std::string_view attributes = "") {
  x = std::max(4.0, std::min(x, kWidth - 4 - text_width(text, size)));
  return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(size) + "\"" +
         std::string(attributes) + ">" + esc(text) + "</text>\n";
}

// A colour light enough for black text on it: hue in degrees, lightness from 0 to 1.
std::string colour(double hue, double light) {
  hue = std::fmod(hue, 360.0);
  const double chroma = (1 - std::fabs(2 * light - 1)) * 0.65;
  const double side = chroma * (1 - std::fabs(std::fmod(hue / 60, 2) - 1));
  std::array<double, 3> rgb{};
  switch (static_cast<int>(hue / 60)) {
    case 0:
      rgb = {chroma, side, 0};
      break;
    case 1:
      rgb = {side, chroma, 0};
      break;
    case 2:
      rgb = {0, chroma, side};
      break;
    case 3:
      rgb = {0, side, chroma};
      break;
    case 4:
      rgb = {side, 0, chroma};
      break;
    default:
      rgb = {chroma, 0, side};
  }
  char buf[8];
  const auto byte = [&](double v) {
    return static_cast<int>(std::lround((v + light - chroma / 2) * 255));
  };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", byte(rgb[0]), byte(rgb[1]), byte(rgb[2]));
  return buf;
}

// Each epoch of a run its own colour: hues spread evenly round the circle and handed out with a
// stride near 0.38 of their number (the golden section), so that consecutive epochs lie far
// apart; neighbours on the circle differ in lightness too.
std::map<uint64_t, std::string> epoch_colours(const std::set<uint64_t>& epochs) {
  const size_t n = std::max<size_t>(epochs.size(), 1);
  size_t stride = std::max<size_t>(1, static_cast<size_t>(std::lround(0.382 * n)));
  while (std::gcd(stride, n) != 1) ++stride;
  std::map<uint64_t, std::string> out;
  size_t k = 0;
  for (uint64_t e : epochs) {
    const size_t slot = k++ * stride % n;
    out[e] = colour(200 + 360.0 * static_cast<double>(slot) / static_cast<double>(n),
                    slot % 2 == 0 ? 0.64 : 0.76);
  }
  return out;
}

// The smallest step, in seconds, that fits `span` seconds into at most `most` steps.
int step_for(double span, double most) {
  for (int s : {1, 2, 5, 10, 15, 30, 60, 120, 300}) {
    if (span / s <= most) return s;
  }
  return 600;
}

// 1, 2, 3, 4, 5, 6, 8, 10, 20, …: the first at or above v.
uint64_t round_scale(uint64_t v) {
  for (uint64_t p = 1;; p *= 10) {
    for (uint64_t m : {1, 2, 3, 4, 5, 6, 8}) {
      if (m * p >= v) return m * p;
    }
  }
}

std::string per(int seconds) {
  return seconds == 1 ? "per second" : "per " + std::to_string(seconds) + " s";
}

// Legend entries laid out left to right, wrapping at the right edge.
struct Legend {
  double x = kLeft, y = 0;
  std::string out;

  void item(std::string_view swatch_attributes, std::string_view text) {
    const double w = 16 + text_width(text, 11) + 18;
    if (x > kLeft && x + w > kWidth - kRight) {
      x = kLeft;
      y += kLegendRow;
    }
    out += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"12\" height=\"12\" " +
           std::string(swatch_attributes) + "/>";
    out += label(x + 16, y + 10, text, 11);
    x += w;
  }
  void next_row() {
    x = kLeft;
    y += kLegendRow;
  }
};

}  // namespace

std::string timeline_svg(const Options& o, const Ledger& l, bool pass) {
  // The drawing runs to the end of the session, past the end of media when group changes went on.
  const Micros media_end = std::max<Micros>(l.end, 1);
  const Micros last = std::max(session_end(l), media_end);
  const double last_s = static_cast<double>(last) / kSecond;
  const int tick = step_for(last_s, 14);
  const Micros shown = static_cast<Micros>(std::ceil(last_s / tick)) * tick * kSecond;
  const double span = kWidth - kLeft - kRight;
  auto x = [&](Micros t) {
    return kLeft +
           span * static_cast<double>(std::clamp<Micros>(t, 0, shown)) / static_cast<double>(shown);
  };
  const bool past_media = last > media_end;

  std::string s;
  char head[256];
  std::snprintf(head, sizeof head,
                "zerv-sim: %d members, %.1f s of media, seed %llu, loss %.2f, reorder %.2f, "
                "dup %.2f, attack %s - %s",
                o.members, o.seconds, static_cast<unsigned long long>(o.seed), o.loss, o.reorder,
                o.dup, o.attack ? "on" : "off", pass ? "PASS" : "FAIL");
  s += label(10, 20, head, 14, " font-weight=\"bold\"");
  double axis = 44;
  if (past_media) {
    char note[200];
    std::snprintf(note, sizeof note,
                  "Media stopped at %.1f s (dashed line); the group changes queued by then went "
                  "on until %.2f s.",
                  static_cast<double>(media_end) / kSecond, last_s);
    s += label(10, 38, note, 11, " fill=\"#333\"");
    axis = 58;
  }

  // Transition labels: in up to three rows, each where it does not run into the one before it;
  // one that fits nowhere is left out (its column's tooltip still names it).
  std::array<double, kTidRows> row_end;
  row_end.fill(-std::numeric_limits<double>::infinity());
  std::vector<std::pair<size_t, size_t>> placed;  // transition, row
  for (size_t k = 0; k < l.transitions.size(); ++k) {
    const double x0 = x(l.transitions[k].prepared);
    const double w = text_width("tid " + std::to_string(l.transitions[k].transition_id), kTidSize);
    if (x0 + w > kWidth - 2) continue;
    for (size_t r = 0; r < kTidRows; ++r) {
      if (row_end[r] + 3 <= x0) {
        row_end[r] = x0 + w;
        placed.emplace_back(k, r);
        break;
      }
    }
  }
  size_t rows = 0;
  for (const auto& [k, r] : placed) rows = std::max(rows, r + 1);
  const double tid_base = axis + 14;
  const double top = rows == 0 ? axis + 8 : tid_base + kTidRow * static_cast<double>(rows - 1) + 6;
  const double lanes_end = top + kLane * static_cast<double>(l.members.size());

  // Time axis.
  s += "<g stroke=\"#999\">\n";
  for (Micros t = 0; t <= shown; t += tick * kSecond) {
    s += "<line x1=\"" + num(x(t)) + "\" y1=\"" + num(axis + 4) + "\" x2=\"" + num(x(t)) +
         "\" y2=\"" + num(lanes_end) + "\" stroke-dasharray=\"1,4\"/>\n";
  }
  s += "</g>\n<g fill=\"#555\" text-anchor=\"middle\">\n";
  for (Micros t = 0; t <= shown; t += tick * kSecond) {
    s += "<text class=\"tick\" x=\"" + num(x(t)) + "\" y=\"" + num(axis) + "\">" +
         std::to_string(t / kSecond) + "s</text>\n";
  }
  s += "</g>\n";

  // Transitions: from PREPARE to EXECUTE, across all lanes.
  for (const TransitionRecord& t : l.transitions) {
    const Micros done = t.executed >= 0 ? t.executed : last;
    const std::string tip = "tid " + std::to_string(t.transition_id) + ": " + t.change + " " +
                            l.members[static_cast<size_t>(t.subject)].name + " -> epoch " +
                            std::to_string(t.to_epoch);
    s += "<rect x=\"" + num(x(t.prepared)) + "\" y=\"" + num(top) + "\" width=\"" +
         num(std::max(1.5, x(done) - x(t.prepared))) + "\" height=\"" + num(lanes_end - top) +
         "\" fill=\"#6c757d\" fill-opacity=\"0.25\"><title>" + esc(tip) + "</title></rect>\n";
  }
  if (!placed.empty()) s += label(10, tid_base, "transitions", kTidSize, " fill=\"#555\"");
  for (const auto& [k, r] : placed) {
    const TransitionRecord& t = l.transitions[k];
    s += "<text class=\"tid\" x=\"" + num(x(t.prepared)) + "\" y=\"" +
         num(tid_base + kTidRow * static_cast<double>(r)) + "\" font-size=\"" + num(kTidSize) +
         "\" fill=\"#333\">tid " + std::to_string(t.transition_id) + "</text>\n";
  }
  if (past_media) {
    s += "<line x1=\"" + num(x(media_end)) + "\" y1=\"" + num(axis + 4) + "\" x2=\"" +
         num(x(media_end)) + "\" y2=\"" + num(lanes_end) +
         "\" stroke=\"#333\" stroke-width=\"1.5\" stroke-dasharray=\"6,3\"/>\n";
  }

  // Frames per bucket of seconds: buckets wide enough for three bars. Delivered frames go up and
  // refused ones down, each on its own scale (refusals are few beside deliveries), the same for
  // every lane.
  const int bucket = step_for(last_s, span / kMinBarSlot);
  std::vector<std::vector<SecondCounts>> counts(l.members.size());
  uint64_t peak_up = 1, peak_down = 0;
  for (size_t i = 0; i < l.members.size(); ++i) {
    for (size_t sec = 0; sec < l.members[i].per_second.size(); ++sec) {
      const size_t b = sec / static_cast<size_t>(bucket);
      if (counts[i].size() <= b) counts[i].resize(b + 1);
      const SecondCounts& c = l.members[i].per_second[sec];
      counts[i][b].delivered += c.delivered;
      counts[i][b].rejected += c.rejected;
      counts[i][b].attacks += c.attacks;
    }
    for (const SecondCounts& c : counts[i]) {
      peak_up = std::max(peak_up, c.delivered);
      peak_down = std::max({peak_down, c.rejected, c.attacks});
    }
  }
  const uint64_t scale_up = round_scale(peak_up), scale_down = round_scale(peak_down);
  const std::string unit = bucket == 1 ? "/s" : "/" + std::to_string(bucket) + " s";
  const std::string up_text = std::to_string(scale_up) + unit;
  const std::string down_text = std::to_string(scale_down) + unit;

  std::set<uint64_t> epochs;
  for (const MemberRecord& m : l.members) {
    for (const auto& [t, e] : m.epochs) epochs.insert(e);
  }
  const std::map<uint64_t, std::string> colours = epoch_colours(epochs);

  // Lanes.
  for (size_t i = 0; i < l.members.size(); ++i) {
    const MemberRecord& m = l.members[i];
    const double y = top + kLane * static_cast<double>(i);
    const double band = y + kBandTop, band_h = kBandHeight;
    s += "<g>\n";
    s += label(10, y + 22, m.name, 11, " font-weight=\"bold\"");
    s += label(10, y + 36, "id " + std::to_string(m.id) + ", " + m.role, 11, " fill=\"#555\"");
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y + kLane) + "\" x2=\"" +
         num(kWidth - kRight) + "\" y2=\"" + num(y + kLane) + "\" stroke=\"#ddd\"/>\n";
    // Epoch bands: from entering an epoch to the next one, the removal or the end.
    for (size_t k = 0; k < m.epochs.size(); ++k) {
      const auto [from, epoch] = m.epochs[k];
      Micros to =
          k + 1 < m.epochs.size() ? m.epochs[k + 1].first : (m.removed_at ? *m.removed_at : last);
      if (m.restart && from <= m.restart->first && to > m.restart->first) {
        to = m.restart->first;  // the restart interrupts the epoch band
      }
      const double w = std::max(1.0, x(to) - x(from));
      const std::string name = "e" + std::to_string(epoch);
      s += "<rect class=\"epoch e" + std::to_string(epoch) + "\" x=\"" + num(x(from)) + "\" y=\"" +
           num(band) + "\" width=\"" + num(w) + "\" height=\"" + num(band_h) + "\" fill=\"" +
           colours.at(epoch) + "\" stroke=\"#333\" stroke-width=\"0.5\"><title>" +
           esc(m.name + ": epoch " + std::to_string(epoch)) + "</title></rect>\n";
      if (w > text_width(name, 10) + 4) {
        s += "<text x=\"" + num(x(from) + 2) + "\" y=\"" + num(band + 15) + "\" font-size=\"10\">" +
             name + "</text>\n";
      }
    }
    if (m.restart) {
      // Down, then back at the same epoch until the pending transition executes.
      const Micros down = m.restart->first, up = m.restart->second;
      Micros back_until = last;
      for (const auto& [t, e] : m.epochs) {
        if (t > up) {
          back_until = t;
          break;
        }
      }
      s += "<rect x=\"" + num(x(down)) + "\" y=\"" + num(band) + "\" width=\"" +
           num(std::max(2.0, x(up) - x(down))) + "\" height=\"" + num(band_h) +
           "\" fill=\"black\"><title>" + esc(m.name + " restarts") + "</title></rect>\n";
      s += "<rect x=\"" + num(x(up)) + "\" y=\"" + num(band) + "\" width=\"" +
           num(std::max(1.0, x(back_until) - x(up))) + "\" height=\"" + num(band_h) +
           "\" fill=\"#eee\" stroke=\"#333\" stroke-width=\"0.5\"/>\n";
      s += label(x(down), band - 1, "restart (state restored)", 10, " fill=\"black\"");
    }
    if (m.joined_at) s += label(x(*m.joined_at), band - 1, "joined", 10, " fill=\"#1d6f42\"");
    if (m.removed_at) {
      s += label(x(*m.removed_at) + 2, band + 15, "removed", 11,
                 " fill=\"#b00020\" font-weight=\"bold\"");
    }

    // Frames under the band: delivered up, refused (late or copies) and attack frames down.
    const double base = band + band_h + 6 + kBarHeight;
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(base) + "\" x2=\"" + num(kWidth - kRight) +
         "\" y2=\"" + num(base) + "\" stroke=\"#bbb\" stroke-width=\"0.5\"/>\n";
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(base - kBarHeight) + "\" x2=\"" +
         num(kWidth - kRight) + "\" y2=\"" + num(base - kBarHeight) +
         "\" stroke=\"#ddd\" stroke-width=\"0.5\" stroke-dasharray=\"2,3\"/>\n";
    s += "<g fill=\"#777\" font-size=\"8\" text-anchor=\"end\">";
    s += "<text class=\"scale\" x=\"" + num(kLeft - 4) + "\" y=\"" + num(base - kBarHeight + 6) +
         "\">" + esc(up_text) + "</text>";
    if (peak_down > 0) {
      s += "<text class=\"scale\" x=\"" + num(kLeft - 4) + "\" y=\"" + num(base + kDownHeight) +
           "\">" + esc(down_text) + "</text>";
    }
    s += "</g>\n";
    const double slot = span * static_cast<double>(bucket * kSecond) / static_cast<double>(shown);
    const double w = std::max(1.0, (slot - 2) / 3);
    auto up = [&](uint64_t n) {
      return kBarHeight * static_cast<double>(n) / static_cast<double>(scale_up);
    };
    auto down = [&](uint64_t n) {
      return kDownHeight * static_cast<double>(n) / static_cast<double>(scale_down);
    };
    for (size_t b = 0; b < counts[i].size(); ++b) {
      const SecondCounts& c = counts[i][b];
      const Micros from = static_cast<Micros>(b) * bucket * kSecond;
      const double x0 = x(from) + 1;
      const std::string tip = m.name + ", " + std::to_string(from / kSecond) + "s to " +
                              std::to_string(from / kSecond + bucket) +
                              "s: " + std::to_string(c.delivered) + " delivered, " +
                              std::to_string(c.rejected) + " refused (late or copies), " +
                              std::to_string(c.attacks) + " attack frames refused";
      s += "<g><title>" + esc(tip) + "</title>";
      s += "<rect x=\"" + num(x0) + "\" y=\"" + num(base - up(c.delivered)) + "\" width=\"" +
           num(w) + "\" height=\"" + num(up(c.delivered)) + "\" fill=\"#2a9d8f\"/>";
      if (c.rejected > 0) {
        s += "<rect x=\"" + num(x0 + w) + "\" y=\"" + num(base) + "\" width=\"" + num(w) +
             "\" height=\"" + num(down(c.rejected)) + "\" fill=\"#adb5bd\"/>";
      }
      if (c.attacks > 0) {
        s += "<rect x=\"" + num(x0 + 2 * w) + "\" y=\"" + num(base) + "\" width=\"" + num(w) +
             "\" height=\"" + num(down(c.attacks)) + "\" fill=\"#e63946\"/>";
      }
      s += "</g>\n";
    }
    s += "</g>\n";
  }

  // Attack frames: a red tick where each one hit.
  if (!l.attack.marks.empty()) {
    s += "<g stroke=\"#e63946\" stroke-width=\"1\">\n";
    for (const auto& [t, member] : l.attack.marks) {
      const double y = top + kLane * member + kBandTop + kBandHeight;  // under the epoch band
      s += "<line x1=\"" + num(x(t)) + "\" y1=\"" + num(y) + "\" x2=\"" + num(x(t)) + "\" y2=\"" +
           num(y + 4) + "\"/>\n";
    }
    s += "</g>\n";
  }

  // Legend: every epoch with its colour, then the marks.
  Legend legend;
  legend.y = lanes_end + 20;
  for (uint64_t e : epochs) {
    legend.item("fill=\"" + colours.at(e) + "\" stroke=\"#333\" stroke-width=\"0.5\"",
                "epoch " + std::to_string(e));
  }
  legend.next_row();
  legend.item("fill=\"#6c757d\" fill-opacity=\"0.25\"", "transition (PREPARE to EXECUTE)");
  legend.item("fill=\"#2a9d8f\"", "frames delivered " + per(bucket));
  legend.item("fill=\"#adb5bd\"", "frames refused: late or copies");
  legend.item("fill=\"#e63946\"", "attack frames refused (ticks: injected)");
  legend.item("fill=\"black\"", "restart: down");
  legend.item("fill=\"#eee\" stroke=\"#333\" stroke-width=\"0.5\"",
              "restored, waiting for its key update");
  legend.next_row();
  legend.out += label(kLeft, legend.y + 10,
                      "Bars, on one scale for every lane: frames delivered " + per(bucket) +
                          " up from the line (" + up_text + " at the dotted line).",
                      11, " fill=\"#333\"");
  if (peak_down > 0) {
    legend.next_row();
    legend.out += label(kLeft, legend.y + 10,
                        "Frames refused " + per(bucket) + " down from the line, on a scale of " +
                            down_text + " at full length.",
                        11, " fill=\"#333\"");
  }
  const double height = legend.y + 24;

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
         num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
         "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  svg += "<title>zerv-sim session timeline</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  return svg + s + legend.out + "</svg>\n";
}

}  // namespace zerv::sim

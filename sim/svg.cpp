#include "sim/svg.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace zerv::sim {
namespace {

constexpr double kLeft = 150;
constexpr double kRight = 30;
constexpr double kWidth = 1100;
constexpr double kTop = 70;
constexpr double kLane = 70;
constexpr const char* kPalette[] = {"#8ecae6", "#ffb703", "#90be6d", "#cdb4db",
                                    "#f4a261", "#a8dadc", "#e9c46a", "#b5e48c"};

std::string esc(const std::string& s) {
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

const char* colour(uint64_t epoch) { return kPalette[epoch % std::size(kPalette)]; }

}  // namespace

std::string timeline_svg(const Options& o, const Ledger& l, bool pass) {
  const double end = static_cast<double>(std::max<Micros>(l.end, 1));
  const double span = kWidth - kLeft - kRight;
  auto x = [&](Micros t) {
    return kLeft + span * std::clamp(static_cast<double>(t), 0.0, end) / end;
  };
  const double height = kTop + kLane * static_cast<double>(l.members.size()) + 90;
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" +
       num(height) + "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
       "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  s += "<title>zerv-sim session timeline</title>\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  char head[256];
  std::snprintf(head, sizeof head,
                "zerv-sim: %d members, %.1f s, seed %llu, loss %.2f, reorder %.2f, dup %.2f, "
                "attack %s - %s",
                o.members, o.seconds, static_cast<unsigned long long>(o.seed), o.loss, o.reorder,
                o.dup, o.attack ? "on" : "off", pass ? "PASS" : "FAIL");
  s += "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">" + esc(head) + "</text>\n";

  // Time axis, one tick per second.
  const double axis = kTop - 10;
  s += "<g stroke=\"#999\">\n";
  for (Micros t = 0; t <= l.end; t += kSecond) {
    s += "<line x1=\"" + num(x(t)) + "\" y1=\"" + num(axis) + "\" x2=\"" + num(x(t)) + "\" y2=\"" +
         num(height - 80) + "\" stroke-dasharray=\"1,4\"/>\n";
  }
  s += "</g>\n<g fill=\"#555\" text-anchor=\"middle\">\n";
  for (Micros t = 0; t <= l.end; t += kSecond) {
    s += "<text x=\"" + num(x(t)) + "\" y=\"" + num(axis - 4) + "\">" +
         std::to_string(t / kSecond) + "s</text>\n";
  }
  s += "</g>\n";

  // Transitions: from PREPARE to EXECUTE, across all lanes.
  for (const TransitionRecord& t : l.transitions) {
    const Micros done = t.executed >= 0 ? t.executed : l.end;
    const std::string label = "tid " + std::to_string(t.transition_id) + ": " + t.change + " " +
                              l.members[static_cast<size_t>(t.subject)].name + " -> epoch " +
                              std::to_string(t.to_epoch);
    s += "<rect x=\"" + num(x(t.prepared)) + "\" y=\"" + num(kTop) + "\" width=\"" +
         num(std::max(1.5, x(done) - x(t.prepared))) + "\" height=\"" +
         num(kLane * static_cast<double>(l.members.size())) +
         "\" fill=\"#6c757d\" fill-opacity=\"0.25\"><title>" + esc(label) + "</title></rect>\n";
    s += "<text x=\"" + num(x(t.prepared)) + "\" y=\"" + num(kTop - 28) +
         "\" font-size=\"9\" fill=\"#333\">" + esc("tid " + std::to_string(t.transition_id)) +
         "</text>\n";
  }

  // Lanes.
  for (size_t i = 0; i < l.members.size(); ++i) {
    const MemberRecord& m = l.members[i];
    const double y = kTop + kLane * static_cast<double>(i);
    const double band = y + 8, band_h = 22;
    s += "<g>\n";
    s += "<text x=\"10\" y=\"" + num(y + 22) + "\" font-weight=\"bold\">" + esc(m.name) +
         "</text>\n";
    s += "<text x=\"10\" y=\"" + num(y + 36) + "\" fill=\"#555\">id " + std::to_string(m.id) +
         ", " + esc(m.role) + "</text>\n";
    s += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y + kLane) + "\" x2=\"" +
         num(kWidth - kRight) + "\" y2=\"" + num(y + kLane) + "\" stroke=\"#ddd\"/>\n";
    // Epoch bands: from entering an epoch to the next one, the removal or the end.
    for (size_t k = 0; k < m.epochs.size(); ++k) {
      const auto [from, epoch] = m.epochs[k];
      Micros to =
          k + 1 < m.epochs.size() ? m.epochs[k + 1].first : (m.removed_at ? *m.removed_at : l.end);
      if (m.restart && from <= m.restart->first && to > m.restart->first) {
        to = m.restart->first;  // the restart interrupts the epoch band
      }
      const double w = std::max(1.0, x(to) - x(from));
      s += "<rect x=\"" + num(x(from)) + "\" y=\"" + num(band) + "\" width=\"" + num(w) +
           "\" height=\"" + num(band_h) + "\" fill=\"" + colour(epoch) +
           "\" stroke=\"#333\" stroke-width=\"0.5\"><title>" +
           esc(m.name + ": epoch " + std::to_string(epoch)) + "</title></rect>\n";
      if (w > 28) {
        s += "<text x=\"" + num(x(from) + 3) + "\" y=\"" + num(band + 15) + "\">e" +
             std::to_string(epoch) + "</text>\n";
      }
    }
    if (m.restart) {
      // Down, then back at the same epoch until the pending transition executes.
      const Micros down = m.restart->first, up = m.restart->second;
      Micros back_until = l.end;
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
      s += "<text x=\"" + num(x(down)) + "\" y=\"" + num(band - 1) +
           "\" fill=\"black\" font-size=\"10\">restart (state restored)</text>\n";
    }
    if (m.joined_at) {
      s += "<text x=\"" + num(x(*m.joined_at)) + "\" y=\"" + num(band - 1) +
           "\" fill=\"#1d6f42\" font-size=\"10\">joined</text>\n";
    }
    if (m.removed_at) {
      s += "<text x=\"" + num(x(*m.removed_at) + 2) + "\" y=\"" + num(band + 15) +
           "\" fill=\"#b00020\" font-weight=\"bold\">removed</text>\n";
    }
    // Frames per second under the band: delivered up, refused down.
    uint64_t peak = 1;
    for (const SecondCounts& c : m.per_second) {
      peak = std::max({peak, c.delivered, c.rejected + c.attacks});
    }
    const double base = band + band_h + 18;
    const double slot = span * static_cast<double>(kSecond) / end;
    for (size_t sec = 0; sec < m.per_second.size(); ++sec) {
      const SecondCounts& c = m.per_second[sec];
      const double x0 = x(static_cast<Micros>(sec) * kSecond) + 1;
      const double w = std::max(1.0, slot / 3 - 1);
      const double hd = 16.0 * static_cast<double>(c.delivered) / static_cast<double>(peak);
      const double hr = 16.0 * static_cast<double>(c.rejected) / static_cast<double>(peak);
      const double ha = 16.0 * static_cast<double>(c.attacks) / static_cast<double>(peak);
      const std::string tip = m.name + ", second " + std::to_string(sec) + ": " +
                              std::to_string(c.delivered) + " delivered, " +
                              std::to_string(c.rejected) + " refused (late or copies), " +
                              std::to_string(c.attacks) + " attack frames refused";
      s += "<g><title>" + esc(tip) + "</title>";
      s += "<rect x=\"" + num(x0) + "\" y=\"" + num(base - hd) + "\" width=\"" + num(w) +
           "\" height=\"" + num(hd) + "\" fill=\"#2a9d8f\"/>";
      s += "<rect x=\"" + num(x0 + w) + "\" y=\"" + num(base - hr) + "\" width=\"" + num(w) +
           "\" height=\"" + num(hr) + "\" fill=\"#adb5bd\"/>";
      s += "<rect x=\"" + num(x0 + 2 * w) + "\" y=\"" + num(base - ha) + "\" width=\"" + num(w) +
           "\" height=\"" + num(ha) + "\" fill=\"#e63946\"/></g>\n";
    }
    s += "</g>\n";
  }

  // Attack frames: a red tick where each one hit.
  if (!l.attack.marks.empty()) {
    s += "<g stroke=\"#e63946\" stroke-width=\"1\">\n";
    for (const auto& [t, member] : l.attack.marks) {
      const double y = kTop + kLane * member + 4;
      s += "<line x1=\"" + num(x(t)) + "\" y1=\"" + num(y) + "\" x2=\"" + num(x(t)) + "\" y2=\"" +
           num(y + 4) + "\"/>\n";
    }
    s += "</g>\n";
  }

  // Legend: every epoch with its colour, then the marks.
  std::set<uint64_t> epochs;
  for (const MemberRecord& m : l.members) {
    for (const auto& [t, e] : m.epochs) epochs.insert(e);
  }
  double lx = kLeft;
  const double ly = height - 60;
  for (uint64_t e : epochs) {
    s += "<rect x=\"" + num(lx) + "\" y=\"" + num(ly) + "\" width=\"12\" height=\"12\" fill=\"" +
         colour(e) + "\" stroke=\"#333\" stroke-width=\"0.5\"/>";
    s += "<text x=\"" + num(lx + 16) + "\" y=\"" + num(ly + 10) + "\">epoch " + std::to_string(e) +
         "</text>\n";
    lx += 70;
  }
  const double ky = height - 35;
  s += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(ky) +
       "\" width=\"12\" height=\"12\" fill=\"#6c757d\" fill-opacity=\"0.25\"/><text x=\"" +
       num(kLeft + 16) + "\" y=\"" + num(ky + 10) + "\">transition (PREPARE to EXECUTE)</text>\n";
  s += "<rect x=\"" + num(kLeft + 220) + "\" y=\"" + num(ky) +
       "\" width=\"12\" height=\"12\" fill=\"#2a9d8f\"/><text x=\"" + num(kLeft + 236) + "\" y=\"" +
       num(ky + 10) + "\">delivered per second</text>\n";
  s += "<rect x=\"" + num(kLeft + 380) + "\" y=\"" + num(ky) +
       "\" width=\"12\" height=\"12\" fill=\"#adb5bd\"/><text x=\"" + num(kLeft + 396) + "\" y=\"" +
       num(ky + 10) + "\">refused: late or copies</text>\n";
  s += "<rect x=\"" + num(kLeft + 550) + "\" y=\"" + num(ky) +
       "\" width=\"12\" height=\"12\" fill=\"#e63946\"/><text x=\"" + num(kLeft + 566) + "\" y=\"" +
       num(ky + 10) + "\">attack frames refused (ticks: injected)</text>\n";
  s += "</svg>\n";
  return s;
}

}  // namespace zerv::sim

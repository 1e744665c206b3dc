/*
 * Draws a ReportPlan as one self-contained SVG page: a heading with any warnings, then five panels
 * stacked below it. Small builder functions first turn the plan into PanelSpec values, which hold
 * labels, style names and one number per row, and svg_panel then draws any such spec without
 * knowing what it shows. A running y passes by reference through the heading, the legends and the
 * panels, and whatever is drawn moves it down, so the calls must keep the page's order. Series,
 * bands and marks are matched to the shared list of times by index and must be equally long.
 */
#include "report_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Page geometry, in CSS pixels.
constexpr int kPageWidth = 960;
// The left margin holds the value labels, which end 6 px before the plot. The plot is 960 - 72 -
// 24 = 864 px wide, and that width also decides when a line is thinned and when a legend wraps.
constexpr int kLeft = 72;
constexpr int kRight = 24;
constexpr int kPlotWidth = kPageWidth - kLeft - kRight;
constexpr int kPlotHeight = 150;
constexpr int kLineHeight = 17;
constexpr int kTickRoom = 34;  // below a plot: its time ticks and a gap
constexpr int kValueTicks = 7;
constexpr int kTimeTicks = 9;
// A width guess for laying out legends and wrapping warnings: 12 px
// sans-serif averages a little over half an em per character.
constexpr double kCharWidth = 6.6;
constexpr double kBoldCharWidth = 7.4;
constexpr int kSwatchWidth = 22;
constexpr int kLegendGap = 22;

// The buffer cuts very long results; tick_text switches to another format for huge steps before it
// gets here.
std::string fixed(double v, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// A tenth of a pixel is finer than the eye can tell and keeps the long lists of points short.
std::string px(double v) { return fixed(v, 1); }

// Characters as XML text: the markup characters escaped, the control
// characters XML forbids dropped, and bytes that are not UTF-8 replaced, so
// that a browser shows the page whatever a path holds.
std::string xml_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '&')
        out += "&amp;";
      else if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else if (c == '"')
        out += "&quot;";
      else if (c >= 0x20 || c == '\t')
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A well-formed sequence of 2 to 4 bytes, no overlong forms, no
    // surrogates, nothing past U+10FFFF.
    const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // The length is checked against the end of the text before the loop reads the following bytes,
    // so a sequence cut off at the end is refused without reading past it.
    bool valid = length > 0 && c <= 0xF4 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && length >= 3) {
      // The second byte settles the remaining cases: after E0 or F0 a low value would be overlong,
      // after ED a high one would be a surrogate, and after F4 a high one would lie past U+10FFFF.
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0) && !(c == 0xF0 && d < 0x90) &&
              !(c == 0xF4 && d >= 0x90);
    }
    if (valid) {
      out.append(text, i, static_cast<size_t>(length));
      i += static_cast<size_t>(length);
    } else {
      // This is U+FFFD, the replacement character. Skipping a single byte, not the supposed
      // length, lets a good character right behind a broken one survive.
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

// Words laid into lines of at most `columns` characters.
std::vector<std::string> wrapped(const std::string& text, size_t columns) {
  // Lengths are counted in bytes, so a line with characters such as the degree sign breaks
  // slightly early, which errs on the side of fitting.
  std::vector<std::string> lines;
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // A word longer than `columns` is not split: it gets a line of its own that runs over. The
    // test for an empty line avoids pushing a blank line before such a word.
    if (!line.empty() && line.size() + 1 + word.size() > columns) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// An estimate, since no font is at hand: ten characters count as 66 px, whatever they are.
double text_width(const std::string& text) {
  // UTF-8 continuation bytes take no room of their own.
  size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return static_cast<double>(chars) * kCharWidth;
}

// --- what a panel shows -------------------------------------------------------

// A line against time, one value per report row; a value that is not
// finite leaves a gap.
struct Series {
  // The style in this and the structs below is the name of a class in kStyle. It is a plain
  // pointer that is not owned, so it must point to text that outlives the panel, as a literal
  // does.
  std::string label;
  const char* style;
  std::vector<double> values;
};

// A shaded region around a line: from lo to hi at each row.
struct Band {
  std::string label;
  const char* style;
  std::vector<double> lo, hi;
};

// Rows marked across the whole plot, each run of marked rows as one span.
struct Marks {
  std::string label;
  const char* style;
  std::vector<bool> marked;
};

// A panel as pure data. Entries are drawn and listed in the legend in the order they were added,
// so later series lie on top of earlier ones.
struct PanelSpec {
  std::string title;
  std::string unit;
  std::vector<Series> series;
  std::vector<Band> bands;
  std::vector<Marks> marks;
  bool from_zero = false;  // a magnitude: the axis starts at 0
};

// Keeps the rows' order and gives exactly one value per row, NaN included, which is what lets the
// drawing code pair values with times by index.
template <typename F>
std::vector<double> column(const ReportPlan& plan, F value) {
  std::vector<double> out;
  out.reserve(plan.rows.size());
  for (const ReportRow& r : plan.rows) out.push_back(value(r));
  return out;
}

// A NaN mean comes from a plan without a single measured step.
std::string mean_text(double mean) {
  if (!std::isfinite(mean)) return "not measured";
  char text[32];
  snprintf(text, sizeof text, "mean %.3g", mean);
  return text;
}

// Under crop max every moved frame shows a border, which the heading says
// once instead of marking them all.
std::vector<Marks> border_marks(const ReportPlan& plan, bool crop_max) {
  // Returning no Marks at all, rather than unmarked ones, also keeps the item out of the legend.
  if (plan.border_frames == 0 || crop_max) return {};
  std::vector<bool> marked;
  for (const ReportRow& r : plan.rows) marked.push_back(r.border);
  return {Marks{"borders show", "border", marked}};
}

// Around the camera path, how far the optimal path was allowed to stray
// from it: where the planned path touches this band's edge, the crop
// held it back.
template <typename F>
Band held_band(const ReportPlan& plan, double held, const char* unit, F camera) {
  // Margins below 1 get three decimals because a rotation margin can be a fraction of a degree:
  // 0.25 reads 0.250, while 12.34 reads 12.3. `held` and `camera` must already be in the unit that
  // the panel plots.
  return {"planned within: camera path \xc2\xb1 " + fixed(held, held < 1 ? 3 : 1) + unit +
              ", what the crop allows the optimal path",
          "held", column(plan, [&](const ReportRow& r) { return camera(r) - held; }),
          column(plan, [&](const ReportRow& r) { return camera(r) + held; })};
}

// The first thing a user wants to see: how much the picture still moves.
PanelSpec motion_panel(const ReportPlan& plan) {
  PanelSpec p;
  p.title = "Frame-to-frame motion";
  p.unit = "px per frame, at the input's scale";
  p.from_zero = true;
  p.series.push_back({"input, from its camera path (" + mean_text(plan.mean_motion_before) + ")",
                      "before", column(plan, [](const ReportRow& r) { return r.motion_before; })});
  p.series.push_back({"result, measured on the output (" + mean_text(plan.mean_motion_after) + ")",
                      "after", column(plan, [](const ReportRow& r) { return r.motion_after; })});
  return p;
}

// The member pointer picks x or y once, so both position panels share this code and differ in
// title, axis and margins.
PanelSpec position_panel(const ReportPlan& plan, bool horizontal, bool crop_max) {
  PanelSpec p;
  p.title = horizontal ? "Horizontal position x" : "Vertical position y";
  p.unit = "px";
  const double CameraPose::*axis = horizontal ? &CameraPose::x : &CameraPose::y;
  p.series.push_back({"camera path (measured)", "camera",
                      column(plan, [&](const ReportRow& r) { return r.camera.*axis; })});
  p.series.push_back({"smoothed path (rendered)", "smoothed",
                      column(plan, [&](const ReportRow& r) { return r.smoothed.*axis; })});
  const double margin = horizontal ? plan.margin_x : plan.margin_y;
  // A zero margin would draw a band without height. Under crop max the band is left out whatever
  // the margin, like the border marks.
  if (!crop_max && margin > 0) {
    Band band{"no-border band: smoothed path \xc2\xb1 " + fixed(margin, 1) +
                  " px, what the zoom hides; the camera path inside it shows no border",
              "band", column(plan, [&](const ReportRow& r) { return r.smoothed.*axis - margin; }),
              column(plan, [&](const ReportRow& r) { return r.smoothed.*axis + margin; })};
    p.bands.push_back(band);
  }
  if (const double held = horizontal ? plan.held.x : plan.held.y; held > 0)
    p.bands.push_back(
        held_band(plan, held, " px", [&](const ReportRow& r) { return r.camera.*axis; }));
  p.marks = border_marks(plan, crop_max);
  return p;
}

// There is no no-border band here, because the plan's margins from the zoom are lengths along x
// and y, not angles.
PanelSpec rotation_panel(const ReportPlan& plan, bool crop_max) {
  PanelSpec p;
  p.title = "Rotation";
  p.unit = "degrees";
  p.series.push_back({"camera path (measured)", "camera", column(plan, [](const ReportRow& r) {
                        return r.camera.angle * kDegreesPerRadian;
                      })});
  p.series.push_back({"smoothed path (rendered)", "smoothed", column(plan, [](const ReportRow& r) {
                        return r.smoothed.angle * kDegreesPerRadian;
                      })});
  // Both the margin and the camera angle are converted, so the band is in degrees like the two
  // lines.
  if (const double held = plan.held.angle * kDegreesPerRadian; held > 0)
    p.bands.push_back(held_band(plan, held, "\xc2\xb0", [](const ReportRow& r) {
      return r.camera.angle * kDegreesPerRadian;
    }));
  p.marks = border_marks(plan, crop_max);
  return p;
}

// How the rendered path moves: where it stands still like a camera on a
// tripod, pans at a constant speed, or eases from one to the other.
PanelSpec plan_panel(const ReportPlan& plan) {
  PanelSpec p;
  p.title = std::string("Planned path: still, pan or ease (") + path_name(plan.path) + " path)";
  p.unit = "px per frame";
  p.from_zero = true;
  std::vector<double> speed;
  // The first row has no predecessor and becomes a gap. Rows past the path's end repeat the last
  // pose, so their speed reads 0.
  for (size_t k = 0; k < plan.rows.size(); ++k)
    speed.push_back(k == 0 ? NAN
                           : std::hypot(plan.rows[k].smoothed.x - plan.rows[k - 1].smoothed.x,
                                        plan.rows[k].smoothed.y - plan.rows[k - 1].smoothed.y));
  p.series.push_back({"speed of the smoothed path (rendered)", "smoothed", speed});
  const struct {
    PathPart part;
    const char* label;
  } kinds[] = {{PathPart::kStill, "still, as on a tripod"},
               {PathPart::kPan, "panning at a constant speed"},
               {PathPart::kEase, "easing between the two"}};
  // A row has one part, so the three sets of marks do not claim the same row. part_name also
  // serves as the style here, which ties the names it returns to the classes .still, .pan and
  // .ease in kStyle.
  for (const auto& kind : kinds) {
    std::vector<bool> marked;
    for (const ReportRow& r : plan.rows) marked.push_back(r.part == kind.part);
    p.marks.push_back({kind.label, part_name(kind.part), marked});
  }
  return p;
}

// --- drawing --------------------------------------------------------------------

struct Frame {
  int top;  // of the plot area
  RoundAxis values;
  RoundAxis time;
  const std::vector<double>* times;

  // A video with one frame, or without a frame rate, has a time span of zero; its points go to the
  // left edge instead of dividing by zero.
  double x(double t) const {
    return kLeft + (time.hi > time.lo ? (t - time.lo) / (time.hi - time.lo) : 0.0) * kPlotWidth;
  }
  // SVG counts y downwards, so the highest value lands on `top`. There is no guard against an
  // empty range: the value axis must have hi above lo, which svg_panel gets by asking round_axis
  // to extend.
  double y(double v) const { return top + (values.hi - v) / (values.hi - values.lo) * kPlotHeight; }
};

// Widens lo and hi and does not reset them, so one pair can collect several lists. The caller
// chooses the starting values.
void take_range(const std::vector<double>& values, double& lo, double& hi) {
  for (const double v : values) {
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
}

// The polyline's points, one list per run of finite values. A long video
// keeps, per pixel column, its lowest and highest value in the order they
// came, so the line's envelope stays as it is with far fewer points.
std::vector<std::string> line_points(const Frame& f, const std::vector<double>& values) {
  std::vector<std::string> runs;
  std::string run;
  const std::vector<double>& t = *f.times;
  // Two points per pixel column is the most that thinning can leave, so it starts above 2 * 864 =
  // 1728 values.
  const bool thin = values.size() > 2 * static_cast<size_t>(kPlotWidth);
  // -1 means that no column is pending. Real columns start at the plot's left edge, so they cannot
  // be mistaken for it.
  long column = -1;
  size_t low = 0, high = 0;
  // low and high are row indices, so comparing them gives the order in time. A column with a
  // single value writes its point twice, which does not change the line.
  const auto flush_column = [&] {
    if (column < 0) return;
    for (const size_t k :
         low <= high ? std::vector<size_t>{low, high} : std::vector<size_t>{high, low})
      run += px(f.x(t[k])) + "," + px(f.y(values[k])) + " ";
    column = -1;
  };
  for (size_t k = 0; k < values.size(); ++k) {
    // The pending column has to be flushed before the run is stored, or the last points before the
    // gap would end up in the next run.
    if (!std::isfinite(values[k])) {
      flush_column();
      if (!run.empty()) runs.push_back(run);
      run.clear();
      continue;
    }
    if (!thin) {
      run += px(f.x(t[k])) + "," + px(f.y(values[k])) + " ";
      continue;
    }
    const long here = std::lround(f.x(t[k]));
    // Times rise with the rows, so once a column has been left it does not come back, and it can
    // be written out.
    if (here != column) {
      flush_column();
      column = here;
      low = high = k;
    } else {
      if (values[k] < values[low]) low = k;
      if (values[k] > values[high]) high = k;
    }
  }
  // The last column has no successor to trigger its flush.
  flush_column();
  if (!run.empty()) runs.push_back(run);
  return runs;
}

std::string draw_band(const Frame& f, const Band& band) {
  // The outline runs forwards along the upper edge and backwards along the lower one, so the
  // polygon closes without crossing itself. A value that is not finite is skipped, and the outline
  // bridges it.
  std::string points;
  const std::vector<double>& t = *f.times;
  for (size_t k = 0; k < t.size(); ++k)
    if (std::isfinite(band.hi[k])) points += px(f.x(t[k])) + "," + px(f.y(band.hi[k])) + " ";
  for (size_t k = t.size(); k-- > 0;)
    if (std::isfinite(band.lo[k])) points += px(f.x(t[k])) + "," + px(f.y(band.lo[k])) + " ";
  return "<polygon points=\"" + points + "\" class=\"" + band.style + "\"/>\n";
}

// Each run of marked rows as a span of the plot, half a frame either side.
std::string draw_marks(const Frame& f, const Marks& marks, double frame_s) {
  std::string out;
  const std::vector<double>& t = *f.times;
  for (size_t k = 0; k < marks.marked.size(); ++k) {
    if (!marks.marked[k]) continue;
    size_t end = k;
    while (end + 1 < marks.marked.size() && marks.marked[end + 1]) ++end;
    // Clamped to the plot, since the first frame would otherwise begin half a frame to the left of
    // it. At 10 fps, marked rows 3 to 5 cover 0.25 s to 0.55 s.
    const double x0 = std::max<double>(kLeft, f.x(t[k] - frame_s / 2));
    const double x1 = std::min<double>(kLeft + kPlotWidth, f.x(t[end] + frame_s / 2));
    // A span is at least 1 px wide, so a single marked frame in a long video stays visible.
    out += "<rect x=\"" + px(x0) + "\" y=\"" + std::to_string(f.top) + "\" width=\"" +
           px(std::max(x1 - x0, 1.0)) + "\" height=\"" + std::to_string(kPlotHeight) +
           "\" class=\"" + marks.style + "\"/>\n";
    // Jumps to the end of the run; the loop's increment then moves on to the first row behind it.
    k = end;
  }
  return out;
}

std::string draw_axes(const Frame& f) {
  std::string out;
  const std::string left = std::to_string(kLeft), right = std::to_string(kLeft + kPlotWidth);
  for (int i = 0; i < f.values.count; ++i) {
    const std::string y = px(f.y(f.values.tick(i)));
    out += "<line x1=\"" + left + "\" x2=\"" + right + "\" y1=\"" + y + "\" y2=\"" + y +
           "\" class=\"grid\"/><text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + y +
           "\" class=\"tick value-tick\" text-anchor=\"end\" dominant-baseline=\"middle\">" +
           tick_text(f.values, i) + "</text>\n";
  }
  const std::string bottom = std::to_string(f.top + kPlotHeight);
  for (int i = 0; i < f.time.count; ++i) {
    const std::string x = px(f.x(f.time.tick(i)));
    out += "<line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + bottom + "\" y2=\"" +
           std::to_string(f.top + kPlotHeight + 4) + "\" class=\"axis\"/><text x=\"" + x +
           "\" y=\"" + std::to_string(f.top + kPlotHeight + 17) +
           "\" class=\"tick time-tick\" text-anchor=\"middle\">" + tick_text(f.time, i) +
           " s</text>\n";
  }
  // Drawn after the grid so that it covers the grid line at the same height.
  if (f.values.lo <= 0 && f.values.hi >= 0) {
    const std::string y = px(f.y(0));
    out += "<line x1=\"" + left + "\" x2=\"" + right + "\" y1=\"" + y + "\" y2=\"" + y +
           "\" class=\"zero\"/>\n";
  }
  return out;
}

// The legend's items, laid out in rows that fit the plot's width; returns
// the markup and moves `y` below the last row.
std::string draw_legend(const PanelSpec& p, int& y) {
  // The swatches are drawn around the origin; the translate on the enclosing group puts them in
  // place once the row and column are known.
  struct Item {
    std::string swatch;  // markup at (0, 0), the row's baseline
    std::string label;
  };
  std::vector<Item> items;
  for (const Series& s : p.series)
    items.push_back({"<line x1=\"0\" x2=\"" + std::to_string(kSwatchWidth) +
                         "\" y1=\"-4\" y2=\"-4\" class=\"" + s.style + "\"/>",
                     s.label});
  for (const Band& b : p.bands)
    items.push_back({"<rect x=\"0\" y=\"-10\" width=\"" + std::to_string(kSwatchWidth) +
                         "\" height=\"11\" class=\"" + b.style + "\"/>",
                     b.label});
  for (const Marks& m : p.marks)
    items.push_back({"<rect x=\"0\" y=\"-10\" width=\"" + std::to_string(kSwatchWidth) +
                         "\" height=\"11\" class=\"" + m.style + "\"/>",
                     m.label});
  std::string out;
  double x = kLeft;
  for (const Item& item : items) {
    const double width = kSwatchWidth + 6 + text_width(item.label);
    // The test for x > kLeft keeps an item wider than the plot from leaving an empty row above it.
    // Two labels of 60 characters need 424 px each: the second would start at 518 and end at 942,
    // beyond the edge at 936, so it moves to a new row.
    if (x > kLeft && x + width > kLeft + kPlotWidth) {
      x = kLeft;
      y += kLineHeight;
    }
    out += "<g class=\"legend-item\" transform=\"translate(" + px(x) + "," + std::to_string(y) +
           ")\">" + item.swatch + "<text x=\"" + std::to_string(kSwatchWidth + 6) +
           "\" y=\"0\" class=\"legend\">" + xml_text(item.label) + "</text></g>\n";
    x += width + kLegendGap;
  }
  // Leaves y one line below the last row's baseline, which svg_panel counts on when it places the
  // plot.
  y += kLineHeight;
  return out;
}

// One panel from `top`; returns its markup and moves `top` below it.
std::string svg_panel(const PanelSpec& p, const std::vector<double>& times, double frame_s,
                      int& top) {
  // Starting from infinities lets the first finite value set both ends. If nothing is finite, the
  // clamping to 0 below turns them into the range 0 to 0, which round_axis then widens.
  double lo = p.from_zero ? 0.0 : INFINITY, hi = p.from_zero ? 0.0 : -INFINITY;
  for (const Series& s : p.series) take_range(s.values, lo, hi);
  // The bands count towards the range too; otherwise their edges could fall outside the plot,
  // where nothing clips them.
  for (const Band& b : p.bands) {
    take_range(b.lo, lo, hi);
    take_range(b.hi, lo, hi);
  }
  // Every path starts at 0, so the zero line is always in view.
  lo = std::min(lo, 0.0);
  hi = std::max(hi, 0.0);
  const double t_end = times.empty() ? 0.0 : times.back();

  int y = top + kLineHeight;
  std::string out = "<g class=\"panel\">\n<text x=\"" + std::to_string(kLeft) + "\" y=\"" +
                    std::to_string(y) + "\" class=\"title\">" + xml_text(p.title) + " (" +
                    xml_text(p.unit) + ")</text>\n";
  y += kLineHeight + 2;
  out += draw_legend(p, y);
  // The value axis is extended to round numbers so that the curves keep inside it, while the time
  // axis ends exactly at the last frame. The plot's top can be set only now, because the legend's
  // height depends on how its items wrapped.
  Frame f{y - 6, round_axis(lo, hi, kValueTicks, true), round_axis(0, t_end, kTimeTicks, false),
          &times};
  out += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(f.top) + "\" width=\"" +
         std::to_string(kPlotWidth) + "\" height=\"" + std::to_string(kPlotHeight) +
         "\" class=\"plot\"/>\n";
  // SVG paints in document order: marks lie under the grid, bands above it, lines above the bands,
  // and the frame goes last so that nothing covers the plot's edge.
  for (const Marks& m : p.marks) out += draw_marks(f, m, frame_s);
  out += draw_axes(f);
  for (const Band& b : p.bands) out += draw_band(f, b);
  for (const Series& s : p.series)
    for (const std::string& run : line_points(f, s.values))
      out += "<polyline points=\"" + run + "\" class=\"" + s.style + "\"/>\n";
  out += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(f.top) + "\" width=\"" +
         std::to_string(kPlotWidth) + "\" height=\"" + std::to_string(kPlotHeight) +
         "\" class=\"frame\"/>\n";
  top = f.top + kPlotHeight + kTickRoom;
  return out + "</g>\n";
}

std::string basename_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Escapes the text itself, so callers pass it raw; text escaped beforehand would show its
// entities. `style` is written as it is.
std::string text_line(int y, const std::string& text, const char* style = nullptr) {
  return "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(y) + "\"" +
         (style ? std::string(" class=\"") + style + "\"" : std::string()) + ">" + xml_text(text) +
         "</text>\n";
}

// crop max is tested first because its explanation replaces any count of frames.
std::string border_summary(const ReportFacts& f, const ReportPlan& plan) {
  if (f.crop_max) return "crop max: no zoom, so borders show wherever the picture is moved";
  if (plan.border_frames == 0) return "no frame shows a border";
  return "borders show in " + std::to_string(plan.border_frames) + " of " +
         std::to_string(plan.rows.size()) +
         " frames: the zoom stops at its limit (crop 40 %); they are marked orange below";
}

// The heading: what was rendered, the numbers, and any warning in a box
// nobody can miss. Moves `y` below it.
std::string svg_heading(const ReportFacts& f, const ReportPlan& plan, int& y) {
  // y is the baseline of the next line of text, so each step down comes after the line it belongs
  // to.
  std::string out = text_line(y, basename_of(f.input), "heading");
  y += kLineHeight + 3;
  out += text_line(y, f.input + " \xe2\x86\x92 " + f.output, "path");
  y += kLineHeight;
  out += text_line(y, "crop " + fixed(plan.framing.crop_percent, 1) + " % (zoom " +
                          fixed(plan.framing.zoom, 3) + "), strength " +
                          std::to_string(f.strength) + ", " + path_name(plan.path) + " path, " +
                          std::to_string(plan.rows.size()) + " frames at " + fixed(f.fps, 2) +
                          " fps; shakiness " + fixed(f.input_shakiness, 3) + " before, " +
                          fixed(f.output_shakiness, 3) + " after");
  y += kLineHeight;
  out += text_line(y, border_summary(f, plan));
  y += kLineHeight;
  if (plan.warnings.empty()) return out;
  // The warnings are bold, hence the wider guess per character: (864 - 24) / 7.4 gives 113
  // columns. The 24 px leave room for the padding inside the box.
  const size_t columns = static_cast<size_t>((kPlotWidth - 24) / kBoldCharWidth);
  std::vector<std::string> lines;
  for (const std::string& w : plan.warnings) {
    const std::vector<std::string> parts = wrapped("\xe2\x9a\xa0 " + w, columns);
    for (size_t i = 0; i < parts.size(); ++i) lines.push_back((i ? "   " : "") + parts[i]);
  }
  const int box_top = y - 4;
  // Two lines make a box of 2 * 17 + 12 = 46 px. The last baseline then lies 12 px above the lower
  // edge, which leaves room for descenders.
  const int box_height = static_cast<int>(lines.size()) * kLineHeight + 12;
  out += "<g class=\"warnings\"><rect x=\"" + std::to_string(kLeft) + "\" y=\"" +
         std::to_string(box_top) + "\" width=\"" + std::to_string(kPlotWidth) + "\" height=\"" +
         std::to_string(box_height) + "\" rx=\"4\" class=\"warning-box\"/>\n";
  int line_y = box_top + kLineHeight;
  for (const std::string& line : lines) {
    out += "<text x=\"" + std::to_string(kLeft + 10) + "\" y=\"" + std::to_string(line_y) +
           "\" class=\"warning\">" + xml_text(line) + "</text>\n";
    line_y += kLineHeight;
  }
  y = box_top + box_height + kLineHeight;
  return out + "</g>\n";
}

// The class names here must match the style strings used by the panels and the drawing code. Line
// classes set fill to none because SVG fills a polyline with black by default.
const char kStyle[] =
    "<style>\n"
    "text { font-family: sans-serif; font-size: 12px; fill: #222; }\n"
    ".heading { font-size: 17px; font-weight: bold; }\n"
    ".path { fill: #555; }\n"
    ".title { font-size: 13px; font-weight: bold; }\n"
    ".tick { font-size: 11px; fill: #333; }\n"
    ".plot { fill: #fff; }\n"
    ".frame { fill: none; stroke: #888; }\n"
    ".grid { stroke: #e3e3e3; }\n"
    ".axis { stroke: #888; }\n"
    ".zero { stroke: #444; stroke-width: 1.2; }\n"
    ".band { fill: #1f77b4; fill-opacity: 0.16; stroke: #1f77b4; stroke-opacity: 0.5;"
    " stroke-width: 0.8; stroke-dasharray: 4 3; }\n"
    ".border { fill: #ff7f0e; fill-opacity: 0.3; stroke: none; }\n"
    ".held { fill: none; stroke: #d62728; stroke-opacity: 0.6; stroke-dasharray: 5 3; }\n"
    ".still { fill: #2ca02c; fill-opacity: 0.25; stroke: none; }\n"
    ".pan { fill: #9467bd; fill-opacity: 0.25; stroke: none; }\n"
    ".ease { fill: #bcbd22; fill-opacity: 0.35; stroke: none; }\n"
    ".camera, .before { fill: none; stroke: #d62728; stroke-width: 1.3; }\n"
    ".smoothed { fill: none; stroke: #1f77b4; stroke-width: 2.2; }\n"
    ".after { fill: none; stroke: #2ca02c; stroke-width: 2.2; }\n"
    ".warning-box { fill: #fff1e0; stroke: #d9480f; stroke-width: 1.5; }\n"
    ".warning { fill: #9a2c00; font-weight: bold; }\n"
    "</style>\n";

}  // namespace

// Looks for the smallest step of 1, 2 or 5 times a power of ten that needs at most `most` ticks.
// With `extend` the axis grows outwards to whole steps; without it the ends stay and the ticks lie
// inside them. For 0 to 37 with 7 ticks, extended, the step must be at least 37 / 6 = 6.17, so 10
// is chosen and the axis runs from 0 to 40 with 5 ticks.
RoundAxis round_axis(double lo, double hi, int most, bool extend) {
  RoundAxis a;
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = hi = 0;
  if (hi < lo) std::swap(lo, hi);
  // A range this narrow would give a step of zero, whose logarithm is not finite. Extended, a lone
  // 5 becomes 4.5 to 5.5, while a lone 0 becomes 0 to 1, so a magnitude does not gain a negative
  // half.
  if (hi - lo <= 1e-12 * std::max(1.0, std::fabs(lo))) {
    // One value: a little room either side of it.
    const double pad = lo == 0 ? 1.0 : std::fabs(lo) * 0.1;
    if (extend || lo == 0) hi = lo + pad;
    if (extend && lo != 0) lo -= pad;
  }
  const double least = (hi - lo) / std::max(1, most - 1);
  double magnitude = std::pow(10.0, std::floor(std::log10(least)));
  for (int attempt = 0; attempt < 8; ++attempt) {
    for (const double m : {1.0, 2.0, 5.0}) {
      const double step = m * magnitude;
      // The small tolerance keeps a step that fits exactly from being refused over a rounding
      // error.
      if (step < least * (1 - 1e-9)) continue;
      const double first = std::ceil(lo / step - 1e-9);
      const double last = std::floor(hi / step + 1e-9);
      // The tolerances here keep an end that already lies on a tick, give or take rounding, from
      // being pushed out by a whole step.
      const double low_end = extend ? std::floor(lo / step + 1e-9) : first;
      const double high_end = extend ? std::ceil(hi / step - 1e-9) : last;
      const int count = static_cast<int>(std::llround(high_end - low_end)) + 1;
      // Extending can cost ticks: -0.5 to 5.5 with 7 allowed tries step 1 first, which needs the 8
      // ticks from -1 to 6, so step 2 is taken with 5 ticks from -2 to 6.
      if (count > most) continue;
      a.step = step;
      a.first = static_cast<long long>(low_end);
      a.count = count;
      a.lo = extend ? low_end * step : lo;
      a.hi = extend ? high_end * step : hi;
      // As many decimals as the step needs: 0.05 gives 2 and 0.5 gives 1. Subtracting 1e-9 keeps
      // 0.1 at 1 decimal when its logarithm comes out a hair too large.
      a.decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
      return a;
    }
    magnitude *= 10;
  }
  // No step fitted; the range is still handed back so that values can be placed on the axis.
  a.lo = lo;
  a.hi = hi;
  return a;
}

std::string tick_text(const RoundAxis& axis, int i) {
  const double v = axis.tick(i);
  // A tick meant to be zero can come out as a tiny negative number, which would print as "-0.0".
  if (std::fabs(v) < axis.step * 1e-6) return "0";
  // Plain digits would overrun the left margin at this size; 2000000000 becomes 2e+09.
  if (axis.step >= 1e9) {
    char text[32];
    snprintf(text, sizeof text, "%.3g", v);
    return text;
  }
  return fixed(v, axis.decimals);
}

std::string svg_report(const ReportFacts& f, const ReportPlan& plan) {
  // The panels' Frames keep a pointer to this list, so it has to live until the last panel is
  // drawn.
  const std::vector<double> times = column(plan, [](const ReportRow& r) { return r.time_s; });
  // Without a frame rate the marks have no width of their own and fall back to the 1 px minimum.
  const double frame_s = f.fps > 0 ? 1.0 / f.fps : 0.0;
  const PanelSpec panels[] = {motion_panel(plan), position_panel(plan, true, f.crop_max),
                              position_panel(plan, false, f.crop_max),
                              rotation_panel(plan, f.crop_max), plan_panel(plan)};
  // The body is built before the root element because the page's height is known only once the
  // last panel has moved y. The first baseline at 30 leaves room for the large heading.
  int y = 30;
  std::string body = svg_heading(f, plan, y);
  for (const PanelSpec& p : panels) body += svg_panel(p, times, frame_s, y);
  const int height = y;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
         std::to_string(kPageWidth) + "\" height=\"" + std::to_string(height) +
         "\" viewBox=\"0 0 " + std::to_string(kPageWidth) + " " + std::to_string(height) +
         "\">\n<title>" + xml_text("morvane report: " + basename_of(f.input)) + "</title>\n" +
         kStyle + "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n" + body + "</svg>\n";
}

#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "documents.h"
#include "files.h"
#include "render/camera_path.h"
#include "render/framing.h"

namespace {

constexpr double kDegreesPerRadian = 180.0 / M_PI;

// The rows of the report, one per rendered frame.
struct Row {
  int frame;
  double time_s;
  CameraPose raw, smoothed;
  WarpTransform applied;
};

struct Plan {
  std::vector<Row> rows;
  Framing framing;
};

// The same steps as the render's set-up: smooth, derive the warps, one
// zoom for all of them.
Plan plan_of(const ReportFacts& facts, const std::vector<CameraPose>& raw) {
  Plan plan;
  const std::vector<CameraPose> smoothed = smooth_path(raw, facts.strength);
  const std::vector<WarpTransform> warps = warp_transforms(raw, smoothed);
  plan.framing = compute_zoom(warps.data(), static_cast<int>(warps.size()), facts.width,
                              facts.height, facts.crop_max ? 1 : 0);
  const int n = static_cast<int>(warps.size());
  for (int k = 0; k < facts.frames && n > 0; ++k) {
    const int at = std::min(k, n - 1);
    plan.rows.push_back({k, facts.fps > 0 ? k / facts.fps : 0.0, raw[at], smoothed[at], warps[at]});
  }
  return plan;
}

// The shortest text that reads back as the same double; JSON has no NaN
// or infinity, so those are null there.
std::string number(double v, bool json) {
  if (!std::isfinite(v)) return json ? "null" : (std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"));
  char text[40];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    snprintf(text, sizeof text, "%.0f", v);
    return text;
  }
  for (int digits = 1; digits <= 17; ++digits) {
    snprintf(text, sizeof text, "%.*g", digits, v);
    if (strtod(text, nullptr) == v) break;
  }
  return text;
}

std::string json_report(const ReportFacts& f, const Plan& plan) {
  const auto n = [](double v) { return number(v, true); };
  std::string out =
      "{\"input\":" + json_quoted(f.input) + ",\"output\":" + json_quoted(f.output) +
      ",\"transforms\":" + json_quoted(f.transforms) + ",\"width\":" + std::to_string(f.width) +
      ",\"height\":" + std::to_string(f.height) + ",\"fps\":" + n(f.fps) +
      ",\"strength\":" + std::to_string(f.strength) + ",\"zoom\":" + n(plan.framing.zoom) +
      ",\"crop_percent\":" + n(plan.framing.crop_percent) +
      ",\"shakiness_input\":" + n(f.input_shakiness) +
      ",\"shakiness_output\":" + n(f.output_shakiness) + ",\"frames\":[";
  for (size_t i = 0; i < plan.rows.size(); ++i) {
    const Row& r = plan.rows[i];
    if (i) out += ",";
    out += "\n{\"frame\":" + std::to_string(r.frame) + ",\"time_s\":" + n(r.time_s) +
           ",\"raw\":{\"x\":" + n(r.raw.x) + ",\"y\":" + n(r.raw.y) +
           ",\"angle\":" + n(r.raw.angle) + "},\"smoothed\":{\"x\":" + n(r.smoothed.x) +
           ",\"y\":" + n(r.smoothed.y) + ",\"angle\":" + n(r.smoothed.angle) +
           "},\"transform\":{\"dx\":" + n(r.applied.dx) + ",\"dy\":" + n(r.applied.dy) +
           ",\"angle\":" + n(r.applied.angle) + "}}";
  }
  return out + "\n]}\n";
}

// One table; the values that hold for the whole video repeat on each row.
std::string csv_report(const ReportFacts& f, const Plan& plan) {
  const auto n = [](double v) { return number(v, false); };
  std::string out =
      "frame,time_s,raw_x,raw_y,raw_angle,smoothed_x,smoothed_y,smoothed_angle,dx,dy,angle,"
      "zoom,crop_percent,shakiness_input,shakiness_output\n";
  for (const Row& r : plan.rows) {
    out += std::to_string(r.frame) + "," + n(r.time_s) + "," + n(r.raw.x) + "," + n(r.raw.y) + "," +
           n(r.raw.angle) + "," + n(r.smoothed.x) + "," + n(r.smoothed.y) + "," +
           n(r.smoothed.angle) + "," + n(r.applied.dx) + "," + n(r.applied.dy) + "," +
           n(r.applied.angle) + "," + n(plan.framing.zoom) + "," + n(plan.framing.crop_percent) +
           "," + n(f.input_shakiness) + "," + n(f.output_shakiness) + "\n";
  }
  return out;
}

std::string xml_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters are not allowed in XML at all.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
    }
  }
  return out;
}

std::string fixed(double v, int decimals) {
  char text[48];
  snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// One panel of the plot: a quantity against time.
struct Panel {
  const char* title;
  const char* unit;
  double (*raw)(const Row&);
  double (*smoothed)(const Row&);
  double margin;  // half-width of the crop band around the smoothed path; 0 for none
};

constexpr int kPlotWidth = 960;
constexpr int kPanelHeight = 220;
constexpr int kHeader = 70;
constexpr int kLeft = 70;
constexpr int kRight = 20;
constexpr int kTop = 24;
constexpr int kBottom = 36;

std::string svg_panel(const Panel& panel, const std::vector<Row>& rows, int y0, double t_end) {
  double lo = INFINITY, hi = -INFINITY;
  for (const Row& r : rows) {
    for (const double v :
         {panel.raw(r), panel.smoothed(r) - panel.margin, panel.smoothed(r) + panel.margin}) {
      if (std::isfinite(v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  }
  if (!(lo <= hi)) lo = hi = 0;
  if (hi - lo < 1e-9) {
    lo -= 1;
    hi += 1;
  }
  const double pad = (hi - lo) * 0.05;
  lo -= pad;
  hi += pad;
  const int w = kPlotWidth - kLeft - kRight;
  const int h = kPanelHeight - kTop - kBottom;
  const int top = y0 + kTop;
  const auto px = [&](double t) { return kLeft + (t_end > 0 ? t / t_end : 0) * w; };
  const auto py = [&](double v) { return top + (hi - v) / (hi - lo) * h; };

  std::string out = "<g>\n<text x=\"" + std::to_string(kLeft) + "\" y=\"" +
                    std::to_string(top - 8) + "\" class=\"title\">" + panel.title + " (" +
                    panel.unit + ")</text>\n";
  out += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
         std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" class=\"frame\"/>\n";
  for (int i = 0; i <= 4; ++i) {
    const double v = lo + (hi - lo) * i / 4;
    const std::string y = fixed(py(v), 1);
    out += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(kLeft + w) +
           "\" y1=\"" + y + "\" y2=\"" + y + "\" class=\"grid\"/>";
    out += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + y +
           "\" class=\"tick\" text-anchor=\"end\" dominant-baseline=\"middle\">" + fixed(v, 2) +
           "</text>\n";
  }
  for (int i = 0; i <= 5; ++i) {
    const double t = t_end * i / 5;
    out += "<text x=\"" + fixed(px(t), 1) + "\" y=\"" + std::to_string(top + h + 16) +
           "\" class=\"tick\" text-anchor=\"middle\">" + fixed(t, 2) + " s</text>";
  }
  out += "\n";
  if (panel.margin > 0) {
    std::string band;
    for (const Row& r : rows)
      band += fixed(px(r.time_s), 1) + "," + fixed(py(panel.smoothed(r) + panel.margin), 1) + " ";
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      band +=
          fixed(px(it->time_s), 1) + "," + fixed(py(panel.smoothed(*it) - panel.margin), 1) + " ";
    out += "<polygon points=\"" + band + "\" class=\"band\"/>\n";
  }
  const auto line = [&](double (*value)(const Row&), const char* cls) {
    std::string points;
    for (const Row& r : rows)
      if (std::isfinite(value(r)))
        points += fixed(px(r.time_s), 1) + "," + fixed(py(value(r)), 1) + " ";
    return "<polyline points=\"" + points + "\" class=\"" + cls + "\"/>\n";
  };
  out += line(panel.raw, "raw");
  out += line(panel.smoothed, "smoothed");
  return out + "</g>\n";
}

std::string svg_report(const ReportFacts& f, const Plan& plan) {
  const double zoom = plan.framing.zoom;
  // How far the picture may stray from the smoothed path before a border
  // would show: the part of each side that the zoom hides.
  const double margin_x = (1.0 - zoom) * f.width / 2;
  const double margin_y = (1.0 - zoom) * f.height / 2;
  const Panel panels[] = {
      {"x", "pixels", [](const Row& r) { return r.raw.x; },
       [](const Row& r) { return r.smoothed.x; }, margin_x},
      {"y", "pixels", [](const Row& r) { return r.raw.y; },
       [](const Row& r) { return r.smoothed.y; }, margin_y},
      {"angle", "degrees", [](const Row& r) { return r.raw.angle * kDegreesPerRadian; },
       [](const Row& r) { return r.smoothed.angle * kDegreesPerRadian; }, 0},
  };
  const double t_end = plan.rows.empty() ? 0 : plan.rows.back().time_s;
  const int height = kHeader + kPanelHeight * 3;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
      std::to_string(kPlotWidth) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
      std::to_string(kPlotWidth) + " " + std::to_string(height) +
      "\">\n<style>\n"
      "text { font-family: sans-serif; font-size: 12px; fill: #222; }\n"
      ".heading { font-size: 16px; font-weight: bold; }\n"
      ".title { font-size: 13px; font-weight: bold; }\n"
      ".tick { font-size: 10px; fill: #555; }\n"
      ".frame { fill: none; stroke: #999; }\n"
      ".grid { stroke: #e4e4e4; }\n"
      ".band { fill: #1f77b4; fill-opacity: 0.15; stroke: none; }\n"
      ".raw { fill: none; stroke: #d62728; stroke-width: 1.2; }\n"
      ".smoothed { fill: none; stroke: #1f77b4; stroke-width: 2; }\n"
      "</style>\n<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n";
  out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"24\" class=\"heading\">" +
         xml_text(f.input) + "</text>\n";
  out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"44\">crop " +
         fixed(plan.framing.crop_percent, 1) + " % (zoom " + fixed(zoom, 3) + "), strength " +
         std::to_string(f.strength) + ", shakiness " + fixed(f.input_shakiness, 3) + " before, " +
         fixed(f.output_shakiness, 3) + " after, " + std::to_string(plan.rows.size()) +
         " frames</text>\n";
  out += "<text x=\"" + std::to_string(kLeft) +
         "\" y=\"62\"><tspan fill=\"#d62728\">&#9644; camera path</tspan>  <tspan "
         "fill=\"#1f77b4\">&#9644; smoothed path</tspan>  <tspan fill=\"#1f77b4\" "
         "fill-opacity=\"0.5\">&#9608; crop margin</tspan></text>\n";
  for (int i = 0; i < 3; ++i)
    out += svg_panel(panels[i], plan.rows, kHeader + i * kPanelHeight, t_end);
  return out + "</svg>\n";
}

std::string extension_of(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(dot);
}

}  // namespace

std::string write_reports(const ReportFacts& facts, const std::vector<CameraPose>& raw,
                          const std::vector<std::string>& files) {
  Plan plan;
  try {
    plan = plan_of(facts, raw);
  } catch (const std::bad_alloc&) {
    return "report: out of memory";
  }
  for (const std::string& file : files) {
    const std::string ext = extension_of(file);
    const std::string text = ext == ".json"  ? json_report(facts, plan)
                             : ext == ".csv" ? csv_report(facts, plan)
                                             : svg_report(facts, plan);
    if (std::string failed = write_whole_file(file, text); !failed.empty())
      return file + ": cannot write the report: " + failed;
  }
  return "";
}

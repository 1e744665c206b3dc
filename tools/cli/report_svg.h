// The report as an SVG page for a browser: a heading with the numbers and
// any warning, then one panel per quantity against time.
#pragma once

#include <string>

#include "report.h"
#include "report_plan.h"

// An axis whose ticks fall on round values: steps of 1, 2 or 5 times a
// power of ten. Tick i (0 .. count - 1) is (first + i) x step.
struct RoundAxis {
  double lo = 0, hi = 1;  // the axis's ends
  double step = 1;
  long long first = 0;
  int count = 0;
  int decimals = 0;  // enough to tell the ticks apart
  double tick(int i) const { return static_cast<double>(first + i) * step; }
};

// Ticks for the values lo .. hi, at most `most` of them. With `extend` the
// axis grows to the round values around the data (a value axis); without,
// it keeps lo .. hi and the ticks fall inside (the time axis).
RoundAxis round_axis(double lo, double hi, int most, bool extend);
// The tick's text: its value with the axis's decimals, "0" never signed.
std::string tick_text(const RoundAxis& axis, int i);

std::string svg_report(const ReportFacts& facts, const ReportPlan& plan);

// The bilinear sample a warp must give where its arithmetic is exact, for
// tests of either sample width.
#pragma once

// Exact bilinear sample of plane p at (nx / den, ny / den) for a
// power-of-two den: the fractions and weights are then exact in doubles, so
// the kernel's result is this integer rounding; `fill` where the 2x2
// neighbourhood leaves the plane.
template <typename GuardedPlaneT>
long exact_sample(const GuardedPlaneT& p, long nx, long ny, long den, long fill) {
  auto floor_div = [](long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  const long x0 = floor_div(nx, den), y0 = floor_div(ny, den);
  if (x0 < 0 || y0 < 0 || x0 + 1 >= p.width() || y0 + 1 >= p.height()) return fill;
  const long rx = nx - x0 * den, ry = ny - y0 * den;
  const int xi = static_cast<int>(x0), yi = static_cast<int>(y0);
  const long sum = p.at(xi, yi) * (den - rx) * (den - ry) + p.at(xi + 1, yi) * rx * (den - ry) +
                   p.at(xi, yi + 1) * (den - rx) * ry + p.at(xi + 1, yi + 1) * rx * ry;
  return (2 * sum + den * den) / (2 * den * den);
}

#include "support/motion_probe.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <tuple>
#include <utility>

namespace {

using Complex = std::complex<double>;

constexpr int kGridColumns = 4;
constexpr int kGridRows = 3;
constexpr int kLargestRegion = 256;
constexpr int kSmallestRegion = 32;
// The phase slope is fitted over |u|, |v| <= n / kBandDivisor: low enough
// that a residual shift of up to two pixels does not wrap the phase, wide
// enough for many samples.
constexpr int kBandDivisor = 8;
constexpr int kSlopeIterations = 4;
constexpr int kWindowIterations = 3;
// A region whose displacement misses the fit by more than this many pixels,
// and by more than kOutlierFactor times the median miss, is left out.
constexpr double kOutlierFloor = 0.25;
constexpr double kOutlierFactor = 4.0;

struct Displacement {
  double x = 0, y = 0;    // of the region's centre, current to previous
  double cx = 0, cy = 0;  // the region's centre in frame pixels
  bool ok = false;
};

}  // namespace

// A radix-2 complex FFT of n x n, with its twiddles and bit reversal made
// once. Unnormalised in both directions; only phases and peak positions
// are read.
struct MotionProbe::Fft {
  int n;
  std::vector<Complex> twiddle;  // e^(-2 pi i k / n), k < n / 2
  std::vector<int> reversed;

  explicit Fft(int size) : n(size), twiddle(size / 2), reversed(size) {
    for (int k = 0; k < n / 2; ++k) twiddle[k] = std::polar(1.0, -2.0 * M_PI * k / n);
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    for (int i = 0; i < n; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed[i] = r;
    }
  }

  void line(Complex* a, bool inverse) const {
    for (int i = 0; i < n; ++i)
      if (i < reversed[i]) std::swap(a[i], a[reversed[i]]);
    for (int len = 2; len <= n; len <<= 1) {
      const int step = n / len;
      const int half = len / 2;
      for (int i = 0; i < n; i += len) {
        for (int k = 0; k < half; ++k) {
          const Complex w = inverse ? std::conj(twiddle[k * step]) : twiddle[k * step];
          const Complex u = a[i + k];
          const Complex v = a[i + k + half] * w;
          a[i + k] = u + v;
          a[i + k + half] = u - v;
        }
      }
    }
  }

  void plane(std::vector<Complex>& a, bool inverse) const {
    for (int r = 0; r < n; ++r) line(&a[static_cast<size_t>(r) * n], inverse);
    std::vector<Complex> column(n);
    for (int c = 0; c < n; ++c) {
      for (int r = 0; r < n; ++r) column[r] = a[static_cast<size_t>(r) * n + c];
      line(column.data(), inverse);
      for (int r = 0; r < n; ++r) a[static_cast<size_t>(r) * n + c] = column[r];
    }
  }
};

namespace {

// Hann window of n samples centred on (n - 1) / 2 + shift, zero outside.
std::vector<double> hann(int n, double shift) {
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) {
    const double t = (i - shift + 0.5) / n;
    w[i] = t <= 0 || t >= 1 ? 0.0 : 0.5 - 0.5 * std::cos(2.0 * M_PI * t);
  }
  return w;
}

// The region at (x0, y0) with its mean taken out, under the windows.
void windowed(const uint8_t* frame, int stride, int x0, int y0, int n,
              const std::vector<double>& wx, const std::vector<double>& wy,
              std::vector<Complex>& out) {
  double mean = 0;
  for (int r = 0; r < n; ++r) {
    const uint8_t* row = frame + static_cast<ptrdiff_t>(y0 + r) * stride + x0;
    for (int c = 0; c < n; ++c) mean += row[c];
  }
  mean /= static_cast<double>(n) * n;
  for (int r = 0; r < n; ++r) {
    const uint8_t* row = frame + static_cast<ptrdiff_t>(y0 + r) * stride + x0;
    for (int c = 0; c < n; ++c)
      out[static_cast<size_t>(r) * n + c] = (row[c] - mean) * wy[r] * wx[c];
  }
}

int signed_frequency(int k, int n) { return k <= n / 2 ? k : k - n; }

// The shift d with b(x) = a(x - d), from the cross spectrum b * conj(a):
// its phase is -2 pi (u dx + v dy) / n. Weighted least squares over the low
// band, repeated on what the last estimate leaves.
std::pair<double, double> phase_slope(const std::vector<Complex>& cross, int n) {
  const int band = n / kBandDivisor;
  double dx = 0, dy = 0;
  for (int it = 0; it < kSlopeIterations; ++it) {
    double suu = 0, suv = 0, svv = 0, sup = 0, svp = 0;
    for (int v = -band; v <= band; ++v) {
      for (int u = -band; u <= band; ++u) {
        if (u == 0 && v == 0) continue;
        const Complex c = cross[static_cast<size_t>((v + n) % n) * n + (u + n) % n];
        const double w = std::abs(c);
        if (w == 0) continue;
        const double model = 2.0 * M_PI * (u * dx + v * dy) / n;
        const double phase = std::arg(c * std::polar(1.0, model));
        suu += w * u * u;
        suv += w * u * v;
        svv += w * v * v;
        sup += w * u * phase;
        svp += w * v * phase;
      }
    }
    const double det = suu * svv - suv * suv;
    if (det <= 0) break;
    const double a = (sup * svv - svp * suv) / det;
    const double b = (svp * suu - sup * suv) / det;
    const double ex = -a * n / (2.0 * M_PI);
    const double ey = -b * n / (2.0 * M_PI);
    dx += ex;
    dy += ey;
    if (std::fabs(ex) + std::fabs(ey) < 1e-7) break;
  }
  return {dx, dy};
}

}  // namespace

MotionProbe::MotionProbe(int width, int height) : width_(width), height_(height) {
  const int shorter = std::min(width, height);
  if (width < 64 || height < 64) return;
  n_ = kSmallestRegion;
  while (n_ * 2 <= std::min(kLargestRegion, shorter * 2 / 5)) n_ *= 2;
  fft_ = std::make_unique<Fft>(n_);
  // Corners evenly spread between margins that leave room for the shift.
  const int margin_x = std::max(width / 20, 2);
  const int margin_y = std::max(height / 20, 2);
  auto spread = [&](int count, int extent, int margin, std::vector<int>& out) {
    const int first = margin, last = std::max(margin, extent - margin - n_);
    for (int i = 0; i < count; ++i)
      out.push_back(count == 1 ? (first + last) / 2 : first + (last - first) * i / (count - 1));
  };
  std::vector<int> xs, ys;
  spread(kGridColumns, width, margin_x, xs);
  spread(kGridRows, height, margin_y, ys);
  for (int y : ys)
    for (int x : xs) {
      x0_.push_back(x);
      y0_.push_back(y);
    }
}

MotionProbe::~MotionProbe() = default;

ProbeStep MotionProbe::measure(const uint8_t* previous, const uint8_t* current, int stride) const {
  ProbeStep step;
  if (!fft_ || !previous || !current) return step;
  const int n = n_;
  const size_t cells = static_cast<size_t>(n) * n;
  const std::vector<double> window = hann(n, 0);
  std::vector<Complex> a(cells), b(cells), cross(cells);

  std::vector<Displacement> found;
  for (size_t r = 0; r < x0_.size(); ++r) {
    const int x0 = x0_[r], y0 = y0_[r];
    Displacement d;
    d.cx = x0 + (n - 1) / 2.0;
    d.cy = y0 + (n - 1) / 2.0;
    // Whole pixels: the peak of the phase correlation at the same place.
    windowed(current, stride, x0, y0, n, window, window, a);
    windowed(previous, stride, x0, y0, n, window, window, b);
    fft_->plane(a, false);
    fft_->plane(b, false);
    for (size_t i = 0; i < cells; ++i) {
      const Complex c = b[i] * std::conj(a[i]);
      const double m = std::abs(c);
      cross[i] = m > 0 ? c / m : Complex(0, 0);
    }
    fft_->plane(cross, true);
    size_t peak = 0;
    for (size_t i = 1; i < cells; ++i)
      if (cross[i].real() > cross[peak].real()) peak = i;
    const int sx = signed_frequency(static_cast<int>(peak % n), n);
    const int sy = signed_frequency(static_cast<int>(peak / n), n);
    // Below a pixel: the previous frame's region moved by the whole pixels,
    // its window by the fraction found so far, so that the windowed region
    // is the current one's shifted and the window pulls the fit nowhere.
    const int qx = x0 + sx, qy = y0 + sy;
    if (qx < 0 || qy < 0 || qx + n > width_ || qy + n > height_) {
      found.push_back(d);
      continue;
    }
    double fx = 0, fy = 0;
    for (int it = 0; it < kWindowIterations; ++it) {
      windowed(previous, stride, qx, qy, n, hann(n, fx), hann(n, fy), b);
      fft_->plane(b, false);
      for (size_t i = 0; i < cells; ++i) cross[i] = b[i] * std::conj(a[i]);
      // The whole remaining shift, not a correction: only the window moved.
      std::tie(fx, fy) = phase_slope(cross, n);
    }
    d.x = sx + fx;
    d.y = sy + fy;
    d.ok = std::isfinite(d.x) && std::isfinite(d.y);
    found.push_back(d);
  }

  // One shift, one rotation and one scale about the mean region centre;
  // then regions far off the fit are dropped and the fit made again.
  const double cx = width_ / 2.0, cy = height_ / 2.0;
  for (int pass = 0; pass < 3; ++pass) {
    double mx = 0, my = 0, vx = 0, vy = 0;
    int count = 0;
    for (const Displacement& d : found) {
      if (!d.ok) continue;
      mx += d.cx;
      my += d.cy;
      vx += d.x;
      vy += d.y;
      ++count;
    }
    if (count < 3) return ProbeStep{};
    mx /= count, my /= count, vx /= count, vy /= count;
    double turn = 0, grow = 0, radius = 0;
    for (const Displacement& d : found) {
      if (!d.ok) continue;
      const double rx = d.cx - mx, ry = d.cy - my;
      turn += (d.y - vy) * rx - (d.x - vx) * ry;
      grow += (d.x - vx) * rx + (d.y - vy) * ry;
      radius += rx * rx + ry * ry;
    }
    const double theta = radius > 0 ? turn / radius : 0;
    const double scale = radius > 0 ? grow / radius : 0;
    std::vector<double> misses;
    for (Displacement& d : found) {
      if (!d.ok) continue;
      const double rx = d.cx - mx, ry = d.cy - my;
      misses.push_back(
          std::hypot(d.x - (vx - theta * ry + scale * rx), d.y - (vy + theta * rx + scale * ry)));
    }
    std::vector<double> sorted = misses;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double limit = std::max(kOutlierFloor, kOutlierFactor * sorted[sorted.size() / 2]);
    bool dropped = false;
    size_t m = 0;
    for (Displacement& d : found) {
      if (!d.ok) continue;
      if (misses[m++] > limit) {
        d.ok = false;
        dropped = true;
      }
    }
    step.dx = vx - theta * (cy - my) + scale * (cx - mx);
    step.dy = vy + theta * (cx - mx) + scale * (cy - my);
    step.angle = theta;
    step.regions = count;
    if (!dropped) break;
  }
  return step;
}

#include "render/l1_path.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Row k of difference order O spans poses k .. k + O + 1.
constexpr double kDifference[3][4] = {{-1, 1, 0, 0}, {1, -2, 1, 0}, {-1, 3, -3, 1}};

// Runs f(order, index of the order's first row) for each order, the order
// as a constant so that its loops unroll.
template <typename F>
void for_each_order(int n, F&& f) {
  f(std::integral_constant<int, 0>{}, 0);
  f(std::integral_constant<int, 1>{}, n - 1);
  f(std::integral_constant<int, 2>{}, 2 * n - 3);
}

// Stop once the duality gap is this small against the cost, and the
// residuals are below round-off. Close to the optimum round-off can spoil
// the steps; the best point met is then taken if its gap is below kGapTaken.
constexpr double kGap = 1e-7;
constexpr double kGapTaken = 1e-5;
constexpr double kFeasible = 1e-7;
constexpr int kMostIterations = 60;
// How close to the boundary one step may go.
constexpr double kStepBack = 0.99;
constexpr double kTinyPivot = 1e-14;
constexpr double kHugePivot = 1e128;

// The program in the offsets y = p - c: minimise sum w_r e_r over
// e_r >= |D_r y + g_r| and -t <= y <= t. Each inequality has its slack s
// and its dual z; box inequalities per pose (l: y + t, h: t - y), two per
// difference row (a: e - d, b: e + d, with d = D_r y + g_r).
struct Solver {
  int n, m;
  const double* t;
  const double* w3;                                   // the weight of each order
  std::vector<double> y, sl, sh, zl, zh;              // per pose
  std::vector<double> e, g, sa, sb, za, zb;           // per row
  std::vector<double> rl, rh, rdp, ra, rb, rde;       // residuals
  std::vector<double> ratio, rhs_e;                   // per row, per iteration
  std::vector<double> il, ih, ia, ib, ta, tb, iboth;  // 1/s, z/s and 1/(z/s + z/s) this iteration
  std::vector<double> band, lower, diag, rhs;         // the banded Newton system
  std::vector<double> dy, dsl, dsh, dzl, dzh;         // a direction
  std::vector<double> de, dsa, dsb, dza, dzb;
  std::vector<double> cl, ch, ca, cb;  // the predictor's products ds dz

  Solver(const double* c, const double* tube, int count, const double* weights)
      : n(count), m(3 * count - 6), t(tube), w3(weights) {
    const size_t np = static_cast<size_t>(n) + 3;  // room for the longest row past the end
    for (auto* v : {&y, &sl, &sh, &zl, &zh, &rl, &rh, &rdp, &rhs, &dy, &dsl, &dsh, &dzl, &dzh, &cl,
                    &ch, &diag, &il, &ih})
      v->assign(np, 0.0);
    for (auto* v : {&e,   &g,   &sa,  &sb,  &za, &zb, &ra, &rb, &rde, &ratio, &rhs_e, &de,
                    &dsa, &dsb, &dza, &dzb, &ca, &cb, &ia, &ib, &ta,  &tb,    &iboth})
      v->assign(static_cast<size_t>(m), 0.0);
    band.assign(4 * np, 0.0);
    lower.assign(4 * np, 0.0);
    for (int k = 0; k < n; ++k) {
      sl[k] = sh[k] = t[k];
      zl[k] = zh[k] = 1.0;
    }
    for_each_order(n, [&](auto order, int first) {
      constexpr int O = decltype(order)::value;
      for (int k = 0; k + O + 1 < n; ++k) {
        const int r = first + k;
        double d = 0;
        for (int j = 0; j <= O + 1; ++j) d += kDifference[O][j] * c[k + j];
        g[r] = d;
        e[r] = std::fabs(d) + 1.0;
        sa[r] = e[r] - d;
        sb[r] = e[r] + d;
        za[r] = zb[r] = 0.5 * w3[O];
      }
    });
  }

  // Residuals and the Newton matrix at the current point; returns the
  // largest residual and sets the gap and the cost.
  double assemble(double* gap, double* cost) {
    double worst = 0, sum = 0, value = 0;
    std::fill(band.begin(), band.end(), 0.0);
    for (int k = 0; k < n; ++k) {
      rl[k] = sl[k] - (y[k] + t[k]);
      rh[k] = sh[k] - (t[k] - y[k]);
      rdp[k] = zh[k] - zl[k];
      worst = std::max({worst, std::fabs(rl[k]), std::fabs(rh[k])});
      sum += sl[k] * zl[k] + sh[k] * zh[k];
      il[k] = 1.0 / sl[k];
      ih[k] = 1.0 / sh[k];
      band[4 * k] = zl[k] * il[k] + zh[k] * ih[k];
    }
    for_each_order(n, [&](auto order, int first) {
      constexpr int O = decltype(order)::value;
      constexpr const double* D = kDifference[O];
      for (int k = 0; k + O + 1 < n; ++k) {
        const int r = first + k;
        double d = g[r];
        for (int j = 0; j <= O + 1; ++j) d += D[j] * y[k + j];
        ra[r] = sa[r] - (e[r] - d);
        rb[r] = sb[r] - (e[r] + d);
        rde[r] = w3[O] - za[r] - zb[r];
        worst = std::max({worst, std::fabs(ra[r]), std::fabs(rb[r]), std::fabs(rde[r])});
        for (int j = 0; j <= O + 1; ++j) rdp[k + j] -= D[j] * (zb[r] - za[r]);
        sum += sa[r] * za[r] + sb[r] * zb[r];
        value += w3[O] * e[r];
        ia[r] = 1.0 / sa[r];
        ib[r] = 1.0 / sb[r];
        ta[r] = za[r] * ia[r];
        tb[r] = zb[r] * ib[r];
        iboth[r] = 1.0 / (ta[r] + tb[r]);
        const double beta = 4.0 * ta[r] * tb[r] * iboth[r];
        ratio[r] = (tb[r] - ta[r]) * iboth[r];
        for (int i = 0; i <= O + 1; ++i)
          for (int j = 0; j <= i; ++j) band[4 * (k + i) + (i - j)] += beta * D[i] * D[j];
      }
    });
    for (int k = 0; k < n; ++k) worst = std::max(worst, std::fabs(rdp[k]));
    *gap = sum;
    *cost = value;
    return worst;
  }

  // L D L^T of the band.
  void factor() {
    for (int k = 0; k < n; ++k) {
      double* lk = &lower[4 * k];
      for (int i = std::min(3, k); i >= 1; --i) {
        const int j = k - i;
        double v = band[4 * k + i];
        for (int l = std::max(0, k - 3); l < j; ++l)
          v -= lk[k - l] * lower[4 * j + (j - l)] * diag[l];
        lk[i] = v / diag[j];
      }
      double v = band[4 * k];
      for (int i = 1; i <= std::min(3, k); ++i) v -= lk[i] * lk[i] * diag[k - i];
      // A pivot lost to cancellation, where a constraint is all but
      // active: a huge one drops that component from the step instead.
      diag[k] = v > kTinyPivot * band[4 * k] ? v : kHugePivot;
    }
  }

  void back_substitute(std::vector<double>& b) const {
    for (int k = 1; k < n; ++k)
      for (int i = 1; i <= std::min(3, k); ++i) b[k] -= lower[4 * k + i] * b[k - i];
    for (int k = 0; k < n; ++k) b[k] /= diag[k];
    for (int k = n - 2; k >= 0; --k)
      for (int i = 1; i <= 3 && k + i < n; ++i) b[k] -= lower[4 * (k + i) + i] * b[k + i];
  }

  // The Newton direction towards s z = target (less the predictor's
  // products when `corrected`).
  void direct(double target, bool corrected) {
    const double keep = corrected ? 1.0 : 0.0;
    for (int k = 0; k < n; ++k) {
      const double rcl = sl[k] * zl[k] + keep * cl[k] - target;
      const double rch = sh[k] * zh[k] + keep * ch[k] - target;
      rhs[k] = (-rcl + zl[k] * rl[k]) * il[k] - (-rch + zh[k] * rh[k]) * ih[k] - rdp[k];
    }
    for_each_order(n, [&](auto order, int first) {
      constexpr int O = decltype(order)::value;
      constexpr const double* D = kDifference[O];
      for (int k = 0; k + O + 1 < n; ++k) {
        const int r = first + k;
        const double rca = sa[r] * za[r] + keep * ca[r] - target;
        const double rcb = sb[r] * zb[r] + keep * cb[r] - target;
        const double qa = (-rca + za[r] * ra[r]) * ia[r], qb = (-rcb + zb[r] * rb[r]) * ib[r];
        rhs_e[r] = qa + qb - rde[r];
        const double along = (qb - qa) - ratio[r] * rhs_e[r];
        for (int j = 0; j <= O + 1; ++j) rhs[k + j] += D[j] * along;
      }
    });
    dy = rhs;
    back_substitute(dy);
    for (int k = 0; k < n; ++k) {
      const double rcl = sl[k] * zl[k] + keep * cl[k] - target;
      const double rch = sh[k] * zh[k] + keep * ch[k] - target;
      dsl[k] = dy[k] - rl[k];
      dsh[k] = -dy[k] - rh[k];
      dzl[k] = (-rcl - zl[k] * dsl[k]) * il[k];
      dzh[k] = (-rch - zh[k] * dsh[k]) * ih[k];
    }
    for_each_order(n, [&](auto order, int first) {
      constexpr int O = decltype(order)::value;
      constexpr const double* D = kDifference[O];
      for (int k = 0; k + O + 1 < n; ++k) {
        const int r = first + k;
        double dd = 0;
        for (int j = 0; j <= O + 1; ++j) dd += D[j] * dy[k + j];
        de[r] = (rhs_e[r] - (tb[r] - ta[r]) * dd) * iboth[r];
        dsa[r] = de[r] - dd - ra[r];
        dsb[r] = de[r] + dd - rb[r];
        const double rca = sa[r] * za[r] + keep * ca[r] - target;
        const double rcb = sb[r] * zb[r] + keep * cb[r] - target;
        dza[r] = (-rca - za[r] * dsa[r]) * ia[r];
        dzb[r] = (-rcb - zb[r] * dsb[r]) * ib[r];
      }
    });
  }

  // The longest steps (primal, dual) up to 1 that keep slacks and duals
  // positive.
  std::pair<double, double> steps() const {
    double p = 1.0, d = 1.0;
    const auto limit = [](double& a, double v, double dv) {
      if (dv < 0) a = std::min(a, -v / dv);
    };
    for (int k = 0; k < n; ++k) {
      limit(p, sl[k], dsl[k]);
      limit(p, sh[k], dsh[k]);
      limit(d, zl[k], dzl[k]);
      limit(d, zh[k], dzh[k]);
    }
    for (int r = 0; r < m; ++r) {
      limit(p, sa[r], dsa[r]);
      limit(p, sb[r], dsb[r]);
      limit(d, za[r], dza[r]);
      limit(d, zb[r], dzb[r]);
    }
    return {p, d};
  }

  bool solve() {
    const double count = 2.0 * n + 2.0 * m;
    std::vector<double> best;
    double best_gap = kGapTaken;
    for (int iteration = 0; iteration < kMostIterations; ++iteration) {
      double gap, cost;
      const double worst = assemble(&gap, &cost);
      const bool feasible = worst < kFeasible * (1.0 + w3[2]);
      if (feasible && gap < kGap * (1.0 + cost)) return true;
      if (feasible && gap < best_gap * (1.0 + cost)) {
        best = y;
        best_gap = gap / (1.0 + cost);
      } else if (!feasible && !best.empty()) {
        break;  // round-off took over
      }
      factor();
      // Mehrotra's predictor, then the centred and corrected step.
      direct(0.0, false);
      double ap, ad;
      std::tie(ap, ad) = steps();
      double predicted = 0;
      for (int k = 0; k < n; ++k) {
        predicted += (sl[k] + ap * dsl[k]) * (zl[k] + ad * dzl[k]) +
                     (sh[k] + ap * dsh[k]) * (zh[k] + ad * dzh[k]);
        cl[k] = dsl[k] * dzl[k];
        ch[k] = dsh[k] * dzh[k];
      }
      for (int r = 0; r < m; ++r) {
        predicted += (sa[r] + ap * dsa[r]) * (za[r] + ad * dza[r]) +
                     (sb[r] + ap * dsb[r]) * (zb[r] + ad * dzb[r]);
        ca[r] = dsa[r] * dza[r];
        cb[r] = dsb[r] * dzb[r];
      }
      const double centring = std::pow(predicted / gap, 3);
      direct(centring * gap / count, true);
      std::tie(ap, ad) = steps();
      ap = std::min(1.0, kStepBack * ap);
      ad = std::min(1.0, kStepBack * ad);
      for (int k = 0; k < n; ++k) {
        y[k] += ap * dy[k];
        sl[k] += ap * dsl[k];
        sh[k] += ap * dsh[k];
        zl[k] += ad * dzl[k];
        zh[k] += ad * dzh[k];
      }
      for (int r = 0; r < m; ++r) {
        e[r] += ap * de[r];
        sa[r] += ap * dsa[r];
        sb[r] += ap * dsb[r];
        za[r] += ad * dza[r];
        zb[r] += ad * dzb[r];
      }
    }
    if (best.empty()) return false;
    y = std::move(best);
    return true;
  }
};

}  // namespace

bool solve_l1_path(const double* c, const double* tube, int n, const double weights[3],
                   double* out) {
  if (n < 4) {
    std::copy(c, c + n, out);
    return true;
  }
  for (int k = 0; k < n; ++k)
    if (!(tube[k] > 0)) return false;
  Solver solver(c, tube, n, weights);
  if (!solver.solve()) return false;
  for (int k = 0; k < n; ++k) out[k] = c[k] + std::clamp(solver.y[k], -tube[k], tube[k]);
  return true;
}

// The L1-optimal path along one axis, by a primal-dual interior-point
// method: the differences couple only neighbouring poses, so each Newton
// system is a band of width 3 and an iteration costs time linear in the
// path's length.
#pragma once

// The path p within c[k] +- tube[k] (every tube > 0) that minimises
// weights[0] |D1 p| + weights[1] |D2 p| + weights[2] |D3 p|, the sums of the
// first, second and third differences. False when the method does not
// converge; `out` is then undefined.
bool solve_l1_path(const double* c, const double* tube, int n, const double weights[3],
                   double* out);

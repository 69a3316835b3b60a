/*
 * Holds the lens-model table and evaluates its polynomials. A 256-row table, built on first use,
 * maps the low eight bits of a lens type to a field of view and five coefficients. Every public
 * function reads through lensRow, so any type without its own row gets the default row.
 */
#include "Lens.h"

#include <cmath>

namespace orv {

namespace {

// fov in degrees, and c0..c4 of r(a) in ascending powers of the angle.
struct LensRow {
  double fov;
  double c[5];
};

// Coefficients written as mantissa and decimal exponent are formed as mantissa * 10^exponent.
double sci(double mantissa, double exponent) { return mantissa * std::pow(10.0, exponent); }

// Indexed by the low eight bits of the lens type; unknown types hold the default row.
struct LensTable {
  LensRow rows[256];

  // Every row starts as the default, then the known types overwrite theirs; type 2 reuses type 1's
  // coefficients with a 210-degree field of view.
  LensTable() {
    const LensRow defaultRow{236, {0.0007, 0.0183, sci(8.474, -6), sci(-5.955, -7), sci(1.014, -9)}};
    for (LensRow& row : rows) row = defaultRow;
    const LensRow type1{220, {-0.0004, 0.0192, sci(-7.897, -6), sci(-1.045, -7), sci(-2.494, -9)}};
    rows[1] = type1;
    rows[2] = type1;
    rows[2].fov = 210;
    rows[6] = {211, {-0.0008, 0.018, sci(-1.252, -5), sci(-6.696, -8), sci(-1.437, -9)}};
    rows[8] = {220, {-0.0025, 0.0169, sci(-3.679, -5), sci(6.7575, -7), sci(-4.1093, -9)}};
    rows[9] = {210, {0.0026, 0.0171, sci(1.219, -5), sci(-2.7019, -7), sci(-9.5596, -10)}};
    rows[10] = {200.3, {0, 0.0166, sci(-1.1297, -5), sci(1.3325, -7), sci(-2.015, -9)}};
    rows[11] = {214, {0, 0.0169, sci(-1.8189, -5), sci(2.4828, -7), sci(-2.6403, -9)}};
    rows[12] = {200, {sci(-1.0317, -3), sci(3.3102, -2), sci(-1.6306, -5), sci(1.3047, -7),
                      sci(-3.2436, -9)}};
    rows[13] = {210, {sci(-2.8074, -3), sci(2.4317, -2), sci(-5.045, -5), sci(1.1095, -6),
                      sci(-8.8568, -9)}};
    rows[14] = {236, {-0.00087373, 0.015051, -1.3445e-05, 2.2256e-07, -2.0802e-09}};
    rows[15] = {197, {0, 0.021998, -7.3634e-06, -2.3935e-07, -2.983e-09}};
  }
};

const LensRow& lensRow(int type) {
  static const LensTable table;  // built once, read-only afterwards: safe on many threads
  // The mask keeps any int in range: 257 reads row 1, and -1 reads row 255, which is the default.
  return table.rows[type & 0xff];
}

// Powers are formed explicitly and added from c0 upward, each coefficient cast to T first; at a =
// 0 the result is c0, which is 0 for types 10, 11 and 15.
template <typename T>
T evaluate(const double* c, T a) {
  const T a2 = a * a;
  const T a3 = a2 * a;
  const T a4 = a3 * a;
  T r = static_cast<T>(c[0]);
  r = r + static_cast<T>(c[1]) * a;
  r = r + static_cast<T>(c[2]) * a2;
  r = r + static_cast<T>(c[3]) * a3;
  r = r + static_cast<T>(c[4]) * a4;
  return r;
}

}  // namespace

double Lens::getFov(int type) { return lensRow(type).fov; }

void Lens::getCoeff(std::vector<double>& coeff, int type) {
  const LensRow& row = lensRow(type);
  // assign replaces any earlier contents, so coeff always ends with exactly five entries.
  coeff.assign(row.c, row.c + 5);
}

double Lens::fov2Radius(double angle, int type) { return evaluate<double>(lensRow(type).c, angle); }

template <typename T>
T fov2Radius(T angle, int type) {
  return evaluate<T>(lensRow(type).c, angle);
}

template float fov2Radius<float>(float, int);
template double fov2Radius<double>(double, int);

}  // namespace orv

#include "lsq.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{

// The grid for length taps: at least 8192 intervals (under 3 Hz apart at
// 48 kHz, for the low octaves of short filters), at least twice the length
// (a quarter of a bin) up to 16,384 taps and the length beyond, where the
// layout is smooth on the scale of a bin; a power of two.
int32_t grid_for(int32_t length)
{
	auto n = static_cast<int64_t>(length);
	int64_t want = std::max<int64_t>(8192, n <= 16384 ? 2 * n : n);
	int64_t l = 1;
	while (l < want)
		l *= 2;
	return static_cast<int32_t>(l);
}

// Where the vectors of the solver lie in state.work.
enum vector_slot : size_t { v_rhs, v_res, v_dir, v_pre, v_prod, v_count };

double *slot(lsq_state &s, vector_slot v)
{
	return s.work.data() + v * static_cast<size_t>(s.unknowns);
}

// The DCT-I of in's L + 1 values into out, out[k] = in[0] + (-1)^k in[L]
// + 2 sum of in[j] cos(pi j k / L) over 0 < j < L, by one real transform
// of L points: the even and odd halves folded, the odd outputs summed up
// from the transform's imaginary parts. in is used up.
void cosine_transform(lsq_state &s)
{
	int32_t l = s.grid, h = l / 2;
	double *x = s.in, *b = s.out;
	const double *sine = s.twiddle, *cosine = s.twiddle + h;
	double sum = 0.5 * (x[0] - x[l]);
	b[0] = 0.5 * (x[0] + x[l]);
	b[h] = x[h];
	for (int32_t j = 1; j < h; j++) {
		double even = 0.5 * (x[j] + x[l - j]), odd = x[j] - x[l - j];
		b[j] = even - sine[j] * odd;
		b[l - j] = even + sine[j] * odd;
		sum += cosine[j] * odd;
	}
	fftw_execute(s.cosine); // out -> in
	const double *t = s.in;
	double *y = s.out;
	for (int32_t m = 0; m <= h; m++)
		y[2 * m] = 2 * t[m];
	y[1] = 2 * sum;
	for (int32_t m = 1; m < h; m++) {
		sum -= t[l - m];
		y[2 * m + 1] = 2 * sum;
	}
	s.spent += l;
}

} // namespace

void lsq_amplitude(lsq_state &s, const double *a)
{
	auto l = static_cast<size_t>(s.grid);
	auto k = static_cast<size_t>(s.unknowns);
	s.in[0] = a[0];
	for (size_t i = 1; i < k; i++)
		s.in[i] = 0.5 * a[i];
	std::fill(s.in + k, s.in + l + 1, 0.0);
	cosine_transform(s);
}

namespace
{

// sum over the grid (trapezoid) of in[j] cos(k w_j), for every unknown k,
// into y: half the cosine transform of in.
void project(lsq_state &s, double *y)
{
	cosine_transform(s);
	for (int32_t i = 0; i < s.unknowns; i++)
		y[i] = 0.5 * s.out[i];
}

// y = G x: the amplitude of x, weighted, projected back.
void product(lsq_state &s, const double *x, double *y)
{
	lsq_amplitude(s, x);
	for (int32_t j = 0; j <= s.grid; j++)
		s.in[j] = s.out[j] * s.weight[j];
	project(s, y);
}

// y = P x, about G's inverse: the same with the inverse weights, scaled so
// that a constant weight gives G's inverse exactly.
void precondition(lsq_state &s, const double *x, double *y)
{
	double half = 0.5 * x[0];
	lsq_amplitude(s, x);
	// amplitude took x[0] as the constant term; P halves it first.
	double shift = half - x[0];
	for (int32_t j = 0; j <= s.grid; j++)
		s.in[j] = (s.out[j] + shift) / s.weight[j];
	project(s, y);
	double scale = 4.0 / (static_cast<double>(s.grid) * s.grid);
	for (int32_t i = 0; i < s.unknowns; i++)
		y[i] *= scale;
	y[0] *= 0.5;
}

double dot(const double *a, const double *b, int32_t n)
{
	double sum = 0;
	for (int32_t i = 0; i < n; i++)
		sum += a[i] * b[i];
	return sum;
}

// The right side: the projection of the weighted target.
void right_side(lsq_state &s, double *b)
{
	for (int32_t j = 0; j <= s.grid; j++)
		s.in[j] = s.weight[j] * s.target[j];
	project(s, b);
}

// G = (T + H) / 2 with t the projection of the weights, factored by
// Cholesky, then solved.
bool solve_dense(lsq_state &s, std::span<double> a)
{
	auto k = static_cast<size_t>(s.unknowns);
	s.matrix.resize(k * k);
	// t[m] up to 2(k - 1), which the grid holds (2k <= L).
	std::vector<double> t(2 * k);
	std::copy(s.weight, s.weight + s.grid + 1, s.in);
	cosine_transform(s);
	for (size_t m = 0; m < 2 * k; m++)
		t[m] = 0.5 * s.out[m];
	double *g = s.matrix.data();
	for (size_t i = 0; i < k; i++)
		for (size_t j = 0; j <= i; j++)
			g[i * k + j] = 0.5 * (t[i - j] + t[i + j]);
	for (size_t j = 0; j < k; j++) {
		double d = g[j * k + j];
		for (size_t p = 0; p < j; p++)
			d -= g[j * k + p] * g[j * k + p];
		if (!(d > 0))
			return false;
		d = std::sqrt(d);
		g[j * k + j] = d;
		for (size_t i = j + 1; i < k; i++) {
			double v = g[i * k + j];
			for (size_t p = 0; p < j; p++)
				v -= g[i * k + p] * g[j * k + p];
			g[i * k + j] = v / d;
		}
	}
	right_side(s, a.data());
	for (size_t i = 0; i < k; i++) {
		double v = a[i];
		for (size_t p = 0; p < i; p++)
			v -= g[i * k + p] * a[p];
		a[i] = v / g[i * k + i];
	}
	for (size_t i = k; i-- > 0;) {
		double v = a[i];
		for (size_t p = i + 1; p < k; p++)
			v -= g[p * k + i] * a[p];
		a[i] = v / g[i * k + i];
	}
	return true;
}

// Conjugate gradients from a, preconditioned; to a residual of 1e-7 of the
// right side's, in at most 200 steps.
bool solve_iterative(lsq_state &s, std::span<double> a)
{
	int32_t k = s.unknowns;
	double *b = slot(s, v_rhs), *r = slot(s, v_res), *p = slot(s, v_dir), *z = slot(s, v_pre),
	       *q = slot(s, v_prod);
	right_side(s, b);
	double goal = 1e-12 * dot(b, b, k);
	product(s, a.data(), q);
	for (int32_t i = 0; i < k; i++)
		r[i] = b[i] - q[i];
	precondition(s, r, z);
	std::copy(z, z + k, p);
	double rz = dot(r, z, k);
	for (int step = 0; step < 200; step++) {
		if (!(dot(r, r, k) > goal) || s.spent >= s.budget)
			return true;
		product(s, p, q);
		double pq = dot(p, q, k);
		if (!(pq > 0))
			return false;
		double alpha = rz / pq;
		for (int32_t i = 0; i < k; i++) {
			a[static_cast<size_t>(i)] += alpha * p[i];
			r[i] -= alpha * q[i];
		}
		precondition(s, r, z);
		double next = dot(r, z, k);
		double beta = next / rz;
		rz = next;
		for (int32_t i = 0; i < k; i++)
			p[i] = z[i] + beta * p[i];
	}
	return dot(r, r, k) <= 1e-6 * dot(b, b, k);
}
} // namespace

int lsq_init(lsq_state &state, int32_t length)
{
	lsq_free(state);
	if (length < 1)
		return 0;
	state.length = length;
	state.unknowns = length % 2 == 0 ? length / 2 : (length + 1) / 2;
	state.grid = grid_for(length);
	// Too long to fit within the work allowed: nothing to allocate.
	if (lsq_work / state.grid < lsq_least_transforms)
		return 1;
	auto points = static_cast<size_t>(state.grid) + 1;
	state.in = fftw_alloc_real(points);
	state.out = fftw_alloc_real(points);
	state.weight = fftw_alloc_real(points);
	state.target = fftw_alloc_real(points);
	state.twiddle = fftw_alloc_real(static_cast<size_t>(state.grid));
	if (state.in != nullptr && state.out != nullptr && state.weight != nullptr &&
	    state.target != nullptr && state.twiddle != nullptr) {
		int32_t h = state.grid / 2;
		for (int32_t j = 0; j < h; j++) {
			double angle = std::numbers::pi * j / state.grid;
			state.twiddle[j] = std::sin(angle);
			state.twiddle[h + j] = std::cos(angle);
		}
		state.cosine =
		        fftw_plan_r2r_1d(state.grid, state.out, state.in, FFTW_R2HC, FFTW_ESTIMATE);
	}
	if (state.cosine == nullptr) {
		lsq_free(state);
		return 0;
	}
	state.work.assign(v_count * static_cast<size_t>(state.unknowns), 0.0);
	return 1;
}

void lsq_coefficients(std::span<const double> taps, std::span<double> a)
{
	size_t n = taps.size(), c = n % 2 == 0 ? n / 2 : (n - 1) / 2;
	a[0] = taps[c];
	for (size_t m = 1; m < a.size(); m++)
		a[m] = 2 * taps[c + m];
}

void lsq_taps(std::span<const double> a, std::span<double> taps)
{
	size_t n = taps.size(), c = n % 2 == 0 ? n / 2 : (n - 1) / 2;
	std::fill(taps.begin(), taps.end(), 0.0);
	taps[c] = a[0];
	for (size_t m = 1; m < a.size(); m++)
		taps[c + m] = taps[c - m] = 0.5 * a[m];
}

bool lsq_solve(lsq_state &state, std::span<double> a, bool force_dense)
{
	if (force_dense || state.unknowns <= lsq_dense)
		return solve_dense(state, a);
	return solve_iterative(state, a);
}

void lsq_free(lsq_state &state)
{
	if (state.cosine != nullptr)
		fftw_destroy_plan(state.cosine);
	fftw_free(state.in);
	fftw_free(state.out);
	fftw_free(state.weight);
	fftw_free(state.target);
	fftw_free(state.twiddle);
	state = lsq_state{};
}

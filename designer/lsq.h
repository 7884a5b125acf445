// Least squares: the taps of a linear-phase design fitted to the layout's
// curve over 20 Hz to min(20 kHz, R/2), weighted evenly over log
// frequency and relative to the request, so that the error in dB is what
// is made small, then re-weighted toward the smallest largest error. The
// filter has the shape frequency sampling gives it: even N is tap 0 zero
// and taps symmetric about N/2, odd N symmetric about (N-1)/2.
//
// The fit is on a uniform grid of L + 1 frequencies from 0 to R/2. On it
// the normal equations of the cosine coefficients are Toeplitz plus Hankel,
// G[j][k] = (t[j-k] + t[j+k]) / 2, t and the right side each one cosine
// transform of the weights; a product with G costs two. A few unknowns are
// solved by Cholesky on G itself, more by conjugate gradients with the
// inverse-weight operator as preconditioner (never a matrix then). Every
// transform is planned FFTW_ESTIMATE and run in the calling thread, so the
// taps are the same bytes in every program and every run.
#pragma once

#include "layout.h"

#include <fftw3.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// How the taps are made from the layout: by sampling its curve at the N
// bins (firload's way, the default), or by least squares from there.
enum class eq_method { sampling, least_squares };

// "sampling" or "least-squares".
const char *method_name(eq_method m);

// The method of a name method_name gives; false for any other.
bool method_named(std::string_view name, eq_method &out);

// Reweightings a design makes at most.
inline constexpr int lsq_iterations = 16;

// How far the reweighting may move the weights apart: none falls below
// 1/lsq_spread of its start relative to the one grown most.
inline constexpr double lsq_spread = 10;

// Grid points a design may transform in all: about 500 transforms of the
// smallest grid, 32 at 131,072 taps. Where fewer than
// lsq_least_transforms fit (beyond 131,072 taps), sampling's taps are
// kept.
inline constexpr int64_t lsq_work = int64_t{1} << 22;
inline constexpr int64_t lsq_least_transforms = 24;

// Grids of this many points and more (from 32,769 taps) make at most
// lsq_large_transforms: where sampling is within hundredths of a dB, the
// first fits gain nearly all there is, and a design stays within about
// half again sampling's whole run.
inline constexpr int32_t lsq_large_grid = 1 << 16;
inline constexpr int64_t lsq_large_transforms = 32;

// Up to this many unknowns (N up to 512) the normal equations are
// factored; beyond, they are solved by conjugate gradients.
inline constexpr int32_t lsq_dense = 256;

// The grid, its transform and the solver's vectors, made once for a length
// and reused.
struct lsq_state {
	int32_t length = 0;   // the taps this grid serves
	int32_t unknowns = 0; // cosine coefficients: N/2 for even N, (N+1)/2 for odd
	int32_t grid = 0;     // L: the grid is L + 1 frequencies, pi k / L
	double *in = nullptr, *out = nullptr; // L + 1 doubles each
	double *weight = nullptr;             // L + 1: the weights of the fit
	double *target = nullptr;             // L + 1: the layout's gain
	double *twiddle = nullptr;            // L: sin, then cos, of pi j / L for j < L/2
	fftw_plan cosine = nullptr;           // out -> in, the real transform of L points
	// Grid points transformed in this design, and the most a design may
	// (lsq_work): the same count, so the same taps, on every machine.
	int64_t spent = 0, budget = 0;
	std::vector<double> work;   // the solver's vectors, 6 of unknowns
	std::vector<double> matrix; // dense only: unknowns^2
};

// Why a least-squares design kept sampling's taps, if it did.
enum class lsq_kept {
	none,      // the taps are least squares'
	close,     // sampling's were already within lsq_close_db of the layout
	no_gain,   // no fit beat sampling's largest error
	no_region, // no frequency of the region to fit to
	too_long   // the grid too large for lsq_least_transforms within lsq_work
};

// Sampling's taps are kept when their largest error is below this, in dB:
// the fit could not gain anything a figure shows.
inline constexpr double lsq_close_db = 0.005;

// What the last design with least squares did.
struct lsq_outcome {
	bool ran = false; // the method was least squares
	lsq_kept kept = lsq_kept::none;
	int iterations = 0;     // fits made
	bool at_limit = false;  // stopped at lsq_iterations
	double sampling_db = 0; // sampling's largest error on the grid, dB
	double fitted_db = 0;   // that of the taps kept
};

// Allocates the grid for length taps (>= 1) and plans its transform (for
// a length too long for lsq_work, nothing: lsq_refine keeps sampling's
// taps). 1 on success; 0, with nothing left allocated, when memory or the
// plan cannot be had.
int lsq_init(lsq_state &state, int32_t length);

// Replaces taps (state.length of them), a sampling design of the layout
// whose pieces are segments at rate Hz, by least squares' when they come
// closer; says what it did. Taps that are not all finite are left alone.
lsq_outcome lsq_refine(lsq_state &state, std::span<double> taps,
                       std::span<const eq_segment> segments, double rate);

// The weighted least-squares solution for the weights and target now in
// state's grid, from the coefficients a (state.unknowns) as first guess;
// dense or iterative as lsq_dense says, or dense when forced. Exposed for
// the tests, which compare the two ways. false when the system is not
// positive definite (dense) or does not converge (iterative).
bool lsq_solve(lsq_state &state, std::span<double> a, bool force_dense = false);

// The amplitude sum of a[k] cos(k w), k below state.unknowns, at every
// grid point w = pi j / L, into state.out (state.in is used up).
void lsq_amplitude(lsq_state &state, const double *a);

// The coefficients of symmetric taps and back: a[0] the centre tap, a[m]
// twice the m-th from it.
void lsq_coefficients(std::span<const double> taps, std::span<double> a);
void lsq_taps(std::span<const double> a, std::span<double> taps);

// Destroys the plan and frees the grid; safe to call again.
void lsq_free(lsq_state &state);

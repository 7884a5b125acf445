#include "lsq.h"

#include <algorithm>
#include <cmath>

const char *method_name(eq_method m)
{
	return m == eq_method::least_squares ? "least-squares" : "sampling";
}

bool method_named(std::string_view name, eq_method &out)
{
	if (name == "sampling")
		out = eq_method::sampling;
	else if (name == "least-squares")
		out = eq_method::least_squares;
	else
		return false;
	return true;
}

namespace
{

// The region's counted grid points and the figures of a fit on them.
struct region {
	int32_t first = 0, last = -1; // grid points of 20 Hz to min(20 kHz, R/2)
	std::vector<int32_t> counted; // those where the request is within 60 dB of its top
};

// The largest |dB| error of the amplitude in out on the counted points,
// the errors into err when given (one a counted point).
double largest_error(const lsq_state &s, const region &g, double *err)
{
	double worst = 0;
	for (size_t i = 0; i < g.counted.size(); i++) {
		auto j = static_cast<size_t>(g.counted[i]);
		double e = std::fabs(20 * std::log10(std::fabs(s.out[j]) / std::fabs(s.target[j])));
		if (!(e <= 1e300))
			e = 1e300;
		if (err != nullptr)
			err[i] = e;
		worst = std::max(worst, e);
	}
	return worst;
}

// The layout's gain at every grid point, by the rule of eq_segments_gain,
// walking the pieces once.
void fill_target(lsq_state &s, std::span<const eq_segment> segments, double step)
{
	size_t at = 0;
	for (int32_t j = 0; j <= s.grid; j++) {
		double f = j * step;
		while (at + 1 < segments.size() && segments[at + 1].f0 <= f)
			at++;
		double g = 1.0;
		if (!segments.empty()) {
			const eq_segment &p = segments[at];
			g = f < p.f0    ? p.g0
			    : f >= p.f1 ? p.g1
			                : p.g0 + (p.g1 - p.g0) * ((f - p.f0) / (p.f1 - p.f0));
		}
		s.target[j] = g;
	}
}

// Where and how a fit weighs the error.
struct fit_setup {
	double step;      // Hz between grid points
	double low, high; // the region, Hz
	double least;     // the least request that counts: 60 dB below the top
	double floor;     // the least gain the weights are relative to: 20 dB below the top
};

// The weight a fit starts from at f Hz, where the layout asks for gain g:
// even over log frequency within the region (1/f), a tenth of the edge's
// outside it, relative to the request (1/g^2, g taken as no less than the
// floor, so that slopes into a stop band do not take the whole fit: a
// 20 dB cut is still fitted in dB, where corrections cut), a
// hundredth where the request does not count.
double start_weight(const fit_setup &w, double f, double g)
{
	bool inside = f >= w.low && f <= w.high;
	double v = 1 / std::clamp(f, w.low, w.high);
	if (!inside)
		v *= 0.1;
	g = std::fabs(g);
	v /= std::max(g, w.floor) * std::max(g, w.floor);
	if (inside && !(g >= w.least))
		v *= 0.01;
	return v;
}

void start_weights(lsq_state &s, const fit_setup &w)
{
	for (int32_t j = 0; j <= s.grid; j++)
		s.weight[j] = start_weight(w, j * w.step, s.target[j]);
}

// Lawson's step with the error's envelope (the line through its local
// maxima): the weights grow as the square root of it where the error
// counts, elsewhere as that of its mean; no weight falls below
// 1/lsq_spread of what it started from relative to the one grown most, so
// that a feature no fit can follow does not take all the weight.
void reweight(lsq_state &s, const fit_setup &w, const region &g, std::vector<double> &err,
              double worst)
{
	size_t n = err.size();
	std::vector<double> env(n);
	size_t last = n; // the last local maximum seen
	for (size_t i = 0; i < n; i++) {
		bool peak =
		        (i == 0 || err[i] >= err[i - 1]) && (i + 1 == n || err[i] >= err[i + 1]);
		if (!peak)
			continue;
		if (last == n)
			std::fill(env.begin(), env.begin() + static_cast<long>(i), err[i]);
		else
			for (size_t m = last + 1; m < i; m++)
				env[m] = err[last] +
				         (err[i] - err[last]) * (static_cast<double>(m - last) /
				                                 static_cast<double>(i - last));
		env[i] = err[i];
		last = i;
	}
	for (size_t m = last + 1; m < n; m++)
		env[m] = err[last];
	double mean = 0;
	for (double e : env)
		mean += e;
	mean /= static_cast<double>(n);
	double rest = std::sqrt(mean / worst), highest = 0;
	size_t next = 0;
	// The weights become their growth over the start's, then weights again.
	for (int32_t j = 0; j <= s.grid; j++) {
		double grown = s.weight[j] / start_weight(w, j * w.step, s.target[j]);
		if (next < n && g.counted[next] == j)
			grown *= std::sqrt(env[next++] / worst);
		else
			grown *= rest;
		s.weight[j] = grown;
		highest = std::max(highest, grown);
	}
	for (int32_t j = 0; j <= s.grid; j++)
		s.weight[j] = start_weight(w, j * w.step, s.target[j]) *
		              std::max(s.weight[j] / highest, 1 / lsq_spread);
}

} // namespace

lsq_outcome lsq_refine(lsq_state &state, std::span<double> taps,
                       std::span<const eq_segment> segments, double rate)
{
	lsq_outcome o;
	o.ran = true;
	for (double t : taps)
		if (!std::isfinite(t))
			return o;
	if (state.cosine == nullptr) {
		o.kept = lsq_kept::too_long;
		return o;
	}
	double step = rate / 2 / state.grid, low = 20, high = std::min(20000.0, rate / 2);
	double top = segments.empty() ? 1.0 : 0.0;
	for (const eq_segment &p : segments)
		top = std::max({top, std::fabs(p.g0), std::fabs(p.g1)});
	fill_target(state, segments, step);
	region g;
	for (int32_t j = 0; j <= state.grid; j++) {
		double f = j * step;
		if (f >= low && f <= high && std::fabs(state.target[j]) >= 0.001 * top)
			g.counted.push_back(j);
	}
	// (A layout of gains of 0 alone has nothing to be relative to.)
	if (g.counted.empty() || !std::isfinite(top) || !(top > 0)) {
		o.kept = lsq_kept::no_region;
		return o;
	}
	state.spent = 0;
	state.budget = state.grid >= lsq_large_grid ? lsq_large_transforms * state.grid : lsq_work;
	auto k = static_cast<size_t>(state.unknowns);
	std::vector<double> a(k), best(k), err(g.counted.size());
	lsq_coefficients(taps, a);
	std::copy(a.begin(), a.end(), best.begin());
	lsq_amplitude(state, a.data());
	o.sampling_db = o.fitted_db = largest_error(state, g, nullptr);
	if (o.sampling_db <= lsq_close_db) {
		o.kept = lsq_kept::close;
		return o;
	}
	fit_setup setup{step, low, high, 0.001 * top, 0.1 * top};
	start_weights(state, setup);
	bool improved = false;
	int stale = 0;
	for (int it = 1; it <= lsq_iterations; it++) {
		if (!lsq_solve(state, a))
			break;
		o.iterations = it;
		lsq_amplitude(state, a.data());
		double worst = largest_error(state, g, err.data());
		bool finite = true;
		for (double v : a)
			finite = finite && std::isfinite(v);
		if (!finite)
			break;
		if (worst < o.fitted_db) {
			// Gains under 1 % are not worth another fit.
			stale = worst > 0.99 * o.fitted_db ? stale + 1 : 0;
			o.fitted_db = worst;
			std::copy(a.begin(), a.end(), best.begin());
			improved = true;
		} else {
			stale++;
		}
		if (stale >= 2 || !(worst > 0) || state.spent >= state.budget)
			break;
		o.at_limit = it == lsq_iterations;
		if (!o.at_limit)
			reweight(state, setup, g, err, worst);
	}
	if (!improved) {
		o.kept = lsq_kept::no_gain;
		o.fitted_db = o.sampling_db;
		return o;
	}
	lsq_taps(best, taps);
	return o;
}

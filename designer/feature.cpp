#include "feature.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

struct point {
	double f, gain, db;
};

// The curve's corners up to nyquist, in order, each gain floored, with
// repeated points dropped.
std::vector<point> corners(std::span<const eq_segment> segments, double nyquist)
{
	double top = 0;
	for (const eq_segment &s : segments)
		top = std::max({top, std::fabs(s.g0), std::fabs(s.g1)});
	double least = 0.001 * top;
	std::vector<point> out;
	auto add = [&](double f, double g) {
		if (f > nyquist)
			return;
		g = std::max(std::fabs(g), least);
		if (!out.empty() && out.back().f == f && out.back().gain == g)
			return;
		out.push_back({f, g, 20 * std::log10(g)});
	};
	for (const eq_segment &s : segments) {
		add(s.f0, s.g0);
		if (s.f1 <= nyquist) {
			add(s.f1, s.g1);
		} else if (s.f0 < nyquist) {
			add(nyquist, s.g0 + (s.g1 - s.g0) * ((nyquist - s.f0) / (s.f1 - s.f0)));
		}
	}
	return out;
}

// Where the straight piece from a to b (linear in gain) reaches the gain
// of level dB.
double crossing(const point &a, const point &b, double level)
{
	double g = std::pow(10.0, level / 20);
	if (a.gain == b.gain)
		return a.f;
	return a.f + (g - a.gain) / (b.gain - a.gain) * (b.f - a.f);
}

} // namespace

narrow_feature feature_near(std::span<const eq_segment> segments, double f, bool dip,
                            double nyquist)
{
	narrow_feature best;
	std::vector<point> p = corners(segments, nyquist);
	double sign = dip ? 1 : -1; // the curve in dB times sign has a dip here
	auto v = [&](size_t i) { return sign * p[i].db; };
	size_t n = p.size();
	for (size_t begin = 0; begin < n;) {
		// A flat run [begin, end).
		size_t end = begin + 1;
		while (end < n && p[end].db == p[begin].db)
			end++;
		bool interior = begin > 0 && end < n;
		if (!interior || !(v(begin - 1) > v(begin) && v(end) > v(begin))) {
			begin = end;
			continue;
		}
		size_t left = begin - 1, right = end;
		while (left > 0 && v(left - 1) >= v(left))
			left--;
		while (right + 1 < n && v(right + 1) >= v(right))
			right++;
		double depth = std::min(v(left), v(right)) - v(begin);
		if (depth >= 1.0 && p[left].f <= f && f <= p[right].f) {
			double half = sign * (v(begin) + depth / 2);
			size_t a = begin;
			while (a > left && sign * p[a - 1].db < sign * half)
				a--;
			size_t b = end - 1;
			while (b < right && sign * p[b + 1].db < sign * half)
				b++;
			double from = crossing(p[a - 1], p[a], half),
			       to = crossing(p[b], p[b + 1], half);
			double at = (p[begin].f + p[end - 1].f) / 2;
			if (!best.found || std::fabs(at - f) < std::fabs(best.freq - f))
				best = {true, dip, at, to - from, p[left].f, p[right].f};
		}
		begin = end;
	}
	return best;
}

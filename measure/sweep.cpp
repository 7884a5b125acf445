/*
 * Checks a sweep request, builds the exponential sweep it asks for, and reports the band between
 * the sweep's fades. make_sweep rounds L to a whole number of f1 periods and fills s.played with
 * the faded sweep and then tail silence; full_level and full_level_line read only s.f1 and s.f2,
 * so they need a sweep that make_sweep built.
 */
#include "sweep.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace
{

double hann_edge(double x) // 0 at x = 0, 1 at x = 1
{
	return 0.5 - 0.5 * std::cos(std::numbers::pi * x);
}

} // namespace

bool make_sweep(const sweep_request &r, sweep &s, std::string &why)
{
	if (!(r.rate >= 8000 && r.rate <= 768000))
		return why = "the rate must be within 8000 to 768000 Hz", false;
	double top = top_fraction * r.rate;
	// Only an unrequested end is capped: at 48000 Hz the default 22000 becomes 21600, while a
	// given 22000 is refused just below.
	double f2 = r.to_given ? r.to : std::min(r.to, top);
	if (!(r.from >= 1))
		return why = "the sweep cannot start below 1 Hz", false;
	if (f2 > top)
		return why = "the sweep cannot end above 0.45 times the rate", false;
	if (!(f2 >= 2 * r.from))
		return why = "the sweep must span an octave at least", false;
	if (!(r.seconds >= 0.5 && r.seconds <= 60))
		return why = "the sweep must last 0.5 to 60 seconds", false;
	if (!(r.level_db <= largest_level_db && r.level_db >= -60))
		return why = "the level must be within -60 to -3 dBFS", false;

	double f1 = r.from, span = std::log(f2 / f1);
	// With f1 = 10, T = 5 and f2 = 21600: span ≈ 7.678, cycles = round(6.51) = 7, L = 0.7 s,
	// duration ≈ 5.37 s.
	double cycles = std::round(f1 * r.seconds / span);
	if (cycles < 1)
		cycles = 1;
	s.rate = r.rate;
	s.f1 = f1;
	s.f2 = f2;
	s.L = cycles / f1;
	s.duration = s.L * span;
	s.amplitude = std::pow(10.0, r.level_db / 20);
	s.length = static_cast<size_t>(std::floor(s.duration * r.rate));
	size_t tail = static_cast<size_t>(std::ceil(tail_seconds * r.rate));
	s.played.assign(s.length + tail, 0.0);

	// Fade lengths: the time the sweep takes for a third of an octave at
	// its start and for 1/24 octave at its end.
	double fade_in = s.L * std::log(2.0) * fade_in_octaves * r.rate;
	double fade_out = s.L * std::log(2.0) * fade_out_octaves * r.rate;
	double end = static_cast<double>(s.length);
	for (size_t n = 0; n < s.length; n++) {
		double t = static_cast<double>(n) / r.rate;
		// expm1 keeps the phase at exactly 0 for t = 0 and accurate for small t.
		double v = std::sin(2 * std::numbers::pi * f1 * s.L * std::expm1(t / s.L));
		double pos = static_cast<double>(n);
		if (pos < fade_in)
			v *= hann_edge(pos / fade_in);
		// Both fades can apply to one sample, multiplying together, when the sweep is short.
		if (end - pos < fade_out)
			v *= hann_edge((end - pos) / fade_out);
		s.played[n] = s.amplitude * v;
	}
	return true;
}

full_band full_level(const sweep &s)
{
	return {s.f1 * std::exp2(fade_in_octaves), s.f2 * std::exp2(-fade_out_octaves)};
}

std::string full_level_line(const sweep &s)
{
	full_band b = full_level(s);
	auto digits = [](double f) { return f < 1000 ? 1 : 0; };
	auto step = [&](double f) { return digits(f) ? 0.1 : 1.0; };
	// Inwards, never past the band: a hair's tolerance for ends that fall
	// on a step already.
	double low = std::ceil(b.low / step(b.low) - 1e-9) * step(b.low);
	double high = std::floor(b.high / step(b.high) + 1e-9) * step(b.high);
	char line[96];
	std::snprintf(line, sizeof line, "* Full-level band: %.*f Hz to %.*f Hz\n", digits(low),
	              low, digits(high), high);
	return line;
}

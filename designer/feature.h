// The dips and peaks of a layout's curve: where the largest deviation of
// a short design lies in one too narrow for its length, the summary names
// it.
#pragma once

#include "layout.h"

#include <span>

struct narrow_feature {
	bool found = false;
	bool dip = true;          // a dip (a local minimum of the curve), else a peak
	double freq = 0;          // Hz: its lowest (highest) point, the middle of a flat one
	double width = 0;         // Hz, between where the curve is half its depth (in dB)
	double low = 0, high = 0; // Hz: its span, from shoulder to shoulder
};

// The dip (dip true) or peak nearest to f, among those whose span holds
// f, of the curve of segments below
// nyquist, in dB, gains below 0.001 of the highest taken as that: every
// local extremum is one, its shoulders the nearest extrema on either side
// (the curve's ends where there is none), its depth the lesser of its
// shoulders' rises above it (falls below it), at least 1 dB. Not found
// when there is none.
narrow_feature feature_near(std::span<const eq_segment> segments, double f, bool dip,
                            double nyquist);

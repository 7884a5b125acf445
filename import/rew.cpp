/*
 * Reads measured and target curves in dB and derives from them a correction on a logarithmic grid
 * of correction_per_octave points an octave. parse_db_curve and parse_db_pairs fill a db_curve
 * with strictly rising frequencies, their dB and their source lines. curve_db interpolates such a
 * curve, and curve_line_at maps a frequency back to a line. correct smooths the measurement on the
 * grid, shifts the target to the same mean over the range, and keeps their clamped difference
 * faded to zero at the range ends; correction_db reads it at any frequency.
 */
#include "rew.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

bool is_separator(char c)
{
	return c == ' ' || c == '\t' || c == ',' || c == ';';
}

double grid_freq(int k)
{
	return correction_freq(k);
}

// "Full-level band: A Hz to B Hz", after the '*'. false when the line is
// another header; refused (err set) when it is this one but does not
// read so.
bool band_line(std::string_view line, int number, db_curve &curve, import_error &err, bool &refused)
{
	line = trimmed(line);
	constexpr std::string_view key = "Full-level band:";
	if (!line.starts_with(key))
		return false;
	std::string rest(line.substr(key.size()));
	double low = 0, high = 0;
	int used = 0;
	// %n is stored only if everything up to the last "Hz" matched. Requiring it to equal the
	// length refuses trailing words, and a scan that stopped early leaves used at 0.
	if (std::sscanf(rest.c_str(), " %lf Hz to %lf Hz %n", &low, &high, &used) != 2 ||
	    static_cast<size_t>(used) != rest.size() || !std::isfinite(low) ||
	    !std::isfinite(high) || !(low > 0) || !(high > low)) {
		// refused tells the caller this was the band line but malformed, which the false return
		// alone cannot.
		refused = true;
		return failed_at(err, number,
		                 "the full-level band must read 'A Hz to B Hz', A above 0 and "
		                 "below B");
	}
	curve.band_low = low;
	curve.band_high = high;
	return true;
}

} // namespace

double correction_freq(int k)
{
	// Grid point k is 2^(k/correction_per_octave) Hz: k = 0 is 1 Hz, and each
	// correction_per_octave steps double it.
	return std::exp2(static_cast<double>(k) / correction_per_octave);
}

int correction_points(double low, double high)
{
	auto first = static_cast<int>(std::ceil(correction_per_octave * std::log2(low)));
	auto last = static_cast<int>(std::floor(correction_per_octave * std::log2(high)));
	// Rounding in log2 and exp2 can put ceil or floor one step outside; these loops only move the
	// ends inward, so every counted point lies within low..high, and an empty span gives 0.
	while (grid_freq(first) < low)
		first++;
	while (grid_freq(last) > high)
		last--;
	return std::max(0, last - first + 1);
}

bool parse_db_curve(std::string_view text, size_t columns, db_curve &curve, import_error &err,
                    line_log *log)
{
	curve = db_curve{};
	line_log own;
	line_log &lines = log != nullptr ? *log : own;
	int number = 0;
	// Column names are allowed only before the first data row; blank, '*' and '#' lines do not end
	// that chance.
	bool header_allowed = true;
	while (!text.empty()) {
		std::string line(next_line(text));
		number++;
		size_t first = line.find_first_not_of(" \t");
		if (first == std::string::npos)
			continue;
		bool refused = false;
		// A '*' line is first tried as the full-level band, and is logged as ignored only when
		// band_line says it is some other header.
		if (line[first] == '*' && band_line(std::string_view(line).substr(first + 1),
		                                    number, curve, err, refused)) {
			log_taken(lines, number);
			continue;
		}
		if (refused)
			return false;
		if (line[first] == '*' || line[first] == '#') {
			log_ignored(lines, number,
			            line[first] == '*' ? "a header line" : "a comment");
			continue;
		}
		if (header_allowed && std::isalpha(static_cast<unsigned char>(line[first]))) {
			header_allowed = false; // "frequency,raw" and the like
			curve.column_names = number;
			log_ignored(lines, number, "column names");
			continue;
		}
		header_allowed = false;
		// A semicolon marks decimal commas: "20,5;-3,2" becomes "20.5;-3.2", which the semicolon
		// then splits; without one, commas separate columns.
		if (line.find(';') != std::string::npos)
			std::replace(line.begin(), line.end(), ',', '.');
		std::vector<double> values;
		const char *p = line.c_str();
		for (;;) {
			while (is_separator(*p))
				p++;
			if (*p == '\0')
				break;
			char *stop = nullptr;
			double v = std::strtod(p, &stop);
			// A number must end at a separator or the line end, so "1.5dB" is refused rather than
			// read in part.
			if (stop == p || (*stop != '\0' && !is_separator(*stop)))
				return failed_at(err, number,
				                 "a row holds something that is not a number");
			values.push_back(v);
			p = stop;
		}
		if (values.size() < 2 || values.size() > columns)
			return failed_at(
			        err, number,
			        "a row needs frequency and dB" +
			                std::string(columns > 2 ? " (and at most a phase)" : ""));
		// strtod accepts "inf" and "nan", so finiteness is checked here.
		for (size_t i = 0; i < values.size(); i++)
			if (!std::isfinite(values[i]))
				return failed_at(err, number,
				                 "a row holds a number that is not finite");
		if (!(values[0] > 0))
			return failed_at(err, number, "frequencies must be above 0 Hz");
		if (!curve.freq.empty() && !(values[0] > curve.freq.back()))
			return failed_at(err, number, "frequencies must rise from row to row");
		curve.freq.push_back(values[0]);
		curve.db.push_back(values[1]);
		curve.lines.push_back(number);
		log_taken(lines, number);
	}
	if (curve.freq.empty())
		return failed_at(err, 0, "there is no row of frequency and dB");
	// A single row is refused, reported at the last line read.
	if (curve.freq.size() < 2)
		return failed_at(err, std::max(number, 1), "a curve needs two points at least");
	return true;
}

bool parse_db_pairs(std::string_view text, db_curve &curve, import_error &err, line_log *log)
{
	curve = db_curve{};
	line_log own;
	line_log &lines = log != nullptr ? *log : own;
	int number = 0;
	while (!text.empty()) {
		std::string_view line = next_line(text);
		number++;
		// Everything from '#' on is dropped, so "100 3 # bass" reads as 100 Hz and 3 dB; a line
		// that is only a comment is logged, a blank one is not.
		size_t hash = line.find('#');
		bool comment = hash != std::string_view::npos;
		line = line.substr(0, hash);
		std::vector<std::string_view> w;
		for (size_t i = 0; i < line.size();) {
			while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
				i++;
			size_t start = i;
			while (i < line.size() && line[i] != ' ' && line[i] != '\t')
				i++;
			if (i > start)
				w.push_back(line.substr(start, i - start));
		}
		if (w.empty()) {
			if (comment)
				log_ignored(lines, number, "a comment");
			continue;
		}
		double hz = 0, db = 0;
		// Words split only on blanks and TABs, so "100,3" is one word and fails the two-word rule.
		if (w.size() != 2 || !decimal_number(w[0], hz) || !decimal_number(w[1], db))
			return failed_at(err, number,
			                 "a line needs a frequency in Hz and a gain in dB");
		if (!(hz > 0))
			return failed_at(err, number, "frequencies must be above 0 Hz");
		if (!curve.freq.empty() && !(hz > curve.freq.back()))
			return failed_at(err, number, "frequencies must rise from line to line");
		curve.freq.push_back(hz);
		curve.db.push_back(db);
		curve.lines.push_back(number);
		log_taken(lines, number);
	}
	// Unlike parse_db_curve, one line is a valid curve; curve_db then gives its dB everywhere.
	if (curve.freq.empty())
		return failed_at(err, 0, "there is no line of frequency and dB");
	return true;
}

int curve_line_at(const db_curve &curve, double f)
{
	if (curve.freq.empty())
		return 0;
	// Between two rows the louder row is chosen: rows at 100 Hz, 0 dB and 200 Hz, +6 dB put 150 Hz
	// on the 200 Hz row. Equal dB picks the lower row, and past the end the last line is used.
	auto hi = std::upper_bound(curve.freq.begin(), curve.freq.end(), f);
	size_t i = static_cast<size_t>(hi - curve.freq.begin());
	if (i == curve.freq.size())
		return curve.lines.back();
	if (i == 0 || curve.db[i] > curve.db[i - 1])
		return curve.lines[i];
	return curve.lines[i - 1];
}

double curve_db(const db_curve &curve, double f)
{
	// Outside the rows the end values hold; a one-row curve always returns here, and an empty
	// curve must not reach this function.
	if (f <= curve.freq.front())
		return curve.db.front();
	if (f >= curve.freq.back())
		return curve.db.back();
	auto hi = std::upper_bound(curve.freq.begin(), curve.freq.end(), f);
	size_t i = static_cast<size_t>(hi - curve.freq.begin());
	// Interpolation is linear in dB over log frequency: rows at 100 Hz, 0 dB and 400 Hz, 6 dB give
	// t = log 2 / log 4 = 0.5 at 200 Hz, so 3 dB.
	double t = std::log(f / curve.freq[i - 1]) / std::log(curve.freq[i] / curve.freq[i - 1]);
	return curve.db[i - 1] + (curve.db[i] - curve.db[i - 1]) * t;
}

void measured_band(const db_curve &measured, double &low, double &high)
{
	low = measured.freq.front();
	high = measured.freq.back();
	// Only a positive band_high, as band_line sets, narrows the span to the header's band.
	if (measured.band_high > 0) {
		low = std::max(low, measured.band_low);
		high = std::min(high, measured.band_high);
	}
}

correction correct(const db_curve &measured, const db_curve *target, const correction_options &o,
                   double top)
{
	correction c;
	measured_band(measured, c.low, c.high);
	c.low = std::max(o.low, c.low);
	c.high = std::min(o.high, c.high);
	// Grid from an octave below the range to an octave past the top (the
	// correction is 0 dB there; the curves are shown), with room for the
	// smoothing window on both sides.
	// Half the smoothing window in grid steps; at most four octaves.
	int half = o.smooth > 0 ? static_cast<int>(std::min(correction_per_octave / (2 * o.smooth),
	                                                    4.0 * correction_per_octave))
	                        : 0;
	// With smooth = 3, half is correction_per_octave/6 steps, a third-octave window. The grid
	// starts two steps below an octave under low and ends two steps past an octave above the
	// larger of high and top.
	int lo_k = static_cast<int>(std::floor(correction_per_octave * (std::log2(c.low) - 1)) - 2);
	int hi_k = static_cast<int>(
	        std::ceil(correction_per_octave * (std::log2(std::max(c.high, top)) + 1)) + 2);
	lo_k = std::max(lo_k, -correction_per_octave * 4); // not below 1/16 Hz
	// power reaches half extra steps on each side, so every window below indexes inside it.
	int from = lo_k - half, to = hi_k + half;
	std::vector<double> power;
	// The window averages power, 10^(dB/10), not dB: 0, 0 and 10 dB give powers 1, 1 and 10, mean
	// 4, so 6.0 dB.
	for (int k = from; k <= to; k++)
		power.push_back(std::pow(10.0, curve_db(measured, grid_freq(k)) / 10));

	c.first_k = lo_k;
	for (int k = lo_k; k <= hi_k; k++) {
		double sum = 0;
		for (int j = k - half; j <= k + half; j++)
			sum += power[static_cast<size_t>(j - from)];
		c.smoothed.push_back(10 * std::log10(sum / (2 * half + 1)));
	}

	// The target, shifted so both means over the range agree.
	double mean_measured = 0, mean_target = 0;
	int count = 0;
	for (int k = lo_k; k <= hi_k; k++) {
		double f = grid_freq(k);
		if (f < c.low || f > c.high)
			continue;
		mean_measured += c.smoothed[static_cast<size_t>(k - lo_k)];
		mean_target += target != nullptr ? curve_db(*target, f) : 0.0;
		count++;
	}
	// shift is the mean of smoothed minus target over the range, so a flat target sits at the
	// measurement's mean level; with no grid point in the range it is 0.
	double shift = count > 0 ? (mean_measured - mean_target) / count : 0.0;

	for (int k = lo_k; k <= hi_k; k++) {
		double f = grid_freq(k);
		double want = (target != nullptr ? curve_db(*target, f) : 0.0) + shift;
		c.target.push_back(want);
		// Positive values boost where want lies above the smoothed measurement; the clamp bounds
		// this to -max_cut..max_boost before the fade scales it.
		double db = std::clamp(want - c.smoothed[static_cast<size_t>(k - lo_k)], -o.max_cut,
		                       o.max_boost);
		// A raised-cosine fade over log frequency inside each end of the
		// range, gentle enough for the taps to follow; nothing beyond it,
		// where the measurement is not the response.
		double inside = f < c.low || f > c.high
		                        ? 0
		                        : std::min(std::log2(f / c.low), std::log2(c.high / f)) /
		                                  correction_fade_octaves;
		// x is the distance to the nearer range end in fade widths, capped at 1. The weight 0.5(1
		// - cos(pi x)) is 0 at the end, 0.5 at half a fade width and 1 from a full width inside.
		double x = std::min(inside, 1.0);
		c.db.push_back(db * 0.5 * (1 - std::cos(3.141592653589793 * x)));
	}
	return c;
}

double correction_db(const correction &c, double f)
{
	// k is the fractional grid index past first_k, and values between points are linear in k, that
	// is in log frequency. f = 0 gives k = -inf, which with NaN and below-grid values takes the
	// first value; past the grid the last is used.
	double k = correction_per_octave * std::log2(f) - c.first_k;
	if (!(k > 0))
		return c.db.front();
	auto i = static_cast<size_t>(k);
	if (i + 1 >= c.db.size())
		return c.db.back();
	double t = k - static_cast<double>(i);
	return c.db[i] + (c.db[i + 1] - c.db[i]) * t;
}

// Reads "low:high", so "20:20000" gives 20 and 20000. A missing colon, trailing text, a bound not
// above 0 or high not above low returns false, leaving low and high unchanged.
bool parse_range(std::string_view text, double &low, double &high)
{
	std::string copy(text);
	const char *start = copy.c_str();
	char *end = nullptr;
	double lo = std::strtod(start, &end);
	if (end == start || *end != ':')
		return false;
	const char *second = end + 1;
	double hi = std::strtod(second, &end);
	if (end == second || *end != '\0' || !std::isfinite(lo) || !std::isfinite(hi) ||
	    !(lo > 0) || !(hi > lo))
		return false;
	low = lo;
	high = hi;
	return true;
}

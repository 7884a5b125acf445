/*
 * Turns an equalizer text into a layout. detect_format guesses a reader from the text, and
 * format_named maps a given name to the same enum. import_layout parses the text with the chosen
 * reader into a linear-gain function of frequency and hands it to fit_curve under layout_limit. It
 * turns each fit failure into an import_error that points, where it can, at the source line behind
 * the offending frequency. The helpers above only format the notes and messages that go into the
 * optional import_report.
 */
#include "import.h"

#include "eqapo.h"
#include "fit.h"
#include "rew.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{

// The largest layout firload reads.
constexpr size_t layout_limit = 65534;

// 1024 as "1,024".
std::string grouped(size_t n)
{
	// A comma goes before each digit that has a multiple of three digits after it: for "1024"
	// (size 4) the digit at i = 1 has 3 after it, giving "1,024"; the i > 0 test keeps "123456"
	// from starting with a comma.
	std::string digits = std::to_string(n), out;
	for (size_t i = 0; i < digits.size(); i++) {
		if (i > 0 && (digits.size() - i) % 3 == 0)
			out += ',';
		out += digits[i];
	}
	return out;
}

// "20.0 Hz", "19.9 kHz".
std::string hz(double f)
{
	char text[48];
	// From 1000 Hz up the value is shown in kHz with one decimal, so 19900 gives "19.9 kHz";
	// 999.96 stays in Hz and rounds to "1000.0 Hz".
	if (f >= 1000)
		std::snprintf(text, sizeof text, "%.1f kHz", f / 1000);
	else
		std::snprintf(text, sizeof text, "%.1f Hz", f);
	return text;
}

// "1001 Hz": as given.
std::string exact_hz(double f)
{
	char text[48];
	// %g keeps up to six significant digits, so 1001 stays "1001 Hz" where hz would give "1.0
	// kHz", and two close bounds stay distinct in the narrow-range message.
	std::snprintf(text, sizeof text, "%g Hz", f);
	return text;
}

std::string points(size_t n)
{
	return grouped(n) + (n == 1 ? " point" : " points");
}

std::string eqapo_note(const eqapo_chain &chain)
{
	std::string graphic;
	// Across all GraphicEQ lines the node counts add up, and the span runs from the lowest first
	// node to the highest last node; front() and back() need every line to hold at least one node.
	if (!chain.graphic.empty()) {
		size_t nodes = 0;
		double low = HUGE_VAL, high = 0;
		for (const auto &g : chain.graphic) {
			nodes += g.size();
			low = std::min(low, g.front().first);
			high = std::max(high, g.back().first);
		}
		graphic = "GraphicEQ, " + points(nodes) + ", " + hz(low) + " to " + hz(high);
		if (chain.graphic.size() > 1)
			graphic += " on " + std::to_string(chain.graphic.size()) + " lines";
	}
	// A chain that is only GraphicEQ, with no preamp and no filter on, is described by its graphic
	// part alone; otherwise preamp and filter count come first.
	if (chain.preamps.empty() && chain.filters_on == 0 && !graphic.empty())
		return "source: " + graphic;
	char preamp[48] = "no preamp";
	if (!chain.preamps.empty())
		std::snprintf(preamp, sizeof preamp, "preamp %.1f dB", chain.preamp_db);
	std::string note = "source: Equalizer APO, " + std::string(preamp) + ", " +
	                   std::to_string(chain.filters_on) +
	                   (chain.filters_on == 1 ? " filter" : " filters");
	return graphic.empty() ? note : note + ", " + graphic;
}

std::string smoothing_text(double smooth)
{
	// The negated test also sends NaN and negative values to "no smoothing", as correct uses a
	// window only when smooth > 0.
	if (!(smooth > 0))
		return "no smoothing";
	char text[48];
	std::snprintf(text, sizeof text, "smoothing 1/%g", smooth);
	return text;
}

} // namespace

// Stops at the first decisive line: a '*' before any data line means the rew format, a key such as
// "Preamp", "Filter..." or "GraphicEQ" before a colon means eqapo, and a text with neither is a
// layout. The db format is never guessed; it comes only by name.
input_format detect_format(std::string_view text)
{
	std::string why;
	if (!plain_text(text, why))
		return input_format::eqapo; // whose reader refuses it, saying why
	bool data_seen = false;
	while (!text.empty()) {
		std::string_view line = next_line(text);
		size_t first = line.find_first_not_of(" \t");
		if (first == std::string_view::npos)
			continue;
		line.remove_prefix(first);
		// After a data line a '*' line counts as data, so only a leading header marks a rew file.
		if (line[0] == '*' && !data_seen)
			return input_format::rew;
		size_t colon = line.find(':');
		if (colon != std::string_view::npos) {
			std::string_view key = line.substr(0, colon);
			// Blanks before the colon are dropped, so "Preamp :" matches, and "Filter 1:" matches
			// by prefix.
			while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
				key.remove_suffix(1);
			if (key == "Preamp" || key.starts_with("Filter") || key == "GraphicEQ")
				return input_format::eqapo;
		}
		data_seen = true;
	}
	return input_format::layout;
}

// An unknown name returns false and leaves format as it was.
bool format_named(std::string_view name, input_format &format)
{
	if (name == "layout")
		format = input_format::layout;
	else if (name == "eqapo")
		format = input_format::eqapo;
	else if (name == "rew")
		format = input_format::rew;
	else if (name == "db")
		format = input_format::db;
	else
		return false;
	return true;
}

bool import_layout(std::string_view text, input_format format, double rate,
                   const correction_options &options, std::string &layout, import_error &err,
                   import_report *report)
{
	// Both outputs are reset first, so a failure leaves an empty report; the report gets its
	// contents only at the end, on success.
	if (report != nullptr)
		*report = import_report{};
	err = import_error{};
	std::string why;
	if (!plain_text(text, why))
		return failed_at(err, 0, why);

	import_report taken;
	line_log log;
	eqapo_chain chain;
	db_curve curve, measured, target;
	correction c;
	// Each branch sets gain to the linear gain at a frequency. The lambdas capture chain, curve
	// and c by reference, which works because they are locals that outlive fit_curve. The
	// measurement branch keeps line_at returning 0, meaning no line.
	std::function<double(double)> gain;
	std::function<int(double)> line_at = [](double) { return 0; };
	if (format == input_format::eqapo) {
		if (!parse_eqapo(text, rate, chain, err, &log))
			return false;
		gain = [&](double f) { return eqapo_gain(chain, f, rate); };
		line_at = [&](double f) { return eqapo_line_at(chain, f, rate); };
		taken.notes.push_back(eqapo_note(chain));
	} else if (format == input_format::db) {
		if (!parse_db_pairs(text, curve, err, &log))
			return false;
		gain = [&](double f) { return std::pow(10.0, curve_db(curve, f) / 20); };
		line_at = [&](double f) { return curve_line_at(curve, f); };
		taken.notes.push_back("source: curve in dB, " + points(curve.freq.size()) + ", " +
		                      hz(curve.freq.front()) + " to " + hz(curve.freq.back()));
	} else {
		// An empty target file is a target that says nothing, not a flat one.
		bool has_target = !options.target.empty() || !options.target_name.empty();
		std::string_view target_text = options.target;
		// The measurement may have a third column, a phase, which is read but not used.
		if (!parse_db_curve(text, 3, measured, err, &log))
			return false;
		// An empty err.what means plain_text refused the target, so its reason is used. err.file
		// then names the target so the message points at that file, not the measurement.
		if (has_target && (!plain_text(target_text, why) ||
		                   !parse_db_curve(target_text, 3, target, err))) {
			if (err.what.empty())
				failed_at(err, 0, why);
			err.file = options.target_name.empty() ? "target" : options.target_name;
			return false;
		}
		double low = 0, high = 0;
		measured_band(measured, low, high);
		// The range is the measured band clipped to the options: a measurement from 30 Hz to 16
		// kHz with a range of 20 Hz to 20 kHz corrects only 30 Hz to 16 kHz, and a note later says
		// so.
		low = std::max(options.low, low);
		high = std::min(options.high, high);
		std::string range = hz(options.low) + " to " + hz(options.high);
		std::string covered = hz(measured.freq.front()) + " to " + hz(measured.freq.back());
		if (!(low < high))
			return failed_at(err, 0,
			                 "the measurement (" + covered +
			                         ") has no data within the range " + range);
		// At least two grid points must fall inside the range. The message adds "where the
		// measurement has data" only when the measurement, not the options, narrowed it.
		if (correction_points(low, high) < 2)
			return failed_at(err, 0,
			                 "the range " + exact_hz(low) + " to " + exact_hz(high) +
			                         (low > options.low || high < options.high
			                                  ? " where the measurement has data"
			                                  : "") +
			                         " is too narrow for the correction's grid of " +
			                         std::to_string(correction_per_octave) +
			                         " points an octave; widen it");
		// Half the rate is passed as the top, so the correction's grid reaches at least that far.
		c = correct(measured, has_target ? &target : nullptr, options, rate / 2);
		gain = [&](double f) { return std::pow(10.0, correction_db(c, f) / 20); };
		taken.notes.push_back("source: REW measurement, " + points(measured.freq.size()) +
		                      ", " + covered + ", " + smoothing_text(options.smooth) +
		                      ", " +
		                      (has_target ? "target " +
		                                            (options.target_name.empty()
		                                                     ? std::string()
		                                                     : options.target_name + " ") +
		                                            "of " + points(target.freq.size())
		                                  : std::string("flat target")) +
		                      ", range " + range);
		if (low > options.low || high < options.high)
			taken.notes.push_back("correction from " + hz(low) + " to " + hz(high) +
			                      " only, where the measurement has data; fading to "
			                      "none outside");
		// The report's curves stop at the first grid point above half the rate; grid frequencies
		// rise with i, so the loop can break there.
		for (size_t i = 0; i < c.db.size(); i++) {
			double f = correction_freq(c.first_k + static_cast<int>(i));
			if (f > rate / 2)
				break;
			taken.curve_hz.push_back(f);
			taken.measured_db.push_back(c.smoothed[i]);
			taken.target_db.push_back(c.target[i]);
		}
	}

	// fit_curve asks for gains in batches. The default evaluates gain point by point, while eqapo
	// chains go through eqapo_gains for the whole batch.
	gain_batch gains = [&](std::span<const double> f, std::span<double> g) {
		for (size_t i = 0; i < f.size(); i++)
			g[i] = gain(f[i]);
	};
	if (format == input_format::eqapo)
		gains = [&](std::span<const double> f, std::span<double> g) {
			eqapo_gains(chain, f, g, rate);
		};
	fit_result fitted = fit_curve(gains, rate, layout_limit);
	char what[160];
	switch (fitted.status) {
	case fit_status::ok: break;
	case fit_status::too_long:
		return failed_at(
		        err, 0,
		        "the curve needs more than 65534 bytes of layout to stay within 0.1 dB");
	case fit_status::not_finite:
		std::snprintf(what, sizeof what, "the curve's gain at %s is not finite",
		              hz(fitted.at_hz).c_str());
		return failed_at(err, line_at(fitted.at_hz), what);
	case fit_status::too_loud:
		// The dB shown is recomputed from gain at the reported frequency, so it matches the curve
		// the fit was given.
		std::snprintf(what, sizeof what,
		              "the curve rises to %+.1f dB at %s, above the %+.0f dB an import may "
		              "reach",
		              20 * std::log10(gain(fitted.at_hz)), hz(fitted.at_hz).c_str(),
		              fit_ceiling_db);
		return failed_at(err, line_at(fitted.at_hz), what);
	case fit_status::too_fast:
		return failed_at(err, 0,
		                 "the curve turns too fast near " + hz(fitted.at_hz) +
		                         " for a layout to follow it within its tolerance");
	}
	layout = std::move(fitted.layout);
	if (report != nullptr) {
		// Notes on ignored lines follow the source notes, in the order the log recorded them.
		for (const ignored_run &run : log.ignored)
			taken.notes.push_back(ignored_note(run));
		*report = std::move(taken);
	}
	return true;
}

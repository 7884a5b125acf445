/*
 * Builds firmeasure's two texts from a finished measurement. rew_text writes '*' header lines and
 * then one tab-separated row per frequency point; summary_text writes the short report of delay,
 * input level, signal-to-noise ratio, distortion and warnings. Both take the delay's wording from
 * delay_text, so the two always describe it alike. Nothing is kept between calls: each call builds
 * and returns a new string.
 */
#include "report.h"

#include "diag.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace
{

// Any positive value is shown as a fraction of an octave through %g: 3 gives "1/3 octave" and 6
// gives "1/6 octave". Zero or a negative value reads "none".
std::string smoothing_name(double smooth)
{
	std::string name;
	if (smooth > 0)
		name += formatted("1/%g octave", smooth);
	else
		name = "none";
	return name;
}

// The delay, and what it is counted from: the loopback channel, the
// sweep played (the converters' latency in it), or the start of a
// recording another program made (whatever lay between its play and its
// record).
std::string delay_text(const measure_settings &o, const sweep &s, const measurement &m)
{
	std::string text;
	// Milliseconds are m.delay divided by s.rate: 480 samples at 48000 Hz read "480 samples
	// (10.000 ms)".
	text += formatted("%ld samples (%.3f ms)", m.delay,
	                  1000.0 * static_cast<double>(m.delay) / s.rate);
	// A loopback measurement wins over a recording path; only when neither applies are the
	// converters' latency said to be in the delay.
	text += m.from_loopback               ? ", against the loopback channel"
	        : o.recording_path != nullptr ? ", from the start of the recording"
	                                      : ", the converters' latency included";
	return text;
}

} // namespace

std::string rew_text(const measure_settings &o, const sweep &s, const measurement &m,
                     const measure_source &source)
{
	std::string t;
	// If gmtime_r fails, date stays empty and the Dated line carries nothing after its colon.
	char date[64] = "";
	std::time_t now = std::time(nullptr);
	std::tm utc{};
	if (gmtime_r(&now, &utc) != nullptr)
		std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
	t += formatted("* Measurement data measured by firmeasure\n");
	t += formatted("* Source: %s\n", source.what.c_str());
	// The level in dBFS comes from the linear amplitude: 0.5 gives 20·log10(0.5) ≈ -6.0 dBFS.
	// "sweep" is plural whenever repeat is not 1.
	t += formatted(
	        "* Format: %.3f s log swept sine, %g Hz to %g Hz, %d sweep%s at %.1f dBFS, %g Hz\n",
	        s.duration, s.f1, s.f2, o.repeat, o.repeat == 1 ? "" : "s",
	        20 * std::log10(s.amplitude), s.rate);
	t += full_level_line(s);
	t += formatted("* Dated: %s\n", date);
	t += formatted("* Smoothing: %s\n", smoothing_name(o.smooth).c_str());
	if (o.window_ms > 0)
		t += formatted("* Window: %g ms\n", o.window_ms);
	t += formatted("* Delay: %s\n", delay_text(o, s, m).c_str());
	t += formatted("* Signal-to-noise ratio: %.1f dB (estimated)\n", m.snr_db);
	// The Sens Factor is written only when the calibration file gave one.
	if (source.has_sens)
		t += formatted("* Calibration: %s (Sens Factor %g dB)\n",
		               source.calibration.c_str(), source.sens_db);
	else
		t += formatted("* Calibration: %s\n", source.calibration.c_str());
	t += formatted("* SPL: dB relative to the sweep (0 dB: recorded as played)\n");
	t += formatted("* Frequency Step: 1/%d octave\n", grid_per_octave);
	t += formatted("*\n* Freq(Hz)\tSPL(dB)\tPhase(degrees)\n");
	// Rows are counted by m.freq; m.db and m.phase are read at the same index, so they must be at
	// least as long.
	for (size_t i = 0; i < m.freq.size(); i++)
		t += formatted("%.6f\t%.3f\t%.4f\n", m.freq[i], m.db[i], m.phase[i]);
	return t;
}

std::string summary_text(const measure_settings &o, const sweep &s, const measurement &m)
{
	std::string t;
	t += formatted("delay: %s\n", delay_text(o, s, m).c_str());
	t += formatted("input: peak %.1f dBFS\n", m.input_peak_db);
	t += formatted("signal-to-noise ratio: %.1f dB\n", m.snr_db);
	// A negative H2 or H3 means it was not measured. Each is printed only when non-negative, and
	// the comma appears only when both are.
	if (m.h2 >= 0 || m.h3 >= 0) {
		t += "distortion at 1 kHz:";
		if (m.h2 >= 0)
			t += formatted(" H2 %.3f %%", m.h2);
		if (m.h3 >= 0)
			t += formatted("%s H3 %.3f %%", m.h2 >= 0 ? "," : "", m.h3);
		t += "\n";
	}
	// This warning and the clipping warning are independent, so a run can get both.
	if (m.snr_db < low_snr_db)
		t += formatted(
		        "warning: input too low (signal-to-noise ratio below %.0f dB): raise the "
		        "level or repeat\n",
		        low_snr_db);
	if (m.clipped)
		t += "warning: input clipped (full scale reached)\n";
	return t;
}

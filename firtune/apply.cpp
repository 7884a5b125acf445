/*
 * Loads a saved profile onto the control device in one pass, for --apply. The profile is read and
 * parsed, its layouts are read, and the device is opened and the designer planned. Then every
 * channel is checked, designed and gain-checked before the first write. Writes go channel by
 * channel through write_channel. If any write fails, the channels already written are switched off
 * again, so the speakers never run half a profile.
 */
#include "apply.h"

#include "device.h"
#include "diag.h"
#include "held.h"
#include "profile.h"
#include "session.h"

#include <sysexits.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Prints the refusal as path:line: message on standard error, both parts passed through visible,
// and gives EX_DATAERR, so every profile fault exits with the same status.
int refuse(const char *path, int line, const std::string &what)
{
	std::fprintf(stderr, "firtune: %s:%d: %s\n", visible(path).c_str(), line,
	             visible(what).c_str());
	return EX_DATAERR;
}

} // namespace

int apply_profile(const tune_settings &settings)
{
	const char *path = settings.profile;
	std::string text, why;
	// A file larger than largest_profile is refused as bad data, while a missing or unreadable one
	// exits EX_NOINPUT with the reason read_text_file gave.
	switch (read_text_file(path, largest_profile, text, why)) {
	case file_read::ok: break;
	case file_read::too_much: return refuse(path, 0, "the profile is too large");
	case file_read::missing:
	case file_read::error:
		std::fprintf(stderr, "firtune: cannot read %s: %s\n", visible(path).c_str(),
		             why.c_str());
		return EX_NOINPUT;
	}
	profile p;
	import_error err;
	if (!parse_profile(text, p, err))
		return refuse(path, err.line, err.what);
	if (p.device.empty())
		return refuse(path, p.lines > 0 ? p.lines : 1,
		              "no device line: --apply needs the control device");
	if (p.channels.empty())
		return refuse(path, p.lines, "no channel line: nothing to load");
	std::map<int32_t, std::string> layouts;
	// The layouts are read against the profile's real path, keyed by channel, and before the
	// device is opened, so a bad layout file fails with no channel written.
	if (!read_profile_layouts(profile_real_path(path), p, layouts, err))
		return refuse(path, err.line, err.what);

	tune_session s;
	// A profile with no what line designs for tx_dev.
	const eq_target *target = find_target(p.what.empty() ? "tx_dev" : p.what);
	// The channels are the profile's: nothing is counted.
	if (int status = open_device(s, p.device.c_str(), *target, p.part, 1))
		return status;
	if (int status = plan_designer(s))
		return status;
	eq_guard guard{s.eq};
	// The gain limit is the command line's when given, else the profile's, else default_max_gain.
	s.max_gain_db = settings.max_gain_given ? settings.max_gain_db
	                : p.max_gain.empty()    ? default_max_gain
	                                        : p.max_gain_db;

	// A channel the part does not have is refused before anything is
	// written: the part answers filter reads for its channels only.
	int32_t highest = 0;
	for (const profile_channel &c : p.channels)
		highest = std::max(highest, c.channel);
	// Asks the part for up to highest + 1 channels. For example, a profile with channels 0 and 3
	// asks for 4, and a part that answers 2 refuses channel 3 with EX_SOFTWARE.
	int32_t answered = device_count_channels(s.device.get(), *target, p.part, highest + 1);
	for (const profile_channel &c : p.channels)
		if (c.channel >= answered) {
			std::fprintf(
			        stderr,
			        "firtune: channel %d: %s: part %d has no channel %d (it has %d); "
			        "nothing written\n",
			        c.channel, visible(c.file).c_str(), p.part, c.channel, answered);
			return EX_SOFTWARE;
		}

	// Every layout is designed and its peak gain checked before anything is
	// written, so a layout the designer or the gain guard refuses leaves
	// every channel as it was.
	std::vector<std::vector<double>> taps;
	for (const profile_channel &c : p.channels) {
		// Each design overwrites s.eq. That is why gain_refusal, which reads the same s.eq,
		// follows it at once, and why the taps are copied out before the next design.
		design_outcome o = design_source(s.eq, layouts[c.channel], profile_phase(p));
		if (!o.ok) {
			std::string where =
			        c.file + (o.line > 0 ? ":" + std::to_string(o.line) : "");
			return refuse(path, c.line, where + ": " + o.error);
		}
		if (std::string over = gain_refusal(s.eq, s.max_gain_db); !over.empty())
			return refuse(path, c.line, c.file + ": " + over + "; nothing written");
		taps.emplace_back(s.eq.time, s.eq.time + s.length);
	}
	int status = 0;
	std::vector<int32_t> written;
	// Writes go on after a failure, so every channel is tried and each failure is reported;
	// written keeps the successes for the switch-off below.
	for (size_t i = 0; i < p.channels.size(); i++) {
		const profile_channel &c = p.channels[i];
		channel_write what;
		what.taps = std::move(taps[i]);
		std::string failed = write_channel(s, c.channel, std::move(what));
		if (failed.empty()) {
			written.push_back(c.channel);
			std::printf("channel %d: %s, %d taps, written\n", c.channel,
			            visible(c.file).c_str(), s.length);
		} else {
			// stdout is flushed before each error, so the progress lines and the errors come out
			// in order when both go to one terminal.
			std::fflush(stdout);
			std::fprintf(stderr, "firtune: channel %d: %s: %s\n", c.channel,
			             visible(c.file).c_str(), failed.c_str());
			status = EX_SOFTWARE;
		}
	}
	// Half a profile is two EQs on one set of speakers: the channels it
	// wrote are switched off again.
	if (status != 0 && !written.empty()) {
		std::fflush(stdout);
		for (int32_t c : written) {
			// An empty channel_write has no taps, which write_channel sends as the disable
			// request.
			std::string failed = write_channel(s, c, channel_write{});
			if (failed.empty())
				std::fprintf(stderr, "firtune: channel %d: switched off again\n",
				             c);
			else
				std::fprintf(stderr,
				             "firtune: channel %d: cannot switch it off: %s\n", c,
				             failed.c_str());
		}
		std::fputs("firtune: the profile was not applied: its channels are off\n", stderr);
	}
	// A failed flush of the progress lines decides the status only when everything else succeeded;
	// a write failure keeps its own status.
	if (std::fflush(stdout) != 0 && status == 0) {
		std::fprintf(stderr, "firtune: cannot write standard output: %s\n",
		             std::strerror(errno));
		return EX_IOERR;
	}
	return status;
}

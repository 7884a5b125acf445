/*
 * Keeps the session's record of what each channel holds and writes filters through it. put_channel
 * sends a filter to the device and, only on success, stores it in s.written and counts it in
 * s.writes, all under s.device_lock. held_by reads that record back and falls back to the
 * profile's boot layouts. phase_refusal and design_held build on held_by: the first keeps one
 * phase across the part, the second redesigns a channel's filter in a given phase.
 */
#include "held.h"

#include "device.h"
#include "summary.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

const char *hold_name(hold_kind kind)
{
	switch (kind) {
	case hold_kind::profile: return "profile";
	case hold_kind::written: return "written";
	case hold_kind::unknown: break;
	}
	return "unknown";
}

channel_held held_by(tune_session &s, int32_t channel)
{
	// The lock makes the written record, the write counts and the boot layouts read as one state.
	std::lock_guard hold(s.device_lock);
	channel_held h;
	// Starts from the gain guard's limit; only a channel this run wrote gets its true peak.
	h.peak_db = s.max_gain_db;
	if (auto n = s.writes.find(channel); n != s.writes.end())
		h.writes = n->second;
	if (auto w = s.written.find(channel); w != s.written.end()) {
		h.kind = hold_kind::written;
		// A written entry with no taps is the switched-off filter, which has no phase.
		h.has_phase = !w->second.taps.empty();
		h.phase = w->second.phase;
		h.peak_db = w->second.peak_db;
		h.filter = w->second.taps.empty() ? "off" : w->second.flat ? "flat" : "design";
	} else if (s.boot_layouts.contains(channel)) {
		h.kind = hold_kind::profile;
		h.has_phase = true;
		h.phase = s.boot_phase;
	}
	return h;
}

int put_channel(tune_session &s, int32_t channel, channel_write &what)
{
	std::lock_guard hold(s.device_lock);
	// Made before the request, so that nothing can fail after it.
	auto [slot, fresh] = s.written.try_emplace(channel);
	auto count = s.writes.try_emplace(channel, 0).first;
	double *taps = what.taps.empty() ? nullptr : what.taps.data();
	if (device_write_channel(s.device.get(), *s.target, s.part, channel, s.length, taps) < 0) {
		// errno is saved at once, before the erase could change it.
		int e = errno;
		if (fresh)
			s.written.erase(slot);
		return e;
	}
	// Swapping puts the new filter in the slot and hands the previous record back to the caller in
	// what, with no vector copied.
	std::swap(slot->second, what);
	count->second++;
	return 0;
}

uint64_t writes_of(tune_session &s, int32_t channel)
{
	std::lock_guard hold(s.device_lock);
	auto n = s.writes.find(channel);
	return n == s.writes.end() ? 0 : n->second;
}

std::string write_channel(tune_session &s, int32_t channel, channel_write what)
{
	bool off = what.taps.empty();
	if (int e = put_channel(s, channel, what))
		return std::string(off ? "Cannot disable FIR filter"
		                       : "Cannot set FIR filter on channel") +
		       ": " + std::strerror(e);
	return "";
}

channel_write kept_write(tune_session &s)
{
	channel_write w;
	w.taps.assign(s.eq.time, s.eq.time + s.length);
	w.phase = s.eq.phase;
	w.peak_db = kept_summary(s).top.db;
	// The layout follows the phase's name in the key.
	w.layout = s.kept.substr(std::min(s.kept.size(), s.kept.find('\n') + 1));
	w.flat = w.layout.empty();
	return w;
}

namespace
{

std::string listed(const std::vector<int32_t> &channels)
{
	std::string out;
	for (size_t i = 0; i < channels.size(); i++) {
		if (i > 0)
			out += i + 1 == channels.size() ? " and " : ", ";
		out += std::to_string(channels[i]);
	}
	return out;
}

} // namespace

std::string phase_refusal(tune_session &s, const std::vector<int32_t> &writing, eq_phase phase)
{
	std::vector<int32_t> other;
	for (int32_t c : phased_channels(s)) {
		// Channels this write replaces cannot conflict, so only the others are compared with
		// phase.
		bool rewritten = std::find(writing.begin(), writing.end(), c) != writing.end();
		if (!rewritten && held_by(s, c).phase != phase)
			other.push_back(c);
	}
	if (other.empty())
		return "";
	// There are two phases, so the channels named hold the other one.
	const char *held = phase == eq_phase::minimum ? "linear" : "minimum";
	bool one = other.size() == 1;
	return std::string(one ? "channel " : "channels ") + listed(other) +
	       (one ? " holds a " : " hold ") + held + (one ? "-phase filter" : "-phase filters") +
	       ": a " + phase_name(phase) + "-phase write must reload " + (one ? "it" : "them") +
	       " too, in the same request";
}

std::vector<int32_t> phased_channels(tune_session &s)
{
	std::vector<int32_t> out;
	// Counts from 0 to s.channels - 1, so the list comes out in channel order.
	for (int32_t c = 0; c < s.channels; c++)
		if (held_by(s, c).has_phase)
			out.push_back(c);
	return out;
}

bool design_held(tune_session &s, int32_t channel, eq_phase phase, channel_write &out,
                 std::string &why)
{
	std::string layout;
	bool from_profile = false;
	{
		// The lock covers only the lookup; the design below works on s.eq outside it.
		std::lock_guard hold(s.device_lock);
		if (auto w = s.written.find(channel); w != s.written.end()) {
			if (w->second.taps.empty()) {
				why = "its filter is switched off";
				return false;
			}
			layout = w->second.layout;
		} else if (auto b = s.boot_layouts.find(channel); b != s.boot_layouts.end()) {
			layout = b->second;
			from_profile = true;
		} else {
			why = "what it holds is unknown";
			return false;
		}
	}
	// The design overwrites s.eq, so the kept design is forgotten first.
	forget_kept(s);
	// A profile's layout is source text and goes through design_source; a written one is already a
	// layout.
	design_outcome o = from_profile ? design_source(s.eq, layout, phase)
	                                : design_layout(s.eq, layout, phase);
	if (!o.ok) {
		why = o.error;
		return false;
	}
	double peak = peak_db_of(s.eq);
	// why is set by the gain check and makes the call fail only when it is not empty.
	if (why = gain_refusal(peak, s.max_gain_db); !why.empty())
		return false;
	out = channel_write{};
	out.taps.assign(s.eq.time, s.eq.time + s.length);
	out.phase = phase;
	out.peak_db = peak;
	// A profile's band list is kept as the layout it designs as.
	if (from_profile) {
		design_outcome made;
		// The profile's source is turned into a layout, so a later redesign of this write takes
		// the written path. If that fails, the layout is left empty and the filter counts as flat.
		if (!source_layout(layout, s.eq.rate, out.layout, made))
			out.layout.clear();
	} else {
		out.layout = layout;
	}
	out.flat = out.layout.empty();
	return true;
}

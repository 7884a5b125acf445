// What each channel holds as far as this run knows, and the rules that
// follow from it: a write keeps one phase for every channel, and a sweep's
// level counts the gain of the filter it plays through.
//
// The device answers a filter read with the length only: what firtune
// knows a channel holds is what it wrote in this run. A channel of the
// profile it has not written is taken to hold the profile's design (what
// --apply wrote at boot); any other is unknown.
#pragma once

#include "session.h"

#include <cstdint>
#include <string>
#include <vector>

enum class hold_kind { unknown, profile, written };

// What one channel holds.
struct channel_held {
	hold_kind kind = hold_kind::unknown;
	bool has_phase = false; // holds a filter of a phase (not off, not unknown)
	eq_phase phase = eq_phase::linear;
	// The gain a sweep played through it is counted with: the true peak of
	// what this run wrote, else the gain guard's limit (a filter loaded by
	// hand may even exceed that).
	double peak_db = 0;
	const char *filter = nullptr; // written: "design", "flat" or "off"
	uint64_t writes = 0;          // filter writes to it in this run, from any page
};

const char *hold_name(hold_kind kind);

// What channel holds. Takes s.device_lock.
channel_held held_by(tune_session &s, int32_t channel);

// Writes what (its taps, or the disable request when it has none) to
// channel and keeps it as what the channel holds. 0, or the errno of the
// refused request (nothing kept then). Allocates nothing when this run
// wrote the channel before.
int put_channel(tune_session &s, int32_t channel, channel_write &what);

// The count of filter writes to channel in this run.
uint64_t writes_of(tune_session &s, int32_t channel);

// put_channel, with "" on success, else why ("Cannot set FIR filter on
// channel: Invalid argument").
std::string write_channel(tune_session &s, int32_t channel, channel_write what);

// The kept design (design_kept, now in s.eq) as a channel holds it.
channel_write kept_write(tune_session &s);

// "" when a write of phase to the channels of writing leaves every
// channel of the part in one phase; else the 409's sentence naming the
// other channels that hold the other phase ("channel 0 holds a
// linear-phase filter: a minimum-phase write must reload it too, in the
// same request").
std::string phase_refusal(tune_session &s, const std::vector<int32_t> &writing, eq_phase phase);

// The channels that hold a filter of a phase, in order.
std::vector<int32_t> phased_channels(tune_session &s);

// Designs into s.eq, with phase, what channel holds: the layout this run
// last wrote there (the flat design for a flat filter), else the
// profile's source read at start. true with out filled (the taps, their
// true peak); false with why when there is nothing to design (off,
// unknown), the designer refuses it or the gain guard would.
bool design_held(tune_session &s, int32_t channel, eq_phase phase, channel_write &out,
                 std::string &why);

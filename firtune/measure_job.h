// Measurements made by firtune: the sweep played on one output channel
// through the audio device, in a thread of its own, with the channel's
// filter made flat for it (or left as loaded) and put back afterwards
// whatever happens, memory running out included.
#pragma once

#include "analyse.h"
#include "session.h"
#include "sweep.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct measure_order {
	int32_t channel = 0;
	sweep_request sweep; // the rate is the device's
	int repeat = 1;
	bool loaded = false; // measure through the filter as loaded; else flat
};

inline constexpr int largest_measure_repeat = 16;

enum class measure_stage { playing, analysing, done, failed, cancelled };

// What a flat measurement puts back on its channel: the channel's last
// write in this run, else the profile's design for it, else nothing (the
// flat filter stays); and afterwards whether that worked.
enum class restore_kind { none, written, profile, flat, failed };

const char *restore_name(restore_kind kind);

// One measurement. The worker writes the fields below stage before it
// sets stage to done, failed or cancelled; readers look at them only
// after they saw that.
struct measure_job {
	int id = 0;
	measure_order order;
	sweep s;
	std::atomic<bool> stop{false};
	std::atomic<measure_stage> stage{measure_stage::playing};
	std::chrono::steady_clock::time_point started;

	// The flat filter the sweep plays through, with loaded false.
	bool bypassed = false;
	channel_write flat;
	// What goes back (planned before the sweep, so that putting it back
	// needs no memory), and why the profile's design could not be had.
	restore_kind back = restore_kind::none;
	channel_write restore;
	bool back_off = false; // what goes back is the filter switched off
	std::string back_why;

	restore_kind restored = restore_kind::none; // what the channel holds afterwards
	int restore_errno = 0;                      // restored failed: the request's error
	measurement m;
	std::string error;              // failed or cancelled: why
	const char *fault = nullptr;    // failed inside (memory ran out): why, when error is empty
	std::vector<std::string> notes; // the warnings of the measurement
	std::string rew;                // the result as REW's text export
};

// The sentence of what the channel holds after job, for the page.
std::string restore_note(const measure_job &job);

// The measurements of a run: at most one playing, the last few kept.
struct measure_room {
	std::mutex lock;
	std::map<int, std::shared_ptr<measure_job>> jobs;
	std::thread worker;
	int next_id = 1;

	measure_room() = default;
	measure_room(const measure_room &) = delete;
	measure_room &operator=(const measure_room &) = delete;
	~measure_room(); // stops a measurement playing and waits for its restore
};

// Measurements kept for GET after they ended.
inline constexpr size_t kept_measurements = 8;

// Makes FFTW's planner safe for the measurement's thread and the
// designer's together, and the room of measurements. Once, before serving.
void prepare_measuring(tune_session &s);

// Looks at the audio device as a measurement would set it up, and leaves
// what it found in s.audio_ok and s.audio_reason. Plays nothing.
void probe_audio(tune_session &s);

// Starts o in its own thread, once the audio device, the memory the
// measurement needs and the level at the converter were checked. 0 with
// job set; else the HTTP status (409 while another plays or for a device
// that cannot measure, 422 for a sweep that cannot be made or played) and
// why. Nothing is written to any channel before the thread runs.
int start_measure(tune_session &s, const measure_order &o, std::shared_ptr<measure_job> &job,
                  std::string &why);

// The job of id, or null.
std::shared_ptr<measure_job> find_measure(tune_session &s, int id);

// Whether channel is being measured now.
bool channel_measured(tune_session &s, int32_t channel);

// Whether job is playing or analysing.
bool measure_running(const measure_job &job);

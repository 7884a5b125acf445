/*
 * Runs one sound measurement at a time on its own thread and keeps the recent ones for the page.
 * start_measure checks the order under the room's lock: no other job running, a sweep that can be
 * made, memory, level and the audio device. For a flat measurement it also designs the flat filter
 * and plans what goes back, before the thread starts. run plays the sweep, puts the channel's
 * filter back, then analyses the recording, storing each step in the job's atomic stage so pollers
 * see progress. A finished job keeps notes and a text export of frequency, level and phase.
 */
#include "measure_job.h"

#include "duplex.h"
#include "held.h"

#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace
{

using std::chrono::steady_clock;

std::string rew_export(const tune_session &s, const measure_job &job)
{
	const measurement &m = job.m;
	std::string t;
	// date stays empty if gmtime_r fails, and the Dated line then carries no date.
	char line[256], date[64] = "";
	std::time_t now = std::time(nullptr);
	std::tm utc{};
	if (gmtime_r(&now, &utc) != nullptr)
		std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
	t += "* Measurement data measured by firtune\n";
	std::snprintf(line, sizeof line, "* Source: %s, play %d, record %d", s.audio.c_str(),
	              job.order.channel, s.record);
	t += line;
	if (s.loopback >= 0)
		t += ", loopback " + std::to_string(s.loopback);
	t += job.order.loaded ? ", through the filter as loaded\n" : ", filter flat\n";
	std::snprintf(line, sizeof line,
	              "* Format: %.3f s log swept sine, %g Hz to %g Hz, %d sweep%s at %.1f dBFS, "
	              "%g Hz\n",
	              job.s.duration, job.s.f1, job.s.f2, job.order.repeat,
	              job.order.repeat == 1 ? "" : "s", job.order.sweep.level_db, job.s.rate);
	t += line + full_level_line(job.s);
	t += std::string("* Dated: ") + date + "\n* Smoothing: none\n";
	// A delay of 480 samples at 48000 Hz is shown as 10.000 ms.
	std::snprintf(line, sizeof line, "* Delay: %ld samples (%.3f ms)%s\n", m.delay,
	              1000.0 * static_cast<double>(m.delay) / job.s.rate,
	              m.from_loopback ? ", against the loopback channel"
	                              : ", the converters' latency included");
	t += line;
	std::snprintf(line, sizeof line, "* Signal-to-noise ratio: %.1f dB (estimated)\n",
	              m.snr_db);
	t += line;
	t += "* Calibration: none\n* SPL: dB relative to the sweep (0 dB: recorded as played)\n";
	std::snprintf(line, sizeof line, "* Frequency Step: 1/%d octave\n", grid_per_octave);
	t += line;
	t += "*\n* Freq(Hz)\tSPL(dB)\tPhase(degrees)\n";
	// One tab-separated row for each point of the measurement's frequency grid.
	for (size_t i = 0; i < m.freq.size(); i++) {
		std::snprintf(line, sizeof line, "%.6f\t%.3f\t%.4f\n", m.freq[i], m.db[i],
		              m.phase[i]);
		t += line;
	}
	return t;
}

duplex_request request_of(const tune_session &s, const measure_job &job)
{
	duplex_request r;
	r.device = s.audio.c_str();
	r.play = job.order.channel;
	r.record = s.record;
	r.loopback = s.loopback;
	r.repeat = job.order.repeat;
	// The play reads job.stop through this pointer, so setting it from another thread, as the
	// room's destructor does, stops the sweep.
	r.stop = &job.stop;
	return r;
}

// Puts the channel's filter back after a flat measurement. Allocates
// nothing: what goes back was made before the sweep, and the channel's
// record exists since the flat filter was written.
void put_back(tune_session &s, measure_job &job) noexcept
{
	// Only a flat measurement changed the channel; a loaded one has nothing to restore.
	if (!job.bypassed)
		return;
	// When the plan is to leave the channel flat, the flat filter already written stays on.
	if (job.back == restore_kind::flat) {
		job.restored = restore_kind::flat;
		return;
	}
	// A failure keeps its errno for restore_note and marks the restore failed, which leaves the
	// flat filter on the channel.
	job.restore_errno = put_channel(s, job.order.channel, job.restore);
	job.restored = job.restore_errno != 0 ? restore_kind::failed : job.back;
}

// Opens the device, makes the channel flat and plays: stage done when
// there is a recording to analyse.
measure_stage play(tune_session &s, measure_job &job, std::vector<double> &rec,
                   std::vector<double> &loop)
{
	duplex_request request = request_of(s, job);
	duplex_device device;
	// The device first: a measurement that cannot start changes nothing.
	if (duplex_open(request, job.s.rate, device, job.error) != duplex_result::ok)
		return measure_stage::failed;
	if (job.bypassed) {
		int32_t c = job.order.channel;
		if (int e = put_channel(s, c, job.flat)) {
			// Nothing was changed: nothing to put back.
			job.bypassed = false;
			job.error = "cannot make channel " + std::to_string(c) +
			            " flat: Cannot set FIR filter on channel: " + std::strerror(e);
			return measure_stage::failed;
		}
	}
	switch (duplex_run(device, request, job.s, rec, loop, job.error)) {
	case duplex_result::ok: return measure_stage::done;
	case duplex_result::stopped: return measure_stage::cancelled;
	case duplex_result::unavailable:
	case duplex_result::failed:
	// Unavailable, failed and dropped all end the job as failed, with no analysis.
	case duplex_result::dropped: break; // not analysed
	}
	return measure_stage::failed;
}

void analyse_recording(tune_session &s, measure_job &job, const std::vector<double> &rec,
                       const std::vector<double> &loop)
{
	analysis_request a{rec, loop, 0, 0};
	if (analyse(job.s, a, job.m, job.error) != analysis_result::ok) {
		job.stage.store(measure_stage::failed);
		return;
	}
	// A measurement below low_snr_db still completes; the weak signal only earns a note.
	if (job.m.snr_db < low_snr_db) {
		char text[128];
		std::snprintf(text, sizeof text,
		              "input too low (signal-to-noise ratio below %.0f dB): raise the "
		              "level or repeat",
		              low_snr_db);
		job.notes.emplace_back(text);
	}
	if (job.m.clipped)
		job.notes.emplace_back("input clipped (full scale reached)");
	if (!job.m.from_loopback)
		job.notes.emplace_back("the delay includes the converters' latency (no loopback "
		                       "channel)");
	// The export is made only after a successful analysis.
	job.rew = rew_export(s, job);
	job.stage.store(measure_stage::done);
}

// The measurement's thread. Whatever fails in it, memory included, ends
// the job as failed with the filter put back, and firtune goes on.
void run(tune_session &s, std::shared_ptr<measure_job> held) noexcept
{
	// held shares ownership of the job with the room, so the job lives on while this thread runs,
	// even after the room evicts it.
	measure_job &job = *held;
	std::vector<double> rec, loop;
	measure_stage end = measure_stage::failed;
	try {
		end = play(s, job, rec, loop);
	} catch (const std::bad_alloc &) {
		job.fault = "out of memory while measuring";
	} catch (...) {
		job.fault = "the measurement failed inside";
	}
	// put_back runs after every outcome of play, exceptions included, and before the end stage is
	// stored. A poller that sees the job ended therefore sees the filter already dealt with.
	put_back(s, job);
	if (end != measure_stage::done) {
		// Swapping with empty vectors frees the recording's memory at once on a failed or
		// cancelled run.
		std::vector<double>().swap(rec);
		std::vector<double>().swap(loop);
		job.stage.store(end);
		return;
	}
	// The stage moves to analysing only once the filter is back.
	job.stage.store(measure_stage::analysing);
	try {
		analyse_recording(s, job, rec, loop);
	} catch (const std::bad_alloc &) {
		job.fault = "out of memory while analysing the recording";
		job.stage.store(measure_stage::failed);
	} catch (...) {
		job.fault = "the analysis failed inside";
		job.stage.store(measure_stage::failed);
	}
}

// The gain of what the sweep plays through on the play channel (flat for
// a flat measurement) and on the loopback's output, which plays it too:
// the larger, and whether it is the loopback's.
double sweep_gain(tune_session &s, const measure_order &o, bool &loopback)
{
	// A flat measurement plays through 0 dB on its own channel.
	double gain = o.loaded ? held_by(s, o.channel).peak_db : 0;
	loopback = false;
	// The loopback's output plays the sweep too, unless it is the play channel itself. A 3 dB
	// filter on the play channel and 6 dB on the loopback give 6, with loopback true.
	if (s.loopback >= 0 && s.loopback != o.channel) {
		double other = held_by(s, s.loopback).peak_db;
		if (other > gain) {
			gain = other;
			loopback = true;
		}
	}
	return gain;
}

// "" when the sweep's level plus the gain it plays through stays at or
// below the converter's limit, else why.
std::string level_refusal(tune_session &s, const measure_order &o)
{
	bool loopback = false;
	double gain = sweep_gain(s, o, loopback);
	double level = o.sweep.level_db, reach = level + gain;
	// A reach of exactly largest_level_db is allowed.
	if (!(reach > largest_level_db))
		return "";
	// The most that may play, rounded down to the tenth shown.
	double most = std::floor((largest_level_db - gain) * 10 + 1e-6) / 10;
	char text[256];
	std::snprintf(text, sizeof text,
	              "the sweep would reach %+.1f dBFS at the converter (%g dBFS sweep + %.1f dB "
	              "filter%s); at most %.1f dBFS",
	              reach, level, gain, loopback ? " on the loopback's output" : "", most);
	return text;
}

// What goes back on the channel after a flat measurement, made now.
void plan_restore(tune_session &s, measure_job &job)
{
	int32_t c = job.order.channel;
	channel_held h = held_by(s, c);
	// A written channel gets back a copy of exactly what was written, its switched-off state
	// included; the copy is taken under the lock.
	if (h.kind == hold_kind::written) {
		std::lock_guard hold(s.device_lock);
		job.restore = s.written.at(c);
		job.back = restore_kind::written;
		job.back_off = job.restore.taps.empty();
	} else if (h.kind == hold_kind::profile) {
		// With the phase the profile was applied with at boot.
		if (design_held(s, c, s.boot_phase, job.restore, job.back_why))
			job.back = restore_kind::profile;
		else
			job.back = restore_kind::flat;
	} else {
		// What an unknown channel held cannot be rebuilt, so it is left flat.
		job.back = restore_kind::flat;
	}
}

} // namespace

const char *restore_name(restore_kind kind)
{
	switch (kind) {
	case restore_kind::written: return "written";
	case restore_kind::profile: return "profile";
	case restore_kind::flat: return "flat";
	case restore_kind::failed: return "failed";
	case restore_kind::none: break;
	}
	return "none";
}

std::string restore_note(const measure_job &job)
{
	std::string ch = "channel " + std::to_string(job.order.channel);
	switch (job.restored) {
	case restore_kind::none: return "";
	case restore_kind::written:
		return job.back_off ? ch + ": its filter is switched off again"
		                    : ch + ": its filter is back";
	case restore_kind::profile: return ch + ": the profile's design for it is back";
	case restore_kind::flat:
		// back_why is set only when designing the profile's filter failed, which separates that
		// case from a channel nothing is known of.
		if (!job.back_why.empty())
			return ch + ": the profile's design for it cannot be had (" + job.back_why +
			       "): it is left flat";
		return ch + " was not written by firtune in this run and the profile has no line "
		            "for it: it is left flat";
	case restore_kind::failed:
		return ch + ": cannot put its filter back: " + std::strerror(job.restore_errno) +
		       "; it is left flat";
	}
	return "";
}

bool measure_running(const measure_job &job)
{
	measure_stage st = job.stage.load();
	// Only playing and analysing count as running. Done, failed and cancelled jobs stay listed but
	// do not block a new one.
	return st == measure_stage::playing || st == measure_stage::analysing;
}

measure_room::~measure_room()
{
	// Every job is told to stop before the join, so the destructor waits only for the play to
	// notice it.
	for (auto &[id, job] : jobs)
		job->stop.store(true);
	if (worker.joinable())
		worker.join();
}

void prepare_measuring(tune_session &s)
{
	// FFTW's planner is made thread-safe here, before any measurement thread can plan.
	fftw_make_planner_thread_safe();
	s.measuring = std::make_shared<measure_room>();
}

void probe_audio(tune_session &s)
{
	duplex_request r;
	r.device = s.audio.c_str();
	r.record = s.record;
	r.loopback = s.loopback;
	// The play channel is each request's own, checked then.
	r.play = 0;
	duplex_device d;
	// The device is opened only to test that it opens; audio_reason keeps why it did not.
	s.audio_ok = duplex_open(r, s.rate, d, s.audio_reason) == duplex_result::ok;
	if (s.audio_ok)
		s.audio_reason.clear();
}

int start_measure(tune_session &s, const measure_order &o, std::shared_ptr<measure_job> &job,
                  std::string &why)
{
	measure_room &room = *s.measuring;
	// The room's lock is held to the end, so two requests cannot both pass the one-at-a-time
	// check.
	std::lock_guard hold(room.lock);
	for (auto &[id, other] : room.jobs)
		if (measure_running(*other)) {
			why = "channel " + std::to_string(other->order.channel) +
			      " is being measured: one measurement at a time";
			return 409;
		}
	auto made = std::make_shared<measure_job>();
	made->order = o;
	made->order.sweep.rate = s.rate;
	if (!make_sweep(made->order.sweep, made->s, why))
		return 422;
	// The refusals here come in order: the sweep must be made, then memory and level are checked,
	// then the device is opened, all before anything is written.
	if (why = memory_refusal(request_of(s, *made), made->s); !why.empty())
		return 422;
	if (why = level_refusal(s, made->order); !why.empty())
		return 422;
	{
		// The device is opened again with this order's play channel, which probe_audio left
		// unchecked.
		duplex_request r = request_of(s, *made);
		duplex_device d;
		s.audio_ok = duplex_open(r, s.rate, d, s.audio_reason) == duplex_result::ok;
		if (!s.audio_ok) {
			why = s.audio_reason;
			return 409;
		}
		s.audio_reason.clear();
	}
	// A flat measurement designs the flat filter (an empty layout) in the session's phase and
	// plans the restore now, so the thread does no designing.
	if (!o.loaded) {
		forget_kept(s);
		design_outcome d = design_layout(s.eq, "", s.phase);
		if (!d.ok) {
			why = d.error;
			return 500;
		}
		made->flat.taps.assign(s.eq.time, s.eq.time + s.length);
		made->flat.phase = s.phase;
		made->flat.peak_db = 0;
		made->flat.flat = true;
		made->bypassed = true;
		plan_restore(s, *made);
		// plan_restore may design into s.eq too, so the kept design is forgotten again after it.
		forget_kept(s);
	}
	// No job is running here, so the join waits only for the last thread to return.
	if (room.worker.joinable())
		room.worker.join(); // the last one has ended: its thread is on its way out
	made->id = room.next_id++;
	made->started = steady_clock::now();
	room.jobs[made->id] = made;
	// The lowest ids go first, leaving at most kept_measurements jobs; a running job's thread
	// holds its own shared pointer.
	while (room.jobs.size() > kept_measurements)
		room.jobs.erase(room.jobs.begin());
	try {
		room.worker = std::thread(run, std::ref(s), made);
	} catch (...) {
		// Nothing was written: the job never started.
		room.jobs.erase(made->id);
		why = "cannot start the measurement's thread";
		return 500;
	}
	job = made;
	return 0;
}

std::shared_ptr<measure_job> find_measure(tune_session &s, int id)
{
	std::lock_guard hold(s.measuring->lock);
	auto it = s.measuring->jobs.find(id);
	// A copy of the shared pointer, so the job stays alive for the caller even if the room evicts
	// it later.
	return it == s.measuring->jobs.end() ? nullptr : it->second;
}

bool channel_measured(tune_session &s, int32_t channel)
{
	// Without prepare_measuring there is no room, and no channel is being measured.
	if (!s.measuring)
		return false;
	std::lock_guard hold(s.measuring->lock);
	for (auto &[id, job] : s.measuring->jobs)
		if (job->order.channel == channel && measure_running(*job))
			return true;
	return false;
}

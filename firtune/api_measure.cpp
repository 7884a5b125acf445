// The requests that measure: a sweep on one output channel, its progress
// and result, and its cancel.
#include "api.h"

#include "duplex.h"
#include "fields.h"
#include "measure_job.h"
#include "path.h"
#include "rew.h"
#include "text.h"

#include <chrono>
#include <cmath>

using nlohmann::json;

namespace
{

// A number field that may be negative; absent or null leaves value.
bool signed_number(const json &object, const char *name, double &value, bool &given,
                   http_answer &refused)
{
	// Looks the field up by name. When it is absent or null this returns true without touching
	// value or given, so the caller's default in value stands and given stays as it was.
	auto it = object.find(name);
	if (it == object.end() || it->is_null())
		return true;
	// Anything that is not a JSON number, or whose value as a double is not finite, is refused
	// with 400. Integers pass too and are read as doubles.
	if (!it->is_number() || !std::isfinite(it->get<double>())) {
		refused = refusal(400, std::string("'") + name + "' must be a number");
		return false;
	}
	// given is set only when a value is actually stored. This lets the caller tell a sent field
	// from one left at its default.
	value = it->get<double>();
	given = true;
	return true;
}

// A whole number from low to high; absent or null leaves value unless
// required.
bool whole_field(const json &object, const char *name, int64_t low, int64_t high, bool required,
                 int32_t &value, http_answer &refused)
{
	// For a required field, absent or null is a 400 "missing" refusal. For an optional one it
	// returns true and leaves value unchanged.
	auto it = object.find(name);
	if (it == object.end() || it->is_null()) {
		if (required)
			refused = refusal(400, std::string("'") + name + "' is missing");
		return !required;
	}
	// Only JSON integers pass: a value written as 2.0 is a float in nlohmann::json and is refused
	// here.
	if (!it->is_number_integer()) {
		refused = refusal(400, std::string("'") + name + "' must be a whole number");
		return false;
	}
	int64_t v = it->get<int64_t>();
	// The range is checked on the 64-bit value before narrowing, so the cast below is exact. For
	// example, with 8 device channels the channel range is 0 to 7, and 8 is refused with "from 0
	// to 7".
	if (v < low || v > high) {
		refused = refusal(422, std::string("'") + name + "' must be from " +
		                               std::to_string(low) + " to " + std::to_string(high));
		return false;
	}
	value = static_cast<int32_t>(v);
	return true;
}

const char *stage_name(measure_stage st)
{
	switch (st) {
	case measure_stage::playing: return "playing";
	case measure_stage::analysing: return "analysing";
	case measure_stage::done: return "done";
	case measure_stage::failed: return "failed";
	case measure_stage::cancelled: return "cancelled";
	}
	// Reached only for a stage value outside the enumerators listed.
	return "failed";
}

json job_json(const measure_job &job)
{
	json out = json::object();
	// The stage is read once, so every field of this answer agrees on one stage even if the job
	// moves on meanwhile.
	measure_stage st = job.stage.load();
	out["id"] = job.id;
	out["channel"] = job.order.channel;
	out["with"] = job.order.loaded ? "loaded" : "bypass";
	bool running = st == measure_stage::playing || st == measure_stage::analysing;
	// A job still playing or analysing whose stop flag is set reports "cancelling" until it
	// reaches its final stage.
	out["state"] = running && job.stop.load() ? "cancelling" : stage_name(st);
	// Each repeat plays the sweep and then a tail. With a 10 s sweep, 3 repeats and a 1 s tail,
	// this gives 10·3 + 1·3 = 33 s.
	double total = job.s.duration * job.order.repeat +
	               tail_seconds * static_cast<double>(job.order.repeat);
	std::chrono::duration<double> spent = std::chrono::steady_clock::now() - job.started;
	out["seconds"] = number_or_null(total);
	// While playing, progress is elapsed time over total, capped at 0.99 so it never reads
	// complete before analysis. At 16.5 s of 33 it reads 0.5. Every other stage reports 1.
	out["progress"] = st == measure_stage::playing
	                          ? number_or_null(std::min(spent.count() / total, 0.99))
	                          : json(1);
	// A running job gets only its progress fields; what was restored, the error or the result
	// follow once it stops.
	if (running)
		return out;
	if (job.restored != restore_kind::none) {
		out["restored"] = restore_name(job.restored);
		out["restore_note"] = restore_note(job);
	}
	// The error text falls back from job.error to the fault, then to the stage name, so every
	// stopped job that did not finish carries some text.
	if (st != measure_stage::done) {
		out["error"] = !job.error.empty()     ? job.error
		               : job.fault != nullptr ? std::string(job.fault)
		                                      : std::string(stage_name(st));
		return out;
	}
	const measurement &m = job.m;
	json f = json::array(), db = json::array();
	// Both lists are walked with one index taken from freq, so db must hold at least as many
	// points as freq.
	for (size_t i = 0; i < m.freq.size(); i++) {
		f.push_back(number_or_null(m.freq[i]));
		db.push_back(number_or_null(m.db[i]));
	}
	out["frequency_hz"] = f;
	out["spl_db"] = db;
	// The delay is in samples: 480 samples at 48000 Hz give 10 ms.
	out["delay_ms"] = number_or_null(1000.0 * static_cast<double>(m.delay) / job.s.rate);
	out["delay_from_loopback"] = m.from_loopback;
	out["snr_db"] = number_or_null(m.snr_db);
	out["input_peak_dbfs"] = number_or_null(m.input_peak_db);
	out["notes"] = job.notes;
	out["rew"] = job.rew;
	return out;
}

// The id of /api/measure/ID, or 0.
int path_id(std::string_view path)
{
	// Only ids from 1 to 2^30 after the prefix are accepted. Anything else returns 0, which lies
	// outside that range and so names no job.
	constexpr std::string_view prefix = "/api/measure/";
	long long id = 0;
	if (!path.starts_with(prefix) || !whole_number(path.substr(prefix.size()), 1, 1 << 30, id))
		return 0;
	return static_cast<int>(id);
}

http_answer no_audio()
{
	return refusal(409, "firtune was started without an audio device (-D): nothing can be "
	                    "measured");
}

} // namespace

http_answer get_measuring(const api_call &c)
{
	const tune_session &s = c.session;
	json out = json::object();
	// Measuring needs all four conditions together. The reason below names the first one missing,
	// in that order; a null measuring alone gives no reason.
	out["can_measure"] =
	        s.has_device && !s.audio.empty() && s.measuring != nullptr && s.audio_ok;
	out["audio"] = s.audio.empty() ? json(nullptr) : json(s.audio);
	out["record"] = s.record;
	out["loopback"] = s.loopback >= 0 ? json(s.loopback) : json(nullptr);
	out["memory_limit_bytes"] = measurement_byte_limit();
	if (!s.has_device)
		out["reason"] = "firtune was started without a device (-d)";
	else if (s.audio.empty())
		out["reason"] = "firtune was started without an audio device (-D)";
	else if (!s.audio_ok)
		out["reason"] = s.audio_reason;
	return answer(200, out);
}

http_answer post_measure(const api_call &c)
{
	tune_session &s = c.session;
	// The device is checked before the audio side, so a session lacking both gets the device
	// refusal.
	if (!s.has_device)
		return refusal(409, "firtune was started without a device (-d): no channel to "
		                    "measure");
	if (s.audio.empty() || !s.measuring)
		return no_audio();
	json body;
	http_answer refused;
	measure_order o;
	std::string with = "bypass";
	bool to_given = false, other = false;
	// Each check stops the chain at its first refusal. to_given records separately whether 'to'
	// was sent; the other numbers share one flag.
	if (!json_object(c.request.body,
	                 {"channel", "seconds", "level_dbfs", "from", "to", "repeat", "with"}, body,
	                 refused) ||
	    !whole_field(body, "channel", 0, s.channels - 1, true, o.channel, refused) ||
	    !signed_number(body, "seconds", o.sweep.seconds, other, refused) ||
	    !signed_number(body, "level_dbfs", o.sweep.level_db, other, refused) ||
	    !signed_number(body, "from", o.sweep.from, other, refused) ||
	    !signed_number(body, "to", o.sweep.to, to_given, refused) ||
	    !whole_field(body, "repeat", 1, largest_measure_repeat, false, o.repeat, refused))
		return refused;
	// 'with' defaults to bypass; null counts as absent, and only the two words are accepted.
	if (body.contains("with") && !body["with"].is_null()) {
		if (!body["with"].is_string())
			return refusal(400, "'with' must be a string");
		with = body["with"].get<std::string>();
		if (with != "bypass" && with != "loaded")
			return refusal(422, "'with' must be bypass or loaded");
	}
	// Refused here as well as by the sweep: never louder than this.
	if (o.sweep.level_db > largest_level_db)
		return refusal(422, "the level must be -3 dBFS or below");
	o.sweep.to_given = to_given;
	// The order records whether the sweep runs through the loaded filter or through bypass.
	o.loaded = with == "loaded";
	std::shared_ptr<measure_job> job;
	std::string why;
	// start_measure returns 0 when the job started; any other value is used directly as the
	// refusal's HTTP status.
	if (int status = start_measure(s, o, job, why))
		return refusal(status, why);
	// 202 with a Location naming the job, which the client then polls with GET to follow progress
	// and fetch the result.
	http_answer a = answer(202, job_json(*job));
	a.headers.emplace_back("Location", "/api/measure/" + std::to_string(job->id));
	return a;
}

namespace
{

// The measurement the path names, or the refusal to answer with.
std::shared_ptr<measure_job> named_measure(const api_call &c, http_answer &refused)
{
	// Without measuring, the answer is 409 before any lookup. A malformed path yields id 0, and it
	// gets 404 like an unknown id.
	std::shared_ptr<measure_job> job;
	if (!c.session.measuring)
		refused = no_audio();
	else if (job = find_measure(c.session, path_id(c.request.path)); !job)
		refused = refusal(404, "no such measurement");
	return job;
}

} // namespace

http_answer get_measure(const api_call &c)
{
	http_answer refused;
	std::shared_ptr<measure_job> job = named_measure(c, refused);
	return job ? answer(200, job_json(*job)) : refused;
}

http_answer delete_measure(const api_call &c)
{
	http_answer refused;
	std::shared_ptr<measure_job> job = named_measure(c, refused);
	if (!job)
		return refused;
	// A finished job is not touched; DELETE just returns its final state.
	if (!measure_running(*job))
		return answer(200, job_json(*job));
	// The job stops the sweep and puts the filter back; GET then says
	// cancelled, with what went back.
	job->stop.store(true);
	// Only the stop flag is set here. The answer says "cancelling" without waiting for the job to
	// act on it.
	json out = json::object();
	out["id"] = job->id;
	out["state"] = "cancelling";
	return answer(202, out);
}

// An empty list always passes. Otherwise the first channel under measurement ends the check, and
// the refusal names that channel.
bool channels_free(tune_session &s, const std::vector<int32_t> &channels, http_answer &refused)
{
	for (int32_t ch : channels)
		if (channel_measured(s, ch)) {
			refused = refusal(409,
			                  "channel " + std::to_string(ch) +
			                          " is being measured: wait for it or cancel it");
			return false;
		}
	return true;
}

void save_audio_lines(const tune_session &s, profile &next)
{
	// Without an audio device, next keeps whatever audio lines it already had.
	if (s.audio.empty())
		return;
	next.audio = s.audio;
	next.record = s.record;
	next.loopback = s.loopback;
}

namespace
{

// Largest measurement file kept with a profile.
constexpr size_t largest_measurement = 256 << 10;

std::string stem_of(const std::string &profile_path)
{
	std::string base = base_of(profile_path);
	size_t dot = base.rfind('.');
	// Only the last extension is cut: "room.eq.txt" gives "room.eq". A leading dot, as in ".eq",
	// keeps the whole name.
	return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

} // namespace

bool profile_measurements(const tune_session &s, const json &body, profile &next,
                          std::vector<std::pair<std::string, std::string>> &files,
                          http_answer &refused)
{
	auto given = body.find("measurements");
	// An absent or null field leaves next.measurements exactly as it was.
	if (given == body.end() || given->is_null())
		return true;
	if (!given->is_object()) {
		refused = refusal(400, "'measurements' must be an object of channel numbers and "
		                       "lists of measurements");
		return false;
	}
	std::vector<profile_measurement> kept;
	for (auto item = given->begin(); item != given->end(); ++item) {
		long long channel = 0;
		// Keys are checked against the profile's channel limit, not the device's channel count, so
		// measurements can be saved for channels this device lacks.
		if (!whole_number(item.key(), 0, profile_channel_limit - 1, channel)) {
			refused = refusal(422, "the part has no channel " + item.key());
			return false;
		}
		auto c = static_cast<int32_t>(channel);
		if (!item->is_array() || item->size() > measurements_per_channel) {
			refused = refusal(400,
			                  "each channel's measurements must be a list of at most " +
			                          std::to_string(measurements_per_channel));
			return false;
		}
		// The channel's existing file names are reused in order, so a save writes over the same
		// files. Only entries beyond them get new names.
		std::vector<std::string> names;
		for (const profile_measurement &m : next.measurements)
			if (m.channel == c)
				names.push_back(m.file);
		for (size_t k = 0; k < item->size(); k++) {
			const json &text = (*item)[k];
			db_curve curve;
			import_error err;
			std::string why;
			std::string_view view;
			if (text.is_string())
				view = text.get_ref<const std::string &>();
			// Each entry must be a string no larger than 256 KiB, plain text, and parse as a dB
			// curve; the parser's reason is appended when it gave one.
			if (!text.is_string() || view.size() > largest_measurement ||
			    !plain_text(view, why) || !parse_db_curve(view, 3, curve, err)) {
				refused = refusal(
				        422, "channel " + item.key() +
				                     ": a measurement must be REW text" +
				                     (err.what.empty() ? "" : ": " + err.what));
				return false;
			}
			// With profile "room.prof" and no existing files for channel "2", entry 0 becomes
			// "room.ch2-before.txt" and entry 1 becomes "room.ch2-after.txt".
			std::string name =
			        k < names.size() ? names[k]
			                         : stem_of(s.profile_path) + ".ch" + item.key() +
			                                   (k == 0 ? "-before.txt" : "-after.txt");
			kept.push_back({c, name, 0});
			// The text is kept as sent, to be written beside the profile; the parsed curve served
			// only as a check.
			files.emplace_back(beside(s.real_profile, name), std::string(view));
		}
	}
	// Channels not given keep their lines; the others have those given.
	std::vector<profile_measurement> lines;
	// A channel given in the object, even with an empty list, loses all its old lines and has only
	// the new ones appended below.
	for (const profile_measurement &m : next.measurements)
		if (!given->contains(std::to_string(m.channel)))
			lines.push_back(m);
	lines.insert(lines.end(), kept.begin(), kept.end());
	next.measurements = std::move(lines);
	return true;
}

json measurements_json(const tune_session &s)
{
	json out = json::object();
	for (const profile_measurement &m : s.prof.measurements) {
		std::string text, why;
		// Each file is read fresh from disk with the same size limit as on save.
		bool read = read_text_file(beside(s.real_profile, m.file), largest_measurement,
		                           text, why) == file_read::ok;
		// A file gone leaves its place (before, after) empty.
		out[std::to_string(m.channel)].push_back(read ? json(text) : json(nullptr));
	}
	return out;
}

// The phase of the whole profile: every channel that holds a filter
// reloaded in the phase asked for, in one request.
#include "api.h"

#include "fields.h"
#include "held.h"

using nlohmann::json;

http_answer post_phase(const api_call &c)
{
	tune_session &s = c.session;
	json body;
	http_answer refused;
	eq_phase phase = s.phase;
	if (!json_object(c.request.body, {"phase"}, body, refused))
		return refused;
	if (!body.contains("phase") || body["phase"].is_null())
		return refusal(400, "'phase' is missing");
	if (!optional_phase(body, phase, refused))
		return refused;
	std::vector<int32_t> channels = s.has_device ? phased_channels(s) : std::vector<int32_t>{};
	if (!channels_free(s, channels, refused))
		return refused;
	// Every one designed and checked before any is written.
	std::vector<channel_write> writes(channels.size());
	for (size_t i = 0; i < channels.size(); i++) {
		std::string why;
		if (!design_held(s, channels[i], phase, writes[i], why))
			return refusal(422, "channel " + std::to_string(channels[i]) + ": " + why +
			                            "; nothing written");
	}
	forget_kept(s);
	json results = json::array();
	for (size_t i = 0; i < channels.size(); i++) {
		json one = json::object();
		one["channel"] = channels[i];
		std::string why = write_channel(s, channels[i], std::move(writes[i]));
		one["written"] = why.empty();
		one["writes"] = writes_of(s, channels[i]);
		if (!why.empty())
			one["error"] = why;
		results.push_back(one);
	}
	s.phase = phase;
	json out = json::object();
	out["channels"] = results;
	out["phase"] = phase_name(phase);
	return answer(200, out);
}

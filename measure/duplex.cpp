#include "duplex.h"

#include "audio.h"
#include "fft.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// A device that gives no sample for this long has stopped.
constexpr int stall_ms = 5000;

void put_sample(unsigned char *to, double v, bool is_float)
{
	if (is_float) {
		auto f = static_cast<float>(v);
		std::memcpy(to, &f, 4);
	} else {
		double scaled =
		        std::clamp(std::round(v * 2147483648.0), -2147483648.0, 2147483647.0);
		auto i = static_cast<int32_t>(scaled);
		std::memcpy(to, &i, 4);
	}
}

double get_sample(const unsigned char *from, bool is_float)
{
	if (is_float) {
		float f;
		std::memcpy(&f, from, 4);
		return static_cast<double>(f);
	}
	int32_t i;
	std::memcpy(&i, from, 4);
	return static_cast<double>(i) / 2147483648.0;
}

duplex_result said(duplex_result r, std::string &why, std::string text)
{
	why = std::move(text);
	return r;
}

} // namespace

duplex_result duplex_open(const duplex_request &o, double rate, duplex_device &d, std::string &why)
{
	std::string dev = o.device;
	d.fd = unique_fd(audio_open(o.device));
	if (d.fd.get() < 0)
		return said(duplex_result::unavailable, why,
		            "cannot open " + dev + ": " + std::strerror(errno));
	int fd = d.fd.get();

	int32_t format = audio_s32();
	if (audio_set_format(fd, format) < 0)
		return said(duplex_result::failed, why,
		            dev + " refused the sample format request: " + std::strerror(errno));
	if (format != audio_s32()) {
		char answer[16];
		std::snprintf(answer, sizeof answer, "0x%x", static_cast<unsigned>(format));
		format = audio_f32();
		if (audio_set_format(fd, format) < 0 || format != audio_f32())
			return said(duplex_result::unavailable, why,
			            dev +
			                    " takes no 32-bit samples, integer or float (it "
			                    "answered format " +
			                    answer + ")");
	}
	d.is_float = format == audio_f32();

	int32_t wanted = std::max({o.play, o.record, o.loopback}) + 1, channels = wanted;
	if (audio_set_channels(fd, channels) < 0)
		return said(duplex_result::failed, why,
		            dev + " refused " + std::to_string(wanted) +
		                    " channels: " + std::strerror(errno));
	if (channels < wanted)
		return said(duplex_result::unavailable, why,
		            dev + " has " + std::to_string(channels) +
		                    (channels == 1 ? " channel" : " channels") +
		                    ": there is no channel " + std::to_string(wanted - 1));
	d.channels = channels;

	auto asked = static_cast<int32_t>(rate);
	int32_t granted = asked;
	if (audio_set_rate(fd, granted) < 0)
		return said(duplex_result::failed, why,
		            dev + " refused the rate " + std::to_string(asked) +
		                    " Hz: " + std::strerror(errno));
	if (granted != asked)
		return said(duplex_result::unavailable, why,
		            dev + " runs at " + std::to_string(granted) + " Hz, not at " +
		                    std::to_string(asked) +
		                    " Hz: its rate converter would colour the measurement");
	return duplex_result::ok;
}

duplex_result duplex_run(const duplex_device &d, const duplex_request &o, const sweep &s,
                         std::vector<double> &record, std::vector<double> &loopback,
                         std::string &why)
{
	auto step = static_cast<size_t>(d.channels);
	size_t segment = s.played.size();
	auto repeats = static_cast<size_t>(std::max(o.repeat, 1));
	size_t frames = segment * repeats;
	std::vector<unsigned char> out(frames * step * 4, 0), in(frames * step * 4, 0);
	// The sweep on the play channel, and on the output of the loopback
	// channel's number: the cable runs from that output to that input.
	for (int channel : {o.play, o.loopback}) {
		if (channel < 0)
			continue;
		for (size_t k = 0; k < repeats; k++)
			for (size_t i = 0; i < segment; i++)
				put_sample(&out[((k * segment + i) * step +
				                 static_cast<size_t>(channel)) *
				                4],
				           s.played[i], d.is_float);
	}
	if (audio_play_record(d.fd.get(), out, in, stall_ms, o.stop) < 0) {
		if (errno == ECANCELED)
			return said(duplex_result::stopped, why, "the measurement was cancelled");
		return said(duplex_result::failed, why,
		            std::string("cannot play and record on ") + o.device + ": " +
		                    std::strerror(errno));
	}
	out = {};

	// The mean of the repeats, read straight from the device's frames.
	auto take = [&](int channel) {
		std::vector<double> mean(segment, 0.0);
		for (size_t k = 0; k < repeats; k++)
			for (size_t i = 0; i < segment; i++)
				mean[i] += get_sample(&in[((k * segment + i) * step +
				                           static_cast<size_t>(channel)) *
				                          4],
				                      d.is_float);
		for (double &v : mean)
			v /= static_cast<double>(repeats);
		return mean;
	};
	record = take(o.record);
	if (o.loopback >= 0)
		loopback = take(o.loopback);
	return duplex_result::ok;
}

duplex_result play_and_record(const duplex_request &o, const sweep &s, std::vector<double> &record,
                              std::vector<double> &loopback, std::string &why)
{
	duplex_device d;
	if (duplex_result r = duplex_open(o, s.rate, d, why); r != duplex_result::ok)
		return r;
	return duplex_run(d, o, s, record, loopback, why);
}

size_t measurement_bytes(const duplex_request &o, const sweep &s)
{
	auto channels = static_cast<size_t>(std::max({o.play, o.record, o.loopback}) + 1);
	auto repeats = static_cast<size_t>(std::max(o.repeat, 1));
	size_t segment = s.played.size(), frames = segment * repeats;
	size_t averages = (o.loopback >= 0 ? 2 : 1) * segment * sizeof(double);
	// Played and recorded frames of 32-bit samples, and the averages.
	size_t device = 2 * frames * channels * 4 + averages;
	// The analysis: the averages, a real transform of the recording and
	// the sweep (its samples and bins) and up to three responses as long.
	size_t n = fast_length(segment + s.length + segment);
	size_t analysis = averages + n * sizeof(double) * 6;
	return std::max(device, analysis);
}

size_t measurement_byte_limit()
{
	size_t limit = size_t{1} << 30;
	long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
	if (pages > 0 && page > 0) {
		double half = 0.5 * static_cast<double>(pages) * static_cast<double>(page);
		if (half < static_cast<double>(limit))
			limit = static_cast<size_t>(half);
	}
	return limit;
}

std::string memory_refusal(const duplex_request &o, const sweep &s)
{
	size_t need = measurement_bytes(o, s), limit = measurement_byte_limit();
	if (need <= limit)
		return "";
	constexpr double gib = 1 << 30;
	int repeats = std::max(o.repeat, 1);
	char text[192];
	std::snprintf(text, sizeof text,
	              "the measurement needs %.1f GiB of memory (%d sweep%s of %.1f s); at most "
	              "%.1f GiB here",
	              static_cast<double>(need) / gib, repeats, repeats == 1 ? "" : "s",
	              static_cast<double>(s.played.size()) / s.rate,
	              static_cast<double>(limit) / gib);
	return text;
}

/*
 * Opens an OSS-style audio device for playing and recording at once, checks that it can measure
 * unchanged, plays the sweep with repeats and returns each recorded channel averaged over the
 * repeats. duplex_open must succeed before duplex_run uses the device it filled in. It refuses a
 * device without duplex and trigger, without 32-bit samples, with too few channels, at another
 * rate, or one that cannot report dropped samples. duplex_run interleaves 4-byte samples frame by
 * frame, and after the run it refuses the recording if the device counted any overrun or underrun.
 * measurement_bytes, measurement_byte_limit and memory_refusal estimate the memory a measurement
 * needs beforehand and refuse it above the limit.
 */
#include "duplex.h"

#include "audio.h"
#include "fft.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// A device that gives no sample for this long has stopped.
constexpr int stall_ms = 5000;

// Writes one 4-byte sample: a float as is, an integer scaled by 2^31, rounded and clamped so that
// it cannot overflow int32_t.
void put_sample(unsigned char *to, double v, bool is_float)
{
	if (is_float) {
		auto f = static_cast<float>(v);
		std::memcpy(to, &f, 4);
	} else {
		// For example, v = 1.0 gives 2147483648, clamped to 2147483647; v = -1.0 gives exactly
		// -2147483648.
		double scaled =
		        std::clamp(std::round(v * 2147483648.0), -2147483648.0, 2147483647.0);
		auto i = static_cast<int32_t>(scaled);
		std::memcpy(to, &i, 4);
	}
}

// The inverse of put_sample: an integer is divided by 2^31, so every integer sample reads within
// [-1, 1).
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

// Stores the message and passes the result through, so that each refusal is a single return.
duplex_result said(duplex_result r, std::string &why, std::string text)
{
	why = std::move(text);
	return r;
}

// " cannot ..." naming what of caps a measurement lacks, or "".
std::string missing(const audio_caps &caps)
{
	// With both capabilities present the empty string tells duplex_open that nothing is lacking.
	if (caps.duplex && caps.trigger)
		return "";
	std::string can = !caps.duplex && !caps.trigger
	                          ? "play and record at once or start both together"
	                  : !caps.duplex ? "play and record at once"
	                                 : "start play and record together";
	std::string lacks = !caps.duplex && !caps.trigger ? "DSP_CAP_DUPLEX and DSP_CAP_TRIGGER"
	                    : !caps.duplex                ? "DSP_CAP_DUPLEX"
	                                                  : "DSP_CAP_TRIGGER";
	return " cannot " + can + " (its capabilities lack " + lacks + ")";
}

// How to measure without FreeBSD's virtual channels, which convert the
// rate without a word: for /dev/dspN and /dev/dspN.M with N filled in.
std::string bit_perfect_hint(const std::string &dev)
{
	std::string unit = "N";
	// For example, "/dev/dsp3.1" has the digits "3" followed by '.', giving unit "3" and
	// dev.pcm.3; "/dev/dsp" or "/dev/dspx" keeps "N" and adds the note naming the device.
	size_t at = dev.rfind("/dsp");
	if (at != std::string::npos) {
		size_t from = at + 4, to = from;
		while (to < dev.size() && std::isdigit(static_cast<unsigned char>(dev[to])))
			to++;
		// The digits must end the name or come before '.', so a node such as "/dsp3x" is not read
		// as unit 3.
		if (to > from && (to == dev.size() || dev[to] == '.'))
			unit = dev.substr(from, to - from);
	}
	std::string pcm = "dev.pcm." + unit;
	return "To measure bit-perfect, switch off the virtual channels, which convert rates "
	       "silently: sysctl " +
	       pcm + ".play.vchans=0 " + pcm + ".rec.vchans=0 " + pcm + ".bitperfect=1" +
	       (unit == "N" ? " (N: the pcm unit of " + dev + ")" : "") +
	       ", or measure on the hardware channel's own node";
}

// The request's watcher, told seconds where the device counts bytes.
struct seconds_watch {
	const duplex_request *request;
	double bytes_per_second;
};

// Converts the device's byte counts to seconds for the request's watcher; bytes_per_second is 4
// bytes times the channels times the rate.
void seen_bytes(void *context, size_t recorded, size_t total)
{
	const auto &w = *static_cast<const seconds_watch *>(context);
	w.request->seen(w.request->context, static_cast<double>(recorded) / w.bytes_per_second,
	                static_cast<double>(total) / w.bytes_per_second);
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

	audio_caps caps;
	if (audio_get_caps(fd, caps) < 0)
		return said(duplex_result::failed, why,
		            dev + " refused the capabilities request: " + std::strerror(errno));
	if (std::string lacks = missing(caps); !lacks.empty())
		return said(duplex_result::unavailable, why, dev + lacks);

	// format is passed in and out: the device may answer another format, which is refused unless
	// the float fallback is compiled in and granted.
	int32_t format = audio_s32();
	if (audio_set_format(fd, format) < 0)
		return said(duplex_result::failed, why,
		            dev + " refused the sample format request: " + std::strerror(errno));
	if (format != audio_s32()) {
		char answer[16];
		std::snprintf(answer, sizeof answer, "0x%x", static_cast<unsigned>(format));
#ifdef FIRLOAD_AFMT_F32_NE
		format = audio_f32();
		if (audio_set_format(fd, format) < 0 || format != audio_f32())
			return said(duplex_result::unavailable, why,
			            dev +
			                    " takes no 32-bit samples, integer or float (it "
			                    "answered format " +
			                    answer + ")");
		d.is_float = true;
#else
		return said(duplex_result::unavailable, why,
		            dev + " takes no 32-bit integer samples (it answered format " + answer +
		                    ")");
#endif
	}

	// Channels are numbered from 0, so the highest one used plus one; e.g. play 0, record 1,
	// loopback 3 asks for 4 channels.
	int32_t wanted = std::max({o.play, o.record, o.loopback}) + 1, channels = wanted;
	if (audio_set_channels(fd, channels) < 0)
		return said(duplex_result::failed, why,
		            dev + " refused " + std::to_string(wanted) +
		                    " channels: " + std::strerror(errno));
	// A device may grant more channels than asked; those are kept as the frame stride in
	// d.channels.
	if (channels < wanted)
		return said(duplex_result::unavailable, why,
		            dev + " has " + std::to_string(channels) +
		                    (channels == 1 ? " channel" : " channels") +
		                    ": there is no channel " + std::to_string(wanted - 1));
	d.channels = channels;

	// The rate is truncated to a whole number of Hz, and any other rate granted is refused.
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
		                    " Hz: its rate converter would colour the measurement. " +
		                    bit_perfect_hint(dev));

	// Asked once here, which also starts the counts afresh: a device that
	// cannot say whether it dropped samples cannot be trusted to measure.
	audio_dropped dropped;
	if (audio_get_dropped(fd, dropped) < 0)
		return said(duplex_result::unavailable, why,
		            dev + " does not report dropped samples (SNDCTL_DSP_GETERROR: " +
		                    std::strerror(errno) +
		                    "): a measurement could not tell a recording with gaps");
	return duplex_result::ok;
}

duplex_result duplex_run(const duplex_device &d, const duplex_request &o, const sweep &s,
                         std::vector<double> &record, std::vector<double> &loopback,
                         std::string &why)
{
	// step is the frame stride in samples; every byte offset below is (frame * step + channel) *
	// 4.
	auto step = static_cast<size_t>(d.channels);
	size_t segment = s.played.size();
	auto repeats = static_cast<size_t>(std::max(o.repeat, 1));
	size_t frames = segment * repeats;
	// out starts at zero, so every channel not written below plays silence.
	std::vector<unsigned char> out(frames * step * 4, 0), in(frames * step * 4, 0);
	// The sweep on the play channel, and on the output of the loopback
	// channel's number: the cable runs from that output to that input.
	for (int channel : {o.play, o.loopback}) {
		// A negative channel number means that channel is not used.
		if (channel < 0)
			continue;
		for (size_t k = 0; k < repeats; k++)
			for (size_t i = 0; i < segment; i++)
				put_sample(&out[((k * segment + i) * step +
				                 static_cast<size_t>(channel)) *
				                4],
				           s.played[i], d.is_float);
	}
	audio_progress done;
	// seconds lives on this stack frame, so the pointer in watch stays valid for the whole
	// audio_play_record call.
	seconds_watch seconds{&o, 4.0 * static_cast<double>(step) * s.rate};
	audio_watch watch;
	if (o.seen != nullptr)
		watch = {seen_bytes, &seconds};
	if (audio_play_record(d.fd.get(), out, in, stall_ms, o.stop, done, watch) < 0) {
		// ECANCELED is taken as the request's stop, reported as stopped rather than failed.
		if (errno == ECANCELED)
			return said(duplex_result::stopped, why, "the measurement was cancelled");
		std::string head = std::string("cannot play and record on ") + o.device + ": ";
		if (done.hung_up) {
			char text[128];
			// Here frame is bytes per second, as in seconds; e.g. 2 channels at 48000 Hz give
			// 384000.
			double frame = 4.0 * static_cast<double>(step) * s.rate;
			std::snprintf(text, sizeof text,
			              "the device hung up after %.2f s of %.2f s (unplugged?)",
			              static_cast<double>(done.recorded) / frame,
			              static_cast<double>(in.size()) / frame);
			return said(duplex_result::failed, why, head + text);
		}
		return said(duplex_result::failed, why, head + std::strerror(errno));
	}
	// Frees the played buffer before the recording is averaged.
	out = {};
	audio_dropped dropped;
	// The counts were started afresh in duplex_open, so this read covers the run just made.
	if (audio_get_dropped(d.fd.get(), dropped) < 0)
		return said(duplex_result::failed, why,
		            std::string("cannot ask ") + o.device +
		                    " for dropped samples: " + std::strerror(errno));
	if (dropped.overruns > 0 || dropped.underruns > 0) {
		auto count = [](int n, const char *what) {
			return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
		};
		return said(duplex_result::dropped, why,
		            std::string(o.device) + " dropped samples during the measurement (" +
		                    count(dropped.overruns, "input overrun") + ", " +
		                    count(dropped.underruns, "output underrun") +
		                    "): the recording is not analysed; measure again");
	}

	// The mean of the repeats, read straight from the device's frames.
	auto take = [&](int channel) {
		// Sample i is the mean of frame i of each repeat; with 3 repeats, frames i, i + segment
		// and i + 2 segment.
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
	// record and loopback are left untouched on every refused or failed path above.
	record = take(o.record);
	if (o.loopback >= 0)
		loopback = take(o.loopback);
	return duplex_result::ok;
}

// Opens and runs in one call; the device d exists only within it.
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
	// The same channel count that duplex_open asks for.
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
	// 1 GiB, lowered to half the physical memory when sysconf reports it; e.g. 1 GiB of RAM gives
	// 512 MiB.
	size_t limit = size_t{1} << 30;
	long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
	if (pages > 0 && page > 0) {
		// Computed in double so that pages times page size cannot overflow long.
		double half = 0.5 * static_cast<double>(pages) * static_cast<double>(page);
		if (half < static_cast<double>(limit))
			limit = static_cast<size_t>(half);
	}
	return limit;
}

std::string memory_refusal(const duplex_request &o, const sweep &s)
{
	size_t need = measurement_bytes(o, s), limit = measurement_byte_limit();
	// The empty string means the measurement fits; otherwise the text names the need and the limit
	// in GiB.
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

// The OSS audio device: the one place that opens it and sends it requests.
// Each helper returns the system call's result (negative on failure, errno
// set); the command decides what to print and how to end.
#pragma once

#include "oss.h" // FIRLOAD_AFMT_F32_NE, where this system has float samples

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

// Opens path read-write (play and record on one descriptor), retrying on
// EINTR.
int audio_open(const char *path);

// Format, channel count and rate requests: each asks for the value given
// and leaves the device's answer in it.
int audio_set_format(int fd, int32_t &format);
int audio_set_channels(int fd, int32_t &channels);
int audio_set_rate(int fd, int32_t &rate);

// What the device says it can do, of what a measurement needs.
struct audio_caps {
	bool duplex = false;  // plays and records at the same time
	bool trigger = false; // starts both directions by one request
};
int audio_get_caps(int fd, audio_caps &caps);

// The samples the device dropped since it was last asked (which starts
// the counts again).
struct audio_dropped {
	int underruns = 0; // the output ran dry
	int overruns = 0;  // the input was not read in time
};
int audio_get_dropped(int fd, audio_dropped &dropped);

// The 32-bit formats in this machine's byte order.
int32_t audio_s32();
#ifdef FIRLOAD_AFMT_F32_NE
int32_t audio_f32();
#endif

// How far audio_play_record got.
struct audio_progress {
	size_t played = 0, recorded = 0; // bytes
	bool hung_up = false;            // the device went away (unplugged)
};

// Told how far the recording got after each read that added to it;
// seen may be null.
struct audio_watch {
	void (*seen)(void *context, size_t recorded, size_t total) = nullptr; // bytes
	void *context = nullptr;
};

// Plays `play` and records as many bytes into `record`, both directions
// started together by one trigger request after the output buffer was
// filled as far as it goes; then silence keeps the output fed until the
// recording is complete, so that it never runs dry while recording. Each
// wait for the device is bounded by timeout_ms. 0, or -1 with errno set
// (ETIMEDOUT when the device stalls, EIO when it ends the stream, ENXIO
// with progress.hung_up when it hangs up, ECANCELED when stop, if given,
// was set by another thread); both directions are stopped either way.
int audio_play_record(int fd, std::span<const unsigned char> play, std::span<unsigned char> record,
                      int timeout_ms, const std::atomic<bool> *stop, audio_progress &progress,
                      audio_watch watch = {});

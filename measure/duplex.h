// The live measurement: the sweep played on one channel of the OSS device
// and recorded in full duplex, for every command that measures.
#pragma once

#include "sweep.h"
#include "unique_fd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct duplex_request {
	const char *device = "/dev/dsp";
	int play = 0, record = 0, loopback = -1; // channels; -1: no loopback
	int repeat = 1;                          // sweeps played back to back
	// Set by another thread to end the measurement early; may be null.
	const std::atomic<bool> *stop = nullptr;
	// Told the seconds recorded so far and the run's whole length as the
	// recording grows; may be null.
	void (*seen)(void *context, double seconds, double total) = nullptr;
	void *context = nullptr;
};

enum class duplex_result {
	ok,
	unavailable, // the device is missing, lacks duplex, the trigger or the counts of
	             // dropped samples, or will not run at the rate or in 32 bits
	failed,      // a request failed, or the device stalled or hung up
	dropped,     // the device dropped samples while measuring
	stopped,     // *stop was set
};

// The device opened and set up for a measurement: ready to play.
struct duplex_device {
	unique_fd fd;
	bool is_float = false;
	int32_t channels = 0;
};

// Opens request.device, checks that it plays and records at once,
// started by one trigger, and asks for a 32-bit format, the channels the
// request names and rate, refusing what it cannot have. Touches nothing
// that sounds.
duplex_result duplex_open(const duplex_request &request, double rate, duplex_device &device,
                          std::string &why);

// Plays request.repeat sweeps on the play channel (and on the loopback
// channel's output, where its cable starts) of the device duplex_open set
// up and returns the record channel (and the loopback channel, when asked)
// as the mean of the repeats; dropped, with the counts in why, when the
// device lost samples on the way. Allocates what measurement_bytes counts.
duplex_result duplex_run(const duplex_device &device, const duplex_request &request, const sweep &s,
                         std::vector<double> &record, std::vector<double> &loopback,
                         std::string &why);

// duplex_open and duplex_run in one. why says what went wrong when the
// result is not ok.
duplex_result play_and_record(const duplex_request &request, const sweep &s,
                              std::vector<double> &record, std::vector<double> &loopback,
                              std::string &why);

// The memory a measurement of request's sweeps needs at its height, in
// bytes: the device's buffers of every repeat, or the analysis after them.
size_t measurement_bytes(const duplex_request &request, const sweep &s);

// The most a measurement may take: 1 GiB, or half of this machine's
// memory when that is less.
size_t measurement_byte_limit();

// "" when measurement_bytes is within the limit; else, naming the
// figures: "the measurement needs 1.1 GiB of memory (16 sweeps of 61.0 s);
// at most 1.0 GiB here".
std::string memory_refusal(const duplex_request &request, const sweep &s);

/*
 * What the inputs of the audio stand-in hear: everything played so far
 * through each output channel's equalizer and room, late by the
 * converters' latency and the sound's way, with noise, clamped at full
 * scale; the loopback channel its own output, late by the latency only.
 * Each input frame depends only on what was played up to it.
 */
#define _GNU_SOURCE
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sim.h"
#include "sim_dsp.h"

/* Dies only when realloc fails for a nonzero count; with a count of 0 a null result is allowed to
   pass back to the caller. */
static double *grow(double *p, size_t count)
{
	double *q = realloc(p, count * sizeof(double));
	if (q == NULL && count > 0)
		sim_die("out of memory for the audio", NULL);
	return q;
}

/* Capacity is counted in frames and set to twice what is needed. For example, 100 played frames,
   120 in capacity and 50 more asked for gives a capacity of 300 frames, which is 300 × channels
   doubles. */
void grow_played(struct stream *s, size_t count)
{
	if (s->played_frames + count <= s->played_cap)
		return;
	s->played_cap = (s->played_frames + count) * 2;
	s->played = grow(s->played, s->played_cap * (size_t)s->channels);
}

/* Rebuilds the whole heard buffer from frame 0 on every call. Both scratch buffers get one extra
   element so that calloc never receives a zero size when frames is 0. */
void hear(struct stream *s, size_t frames)
{
	size_t nch = (size_t)s->channels;
	double *room = calloc(frames + 1, sizeof(double));
	double *one = calloc(frames + 1, sizeof(double));
	if (room == NULL || one == NULL)
		sim_die("out of memory for the room", NULL);
	for (size_t c = 0; c < nch; c++) {
		if ((int32_t)c == dsp.loopback)
			continue;
		/* Only frames that were both played and asked for are copied in; the rest of one stays
		   zero. */
		size_t n = s->played_frames < frames ? s->played_frames : frames;
		/* one is reused for every channel, so the previous channel's room output has to be cleared
		   first. */
		memset(one, 0, frames * sizeof(double));
		for (size_t i = 0; i < n; i++)
			one[i] = s->played[i * nch + c];
		int32_t length = 0;
		/* sim_eq_taps hands back a malloc'd copy taken under its lock, so it is freed here once
		   the convolution is done. */
		double *taps = sim_eq_taps((int32_t)c, &length);
		if (taps != NULL)
			sim_convolve(one, frames, taps, (size_t)length);
		free(taps);
		/* A channel with its own room uses it. Otherwise the shared room is applied only when
		   something has been played. */
		if (c < MAX_CHANNELS && dsp.rooms[c][0] != '\0')
			sim_room(one, frames, dsp.rate, dsp.rooms[c]);
		else if (n > 0)
			sim_room(one, frames, dsp.rate, dsp.room);
		for (size_t i = 0; i < frames; i++)
			room[i] += one[i];
	}
	/* Converts decibels to a linear factor. For example, a gain of -6 dB gives 0.501. */
	double gain = pow(10, dsp.gain / 20);
	double noise = pow(10, dsp.noise / 20);
	/* The seed is fixed, so every rerun draws the same noise for the same frame. This keeps frames
	   that were already heard unchanged when hear runs again over more frames. */
	uint64_t seed = 0x9e3779b97f4a7c15ULL;
	s->heard = grow(s->heard, frames * nch);
	size_t late = (size_t)(dsp.latency + dsp.delay);
	for (size_t i = 0; i < frames; i++) {
		double mic = (i >= late ? gain * room[i - late] : 0) + noise * sim_gauss(&seed);
		mic = mic > 1 ? 1 : mic < -1 ? -1 : mic;
		for (size_t c = 0; c < nch; c++) {
			double v = mic;
			if ((int32_t)c == dsp.loopback) {
				/* from wraps around when i is below the latency, but the i >= latency test runs
				   first, so the wrapped value is never used. */
				size_t from = i - (size_t)dsp.latency;
				v = i >= (size_t)dsp.latency && from < s->played_frames
				            ? s->played[from * nch + c]
				            : 0;
			}
			s->heard[i * nch + c] = v;
		}
	}
	s->heard_frames = frames;
	/* read compares this against played_frames to tell whether output written since then
	   invalidates frames it has not read yet. */
	s->heard_from_played = s->played_frames;
	free(room);
	free(one);
}

/* S16 samples take 2 bytes; every other format takes 4. */
size_t sample_bytes(int32_t format)
{
	return format == FMT_S16 ? 2 : 4;
}

double to_double(const unsigned char *p, int32_t format)
{
	if (format == FMT_S16) {
		int16_t v;
		memcpy(&v, p, 2);
		/* Scales by 2^15, so -32768 maps to exactly -1.0 and 32767 to just under 1. */
		return v / 32768.0;
	}
	if (format == FMT_F32) {
		float v;
		memcpy(&v, p, 4);
		return (double)v;
	}
	int32_t v;
	memcpy(&v, p, 4);
	return v / 2147483648.0;
}

/* F32 is stored without clamping. Integer formats are rounded and clamped to [-full, full-1]; for
   example, 1.0 in S16 rounds to 32768, which is clamped to 32767. */
void from_double(unsigned char *p, double v, int32_t format)
{
	if (format == FMT_F32) {
		float f = (float)v;
		memcpy(p, &f, 4);
		return;
	}
	double full = format == FMT_S16 ? 32768.0 : 2147483648.0;
	double x = round(v * full);
	x = x > full - 1 ? full - 1 : x < -full ? -full : x;
	if (format == FMT_S16) {
		int16_t i = (int16_t)x;
		memcpy(p, &i, 2);
	} else {
		int32_t i = (int32_t)x;
		memcpy(p, &i, 4);
	}
}

/*
 * What the parts of the audio stand-in share: its settings, streams and
 * requests (sim_audio.c), its data path (sim_io.c) and what the inputs
 * hear (sim_hear.c).
 */
#ifndef FIRLOAD_SIM_DSP_H
#define FIRLOAD_SIM_DSP_H

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "oss.h"

#define MAX_STREAMS 8
#define MAX_CHANNELS 16
#define FMT_S16 AFMT_S16_LE
#ifdef FIRLOAD_AFMT_F32_NE
#define FMT_F32 FIRLOAD_AFMT_F32_NE
#else
#define FMT_F32 INT32_MIN /* no float samples on this system: never asked for */
#endif

struct stream {
	int fd;
	int32_t format, channels, trigger;
	double *played; /* interleaved frames written */
	size_t played_frames, played_cap;
	double *heard; /* interleaved frames the inputs give */
	size_t heard_frames, heard_from_played;
	size_t read_frames;         /* frames read */
	size_t lost;                /* input frames lost: read frame k is heard frame k + lost */
	size_t clock;               /* frames the device has run, with a bounded buffer */
	int underruns, overruns;    /* since GETERROR last asked */
	int overran, hung_up;       /* the injected overrun and hang-up happened */
	struct timespec first_read; /* the clock of a paced device */
};

struct dsp_state {
	ssize_t (*read)(int, void *, size_t); /* the C library's */
	ssize_t (*write)(int, const void *, size_t);
	int (*poll)(struct pollfd *, nfds_t, int);
	const char *path, *room;
	char rooms[MAX_CHANNELS][256]; /* per output channel; empty: room */
	int32_t rate, channels, loopback, pace, caps, errors;
	int formats[3]; /* s16, s32, f32 */
	long latency, delay, buffer, read_most, overrun, hangup;
	double noise, gain;
	struct stream streams[MAX_STREAMS];
	int nstreams;
	pthread_mutex_t lock; /* the table of streams, which any thread may look up */
	struct timespec start;
};

extern struct dsp_state dsp;

/* Reads the settings, once. */
void dsp_setup(void);
/* The stream of a descriptor, or null. */
struct stream *stream_of(int fd);

/* A journal line of the audio device: format's text and " t=SECONDS". */
void dsp_note(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Every input frame from 0 to frames, from what was played so far. */
void hear(struct stream *s, size_t frames);

size_t sample_bytes(int32_t format);
double to_double(const unsigned char *p, int32_t format);
void from_double(unsigned char *p, double v, int32_t format);

/* Room for count more frames of s->played. */
void grow_played(struct stream *s, size_t count);

#endif

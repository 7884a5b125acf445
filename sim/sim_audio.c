/*
 * Stand-in for the OSS audio device, and the room its output plays into.
 * Preloaded with sim.c: open of FIRLOAD_SIM_DSP (default /dev/dsp) gives a
 * descriptor whose ioctl, read, write and close land here.
 *
 * What is played on each output channel goes through the equalizer loaded
 * into that channel of part 0's transmit side (in this process, or, with
 * FIRLOAD_SIM_STATE, by an earlier one), then all channels but the
 * loopback one together through the room, reach the microphone late by the
 * converters' latency and the sound's way, with noise, and are clamped at
 * full scale. Every input channel hears the microphone but the loopback
 * channel, which returns its own output channel late by the latency only.
 * The sample clock is the program's own: a read gives what the room makes
 * of everything written so far (silence where nothing was written yet).
 *
 * Settings, from the environment and read once:
 *   FIRLOAD_SIM_DSP           emulated path (default /dev/dsp)
 *   FIRLOAD_SIM_DSP_RATE      the one rate the device runs at (default 48000)
 *   FIRLOAD_SIM_DSP_FORMATS   formats it takes, from s16, s32 and f32,
 *                             comma-separated (default s32,f32); others are
 *                             answered with the first
 *   FIRLOAD_SIM_DSP_CHANNELS  most channels it has (default 2)
 *   FIRLOAD_SIM_ROOM          default (a speaker with a bass roll-off, a
 *                             room resonance, a dip and a reflection), other
 *                             (another speaker and place), none (a plain
 *                             wire), or a mono WAV file (16-bit or
 *                             32-bit float) holding the room's impulse
 *                             response
 *   FIRLOAD_SIM_ROOMS         a room per output channel, comma-separated
 *                             (default, other, none or a WAV file each):
 *                             each channel through its own, then summed;
 *                             channels past the list use FIRLOAD_SIM_ROOM
 *   FIRLOAD_SIM_DSP_PACE      1: the device runs in real time (a read gives
 *                             no more than the clock has reached since the
 *                             first read, and waits for some), so that a
 *                             measurement lasts as long as its sweep
 *   FIRLOAD_SIM_LATENCY       converters' delay, samples (default 96)
 *   FIRLOAD_SIM_DELAY         the sound's way, samples (default 144)
 *   FIRLOAD_SIM_NOISE         noise at the microphone, dBFS RMS (default -90)
 *   FIRLOAD_SIM_GAIN          microphone gain, dB (default 0): raise it to clip
 *   FIRLOAD_SIM_LOOPBACK      input channel cabled to the same output
 *                             (default none)
 *   FIRLOAD_SIM_STATE         folder where loaded filters are kept for later
 *                             processes (tx_dev-0-CHANNEL.f64)
 *   FIRLOAD_SIM_DSP_CAPS      what GETCAPS says it can do, from duplex and
 *                             trigger, comma-separated, or none (default
 *                             duplex,trigger)
 *   FIRLOAD_SIM_DSP_ERRORS    0: the device predates GETERROR, which it
 *                             refuses as an unknown request (default 1)
 *   FIRLOAD_SIM_DSP_BUFFER    frames the play buffer holds (default 0: no
 *                             bound; not with FIRLOAD_SIM_DSP_PACE). The
 *                             device then runs only while the program waits
 *                             in poll with nothing to do, a quarter of the
 *                             buffer at a time: a write beyond the room is
 *                             short, or fails with EAGAIN when there is
 *                             none; a read gives only what the device has
 *                             recorded (EAGAIN when nothing); an output
 *                             left empty while the device runs underruns
 *                             (it plays silence there; GETERROR counts it)
 *   FIRLOAD_SIM_DSP_READ      most frames a read gives (default no bound)
 *   FIRLOAD_SIM_DSP_OVERRUN   input frame at which the input overruns: the
 *                             recording loses 10 ms there, and GETERROR
 *                             counts one overrun
 *   FIRLOAD_SIM_DSP_HANGUP    input frames after which the device is
 *                             unplugged: poll says POLLHUP, read and write
 *                             fail with ENXIO
 *
 * The dsp lines of the journal end in " t=SECONDS", the time since the
 * stand-in started.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "sim.h"
#include "sim_dsp.h"

struct dsp_state dsp = {.lock = PTHREAD_MUTEX_INITIALIZER};

static long setting(const char *var, long fallback, long min, long max)
{
	const char *text = getenv(var);
	if (text == NULL || *text == '\0')
		return fallback;
	char *end;
	errno = 0;
	long v = strtol(text, &end, 10);
	if (errno != 0 || *end != '\0' || v < min || v > max)
		sim_die("bad number in", var);
	return v;
}

static double level(const char *var, double fallback)
{
	const char *text = getenv(var);
	if (text == NULL || *text == '\0')
		return fallback;
	char *end;
	double v = strtod(text, &end);
	if (*end != '\0' || !isfinite(v) || v < -200 || v > 60)
		sim_die("bad level in", var);
	return v;
}

/* The words of a comma-separated setting, each looked up in names: the
 * bits of the ones given, or fallback when the setting is empty. */
static int words(const char *var, const char *fallback, const char *const *names, int count,
                 int *order)
{
	const char *text = getenv(var);
	if (text == NULL || *text == '\0')
		text = fallback;
	if (strlen(text) > 64)
		sim_die("too long:", var);
	char list[80];
	strcpy(list, text);
	int bits = 0, n = 1;
	for (char *save = NULL, *w = strtok_r(list, ",", &save); w != NULL;
	     w = strtok_r(NULL, ",", &save), n++) {
		int i = 0;
		while (i < count && strcmp(w, names[i]) != 0)
			i++;
		if (i == count)
			sim_die(var, w);
		bits |= 1 << i;
		if (order != NULL)
			order[i] = n;
	}
	return bits;
}

static void setup_once(void)
{
	void *fn = dlsym(RTLD_NEXT, "read");
	memcpy(&dsp.read, &fn, sizeof fn);
	fn = dlsym(RTLD_NEXT, "write");
	memcpy(&dsp.write, &fn, sizeof fn);
	fn = dlsym(RTLD_NEXT, "poll");
	memcpy(&dsp.poll, &fn, sizeof fn);
	if (dsp.read == NULL || dsp.write == NULL || dsp.poll == NULL)
		sim_die("cannot find the C library's read, write and poll", NULL);
	clock_gettime(CLOCK_MONOTONIC, &dsp.start);
	dsp.path = getenv("FIRLOAD_SIM_DSP");
	if (dsp.path == NULL || *dsp.path == '\0')
		dsp.path = "/dev/dsp";
	dsp.room = getenv("FIRLOAD_SIM_ROOM");
	if (dsp.room == NULL || *dsp.room == '\0')
		dsp.room = "default";
	dsp.rate = (int32_t)setting("FIRLOAD_SIM_DSP_RATE", 48000, 8000, 768000);
	dsp.channels = (int32_t)setting("FIRLOAD_SIM_DSP_CHANNELS", 2, 1, MAX_CHANNELS);
	dsp.loopback = (int32_t)setting("FIRLOAD_SIM_LOOPBACK", -1, -1, MAX_CHANNELS - 1);
	dsp.latency = setting("FIRLOAD_SIM_LATENCY", 96, 0, 1 << 20);
	dsp.delay = setting("FIRLOAD_SIM_DELAY", 144, 0, 1 << 20);
	dsp.noise = level("FIRLOAD_SIM_NOISE", -90);
	dsp.gain = level("FIRLOAD_SIM_GAIN", 0);
	dsp.pace = (int32_t)setting("FIRLOAD_SIM_DSP_PACE", 0, 0, 1);
	dsp.errors = (int32_t)setting("FIRLOAD_SIM_DSP_ERRORS", 1, 0, 1);
	dsp.buffer = setting("FIRLOAD_SIM_DSP_BUFFER", 0, 0, 1 << 24);
	dsp.read_most = setting("FIRLOAD_SIM_DSP_READ", 0, 0, 1 << 24);
	dsp.overrun = setting("FIRLOAD_SIM_DSP_OVERRUN", -1, -1, 1L << 40);
	dsp.hangup = setting("FIRLOAD_SIM_DSP_HANGUP", -1, -1, 1L << 40);
	if (dsp.buffer > 0 && dsp.pace)
		sim_die("FIRLOAD_SIM_DSP_BUFFER with FIRLOAD_SIM_DSP_PACE", NULL);
	static const char *const caps[] = {"duplex", "trigger", "none"};
	int bits = words("FIRLOAD_SIM_DSP_CAPS", "duplex,trigger", caps, 3, NULL);
	dsp.caps = ((bits & 1) ? DSP_CAP_DUPLEX : 0) | ((bits & 2) ? DSP_CAP_TRIGGER : 0);
	const char *rooms = getenv("FIRLOAD_SIM_ROOMS");
	if (rooms != NULL && *rooms != '\0') {
		if (strlen(rooms) > 1024)
			sim_die("FIRLOAD_SIM_ROOMS too long", NULL);
		char all[1040];
		strcpy(all, rooms);
		int c = 0;
		for (char *save = NULL, *w = strtok_r(all, ",", &save); w != NULL;
		     w = strtok_r(NULL, ",", &save), c++) {
			if (c == MAX_CHANNELS || strlen(w) >= sizeof dsp.rooms[0])
				sim_die("bad FIRLOAD_SIM_ROOMS", rooms);
			strcpy(dsp.rooms[c], w);
		}
	}
	static const char *const formats[] = {"s16", "s32", "f32"};
	words("FIRLOAD_SIM_DSP_FORMATS", "s32,f32", formats, 3, dsp.formats);
#ifndef FIRLOAD_AFMT_F32_NE
	if (dsp.formats[2] != 0)
		sim_die("no float samples on this system for FIRLOAD_SIM_DSP_FORMATS", NULL);
#endif
}

void dsp_setup(void)
{
	static pthread_once_t once = PTHREAD_ONCE_INIT;
	int saved = errno;
	pthread_once(&once, setup_once);
	errno = saved;
}

void dsp_note(const char *format, ...)
{
	char text[900];
	va_list ap;
	va_start(ap, format);
	int n = vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
	if (n < 0 || (size_t)n >= sizeof text)
		sim_die("journal line too long", NULL);
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	double t = (double)(now.tv_sec - dsp.start.tv_sec) +
	           (double)(now.tv_nsec - dsp.start.tv_nsec) / 1e9;
	sim_note("%s t=%.6f\n", text, t);
}

static const int32_t format_codes[3] = {FMT_S16, FIRLOAD_AFMT_S32_NE, FMT_F32};

static int format_index(int32_t format)
{
	for (int i = 0; i < 3; i++)
		if (format_codes[i] == format)
			return i;
	return -1;
}

struct stream *stream_of(int fd)
{
	struct stream *found = NULL;
	/* Most programs never open the device: no lock for them. */
	if (__atomic_load_n(&dsp.nstreams, __ATOMIC_ACQUIRE) == 0)
		return NULL;
	pthread_mutex_lock(&dsp.lock);
	for (int i = 0; i < dsp.nstreams && found == NULL; i++)
		if (dsp.streams[i].fd == fd)
			found = &dsp.streams[i];
	pthread_mutex_unlock(&dsp.lock);
	return found;
}

int sim_dsp_path(int dirfd, const char *path)
{
	dsp_setup();
	return path != NULL && (path[0] == '/' || dirfd == AT_FDCWD) && strcmp(path, dsp.path) == 0;
}

int sim_dsp_owns(int fd)
{
	dsp_setup();
	return stream_of(fd) != NULL;
}

int sim_dsp_open(int flags)
{
	dsp_setup();
	int fd = sim_null_fd(flags);
	pthread_mutex_lock(&dsp.lock);
	if (dsp.nstreams == MAX_STREAMS)
		sim_die("too many descriptors of the audio device open", NULL);
	struct stream *s = &dsp.streams[dsp.nstreams];
	memset(s, 0, sizeof *s);
	s->fd = fd;
	s->format = FIRLOAD_AFMT_S32_NE;
	s->channels = 1;
	__atomic_add_fetch(&dsp.nstreams, 1, __ATOMIC_RELEASE);
	pthread_mutex_unlock(&dsp.lock);
	dsp_note("dsp open path=%s flags=%s -> fd=%d", dsp.path,
	         (flags & O_ACCMODE) == O_RDWR ? "rdwr" : "other", fd);
	return fd;
}

void sim_dsp_close(int fd)
{
	struct stream *s = stream_of(fd);
	if (s == NULL)
		return;
	dsp_note("dsp close fd=%d played=%zu recorded=%zu", fd, s->played_frames, s->read_frames);
	free(s->played);
	free(s->heard);
	pthread_mutex_lock(&dsp.lock);
	*s = dsp.streams[__atomic_sub_fetch(&dsp.nstreams, 1, __ATOMIC_RELEASE)];
	pthread_mutex_unlock(&dsp.lock);
}

int sim_dsp_ioctl(int fd, unsigned long request, void *arg)
{
	struct stream *s = stream_of(fd);
	int32_t *value = arg;
	switch (request) {
	case SNDCTL_DSP_SETFMT: {
		int32_t asked = *value;
		int i = format_index(asked);
		if (i < 0 || dsp.formats[i] == 0) {
			int first = 0;
			for (int k = 0; k < 3; k++)
				if (dsp.formats[k] == 1)
					first = k;
			i = first;
		}
		s->format = *value = format_codes[i];
		dsp_note("dsp ioctl setfmt 0x%x -> 0x%x", (unsigned)asked, (unsigned)*value);
		return 0;
	}
	case SNDCTL_DSP_CHANNELS: {
		int32_t asked = *value;
		s->channels = *value = asked < 1 ? 1 : asked > dsp.channels ? dsp.channels : asked;
		dsp_note("dsp ioctl channels %d -> %d", asked, *value);
		return 0;
	}
	case SNDCTL_DSP_SPEED: {
		int32_t asked = *value;
		*value = dsp.rate;
		dsp_note("dsp ioctl speed %d -> %d", asked, *value);
		return 0;
	}
	case SNDCTL_DSP_SETTRIGGER:
		s->trigger = *value;
		dsp_note("dsp ioctl trigger %d", *value);
		return 0;
	case SNDCTL_DSP_GETCAPS:
		*value = dsp.caps;
		dsp_note("dsp ioctl getcaps -> 0x%x", (unsigned)dsp.caps);
		return 0;
	case SNDCTL_DSP_GETERROR: {
		if (!dsp.errors)
			break;
		audio_errinfo *info = arg;
		memset(info, 0, sizeof *info);
		info->play_underruns = s->underruns;
		info->rec_overruns = s->overruns;
		dsp_note("dsp ioctl geterror -> underruns=%d overruns=%d", s->underruns,
		         s->overruns);
		s->underruns = s->overruns = 0;
		return 0;
	}
	}
	dsp_note("dsp ioctl unknown request=0x%08lx -> fail", request);
	errno = ENOTTY;
	return -1;
}

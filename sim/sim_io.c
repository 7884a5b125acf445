/*
 * The data path of the audio stand-in: write, read and poll on its
 * descriptors, with the bounded buffer, short reads, the injected
 * overrun and the hang-up that sim_audio.c's settings ask for.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "sim.h"
#include "sim_dsp.h"

static void hang_up(struct stream *s)
{
	if (!s->hung_up)
		dsp_note("dsp hangup at frame=%zu", s->read_frames);
	s->hung_up = 1;
}

/* ---- the device's clock, with a bounded buffer ---- */

/* The device runs a quarter of its buffer: it records that much, and
 * plays it, or silence where the output ran dry. */
static void run_device(struct stream *s)
{
	size_t step = (size_t)(dsp.buffer / 4 > 0 ? dsp.buffer / 4 : 1);
	s->clock += step;
	if ((s->trigger & PCM_ENABLE_OUTPUT) && s->played_frames < s->clock) {
		dsp_note("dsp underrun at frame=%zu", s->played_frames);
		s->underruns++;
		size_t gap = s->clock - s->played_frames, nch = (size_t)s->channels;
		grow_played(s, gap);
		memset(s->played + s->played_frames * nch, 0, gap * nch * sizeof(double));
		s->played_frames = s->clock;
	}
}

/* The frames written that the device has not played yet. */
static size_t queued(const struct stream *s)
{
	return s->played_frames > s->clock ? s->played_frames - s->clock : 0;
}

/* What poll says of s for events. */
static short ready(struct stream *s, short events)
{
	if (s->hung_up || (dsp.hangup >= 0 && s->read_frames >= (size_t)dsp.hangup)) {
		hang_up(s);
		return POLLHUP;
	}
	if (dsp.buffer == 0)
		return events & (POLLIN | POLLOUT); /* as /dev/null says */
	for (;;) {
		short r = 0;
		if ((events & POLLIN) && s->clock > s->read_frames + s->lost)
			r |= POLLIN;
		if ((events & POLLOUT) && queued(s) < (size_t)dsp.buffer)
			r |= POLLOUT;
		if (r != 0 || s->trigger == 0)
			return r;
		run_device(s);
	}
}

static int poll_some(struct pollfd *fds, nfds_t n, int timeout)
{
	dsp_setup();
	int ours = 0, hits = 0;
	for (nfds_t i = 0; i < n; i++) {
		struct stream *s = fds[i].fd >= 0 ? stream_of(fds[i].fd) : NULL;
		if (s == NULL)
			continue;
		ours++;
		fds[i].revents = ready(s, fds[i].events);
		hits += fds[i].revents != 0;
	}
	if (ours == 0)
		return dsp.poll(fds, n, timeout);
	/* The C library's for the others; it passes over negative descriptors
	 * and, with none left, waits out the timeout. */
	int saved[64];
	if (n > 64)
		sim_die("too many descriptors in a poll with the audio device", NULL);
	for (nfds_t i = 0; i < n; i++) {
		saved[i] = fds[i].fd;
		if (fds[i].fd >= 0 && stream_of(fds[i].fd) != NULL)
			fds[i].fd = -1;
	}
	short kept[64];
	for (nfds_t i = 0; i < n; i++)
		kept[i] = fds[i].revents;
	int others = dsp.poll(fds, n, hits > 0 ? 0 : timeout);
	for (nfds_t i = 0; i < n; i++) {
		if (fds[i].fd < 0 && saved[i] >= 0)
			fds[i].revents = kept[i];
		fds[i].fd = saved[i];
	}
	return others < 0 ? others : others + hits;
}

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
	return poll_some(fds, n, timeout);
}

#ifdef __GLIBC__
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t size)
{
	if (size / sizeof *fds < n)
		sim_die("poll given more descriptors than its array holds", NULL);
	return poll_some(fds, n, timeout);
}
#endif

/* ---- read and write ---- */

ssize_t write(int fd, const void *buf, size_t count)
{
	dsp_setup();
	struct stream *s = stream_of(fd);
	if (s == NULL)
		return dsp.write(fd, buf, count);
	if (s->hung_up) {
		errno = ENXIO;
		return -1;
	}
	size_t nch = (size_t)s->channels, bytes = sample_bytes(s->format);
	size_t frames = count / (nch * bytes);
	if (frames == 0) {
		errno = EINVAL;
		return -1;
	}
	if (dsp.buffer > 0) {
		size_t room = queued(s) < (size_t)dsp.buffer ? (size_t)dsp.buffer - queued(s) : 0;
		if (room == 0) {
			errno = EAGAIN;
			return -1;
		}
		frames = frames < room ? frames : room;
	}
	grow_played(s, frames);
	const unsigned char *p = buf;
	for (size_t i = 0; i < frames * nch; i++)
		s->played[s->played_frames * nch + i] = to_double(p + i * bytes, s->format);
	s->played_frames += frames;
	return (ssize_t)(frames * nch * bytes);
}

/* No more than the clock has reached since the first read; waits for a
 * few ms of it. */
static size_t paced(struct stream *s, size_t frames)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	if (s->read_frames == 0 && s->first_read.tv_sec == 0 && s->first_read.tv_nsec == 0)
		s->first_read = now;
	for (;;) {
		double spent = (double)(now.tv_sec - s->first_read.tv_sec) +
		               (double)(now.tv_nsec - s->first_read.tv_nsec) / 1e9;
		double reached = spent * dsp.rate - (double)s->read_frames;
		if (reached >= 1)
			return (double)frames > reached ? (size_t)reached : frames;
		struct timespec nap = {0, 5000000};
		nanosleep(&nap, NULL);
		clock_gettime(CLOCK_MONOTONIC, &now);
	}
}

/* The frames a read of at most frames may give, 0 for EAGAIN; the
 * injected overrun happens on the way. */
static size_t readable(struct stream *s, size_t frames)
{
	if (dsp.read_most > 0 && frames > (size_t)dsp.read_most)
		frames = (size_t)dsp.read_most;
	if (dsp.overrun >= 0 && !s->overran) {
		size_t at = (size_t)dsp.overrun;
		if (s->read_frames >= at) {
			size_t lost = (size_t)dsp.rate / 100;
			dsp_note("dsp overrun at frame=%zu lost=%zu", s->read_frames, lost);
			s->lost += lost;
			s->overruns++;
			s->overran = 1;
		} else if (s->read_frames + frames > at) {
			frames = at - s->read_frames;
		}
	}
	if (dsp.hangup >= 0 && s->read_frames + frames > (size_t)dsp.hangup)
		frames = (size_t)dsp.hangup - s->read_frames;
	if (dsp.buffer > 0) {
		size_t at = s->read_frames + s->lost;
		size_t have = s->clock > at ? s->clock - at : 0;
		frames = frames < have ? frames : have;
	}
	return frames;
}

ssize_t read(int fd, void *buf, size_t count)
{
	dsp_setup();
	struct stream *s = stream_of(fd);
	if (s == NULL)
		return dsp.read(fd, buf, count);
	if (s->hung_up) {
		errno = ENXIO;
		return -1;
	}
	size_t nch = (size_t)s->channels, bytes = sample_bytes(s->format);
	size_t frames = count / (nch * bytes);
	if (frames == 0) {
		errno = EINVAL;
		return -1;
	}
	frames = readable(s, frames);
	if (frames == 0) {
		errno = EAGAIN;
		return -1;
	}
	if (dsp.pace)
		frames = paced(s, frames);
	/* Input frame i depends on what was played up to it: a frame heard
	 * before more was played still holds. */
	size_t at = s->read_frames + s->lost, end = at + frames;
	if (end > s->heard_frames ||
	    (s->heard_from_played != s->played_frames && end > s->heard_from_played))
		hear(s, end > s->played_frames ? end : s->played_frames);
	unsigned char *p = buf;
	for (size_t i = 0; i < frames * nch; i++)
		from_double(p + i * bytes, s->heard[at * nch + i], s->format);
	s->read_frames += frames;
	return (ssize_t)(frames * nch * bytes);
}

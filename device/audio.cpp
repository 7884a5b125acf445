/*
 * Thin wrappers send OSS requests to an audio descriptor and return the system call's raw result,
 * and a full-duplex loop plays one buffer while recording another. audio_play_record makes the
 * descriptor non-blocking and clears the trigger. It then primes the output with one write and
 * sets both enable bits, so that playing and recording start together. From there, poll drives
 * writes (the sweep, then zeroed silence) and reads into the record buffer until the buffer is
 * full. Every failure after the trigger goes through stopped, which clears the trigger before
 * setting errno.
 */
#include "audio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

int audio_open(const char *path)
{
	if (path == nullptr) {
		errno = ENOENT;
		return -1;
	}
	int fd;
	// Only EINTR is retried; any other failure returns -1 with open's errno.
	do
		fd = open(path, O_RDWR | O_CLOEXEC);
	while (fd < 0 && errno == EINTR);
	return fd;
}

int audio_set_format(int fd, int32_t &format)
{
	return ioctl(fd, SNDCTL_DSP_SETFMT, &format);
}

int audio_set_channels(int fd, int32_t &channels)
{
	return ioctl(fd, SNDCTL_DSP_CHANNELS, &channels);
}

int audio_set_rate(int fd, int32_t &rate)
{
	return ioctl(fd, SNDCTL_DSP_SPEED, &rate);
}

int audio_get_caps(int fd, audio_caps &caps)
{
	int32_t bits = 0;
	int r = ioctl(fd, SNDCTL_DSP_GETCAPS, &bits);
	// Both flags stay false when the request fails, so a caller that ignores r sees no capability.
	caps.duplex = r >= 0 && (bits & DSP_CAP_DUPLEX) != 0;
	caps.trigger = r >= 0 && (bits & DSP_CAP_TRIGGER) != 0;
	return r;
}

int audio_get_dropped(int fd, audio_dropped &dropped)
{
	audio_errinfo info{};
	int r = ioctl(fd, SNDCTL_DSP_GETERROR, &info);
	// When the request fails the counts are zero, as the caps are false in audio_get_caps.
	dropped.underruns = r >= 0 ? info.play_underruns : 0;
	dropped.overruns = r >= 0 ? info.rec_overruns : 0;
	return r;
}

int32_t audio_s32()
{
	return FIRLOAD_AFMT_S32_NE;
}

#ifdef FIRLOAD_AFMT_F32_NE
int32_t audio_f32()
{
	return FIRLOAD_AFMT_F32_NE;
}
#endif

namespace
{

// What follows the sweep on the output while the last of it is recorded.
const unsigned char silence[4096] = {};

void halt(int fd)
{
	int32_t bits = 0;
	ioctl(fd, SNDCTL_DSP_SETTRIGGER, &bits);
}

// -1 with errno, after stopping both directions.
int stopped(int fd, int error)
{
	// The error is passed in and set after halt, because halt's ioctl may overwrite errno.
	halt(fd);
	errno = error;
	return -1;
}

} // namespace

int audio_play_record(int fd, std::span<const unsigned char> play, std::span<unsigned char> record,
                      int timeout_ms, const std::atomic<bool> *stop, audio_progress &progress,
                      audio_watch watch)
{
	progress = {};
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
		return -1;
	// Nothing starts on the first write while the trigger is clear.
	int32_t bits = 0;
	if (ioctl(fd, SNDCTL_DSP_SETTRIGGER, &bits) < 0)
		return -1;
	size_t &played = progress.played, &recorded = progress.recorded;
	// Writes the rest of play while any remains, otherwise one block of silence that is not
	// counted in played. EAGAIN and EINTR count as success, so a full buffer is simply tried again
	// on the next POLLOUT.
	auto put = [&]() {
		bool sweep = played < play.size();
		const unsigned char *from = sweep ? play.data() + played : silence;
		size_t count = sweep ? play.size() - played : sizeof silence;
		ssize_t n = write(fd, from, count);
		if (n > 0 && sweep)
			played += static_cast<size_t>(n);
		return n >= 0 || errno == EAGAIN || errno == EINTR;
	};
	// With an empty play nothing is primed, and only silence is written once the loop runs.
	if (!play.empty() && !put())
		return -1;
	bits = PCM_ENABLE_INPUT | PCM_ENABLE_OUTPUT;
	if (ioctl(fd, SNDCTL_DSP_SETTRIGGER, &bits) < 0)
		return -1;
	while (recorded < record.size()) {
		if (stop != nullptr && stop->load())
			return stopped(fd, ECANCELED);
		// revents is rebuilt on each pass, so no event carries over from the previous poll.
		pollfd p{fd, POLLIN | POLLOUT, 0};
		int ready = poll(&p, 1, timeout_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0)
			return stopped(fd, errno);
		if (ready == 0)
			return stopped(fd, ETIMEDOUT);
		// Hang-up is checked before any transfer, so an unplugged device reports ENXIO rather than
		// a read or write error.
		if (p.revents & POLLHUP) {
			progress.hung_up = true;
			return stopped(fd, ENXIO);
		}
		if ((p.revents & POLLOUT) && !put())
			return stopped(fd, errno);
		if (p.revents & POLLIN) {
			ssize_t n = read(fd, record.data() + recorded, record.size() - recorded);
			// poll reported input, so a zero-byte read means the device ended the stream.
			if (n == 0)
				return stopped(fd, EIO);
			if (n < 0 && errno != EAGAIN && errno != EINTR)
				return stopped(fd, errno);
			if (n > 0) {
				recorded += static_cast<size_t>(n);
				if (watch.seen != nullptr)
					watch.seen(watch.context, recorded, record.size());
			}
		}
		if (p.revents & (POLLERR | POLLNVAL))
			return stopped(fd, EIO);
	}
	// Halting on success too stops the silence that was still being fed to the output.
	halt(fd);
	return 0;
}

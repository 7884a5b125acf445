#include "live.h"

#include "duplex.h"
#include "run.h"

#include "diag.h"

#include <sysexits.h>
#include <unistd.h>

#include <cmath>

namespace
{

// A run's progress on a terminal, in tenths of a second: one line that
// is written over until the recording ends.
struct terminal_progress {
	long shown = -1; // tenths of a second
};

void show_progress(void *context, double seconds, double total)
{
	auto &p = *static_cast<terminal_progress *>(context);
	auto tenths = static_cast<long>(std::floor(seconds * 10));
	if (tenths == p.shown)
		return;
	p.shown = tenths;
	print(diag_printer(), "\rfirmeasure: recorded %.1f s of %.1f s",
	      static_cast<double>(tenths) / 10, std::floor(total * 10) / 10);
}

} // namespace

int record_live(const measure_settings &o, const sweep &s, std::vector<double> &record,
                std::vector<double> &loopback)
{
	duplex_request request;
	request.device = o.device;
	request.play = o.play;
	request.record = o.record;
	request.loopback = o.loopback;
	request.repeat = o.repeat;
	// Counted before the device is opened: a run that could not hold its
	// recording plays nothing.
	std::string why = memory_refusal(request, s);
	if (!why.empty())
		return fail(EX_USAGE, "%s\n", why.c_str());
	// Progress only where someone watches: a long run otherwise looks hung.
	terminal_progress progress;
	if (isatty(STDERR_FILENO) == 1) {
		request.seen = show_progress;
		request.context = &progress;
	}
	duplex_result result = play_and_record(request, s, record, loopback, why);
	if (progress.shown >= 0)
		print(diag_printer(), "\n");
	switch (result) {
	case duplex_result::ok: return 0;
	case duplex_result::unavailable: return fail(EX_UNAVAILABLE, "%s\n", why.c_str());
	case duplex_result::dropped: return fail(EX_DATAERR, "%s\n", why.c_str());
	case duplex_result::failed:
	case duplex_result::stopped: break;
	}
	return fail(EX_SOFTWARE, "%s\n", why.c_str());
}

// The picture of the README: a source's request and what sampling and
// least squares achieve at one length, on one frequency panel.
// Usage: lsq_picture SOURCE LENGTH OUT.png
#include "eq.h"
#include "import.h"
#include "plot.h"
#include "response.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

// The achieved gain of text designed by method on grid, in dB, with its
// largest deviation in the legend.
plot_curve achieved(const std::string &text, int32_t n, eq_method method,
                    const std::vector<double> &grid, const char *name, plot_style style)
{
	eq_state s;
	plot_curve c{grid, {}, name, style};
	// eq_init leaves nothing allocated when it fails, so returning before the guard leaks nothing;
	// the curve then keeps its grid but has no gains.
	if (eq_init(s, 48000, n) == 0)
		return c;
	eq_guard guard{s};
	// Set only after eq_init, which resets the whole state to its defaults and would undo an
	// earlier assignment.
	s.method = method;
	eq_output silent{};
	if (eq_design(s, text.c_str(), silent) == 0)
		return c;
	response r = response_at(s, grid);
	for (double g : r.achieved)
		c.y.push_back(to_db(g));
	char label[96];
	// Legend label as the name and the absolute largest deviation to two decimals, for example
	// "sampling 0.37"; snprintf cuts it short at 95 characters.
	std::snprintf(label, sizeof label, "%s %.2f", name, std::fabs(design_deviation(s).db));
	c.label = label;
	return c;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fputs("usage: lsq_picture SOURCE LENGTH OUT.png\n", stderr);
		return 64;
	}
	std::ifstream in(argv[1]);
	std::ostringstream all;
	all << in.rdbuf();
	std::string source = all.str(), text = source;
	input_format format = detect_format(source);
	import_error err;
	// Text already in layout form is used as it is; any other detected format is converted to
	// layout text at 48 kHz first.
	if (format != input_format::layout &&
	    !import_layout(source, format, 48000, {}, text, err)) {
		std::fprintf(stderr, "lsq_picture: %s\n", err.what.c_str());
		return 65;
	}
	// atoi gives 0 for a non-numeric length, and eq_init then fails on length below 1, so the
	// program exits with 70.
	int32_t n = std::atoi(argv[2]);
	std::vector<double> grid = response_grid(48000, 4 * grid_per_octave);
	plot_panel p = frequency_panel(10, 24000, "gain (dB)");
	std::vector<eq_segment> segments;
	{
		eq_state s;
		if (eq_init(s, 48000, n) == 0)
			return 70;
		eq_guard guard{s};
		eq_output silent{};
		if (eq_design(s, text.c_str(), silent) == 0)
			return 65;
		plot_curve req{grid, {}, "requested", plot_orange};
		for (double f : grid)
			req.y.push_back(to_db(std::fabs(eq_segments_gain(s.segments, f))));
		p.curves.push_back(std::move(req));
	}
	p.curves.push_back(achieved(text, n, eq_method::sampling, grid, "sampling",
	                            plot_style{150, 150, 150, 2.0, 1}));
	p.curves.push_back(
	        achieved(text, n, eq_method::least_squares, grid, "least squares", plot_blue));
	staged_file file;
	if (stage(file, argv[3]) != 0)
		return 73;
	char title[160];
	// Only the base name goes in the title, for example "eq/room.txt" becomes "room.txt".
	const char *base = std::strrchr(argv[1], '/');
	std::snprintf(title, sizeof title, "%s, %d taps (largest deviations, dB)",
	              base != nullptr ? base + 1 : argv[1], n);
	plot_job job;
	if (plot_start(job, file, plot_device("png"), {"lsq_picture", title, 0}) != 0)
		return 70;
	if (plot_send(job, 0, p) != 0)
		return 70;
	if (int status = plot_end(job, file))
		return status;
	return commit(file) == 0 ? 0 : 74;
}

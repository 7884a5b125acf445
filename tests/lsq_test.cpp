// Least squares against scipy's firls, whose figures bench/lsq_accuracy.py
// froze into tests/lsq-bounds.txt, and against sampling's design of the
// same layout: the largest deviation on a 2^20-point transform and the rms
// dB error on the summary's grid, measured here as the script measures.
#include "eq.h"
#include "import.h"
#include "response.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string read_file(const std::string &path)
{
	std::ifstream file(path);
	std::ostringstream all;
	all << file.rdbuf();
	return all.str();
}

// firls's largest deviation and rms, by source and length.
std::map<std::pair<std::string, int32_t>, std::pair<double, double>> frozen()
{
	std::map<std::pair<std::string, int32_t>, std::pair<double, double>> table;
	std::istringstream in(read_file(FIRLOAD_LSQ_BOUNDS));
	for (std::string line; std::getline(in, line);) {
		std::istringstream row(line);
		std::string name;
		int32_t n = 0;
		double largest = 0, rms = 0;
		if (line[0] != '#' && row >> name >> n >> largest >> rms)
			table[{name, n}] = {largest, rms};
	}
	return table;
}

// The layout the designer designs from at 48 kHz.
std::string layout_of(const std::string &name)
{
	std::string text = read_file(std::string(FIRLOAD_EXAMPLES) + "/" + name);
	if (name.ends_with(".eq"))
		return text;
	std::string layout;
	import_error err;
	EXPECT_TRUE(import_layout(text, detect_format(text), 48000, {}, layout, err)) << err.what;
	return layout;
}

struct figures {
	double largest = 0, rms = 0;
};

// The largest |deviation| in dB on a 2^20-point transform of the taps and
// the rms dB error on the response grid, within b where the request counts.
figures measure(const eq_state &s, band b)
{
	constexpr size_t size = 1 << 20;
	static double *in = fftw_alloc_real(size);
	static fftw_complex *out = fftw_alloc_complex(size / 2 + 1);
	static fftw_plan plan = fftw_plan_dft_r2c_1d(size, in, out, FFTW_ESTIMATE);
	std::memset(in, 0, size * sizeof(double));
	std::memcpy(in, s.time, static_cast<size_t>(s.length) * sizeof(double));
	fftw_execute(plan);
	double least = counted_request(s);
	figures fig;
	for (size_t k = 0; k <= size / 2; k++) {
		double f = static_cast<double>(k) * s.rate / size;
		double want = std::fabs(eq_segments_gain(s.segments, f)) * s.scale;
		if (f < b.low || f > b.high || !(want >= least))
			continue;
		double got = std::hypot(out[k][0], out[k][1]);
		fig.largest = std::max(fig.largest, std::fabs(to_db(got) - to_db(want)));
	}
	std::vector<double> grid;
	for (double f : response_grid(s.rate))
		if (f >= b.low && f <= b.high)
			grid.push_back(f);
	response r = response_at(s, grid);
	double sum = 0;
	size_t count = 0;
	for (size_t i = 0; i < r.freq.size(); i++)
		if (r.requested[i] >= least) {
			double e = to_db(r.achieved[i]) - to_db(r.requested[i]);
			sum += e * e;
			count++;
		}
	fig.rms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0;
	return fig;
}

figures designed(const std::string &layout, int32_t n, eq_phase phase, eq_method method, band b)
{
	eq_state s;
	EXPECT_EQ(eq_init(s, 48000, n), 1);
	eq_guard guard{s};
	s.phase = phase;
	s.method = method;
	eq_output silent{};
	EXPECT_EQ(eq_design(s, layout.c_str(), silent), 1);
	return measure(s, b);
}

struct accuracy_case {
	const char *source;
	int32_t n;
	eq_phase phase;
};

void PrintTo(const accuracy_case &c, std::ostream *os)
{
	*os << c.source << " N=" << c.n << (c.phase == eq_phase::minimum ? " minimum" : "");
}

class Accuracy : public testing::TestWithParam<accuracy_case>
{
};

} // namespace

// Linear: within firls's largest deviation + 0.05 dB and 2.5 times its
// rms + 0.01 dB (firls weighs the octaves by their width in Hz, least
// squares evenly, and spends more on the lowest); its largest deviation
// at most 3/4 of sampling's where that is above 0.05 dB (half on the
// median is the goal), and its rms no worse. Minimum: within 0.1 dB of its own linear
// design's largest deviation.
TEST_P(Accuracy, WithinTheFrozenBounds)
{
	static const auto bounds = frozen();
	const accuracy_case &c = GetParam();
	std::string name = c.source, layout = layout_of(name);
	band b = name == "telephone.eq" ? band{300, 3400} : audio_band(48000);
	auto bound = bounds.find({name, c.n});
	ASSERT_NE(bound, bounds.end());
	figures fitted = designed(layout, c.n, eq_phase::linear, eq_method::least_squares, b);
	if (c.phase == eq_phase::minimum) {
		figures minimum = designed(layout, c.n, c.phase, eq_method::least_squares, b);
		EXPECT_LE(minimum.largest, fitted.largest + 0.1);
		return;
	}
	figures sampled = designed(layout, c.n, eq_phase::linear, eq_method::sampling, b);
	EXPECT_LE(fitted.largest, bound->second.first + 0.05);
	EXPECT_LE(fitted.rms, 2.5 * bound->second.second + 0.01);
	EXPECT_LE(fitted.largest,
	          sampled.largest > 0.05 ? 0.75 * sampled.largest : sampled.largest + 1e-9);
	EXPECT_LE(fitted.rms, sampled.rms + 1e-9);
}

std::vector<accuracy_case> accuracy_cases()
{
	std::vector<accuracy_case> all;
	for (const char *source :
	     {"bass-boost.eq", "flat.eq", "loudness.eq", "normalized-treble.eq", "telephone.eq",
	      "headphone-parametric.txt", "headphone-graphic.txt", "rew-filters.txt",
	      "rew-measurement.txt"})
		for (int32_t n : {512, 1024, 4096})
			all.push_back({source, n, eq_phase::linear});
	for (const char *source : {"loudness.eq", "headphone-parametric.txt", "rew-filters.txt"})
		for (int32_t n : {512, 4096})
			all.push_back({source, n, eq_phase::minimum});
	return all;
}

INSTANTIATE_TEST_SUITE_P(Table, Accuracy, testing::ValuesIn(accuracy_cases()), [](const auto &p) {
	std::string name;
	for (const char *c = p.param.source; *c != '.'; c++)
		name += *c == '-' ? '_' : *c;
	return name + "_" + std::to_string(p.param.n) +
	       (p.param.phase == eq_phase::minimum ? "_minimum" : "");
});

// The same taps from a fresh designer after others were planned with
// FFTW_MEASURE (wisdom gathered, as in a server's life or the length
// advice), at even and odd lengths, on either solver.
TEST(LeastSquares, SameBytesWhateverWasPlannedBefore)
{
	std::string layout = layout_of("rew-filters.txt");
	for (int32_t n : {512, 4097}) {
		SCOPED_TRACE(n);
		auto taps = [&] {
			eq_state s;
			EXPECT_EQ(eq_init(s, 48000, n), 1);
			eq_guard guard{s};
			s.method = eq_method::least_squares;
			eq_output silent{};
			EXPECT_EQ(eq_design(s, layout.c_str(), silent), 1);
			EXPECT_EQ(s.fitted.kept, lsq_kept::none);
			return std::vector<double>(s.time, s.time + n);
		};
		std::vector<double> first = taps();
		for (int32_t other : {2 * n, 4 * n, 8 * n, 16 * n}) {
			eq_state s;
			ASSERT_EQ(eq_init(s, 48000, other), 1);
			eq_free(s);
		}
		EXPECT_EQ(taps(), first);
	}
}

// The two solvers reach the same least squares on the same system:
// Cholesky on G = (T + H) / 2, and conjugate gradients with G as products
// of transforms, at even and odd lengths, weights over five decades and a
// target with a step no length follows.
TEST(LeastSquares, IterativeSolvesAsDense)
{
	for (int32_t n : {1024, 1025}) {
		SCOPED_TRACE(n);
		lsq_state s;
		ASSERT_EQ(lsq_init(s, n), 1);
		for (int32_t j = 0; j <= s.grid; j++) {
			double x = static_cast<double>(j) / s.grid;
			s.weight[j] = std::pow(10.0, -5 * x) * (1.5 + std::sin(40 * x));
			s.target[j] = 1 + 0.5 * std::cos(9 * x) + (x > 0.3 && x < 0.31 ? 2 : 0);
		}
		// The weighted squared error of coefficients a on the grid.
		auto error = [&](const std::vector<double> &a) {
			lsq_amplitude(s, a.data());
			double sum = 0;
			for (int32_t j = 0; j <= s.grid; j++) {
				double e = s.out[j] - s.target[j];
				sum += (j == 0 || j == s.grid ? 0.5 : 1.0) * s.weight[j] * e * e;
			}
			return sum;
		};
		auto k = static_cast<size_t>(s.unknowns);
		std::vector<double> dense(k, 0.0), iterative(k, 0.0);
		s.budget = int64_t{1} << 40;
		ASSERT_TRUE(lsq_solve(s, dense, true));
		ASSERT_TRUE(lsq_solve(s, iterative));
		double best = error(dense), reached = error(iterative);
		EXPECT_LE(reached, best * (1 + 1e-6));
		// Off the minimum, a tenth of a percent of the step costs more.
		dense[k / 2] += 1e-3;
		EXPECT_GT(error(dense), best * (1 + 1e-6));
		lsq_free(s);
	}
}

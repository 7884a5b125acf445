// firmeasure against recordings made by another chain (sox's biquads and
// numpy, tests/measure/recording.py), live under the audio stand-in, and
// its averages and refusals.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Owns a fresh directory made by mkdtemp for one test's files and deletes it, contents included,
// through the shell when the object goes out of scope; at() joins a file name onto it.
struct scratch {
	std::string dir;
	scratch()
	{
		// mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
		// and not a pointer to a literal.
		char name[] = "/tmp/firmeasure-test-XXXXXX";
		const char *made = mkdtemp(name);
		// When mkdtemp fails, dir stays empty and the test is marked failed, but the run goes on.
		dir = made != nullptr ? made : "";
		EXPECT_NE(made, nullptr);
	}
	~scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
	std::string at(const std::string &name) const { return dir + "/" + name; }
};

// Runs the built firmeasure with empty standard input, the given environment and 120 as
// run_program's limit; every call in this file goes through here except the terminal runs and the
// firload and firdesign runs.
run_result measure(const std::vector<std::string> &args, const env_list &env = {})
{
	return run_program(FIRMEASURE_BINARY, "firmeasure", args, "", env, 120);
}

// Runs the recording script from the source tree, its path first and the caller's arguments after
// it, so "make" or "check" ends up as the script's first argument.
run_result python(const std::vector<std::string> &args)
{
	std::vector<std::string> all{std::string(FIRLOAD_SOURCE) + "/tests/measure/recording.py"};
	all.insert(all.end(), args.begin(), args.end());
	return run_program("/usr/bin/python3", "python3", all, "", {}, 120);
}

// The number after "key" in text, or NAN.
double after(const std::string &text, const std::string &key)
{
	// Only the first occurrence of key counts. If key is present but no number follows, strtod
	// converts nothing and returns 0, not NAN.
	size_t at = text.find(key);
	return at == std::string::npos ? std::nan("")
	                               : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// A sox effect chain used both to make recordings and as the reference curve that check compares a
// measurement against.
const char *const chain = "highpass 60 0.707q equalizer 1000 2q 6 treble -4 8000";

TEST(Measure, RecordingsOfAnotherChain)
{
	struct row {
		const char *name;
		std::vector<std::string> sweep; // --sweep's options
		std::vector<std::string> make;  // recording.py make's options
		std::vector<std::string> args;  // firmeasure's options
		// The expected exit status of firmeasure: 0 for a measurement, 65 for a recording it
		// refuses.
		int status;
		double tolerance;             // dB, 40 Hz to 16 kHz; 0: not checked
		std::string smooth;           // recording.py check --smooth
		long delay;                   // samples; -1: not checked
		double h2;                    // %; 0: not checked
		const char *message;          // in standard error, for a refusal
		std::string check_chain = ""; // the chain compared with, when not make's
		const char *from = "40";      // Hz: where the comparison starts
		bool against_ir = false;      // the smoothing alone: against --ir, whole band
		double h3 = 0;                // %; 0: not checked
	};
	const std::string c = chain;
	// clang-format off
	const row rows[] = {
	        {"60 dB", {}, {"--chain", c, "--delay", "100", "--snr", "60"},
	         {}, 0, 0.1, "", 100, 0, ""},
	        {"20 dB, 1/6 octave", {}, {"--chain", c, "--delay", "100", "--snr", "20"},
	         {"--smooth", "1/6"}, 0, 0.5, "6", 100, 0, ""},
	        {"5 % second harmonic", {}, {"--chain", c, "--h2", "5", "--snr", "60"},
	         {}, 0, 0.1, "", -1, 0, ""},
	        {"distortion measured", {}, {"--h2", "5", "--snr", "60"},
	         {}, 0, 0.1, "", -1, 5, ""},
	        {"third harmonic measured", {}, {"--h3", "3", "--snr", "60"},
	         {}, 0, 0, "", -1, 0, "", "", "40", false, 3},
	        {"loopback, 24 bits", {},
	         {"--chain", c, "--delay", "37", "--loopback", "211", "--bits", "24"},
	         {"--loopback", "1"}, 0, 0.1, "", 37, 0, ""},
	        {"16 bits, 44.1 kHz", {"-r", "44100"},
	         {"--chain", c, "--rate", "44100", "--bits", "16"},
	         {}, 0, 0.1, "", 0, 0, ""},
	        {"a reflection gated away", {},
	         {"--chain", "treble -4 8000 echo 1 1 6 0.5", "--snr", "60"},
	         {"--window", "5"}, 0, 0.1, "", -1, 0, "", "treble -4 8000", "1000"},
	        {"a rough room, 1/6 octave", {},
	         {"--chain", "vol 0.3 reverb 100 50 100 100", "--snr", "60"},
	         {"--smooth", "1/6"}, 0, 0.02, "6", -1, 0, "", "", "0", true},
	        {"a reverberant room, gated", {},
	         {"--chain", "vol 0.3 reverb 100 50 100 100", "--snr", "40"},
	         {"--window", "3"}, 0, 0, "", 0, 0, ""},
	        {"clipped", {}, {"--chain", c, "--clip"}, {}, 65, 0, "", -1, 0, "clips"},
	        {"silence", {}, {"--silence"}, {}, 65, 0, "", -1, 0, "holds no sweep: silence"},
	        {"noise", {}, {"--noise"}, {}, 65, 0, "", -1, 0, "holds no sweep"},
	        {"another sweep", {"-t", "8"}, {"--snr", "40"}, {}, 65, 0, "", -1, 0,
	         "holds no sweep of these settings"},
	        {"a sweep a second longer", {"-t", "6"}, {"--snr", "40"}, {}, 65, 0, "", -1, 0,
	         "holds no sweep of these settings"},
	        {"wrong rate", {"-r", "44100"}, {"--rate", "44100"}, {"-r", "48000"}, 65, 0, "",
	         -1, 0, "recorded at 44100 Hz, not at 48000 Hz"},
	        {"no such channel", {}, {}, {"--record", "1"}, 65, 0, "", -1, 0,
	         "has 1 channel: there is no channel 1"},
	};
	// clang-format on
	scratch s;
	// Each row overwrites the same sweep.wav, rec.wav and m.txt in the scratch directory, so the
	// rows run strictly in order: sweep, then recording, then measurement, then checks.
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<std::string> make_sweep{"--sweep", s.at("sweep.wav")};
		make_sweep.insert(make_sweep.end(), r.sweep.begin(), r.sweep.end());
		// A row's sweep options make a sweep that differs from the one analysed; for example "-t
		// 8" gives the "another sweep" row a recording that firmeasure must refuse.
		ASSERT_EQ(measure(make_sweep).status, 0);
		std::vector<std::string> make{"make", s.at("sweep.wav"), s.at("rec.wav")};
		make.insert(make.end(), r.make.begin(), r.make.end());
		run_result made = python(make);
		ASSERT_EQ(made.status, 0) << made.err;

		std::vector<std::string> args{"--recording", s.at("rec.wav"), "-o", s.at("m.txt")};
		args.insert(args.end(), r.args.begin(), r.args.end());
		// Asks firmeasure to also write ir.wav, which the check step below reads in place of a
		// chain.
		if (r.against_ir)
			args.insert(args.end(), {"--ir", s.at("ir.wav")});
		// Removing the previous row's output makes the empty-file check on a refusal meaningful: a
		// leftover m.txt would otherwise be read.
		std::remove(s.at("m.txt").c_str());
		run_result got = measure(args);
		ASSERT_EQ(got.status, r.status) << got.err;
		if (r.status != 0) {
			EXPECT_NE(got.err.find(r.message), std::string::npos) << got.err;
			EXPECT_EQ(read_file(s.at("m.txt")), "") << "nothing is written";
			continue;
		}
		std::string text = read_file(s.at("m.txt"));
		if (r.tolerance > 0) {
			// The reference chain is check_chain if given, else the value after a leading
			// "--chain" in make's options, else empty. In "a reflection gated away" it is "treble
			// -4 8000" while the recording also holds an echo, which the 5 ms window must remove.
			std::string compared = !r.check_chain.empty() ? r.check_chain
			                       : r.make.size() > 1 && r.make[0] == "--chain"
			                               ? r.make[1]
			                               : "";
			std::vector<std::string> check{"check",  s.at("m.txt"), "--chain",
			                               compared, "--from",      r.from};
			// Any make argument equal to 44100 (the "16 bits, 44.1 kHz" row) makes check compute
			// its reference at that rate too.
			for (const std::string &a : r.make)
				if (a == "44100")
					check.insert(check.end(), {"--rate", "44100"});
			if (!r.smooth.empty())
				check.insert(check.end(), {"--smooth", r.smooth});
			// With --to 1e6 the comparison runs to the top of the band, matching the row's "whole
			// band".
			if (r.against_ir)
				check.insert(check.end(), {"--ir", s.at("ir.wav"), "--to", "1e6"});
			// The first number check prints is taken as the worst deviation in dB and compared
			// with the row's tolerance.
			run_result worst = python(check);
			ASSERT_EQ(worst.status, 0) << worst.err;
			EXPECT_LE(std::strtod(worst.out.c_str(), nullptr), r.tolerance)
			        << worst.out;
		}
		// The reported delay may be off by one sample either way; the "16 bits" row expects 0
		// because its recording has no added delay.
		if (r.delay >= 0) {
			EXPECT_NEAR(after(text, "* Delay: "), static_cast<double>(r.delay), 1.0);
		}
		// What the delay of a recording made elsewhere counts from.
		bool looped = std::find(r.args.begin(), r.args.end(), "--loopback") != r.args.end();
		// The delay line of the header ends differently depending on whether the row passes
		// --loopback to firmeasure.
		EXPECT_NE(text.find(looped ? ", against the loopback channel\n"
		                           : ", from the start of the recording\n"),
		          std::string::npos);
		// Harmonic figures are read from standard output, not from m.txt, and must be within 10 %:
		// for 5 %, anything from 4.5 to 5.5.
		if (r.h2 > 0) {
			EXPECT_NEAR(after(got.out, "H2 "), r.h2, 0.1 * r.h2) << got.out;
		}
		if (r.h3 > 0) {
			EXPECT_NEAR(after(got.out, "H3 "), r.h3, 0.1 * r.h3) << got.out;
		}
	}
}

// Usage errors, the calibration's refusals, and averages of measurement
// files: power averages on the first file's points within the common range,
// of measurements only.
TEST(Measure, CommandLineAndAverages)
{
	// Usage errors exit 64 and bad input files exit 65; the expected message and output are
	// substrings, so an empty one matches anything.
	struct row {
		std::vector<std::string> args; // FILE names a scratch file below
		int status;
		const char *message; // in standard error
		const char *output;  // in standard output
	};
	const row rows[] = {
	        {{"--bogus"}, 64, "unknown option: --bogus", ""},
	        {{"-l", "-2"}, 64, "-l needs a level of -60 to -3 dBFS", ""},
	        {{"--smooth", "1/0"}, 64, "--smooth needs 1/N", ""},
	        {{"-P", "FILE/p.gif"}, 64, "plot file must end in .png, .svg or .pdf", ""},
	        {{"--sweep", "FILE/s.wav", "--play", "1"}, 64, "--sweep takes only", ""},
	        {{"--recording", "FILE/r.wav", "--repeat", "2"},
	         64,
	         "--recording is not played",
	         ""},
	        {{"--loopback", "0"}, 64, "must differ", ""},
	        {{"-t", "60", "--repeat", "64"},
	         64,
	         "the measurement needs 1.4 GiB of memory (64 sweeps of 60.9 s); at most",
	         ""},
	        {{"--average", "FILE/a.txt"}, 64, "two measurement files", ""},
	        {{"--recording", "FILE/none.wav", "--mic-cal", "FILE/bad.txt"},
	         65,
	         "FILE/bad.txt:3: a row holds something that is not a number",
	         ""},
	        {{"--recording", "FILE/none.wav", "--mic-cal", "FILE/loud.txt"},
	         65,
	         "FILE/loud.txt:3: a calibration of 1e+300 dB is beyond +-60 dB",
	         ""},
	        {{"--average", "FILE/a.txt", "FILE/b.txt"}, 0, "", "200.000000\t3.979\n"},
	        {{"--average", "FILE/b.txt", "FILE/a.txt"}, 0, "", "150.000000\t3.979\n"},
	        {{"--average", "FILE/a.txt", "FILE/bad.txt"}, 65, "FILE/bad.txt:3:", ""},
	        {{"--average", "FILE/a.txt", "FILE/far.txt"}, 65, "share no range", ""},
	        {{"--average", "FILE/a.txt", "FILE/response.csv"},
	         65,
	         "FILE/response.csv:1: not a measurement",
	         ""},
	};
	scratch s;
	// An ASSERT failing inside the lambda returns only from the lambda, so fputs is skipped but
	// the test goes on.
	auto put = [&](const char *name, const char *text) {
		std::FILE *f = std::fopen(s.at(name).c_str(), "w");
		ASSERT_NE(f, nullptr);
		std::fputs(text, f);
		std::fclose(f);
	};
	// Averaging a.txt (0 dB) with b.txt (6.0206 dB, power 4) gives 10·log10((1+4)/2) = 3.979 dB.
	// The common range is 150 to 800 Hz, so the first output point is a.txt's 200 Hz, or 150 Hz
	// when b.txt comes first.
	put("a.txt", "* a\n100 0 0\n200 0 0\n400 0 0\n800 0 0\n");
	put("b.txt", "150\t6.0206\n200\t6.0206\n800\t6.0206\n");
	// The first row is a header and is accepted; row 3 has "one" where a number belongs, which
	// gives the ":3:" in the expected messages.
	put("bad.txt", "Sens Factor -1dB\n100 1\n200 one\n");
	// 2000 to 4000 Hz does not overlap a.txt's 100 to 800 Hz, so the average is refused.
	put("far.txt", "2000 0\n4000 0\n");
	// Row 3 holds a number that parses but is far beyond the ±60 dB limit; the comment on row 2
	// still counts as a line.
	put("loud.txt", "20 1\n* a comment\n100 1e300\n");
	put("response.csv", "frequency_hz,requested_db,achieved_db\n100,0,0\n800,0,0\n");
	// Each pass searches from the start again; this stops because the scratch path itself never
	// contains "FILE".
	auto fill = [&](std::string text) {
		for (size_t at; (at = text.find("FILE")) != std::string::npos;)
			text.replace(at, 4, s.dir);
		return text;
	};
	for (const row &r : rows) {
		std::vector<std::string> args;
		for (const std::string &a : r.args)
			args.push_back(fill(a));
		// Every row has at least one argument, so front() is always valid.
		SCOPED_TRACE(args.front());
		run_result got = measure(args);
		EXPECT_EQ(got.status, r.status) << got.err;
		EXPECT_NE(got.err.find(fill(r.message)), std::string::npos) << got.err;
		EXPECT_NE(got.out.find(r.output), std::string::npos) << got.out;
		// A refusal must print nothing on standard output, in addition to the substring checks
		// above.
		if (r.status != 0) {
			EXPECT_EQ(got.out, "");
		}
	}
}

// run_program preloads the stand-in; these are its settings.
env_list sim(env_list more = {})
{
	// Returns the settings unchanged; callers pass every live run's environment through here.
	return more;
}

// The mean dB of a measurement's rows from 100 Hz to 10 kHz.
double mean_db(const std::string &text)
{
	// Blank lines, '*' comment lines and lines that do not start with two numbers are skipped.
	// sscanf's space matches tabs too, so both separators parse. Returns NAN when no row lies in
	// the band.
	double sum = 0;
	int n = 0;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) {
		double f = 0, db = 0;
		if (line.empty() || line[0] == '*' ||
		    std::sscanf(line.c_str(), "%lf %lf", &f, &db) != 2)
			continue;
		if (f >= 100 && f <= 10000) {
			sum += db;
			n++;
		}
	}
	return n ? sum / n : std::nan("");
}

TEST(Measure, LiveUnderTheStandIn)
{
	// Exit statuses: 69 when the device or its setup is refused, 70 when it hangs up mid-run, 65
	// when the recording is refused.
	struct row {
		const char *name;
		env_list env;
		std::vector<std::string> args;
		int status;
		const char *message; // standard error holds it
		long delay;          // samples; -1: not checked
	};
	const row rows[] = {
	        {"default room", {}, {}, 0, "", 240},
	        {"loopback", {{"FIRLOAD_SIM_LOOPBACK", "1"}}, {"--loopback", "1"}, 0, "", 144},
	        {"four channels",
	         {{"FIRLOAD_SIM_DSP_CHANNELS", "4"}, {"FIRLOAD_SIM_LOOPBACK", "0"}},
	         {"--play", "2", "--record", "3", "--loopback", "0"},
	         0,
	         "",
	         144},
	        {"float samples",
	         {{"FIRLOAD_SIM_DSP_FORMATS", "f32"}},
	         {"--repeat", "2"},
	         0,
	         "",
	         240},
	        {"sweep into the cable",
	         {{"FIRLOAD_SIM_LOOPBACK", "0"}},
	         {"--record", "1"},
	         65,
	         "holds no sweep",
	         -1},
	        {"bounded buffer", {{"FIRLOAD_SIM_DSP_BUFFER", "4096"}}, {}, 0, "", 240},
	        {"bounded buffer, short reads, loopback",
	         {{"FIRLOAD_SIM_DSP_BUFFER", "3000"},
	          {"FIRLOAD_SIM_DSP_READ", "700"},
	          {"FIRLOAD_SIM_LOOPBACK", "1"}},
	         {"--loopback", "1"},
	         0,
	         "",
	         144},
	        {"short reads, float",
	         {{"FIRLOAD_SIM_DSP_READ", "333"}, {"FIRLOAD_SIM_DSP_FORMATS", "f32"}},
	         {},
	         0,
	         "",
	         240},
	        {"overrun",
	         {{"FIRLOAD_SIM_DSP_OVERRUN", "20000"}},
	         {},
	         65,
	         "/dev/dsp dropped samples during the measurement (1 input overrun, 0 output "
	         "underruns): the recording is not analysed",
	         -1},
	        {"unplugged mid-sweep",
	         {{"FIRLOAD_SIM_DSP_HANGUP", "24000"}},
	         {},
	         70,
	         "cannot play and record on /dev/dsp: the device hung up after 0.50 s of 1.77 s",
	         -1},
	        {"no duplex",
	         {{"FIRLOAD_SIM_DSP_CAPS", "trigger"}},
	         {},
	         69,
	         "/dev/dsp cannot play and record at once (its capabilities lack "
	         "DSP_CAP_DUPLEX)",
	         -1},
	        {"no trigger",
	         {{"FIRLOAD_SIM_DSP_CAPS", "duplex"}},
	         {},
	         69,
	         "start play and record together (its capabilities lack DSP_CAP_TRIGGER)",
	         -1},
	        {"no counts of dropped samples",
	         {{"FIRLOAD_SIM_DSP_ERRORS", "0"}},
	         {},
	         69,
	         "/dev/dsp does not report dropped samples (SNDCTL_DSP_GETERROR: ",
	         -1},
	        {"rate refused",
	         {{"FIRLOAD_SIM_DSP_RATE", "44100"}},
	         {},
	         69,
	         "/dev/dsp runs at 44100 Hz, not at 48000 Hz: its rate converter would colour "
	         "the measurement. To measure bit-perfect, switch off the virtual channels, "
	         "which convert rates silently: sysctl dev.pcm.N.play.vchans=0 "
	         "dev.pcm.N.rec.vchans=0 dev.pcm.N.bitperfect=1 (N: the pcm unit of /dev/dsp), "
	         "or measure on the hardware channel's own node\n",
	         -1},
	        {"rate refused on a unit's channel",
	         {{"FIRLOAD_SIM_DSP_RATE", "96000"}, {"FIRLOAD_SIM_DSP", "/dev/dsp3.1"}},
	         {"-D", "/dev/dsp3.1"},
	         69,
	         "silently: sysctl dev.pcm.3.play.vchans=0 dev.pcm.3.rec.vchans=0 "
	         "dev.pcm.3.bitperfect=1, or",
	         -1},
	        {"format refused",
	         {{"FIRLOAD_SIM_DSP_FORMATS", "s16"}},
	         {},
	         69,
	         "takes no 32-bit samples",
	         -1},
	        {"channel missing",
	         {{"FIRLOAD_SIM_DSP_CHANNELS", "1"}},
	         {"--record", "1"},
	         69,
	         "has 1 channel",
	         -1},
	        {"clipped", {{"FIRLOAD_SIM_GAIN", "20"}}, {}, 65, "clips", -1},
	        {"no device",
	         {},
	         {"-D", "/nonexistent/dsp"},
	         69,
	         "cannot open /nonexistent/dsp",
	         -1},
	};
	scratch s;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// A one-second sweep keeps each live run short; the row's arguments are appended after
		// these.
		std::vector<std::string> args{"-t", "1", "-o", s.at("m.txt")};
		args.insert(args.end(), r.args.begin(), r.args.end());
		std::remove(s.at("m.txt").c_str());
		// The row's environment configures the simulated device: channel count, formats, buffer
		// and read sizes, faults.
		run_result got = measure(args, sim(r.env));
		ASSERT_EQ(got.status, r.status) << got.err;
		// Rows expecting success carry an empty message, which find always locates.
		EXPECT_NE(got.err.find(r.message), std::string::npos) << got.err;
		if (r.status != 0) {
			EXPECT_EQ(read_file(s.at("m.txt")), "");
		}
		// A device refused (69) plays nothing; every other run started both
		// directions together.
		std::vector<std::string> requests = journal_requests(got.journal);
		// The journal must hold exactly one trigger request on runs that got past device setup,
		// and none on status 69.
		EXPECT_EQ(std::count(requests.begin(), requests.end(), "dsp ioctl trigger 3 t=T"),
		          r.status == 69 ? 0 : 1)
		        << got.journal;
		if (r.delay >= 0) {
			// Unlike the recordings above, the delay must match exactly. A missing file or key
			// yields NAN or 0 here, so the check fails.
			EXPECT_EQ(after(read_file(s.at("m.txt")), "* Delay: "), r.delay);
		}
	}
}

// On a terminal a run shows how far it got, in one line written over,
// ended before anything else is said; elsewhere nothing of it.
TEST(Measure, ProgressOnATerminal)
{
	struct row {
		const char *name;
		bool terminal;
		env_list env;
		int status;
		const char *last;    // the last progress shown; "": none
		const char *message; // what follows it on a line of its own
	};
	// A progress line starts with a carriage return; the last one ends with "\r\n" so the
	// following message starts on a fresh line.
	const row rows[] = {
	        {"a run", true, {}, 0, "\rfirmeasure: recorded 1.7 s of 1.7 s\r\n", ""},
	        {"unplugged mid-sweep",
	         true,
	         {{"FIRLOAD_SIM_DSP_HANGUP", "24000"}},
	         70,
	         "\rfirmeasure: recorded 0.5 s of 1.7 s\r\n",
	         "firmeasure: cannot play and record on /dev/dsp: the device hung up"},
	        {"refused before it plays",
	         true,
	         {{"FIRLOAD_SIM_DSP_CAPS", "trigger"}},
	         69,
	         "",
	         "firmeasure: /dev/dsp cannot play and record at once"},
	        {"no terminal", false, {}, 0, "", ""},
	};
	scratch s;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<std::string> args{"-t", "1", "-o", s.at("m.txt")};
		// Reads of 0.05 s each, as a device gives them.
		env_list env = sim(r.env);
		// The read size is appended after the row's settings.
		env.emplace_back("FIRLOAD_SIM_DSP_READ", "9600");
		// Only terminal rows go through run_on_terminal; the others are ordinary runs whose
		// standard error must hold no progress.
		run_result got =
		        r.terminal ? run_on_terminal(FIRMEASURE_BINARY, "firmeasure", args, env)
		                   : measure(args, env);
		ASSERT_EQ(got.status, r.status) << got.err;
		size_t shown = 0;
		// Counts every progress update; searching again from at+1 keeps one match from being
		// counted twice.
		for (size_t at = 0;
		     (at = got.err.find("\rfirmeasure: recorded ", at)) != std::string::npos; at++)
			shown++;
		// With no progress expected, standard error must start with the message; rfind(text, 0) ==
		// 0 is a starts-with test, and an empty message always passes.
		if (std::string(r.last).empty()) {
			EXPECT_EQ(shown, 0u) << got.err;
			EXPECT_EQ(got.err.rfind(r.message, 0), 0u) << got.err;
			continue;
		}
		// Several tenths shown, each once, and the last where the run ended.
		EXPECT_GE(shown, 3u) << got.err;
		EXPECT_LE(shown, 18u) << got.err;
		// The last progress shown must be the row's final one, its message must follow directly,
		// and no progress may come after it.
		size_t end = got.err.rfind(r.last);
		ASSERT_NE(end, std::string::npos) << got.err;
		EXPECT_EQ(got.err.substr(end + std::string(r.last).size()).rfind(r.message, 0), 0u)
		        << got.err;
		EXPECT_EQ(got.err.find("\rfirmeasure: recorded ", end + 1), std::string::npos);
	}
}

// Four sweeps average the noise down by 6 dB, and a filter loaded by
// firload in an earlier process is heard in the room.
TEST(Measure, RepeatsAndTheLoadedFilter)
{
	scratch s;
	env_list noisy = sim({{"FIRLOAD_SIM_NOISE", "-50"}});
	ASSERT_EQ(measure({"-t", "1", "-o", s.at("one.txt")}, noisy).status, 0);
	ASSERT_EQ(measure({"-t", "1", "--repeat", "4", "-o", s.at("four.txt")}, noisy).status, 0);
	double one = after(read_file(s.at("one.txt")), "Signal-to-noise ratio: ");
	double four = after(read_file(s.at("four.txt")), "Signal-to-noise ratio: ");
	// Averaging four sweeps lowers uncorrelated noise power by 10·log10 4 ≈ 6.02 dB, so the SNR
	// should rise by 6 ± 1.5 dB.
	EXPECT_NEAR(four - one, 6.0, 1.5);

	// The state directory lets the firload run below and the next firmeasure run share the loaded
	// filter across processes.
	env_list kept = sim({{"FIRLOAD_SIM_STATE", s.dir}, {"FIRLOAD_SIM_LENGTH", "512"}});
	ASSERT_EQ(measure({"-t", "1", "-o", s.at("before.txt"), "-P", s.at("before.svg")}, kept)
	                  .status,
	          0);
	EXPECT_NE(read_file(s.at("before.svg")).find("<svg"), std::string::npos);
	// Loads the layout "1000 0.5", a gain of 0.5, which is 20·log10 0.5 = -6.02 dB.
	run_result load = run_program(FIRLOAD_BINARY, "firload", {"-q", "-d", "/dev/pcmx.ctl"},
	                              "1000 0.5\n", kept);
	ASSERT_EQ(load.status, 0) << load.err;
	ASSERT_EQ(
	        measure({"-t", "1", "-o", s.at("after.txt"), "--ir", s.at("ir.wav")}, kept).status,
	        0);
	// The impulse response requested with --ir must exist and start with a RIFF header.
	EXPECT_EQ(read_file(s.at("ir.wav")).substr(0, 4), "RIFF");
	// Mean level from 100 Hz to 10 kHz after loading, minus before, must be -6.02 ± 0.1 dB.
	EXPECT_NEAR(mean_db(read_file(s.at("after.txt"))) - mean_db(read_file(s.at("before.txt"))),
	            -6.02, 0.1);
}

// A flat system measured with the defaults: the header names the full-level
// band, and the correction is 0 dB within 0.1 dB from 0 Hz to half the rate.
TEST(Measure, FlatSystemNeedsNoCorrection)
{
	// Each row runs either live on the simulated device with no room and the device's rate set to
	// the row's rate, or on the generated sweep fed back as its own recording.
	struct row {
		const char *rate;
		bool live; // the stand-in with no room; else the sweep as its recording
		const char *band;
	};
	const row rows[] = {
	        {"44100", false, "* Full-level band: 12.6 Hz to 19280 Hz\n"},
	        {"48000", false, "* Full-level band: 12.6 Hz to 20985 Hz\n"},
	        {"44100", true, "* Full-level band: 12.6 Hz to 19280 Hz\n"},
	        {"48000", true, "* Full-level band: 12.6 Hz to 20985 Hz\n"},
	};
	scratch s;
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.rate) + (r.live ? ", no room" : ", the sweep"));
		std::string m = s.at("m.txt"), eq = s.at("l.eq");
		ASSERT_EQ(measure({"-r", r.rate, "--sweep", s.at("sweep.wav")}).status, 0);
		run_result got = r.live ? measure({"-r", r.rate, "-o", m},
		                                  {{"FIRLOAD_SIM_ROOM", "none"},
		                                   {"FIRLOAD_SIM_DSP_RATE", r.rate}})
		                        : measure({"--recording", s.at("sweep.wav"), "-o", m});
		ASSERT_EQ(got.status, 0) << got.err;
		EXPECT_NE(read_file(m).find(r.band), std::string::npos) << read_file(m);
		// Designs a correction from the measurement, read in the "rew" input format, and writes
		// the resulting layout to l.eq.
		run_result design = run_program(FIRDESIGN_BINARY, "firdesign",
		                                {"-q", "-r", r.rate, "-i", "rew", "-L", eq, m});
		ASSERT_EQ(design.status, 0) << design.err;
		// Reads frequency and gain pairs to the end. A flat system needs unity gain: within 0.1 dB
		// means g between about 0.9886 and 1.0116.
		std::istringstream layout(read_file(eq));
		for (double f, g; layout >> f >> g;)
			EXPECT_NEAR(20 * std::log10(g), 0, 0.1) << f << " Hz";
	}
}

} // namespace

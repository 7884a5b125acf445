// The measure loop's promises under the device and audio stand-ins: the
// level at the converter, the filter put back on every way out of a
// measurement, and one phase for every channel of the part.
#include "firtune_harness.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace
{

const std::string left = "60 2\n150 2\n300 1\n";

// firtune on the stand-ins with args after -d, and with a profile naming
// left.eq for channel 0 followed by lines, unless lines is "-".
struct loop_server {
	std::string dir;
	std::unique_ptr<server> s;
	loop_server(std::vector<std::string> args, const std::string &lines, env_list env = small)
	{
		char name[] = "/tmp/firtune-loop-XXXXXX";
		dir = mkdtemp(name) != nullptr ? name : "/tmp";
		if (lines != "-") {
			std::ofstream(dir + "/left.eq") << left;
			std::ofstream(dir + "/room.profile")
			        << "device /dev/pcmx.ctl\nchannel 0 left.eq\n"
			        << lines;
			args.push_back(dir + "/room.profile");
		}
		args.insert(args.begin(), {"-d", "/dev/pcmx.ctl"});
		s = std::make_unique<server>(args, env);
	}
	~loop_server()
	{
		s.reset();
		unlink((dir + "/left.eq").c_str());
		unlink((dir + "/room.profile").c_str());
		rmdir(dir.c_str());
	}
	loop_server(const loop_server &) = delete;
	loop_server &operator=(const loop_server &) = delete;
	std::vector<journal_write> writes() const
	{
		return journal_writes(read_file(s->journal.path));
	}
};

// A write before the request under test: "lift" (+11.8 dB), "cut"
// (-6 dB) or "off" on channel 0, "lift1" on channel 1, or "".
void prepare(const server &s, const std::string &what)
{
	std::string gain = what == "cut" ? "0.5" : "3.9", channel = what == "lift1" ? "1" : "0";
	if (what == "off") {
		ASSERT_EQ(call(s, "POST", "/api/off", R"({"channels":[0]})").status, 200);
	} else if (!what.empty()) {
		ASSERT_EQ(call(s, "POST", "/api/load",
		               R"({"channels":[)" + channel + R"(],"layout":"20 )" + gain +
		                       R"(\n20000 )" + gain + R"(\n"})")
		                  .status,
		          200);
	}
}

std::vector<std::string> words(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

std::string error_of(const reply &r)
{
	nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
	return j.is_object() ? j.value("error", r.body) : r.body;
}

} // namespace

// The sweep's level plus the true peak gain of what it plays through (the
// channel with "loaded", the loopback's output) stays at or below
// -3 dBFS; where firtune did not write, the guard's limit counts. A
// refusal writes nothing.
TEST(firtune_loop, keeps_the_level_at_the_converter)
{
	struct level_case {
		const char *args, *before, *with; // args: after -D /dev/dsp
		double level;
		int status;
		const char *says;
	} cases[] = {
	        {"", "lift", "loaded", -3, 422,
	         "the sweep would reach +8.8 dBFS at the converter (-3 dBFS sweep + 11.8 dB "
	         "filter); "
	         "at most -14.9 dBFS"},
	        {"", "lift", "loaded", -14.9, 202, ""},
	        {"", "lift", "bypass", -3, 202, ""},
	        {"", "", "loaded", -12, 422, "(-12 dBFS sweep + 12.0 dB filter); at most -15.0"},
	        {"--max-gain 6", "", "loaded", -8.9, 422, "would reach -2.9 dBFS"},
	        {"", "cut", "loaded", -3, 202, ""},
	        {"--loopback 1", "lift1", "bypass", -12, 422, "11.8 dB filter on the loopback's"},
	};
	env_list env = small;
	env.emplace_back("FIRLOAD_SIM_LOOPBACK", "1");
	for (const level_case &c : cases) {
		loop_server l(words(std::string("-D /dev/dsp ") + c.args), "-", env);
		const server &s = *l.s;
		SCOPED_TRACE(std::string(c.before) + " " + c.with + " " + std::to_string(c.level));
		prepare(s, c.before);
		size_t writes = l.writes().size();
		reply r = call(s, "POST", "/api/measure",
		               R"({"channel":0,"seconds":0.5,"with":")" + std::string(c.with) +
		                       R"(","level_dbfs":)" + std::to_string(c.level) + "}");
		ASSERT_EQ(r.status, c.status) << r.body;
		if (c.status == 202) {
			EXPECT_EQ(measured(s, nlohmann::json::parse(r.body).value("id", 0))
			                  .value("state", ""),
			          "done");
		} else {
			EXPECT_NE(error_of(r).find(c.says), std::string::npos) << error_of(r);
			EXPECT_EQ(l.writes().size(), writes);
		}
	}
}

// After a measurement that made the channel flat: its last write in this
// run, else the profile's design (in the profile's phase), else the flat
// filter, said; on a cancel and on memory running out too. One that cannot
// start writes nothing.
TEST(firtune_loop, puts_the_filter_back_on_every_way_out)
{
	struct restore_case {
		const char *args, *profile, *before, *body; // body: more fields of the request
		int status;
		const char *state, *restored, *says; // says: in restore_note or the refusal
		const char
		        *last; // channel 0's last write: =, as before; flat, left, min:left, none
		bool cancel = false, starve = false;
		const char *audio = "", *error = ""; // audio: NAME=VALUE for the stand-in
	} cases[] = {
	        {"", "-", "lift", "", 202, "done", "written", "its filter is back", "="},
	        {"", "-", "off", "", 202, "done", "written", "switched off again", "="},
	        {"", "", "", "", 202, "done", "profile", "the profile's design for it is", "left"},
	        {"", "phase minimum\n", "", "", 202, "done", "profile", "is back", "min:left"},
	        {"", "-", "", "", 202, "done", "flat", "left flat", "flat"},
	        {"", "-", "lift", R"(,"seconds":5)", 202, "cancelled", "written", "back", "=",
	         true},
	        {"", "-", "lift", R"(,"seconds":60,"repeat":16)", 202, "failed", "written", "back",
	         "=", false, true},
	        {"nodsp", "-", "lift", "", 409, "", "", "cannot open /dev/nodsp", "none"},
	        {"--record 9", "-", "lift", "", 409, "", "", "there is no channel 9", "none"},
	        {"--record 7", "-", "lift", R"(,"seconds":60,"repeat":16)", 422, "", "",
	         "GiB of memory (16 sweeps of 60.", "none"},
	        {"", "-", "lift", "", 202, "failed", "written", "back", "=", false, false,
	         "FIRLOAD_SIM_DSP_HANGUP=12000", "the device hung up after 0.25 s of 1.77 s"},
	        {"", "-", "lift", "", 202, "failed", "written", "back", "=", false, false,
	         "FIRLOAD_SIM_DSP_OVERRUN=6000", "(1 input overrun, 0 output underruns)"},
	        {"", "-", "lift", "", 409, "", "", "its capabilities lack DSP_CAP_DUPLEX", "none",
	         false, false, "FIRLOAD_SIM_DSP_CAPS=trigger"},
	};
	for (const restore_case &c : cases) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		if (c.starve)
			continue; // a sanitizer's shadow memory takes no limit on the address space
#endif
		env_list env = small;
		env.emplace_back("FIRLOAD_SIM_DSP_PACE", "1");
		if (std::string audio = c.audio; !audio.empty())
			env.emplace_back(audio.substr(0, audio.find('=')),
			                 audio.substr(audio.find('=') + 1));
		std::string device =
		        std::string(c.args) == "nodsp" ? "-D /dev/nodsp" : "-D /dev/dsp ";
		loop_server l(words(device + (device.back() == ' ' ? c.args : "")), c.profile, env);
		const server &s = *l.s;
		SCOPED_TRACE(std::string(c.before) + c.body + " " + c.profile + " " + c.says + " " +
		             c.audio);
		prepare(s, c.before);
		size_t before = l.writes().size();
		if (c.starve) {
			// Room for the sweep, not for the frames of sixteen.
			std::ifstream statm("/proc/" + std::to_string(s.pid) + "/statm");
			unsigned long pages = 0;
			statm >> pages;
			rlimit limit{};
			limit.rlim_cur = limit.rlim_max =
			        pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) +
			        (100ul << 20);
			ASSERT_EQ(prlimit(s.pid, RLIMIT_AS, &limit, nullptr), 0);
		}
		std::string body = R"({"channel":0,"seconds":0.5)" + std::string(c.body) + "}";
		reply r = call(s, "POST", "/api/measure", body);
		ASSERT_EQ(r.status, c.status) << r.body;
		if (c.status == 202) {
			int id = nlohmann::json::parse(r.body).value("id", 0);
			if (c.cancel) {
				std::this_thread::sleep_for(std::chrono::milliseconds(300));
				EXPECT_EQ(
				        call(s, "DELETE", "/api/measure/" + std::to_string(id), "")
				                .status,
				        202);
			}
			nlohmann::json m = measured(s, id);
			EXPECT_EQ(m.value("state", ""), c.state) << m.dump().substr(0, 300);
			EXPECT_EQ(m.value("restored", ""), c.restored);
			EXPECT_NE(m.value("restore_note", "").find(c.says), std::string::npos);
			EXPECT_NE(m.value("error", "").find(c.error), std::string::npos)
			        << m.value("error", "");
			EXPECT_EQ(call(s, "GET", "/api/device", "").status, 200); // still serving
		} else {
			EXPECT_NE(error_of(r).find(c.says), std::string::npos) << error_of(r);
		}
		std::vector<journal_write> all = l.writes(), on0;
		std::copy_if(all.begin() + static_cast<long>(before), all.end(),
		             std::back_inserter(on0),
		             [](const journal_write &w) { return w.channel == 0; });
		std::string last = c.last;
		if (last == "none") {
			EXPECT_TRUE(on0.empty());
		} else if (last == "=") {
			ASSERT_FALSE(on0.empty());
			EXPECT_EQ(on0.back().result, all[before - 1].result);
			EXPECT_EQ(on0.back().taps, all[before - 1].taps);
		} else if (last == "flat") {
			ASSERT_EQ(on0.size(), 1u); // the sweep's flat filter stays
			EXPECT_EQ(std::count(on0[0].taps.begin(), on0[0].taps.end(), 0.0), 511);
		} else {
			ASSERT_FALSE(on0.empty());
			EXPECT_EQ(on0.back().taps,
			          expected_taps(last == "left" ? left : "min:" + left));
		}
	}
}

// A write in another phase than other channels hold (written in this run,
// or the profile's at boot) is refused unless the same request writes them
// too; /api/phase reloads every one.
TEST(firtune_loop, keeps_one_phase_for_the_part)
{
	struct phase_step {
		const char *method, *path, *body;
		int status;
		size_t writes;    // filter writes it makes
		const char *says; // in the answer
	};
	const char *lin1 = R"({"channels":[1],"layout":"100 2\n","phase":"linear"})";
	const char *min1 = R"({"channels":[1],"layout":"100 2\n","phase":"minimum"})";
	const char *held1 = R"({"channel":1,"filter":"design","holds":"written")";
	struct phase_case {
		const char *profile;
		std::vector<phase_step> steps;
	} cases[] = {
	        {"-",
	         {
	                 {"POST", "/api/load", R"({"channels":[0],"layout":"100 2\n"})", 200, 1,
	                  ""},
	                 {"POST", "/api/load", min1, 409, 0,
	                  "channel 0 holds a linear-phase filter: a minimum-phase write must "
	                  "reload it "
	                  "too, "
	                  "in the same request"},
	                 {"POST", "/api/design",
	                  R"({"layout":"1 1\n","phase":"minimum","load":[1]})", 200, 0,
	                  "channel 0 holds a linear-phase filter"},
	                 {"POST", "/api/load",
	                  R"({"channels":[0,1],"layout":"1 2\n","phase":"minimum"})", 200, 2, ""},
	                 {"GET", "/api/device", "", 200, 0, held1},
	                 {"POST", "/api/phase", R"({"phase":"linear"})", 200, 2,
	                  R"({"channel":1,"writes":2,"written":true})"},
	                 {"POST", "/api/load", min1, 409, 0, "channel 0 holds a linear-phase"},
	                 {"POST", "/api/off", R"({"channels":[0]})", 200, 1,
	                  ""}, // off holds no phase
	                 {"POST", "/api/load", min1, 200, 1, ""},
	         }},
	        {"phase minimum\n",
	         {{"GET", "/api/device", "", 200, 0,
	           R"({"channel":0,"filter":null,"holds":"profile","peak_db":12.0,"phase":"minimum","writes":0})"},
	          {"POST", "/api/load", lin1, 409, 0, "channel 0 holds a minimum-phase filter"},
	          {"POST", "/api/load", min1, 200, 1, ""},
	          {"POST", "/api/phase", R"({"phase":"linear"})", 200, 2,
	           R"({"channel":0,"writes":1,"written":true})"},
	          {"GET", "/api/device", "", 200, 0, R"({"channel":0,"filter":"design")"}}},
	};
	for (const phase_case &c : cases) {
		loop_server l({}, c.profile);
		size_t seen = 0;
		for (const phase_step &st : c.steps) {
			SCOPED_TRACE(std::string(st.path) + " " + st.body);
			reply r = call(*l.s, st.method, st.path, st.body);
			EXPECT_EQ(r.status, st.status) << r.body;
			EXPECT_NE(r.body.find(st.says), std::string::npos) << r.body;
			EXPECT_EQ(l.writes().size() - seen, st.writes);
			seen = l.writes().size();
		}
	}
	// The profile's channel was reloaded with its own layout, in linear.
	loop_server l({}, "phase minimum\n");
	ASSERT_EQ(call(*l.s, "POST", "/api/phase", R"({"phase":"linear"})").status, 200);
	ASSERT_EQ(l.writes().size(), 1u);
	EXPECT_EQ(l.writes()[0].taps, expected_taps(left));
}

// The measure loop's promises under the device and audio stand-ins: the
// level at the converter, the filter put back on every way out of a
// measurement, and one phase for every channel of the part.
#include "firtune_harness.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FIRLOAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FIRLOAD_SANITIZED 1
#endif
#endif

namespace
{

// A request made before the one under test.
struct step {
	std::string method, path, body;
};

// +11.8 dB everywhere (a gain of 3.9), flat, and -6 dB everywhere.
const std::string lift = R"({"channels":[0],"layout":"20 3.9\n20000 3.9\n"})";
const std::string lift1 = R"({"channels":[1],"layout":"20 3.9\n20000 3.9\n"})";
const std::string cut = R"({"channels":[0],"layout":"20 0.5\n20000 0.5\n"})";

// A folder with a profile naming left.eq for channel 0, removed with it.
struct profile_folder {
	std::string dir, profile;
	explicit profile_folder(const std::string &lines)
	{
		char name[] = "/tmp/firtune-loop-XXXXXX";
		if (mkdtemp(name) == nullptr)
			std::abort();
		dir = name;
		profile = dir + "/room.profile";
		std::ofstream(dir + "/left.eq") << "60 2\n150 2\n300 1\n";
		std::ofstream(profile) << "device /dev/pcmx.ctl\nchannel 0 left.eq\n" << lines;
	}
	~profile_folder()
	{
		unlink((dir + "/left.eq").c_str());
		unlink(profile.c_str());
		rmdir(dir.c_str());
	}
	profile_folder(const profile_folder &) = delete;
	profile_folder &operator=(const profile_folder &) = delete;
};

std::string error_of(const reply &r)
{
	nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
	return j.is_object() && j.contains("error") && j["error"].is_string()
	               ? j["error"].get<std::string>()
	               : r.body;
}

} // namespace

// The sweep's level plus the true peak gain of what it plays through (on
// the channel measured and on the loopback's output) never goes above
// -3 dBFS; for a channel firtune did not write, the gain guard's limit is
// counted. A refusal plays and writes nothing.
TEST(firtune_loop, keeps_the_level_at_the_converter)
{
	struct level_case {
		const char *name;
		std::vector<std::string> args;
		std::vector<step> before;
		std::string measure;
		int status;
		std::string says; // in the refusal
	} cases[] = {
	        {"through +11.8 dB at -3 dBFS",
	         {},
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0,"with":"loaded","level_dbfs":-3})",
	         422,
	         "the sweep would reach +8.8 dBFS at the converter (-3 dBFS sweep + 11.8 dB "
	         "filter); at most -14.9 dBFS"},
	        {"through +11.8 dB at -14.9 dBFS",
	         {},
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0,"with":"loaded","level_dbfs":-14.9})",
	         202,
	         ""},
	        {"flat for the sweep at -3 dBFS",
	         {},
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0,"level_dbfs":-3})",
	         202,
	         ""},
	        {"not written: the guard's +12 dB counted",
	         {},
	         {},
	         R"({"channel":0,"with":"loaded","level_dbfs":-12})",
	         422,
	         "(-12 dBFS sweep + 12.0 dB filter); at most -15.0 dBFS"},
	        {"not written, a +6 dB guard, at the limit",
	         {"--max-gain", "6"},
	         {},
	         R"({"channel":0,"with":"loaded","level_dbfs":-9})",
	         202,
	         ""},
	        {"not written, a +6 dB guard, above it",
	         {"--max-gain", "6"},
	         {},
	         R"({"channel":0,"with":"loaded","level_dbfs":-8.9})",
	         422,
	         "would reach -2.9 dBFS"},
	        {"a filter that cuts",
	         {},
	         {{"POST", "/api/load", cut}},
	         R"({"channel":0,"with":"loaded","level_dbfs":-3})",
	         202,
	         ""},
	        {"the filter switched off",
	         {},
	         {{"POST", "/api/off", R"({"channels":[0]})"}},
	         R"({"channel":0,"with":"loaded","level_dbfs":-3})",
	         202,
	         ""},
	        {"the loopback's output through +11.8 dB",
	         {"--loopback", "1"},
	         {{"POST", "/api/load", lift1}},
	         R"({"channel":0,"level_dbfs":-12})",
	         422,
	         "(-12 dBFS sweep + 11.8 dB filter on the loopback's output); at most -14.9"},
	        {"the loopback's output never written",
	         {"--loopback", "1"},
	         {},
	         R"({"channel":0,"level_dbfs":-14})",
	         422,
	         "+ 12.0 dB filter on the loopback"},
	};
	for (const level_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::string> args = {"-d", "/dev/pcmx.ctl", "-D", "/dev/dsp"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		env_list env = small;
		env.emplace_back("FIRLOAD_SIM_LOOPBACK", "1");
		server s(args, env);
		ASSERT_GT(s.port, 0);
		for (const step &b : c.before)
			ASSERT_EQ(call(s, b.method, b.path, b.body).status, 200);
		size_t writes = journal_writes(read_file(s.journal.path)).size();
		std::string body = c.measure;
		body.insert(body.size() - 1, R"(,"seconds":0.5)");
		reply r = call(s, "POST", "/api/measure", body);
		ASSERT_EQ(r.status, c.status) << r.body;
		if (c.status != 202) {
			EXPECT_NE(error_of(r).find(c.says), std::string::npos) << error_of(r);
			EXPECT_EQ(journal_writes(read_file(s.journal.path)).size(), writes);
			continue;
		}
		nlohmann::json m = measured(s, nlohmann::json::parse(r.body).value("id", 0));
		EXPECT_EQ(m.value("state", ""), "done") << m.dump().substr(0, 300);
	}
}

// What a channel holds after a measurement that made it flat: its last
// write in this run, else the profile's design (in the profile's phase),
// else the flat filter, said; the same when the measurement is cancelled
// or fails inside. A measurement that cannot start writes nothing.
TEST(firtune_loop, puts_the_filter_back_on_every_way_out)
{
	const std::string left = "60 2\n150 2\n300 1\n";
	struct restore_case {
		const char *name;
		std::vector<std::string> args; // after -d
		std::string profile;           // lines after channel 0; "-": no profile
		std::vector<step> before;
		std::string measure;
		int status;
		bool cancel, starve; // DELETE soon after; too little memory for the sweep
		const char *state;
		const char *restored; // "" when absent
		std::string note;     // in restore_note or in the refusal
		std::string last; // channel 0's last write: lift, off, flat, left, min:left, none
	} cases[] = {
	        {"its last write",
	         {"-D", "/dev/dsp"},
	         "-",
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0})",
	         202,
	         false,
	         false,
	         "done",
	         "written",
	         "its filter is back",
	         "lift"},
	        {"switched off",
	         {"-D", "/dev/dsp"},
	         "-",
	         {{"POST", "/api/off", R"({"channels":[0]})"}},
	         R"({"channel":0})",
	         202,
	         false,
	         false,
	         "done",
	         "written",
	         "switched off again",
	         "off"},
	        {"the profile's design",
	         {"-D", "/dev/dsp"},
	         "",
	         {},
	         R"({"channel":0})",
	         202,
	         false,
	         false,
	         "done",
	         "profile",
	         "the profile's design for it is back",
	         "left"},
	        {"the profile's design in its phase",
	         {"-D", "/dev/dsp"},
	         "phase minimum\n",
	         {},
	         R"({"channel":0})",
	         202,
	         false,
	         false,
	         "done",
	         "profile",
	         "is back",
	         "min:left"},
	        {"never written, no profile",
	         {"-D", "/dev/dsp"},
	         "-",
	         {},
	         R"({"channel":0})",
	         202,
	         false,
	         false,
	         "done",
	         "flat",
	         "left flat",
	         "flat"},
	        {"cancelled",
	         {"-D", "/dev/dsp"},
	         "-",
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0,"seconds":5})",
	         202,
	         true,
	         false,
	         "cancelled",
	         "written",
	         "its filter is back",
	         "lift"},
	        {"memory runs out",
	         {"-D", "/dev/dsp"},
	         "-",
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0,"seconds":60,"repeat":16})",
	         202,
	         false,
	         true,
	         "failed",
	         "written",
	         "its filter is back",
	         "lift"},
	        {"through the filter: nothing to put back",
	         {"-D", "/dev/dsp"},
	         "-",
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0,"with":"loaded","level_dbfs":-20})",
	         202,
	         false,
	         false,
	         "done",
	         "",
	         "",
	         "none"},
	        {"no such audio device",
	         {"-D", "/dev/nodsp"},
	         "-",
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0})",
	         409,
	         false,
	         false,
	         "",
	         "",
	         "cannot open /dev/nodsp: No such file or directory",
	         "none"},
	        {"no such microphone input",
	         {"-D", "/dev/dsp", "--record", "9"},
	         "-",
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0})",
	         409,
	         false,
	         false,
	         "",
	         "",
	         "has 2 channels: there is no channel 9",
	         "none"},
	        {"more memory than a measurement may take",
	         {"-D", "/dev/dsp", "--record", "7"},
	         "-",
	         {{"POST", "/api/load", lift}},
	         R"({"channel":0,"seconds":60,"repeat":16})",
	         422,
	         false,
	         false,
	         "",
	         "",
	         "GiB of memory (16 sweeps of 60.",
	         "none"},
	};
	for (const restore_case &c : cases) {
		SCOPED_TRACE(c.name);
#ifdef FIRLOAD_SANITIZED
		if (c.starve)
			continue; // a sanitizer's shadow memory takes no limit on the address space
#endif
		std::unique_ptr<profile_folder> folder;
		std::vector<std::string> args = {"-d", "/dev/pcmx.ctl"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		if (c.profile != "-") {
			folder = std::make_unique<profile_folder>(c.profile);
			args.push_back(folder->profile);
		}
		env_list env = small;
		env.emplace_back("FIRLOAD_SIM_DSP_PACE", "1");
		server s(args, env);
		ASSERT_GT(s.port, 0);
		for (const step &b : c.before)
			ASSERT_EQ(call(s, b.method, b.path, b.body).status, 200);
		size_t before = journal_writes(read_file(s.journal.path)).size();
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
		std::string body = c.measure;
		if (body.find("seconds") == std::string::npos)
			body.insert(body.size() - 1, R"(,"seconds":0.5)");
		reply r = call(s, "POST", "/api/measure", body);
		ASSERT_EQ(r.status, c.status) << r.body;
		nlohmann::json m;
		if (c.status == 202) {
			int id = nlohmann::json::parse(r.body).value("id", 0);
			if (c.cancel) {
				std::this_thread::sleep_for(std::chrono::milliseconds(300));
				reply d =
				        call(s, "DELETE", "/api/measure/" + std::to_string(id), "");
				EXPECT_EQ(d.status, 202) << d.body;
			}
			m = measured(s, id);
			EXPECT_EQ(m.value("state", ""), c.state) << m.dump().substr(0, 300);
			EXPECT_EQ(m.value("restored", ""), c.restored);
			EXPECT_NE(m.value("restore_note", "").find(c.note), std::string::npos)
			        << m.value("restore_note", "");
			// firtune goes on serving.
			EXPECT_EQ(call(s, "GET", "/api/device", "").status, 200);
		} else {
			EXPECT_NE(error_of(r).find(c.note), std::string::npos) << error_of(r);
		}
		std::vector<journal_write> writes = journal_writes(read_file(s.journal.path));
		std::vector<journal_write> after;
		for (size_t i = before; i < writes.size(); i++)
			if (writes[i].channel == 0)
				after.push_back(writes[i]);
		if (c.last == "none") {
			EXPECT_TRUE(after.empty());
			continue;
		}
		ASSERT_FALSE(after.empty());
		const journal_write &last = after.back();
		if (c.last == "off") {
			EXPECT_EQ(last.result, "off");
		} else if (c.last == "lift") {
			EXPECT_EQ(last.taps, writes[before - 1].taps);
		} else if (c.last == "flat") {
			ASSERT_EQ(last.taps.size(), 512u);
			EXPECT_EQ(last.taps[256], 1.0);
			EXPECT_EQ(std::count(last.taps.begin(), last.taps.end(), 0.0), 511);
			EXPECT_EQ(after.size(), 1u); // the flat filter of the sweep stays
		} else {
			std::string layout = c.last == "left" ? left : "min:" + left;
			EXPECT_EQ(last.taps, expected_taps(layout));
		}
	}
}

// A write in another phase than a channel already holds (written in this
// run, or by the profile's line at boot) is refused unless the same
// request reloads all of them; /api/phase reloads every one.
TEST(firtune_loop, keeps_one_phase_for_the_part)
{
	struct phase_step {
		std::string method, path, body;
		int status;
		size_t writes;    // filter writes it makes
		std::string says; // in the answer
	};
	struct phase_case {
		const char *name;
		std::string profile; // lines after channel 0; "-": no profile
		std::vector<phase_step> steps;
	} cases[] = {
	        {"written in this run",
	         "-",
	         {
	                 {"POST", "/api/load", R"({"channels":[0],"layout":"100 2\n"})", 200, 1,
	                  ""},
	                 {"POST", "/api/load",
	                  R"({"channels":[1],"layout":"100 2\n","phase":"minimum"})", 409, 0,
	                  "channel 0 holds a linear-phase filter: a minimum-phase write must "
	                  "reload it too, in the same request"},
	                 {"POST", "/api/bypass", R"({"channels":[1],"phase":"minimum"})", 409, 0,
	                  "channel 0 holds"},
	                 {"POST", "/api/design",
	                  R"({"layout":"100 3\n","phase":"minimum","load":[1]})", 200, 0,
	                  "channel 0 holds a linear-phase filter"},
	                 {"POST", "/api/load",
	                  R"({"channels":[0,1],"layout":"100 2\n","phase":"minimum"})", 200, 2,
	                  R"("phase":"minimum")"},
	                 {"GET", "/api/device", "", 200, 0,
	                  R"({"channel":1,"filter":"design","holds":"written")"},
	                 {"POST", "/api/phase", R"({"phase":"linear"})", 200, 2,
	                  R"({"channel":1,"written":true})"},
	                 {"POST", "/api/load",
	                  R"({"channels":[1],"layout":"100 2\n","phase":"minimum"})", 409, 0,
	                  "channel 0 holds a linear-phase filter"},
	                 // Off holds no phase.
	                 {"POST", "/api/off", R"({"channels":[0]})", 200, 1, ""},
	                 {"POST", "/api/bypass", R"({"channels":[1],"phase":"minimum"})", 200, 1,
	                  ""},
	                 {"POST", "/api/phase", R"({"phase":"sideways"})", 422, 0, "'phase'"},
	         }},
	        {"the profile's at boot",
	         "phase minimum\n",
	         {
	                 {"GET", "/api/device", "", 200, 0,
	                  R"({"channel":0,"filter":null,"holds":"profile","peak_db":12.0,)"
	                  R"("phase":"minimum"})"},
	                 {"POST", "/api/load",
	                  R"({"channels":[1],"layout":"100 2\n","phase":"linear"})", 409, 0,
	                  "channel 0 holds a minimum-phase filter"},
	                 {"POST", "/api/load", R"({"channels":[1],"layout":"100 2\n"})", 200, 1,
	                  R"("phase":"minimum")"},
	                 {"POST", "/api/phase", R"({"phase":"linear"})", 200, 2,
	                  R"({"channel":0,"written":true})"},
	                 {"GET", "/api/device", "", 200, 0,
	                  R"({"channel":0,"filter":"design","holds":"written")"},
	         }},
	};
	for (const phase_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::unique_ptr<profile_folder> folder;
		std::vector<std::string> args = {"-d", "/dev/pcmx.ctl"};
		if (c.profile != "-") {
			folder = std::make_unique<profile_folder>(c.profile);
			args.push_back(folder->profile);
		}
		server s(args);
		ASSERT_GT(s.port, 0);
		size_t seen = 0;
		for (const phase_step &st : c.steps) {
			SCOPED_TRACE(st.path + " " + st.body);
			reply r = call(s, st.method, st.path, st.body);
			EXPECT_EQ(r.status, st.status) << r.body;
			EXPECT_NE(r.body.find(st.says), std::string::npos) << r.body;
			size_t all = journal_writes(read_file(s.journal.path)).size();
			EXPECT_EQ(all - seen, st.writes);
			seen = all;
		}
		// What channel 0 holds at the end is the profile's layout in the
		// phase last asked for.
		if (folder) {
			std::vector<journal_write> w = journal_writes(read_file(s.journal.path));
			auto last0 = std::find_if(w.rbegin(), w.rend(), [](const journal_write &j) {
				return j.channel == 0;
			});
			ASSERT_NE(last0, w.rend());
			EXPECT_EQ(last0->taps, expected_taps("60 2\n150 2\n300 1\n"));
		}
	}
}

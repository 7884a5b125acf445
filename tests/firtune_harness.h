// firtune under the device stand-in, for the tests that talk to it: the
// server started and stopped, requests over 127.0.0.1 with the right
// headers, and the stand-in's journal of filter writes read back.
#pragma once

#include "harness.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// One filter-write request of the journal.
struct journal_write {
	int channel;
	std::string result; // loaded, off or fail
	std::vector<double> taps;
};

std::vector<journal_write> journal_writes(const std::string &journal);

// 512 taps, two channels.
extern const env_list small;

// What firload writes for layout under the stand-in with env.
std::vector<double> firload_taps(const std::string &layout, const env_list &env = small);

// The taps a layout gives at 48 kHz and 512 taps: firload's, or for a
// layout marked "min:" those of firdesign --phase minimum -T x.f64.
std::vector<double> expected_taps(const std::string &layout);

// firtune serving under the stand-in until the test ends.
struct server {
	pid_t pid = -1;
	int port = 0;
	std::string token;
	temp_file journal{""};
	int status = -1;

	explicit server(std::vector<std::string> args, const env_list &env = small);
	// SIGTERM, then the exit status (or -1 after 10 s).
	int stop();
	~server() { stop(); }
	server(const server &) = delete;
	server &operator=(const server &) = delete;
};

struct reply {
	int status = 0;
	std::string head, body;
};

// One request on a fresh connection, as raw text; bounded by 10 s.
reply round_trip(int port, const std::string &request);

// A request with the right Host, token, Origin and type unless the headers
// given replace them ("Name:" alone drops one).
reply call(const server &s, const std::string &method, const std::string &path,
           const std::string &body, const std::map<std::string, std::string> &changed = {});

// The answer of a measurement once it ended (or after 30 s).
nlohmann::json measured(const server &s, int id);

// The level of a measurement at the grid point nearest f.
double level_at(const nlohmann::json &m, double f);

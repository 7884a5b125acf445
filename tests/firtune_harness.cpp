#include "firtune_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

extern char **environ;

std::vector<journal_write> journal_writes(const std::string &journal)
{
	// Matches only a whole write line: the channel may be negative, and the last word after "->"
	// is kept as the result.
	static const std::regex write("^ioctl fir_write .* channel=(-?[0-9]+) .* -> (\\w+)$");
	std::vector<journal_write> out;
	std::istringstream in(journal);
	std::smatch m;
	for (std::string line; std::getline(in, line);) {
		if (std::regex_match(line, m, write)) {
			out.push_back({std::stoi(m[1]), m[2], {}});
		} else if (line.rfind("coefficient ", 0) == 0 && !out.empty()) {
			// Skips the 12 characters of "coefficient " and then the next field, so "coefficient 3
			// 0.25" yields 0.25.
			const char *value = std::strchr(line.c_str() + 12, ' ');
			out.back().taps.push_back(std::strtod(value + 1, nullptr));
		}
	}
	return out;
}

const env_list small = {{"FIRLOAD_SIM_LENGTH", "512"}, {"FIRLOAD_SIM_CHANNELS", "2"}};

// What firload writes for layout under the stand-in with env.
std::vector<double> firload_taps(const std::string &layout, const env_list &env)
{
	temp_file file(layout);
	run_result r = run_tool({"-d", "/dev/pcmx.ctl", "-c", "1", "-f", file.path}, "", env);
	std::vector<std::vector<double>> filters = journal_filters(r.journal);
	return filters.empty() ? std::vector<double>{} : filters[0];
}

// The taps a layout gives at 48 kHz and 512 taps: firload's, or for a
// layout marked "min:" those of firdesign --phase minimum --method
// sampling -T x.f64.
std::vector<double> expected_taps(const std::string &layout)
{
	if (!layout.starts_with("min:"))
		return firload_taps(layout);
	// The "min:" prefix is four characters and is stripped before the layout is written out.
	temp_file file(layout.substr(4)), out("");
	std::string f64 = out.path + ".f64";
	run_result r = run_program(
	        FIRDESIGN_BINARY, "firdesign",
	        {"-r", "48000", "-n", "512", "--phase", "minimum", "--method", "sampling", "-q", "-T", f64, file.path}, "");
	std::string bytes = read_file(f64);
	unlink(f64.c_str());
	// Reinterprets the file's raw bytes as doubles; a trailing partial value is dropped.
	std::vector<double> taps(bytes.size() / sizeof(double));
	std::memcpy(taps.data(), bytes.data(), taps.size() * sizeof(double));
	// The file is read and unlinked whatever the status, but the taps count only if firdesign
	// exited with 0.
	return r.status == 0 ? taps : std::vector<double>{};
}

server::server(std::vector<std::string> args, const env_list &env)
{
	std::vector<std::string> envs;
	for (char **e = environ; *e != nullptr; e++)
		if (std::strncmp(*e, "FIRLOAD_SIM_", 12) != 0)
			envs.emplace_back(*e);
	envs.push_back(std::string("LD_PRELOAD=") + FIRLOAD_SIM_LIB);
	envs.push_back("FIRLOAD_SIM_JOURNAL=" + journal.path);
	envs.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
	// env goes last, after the fixed entries.
	for (const auto &[name, value] : env)
		envs.push_back(name + "=" + value);
	args.insert(args.begin(), "firtune");
	std::vector<char *> argv, envp;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	for (auto &e : envs)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	int out[2];
	if (pipe(out) != 0)
		std::abort();
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	posix_spawn_file_actions_addclose(&actions, out[0]);
	// argv and envp point into args and envs, which stay alive past this call.
	if (posix_spawn(&pid, FIRTUNE_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0)
		std::abort();
	posix_spawn_file_actions_destroy(&actions);
	close(out[1]);
	std::string line;
	pollfd p{out[0], POLLIN, 0};
	// Reads until the first newline, end of file, or 10 s without data.
	while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1) {
		char buf[256];
		ssize_t n = read(out[0], buf, sizeof buf);
		if (n <= 0)
			break;
		line.append(buf, static_cast<size_t>(n));
	}
	close(out[0]);
	std::smatch m;
	static const std::regex printed(
	        "^firtune: http://127\\.0\\.0\\.1:([0-9]+)/#([0-9a-f]{32,})\n$");
	// On no match, port stays 0 and token stays empty.
	if (std::regex_match(line, m, printed)) {
		port = std::stoi(m[1]);
		token = m[2];
	}
}

int server::stop()
{
	if (pid > 0) {
		kill(pid, SIGTERM);
		int w = 0;
		// Waits up to 1000 × 10 ms = 10 s for the child to exit after SIGTERM.
		for (int i = 0; i < 1000 && waitpid(pid, &w, WNOHANG) == 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		// A child already reaped in the loop makes this return -1, not 0, so its status comes from
		// w.
		if (waitpid(pid, &w, WNOHANG) == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &w, 0);
		} else {
			status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
		}
		// Clearing pid makes later calls, including the destructor's, only return the stored
		// status.
		pid = -1;
	}
	return status;
}

// One request on a fresh connection, as raw text; bounded by 10 s.
reply round_trip(int port, const std::string &request)
{
	reply r;
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	timeval limit{10, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
		send(fd, request.data(), request.size(), MSG_NOSIGNAL);
		std::string all;
		char buf[65536];
		for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
			all.append(buf, static_cast<size_t>(n));
		// Splits at the first blank line; with no blank line the whole text becomes head and body
		// is empty.
		size_t split = all.find("\r\n\r\n");
		r.head = all.substr(0, split);
		r.body = split == std::string::npos ? "" : all.substr(split + 4);
		// status stays 0 when the connection fails or the reply has no HTTP/1.1 status line.
		if (all.rfind("HTTP/1.1 ", 0) == 0)
			r.status = std::atoi(all.c_str() + 9);
	}
	close(fd);
	return r;
}

// A request with the right Host, token, Origin and type unless the headers
// given replace them ("Name:" alone drops one).
reply call(const server &s, const std::string &method, const std::string &path,
           const std::string &body, const std::map<std::string, std::string> &changed)
{
	std::string own = "127.0.0.1:" + std::to_string(s.port);
	std::map<std::string, std::string> h = {{"Host", own},
	                                        {"Authorization", "Bearer " + s.token},
	                                        {"Origin", "http://" + own},
	                                        {"Content-Type", "application/json"}};
	std::string extra;
	for (const auto &[name, value] : changed) {
		// A name ending in '+' adds a header next to the defaults, so {"Host+", "x"} sends two
		// Host lines.
		if (name.back() == '+')
			extra += name.substr(0, name.size() - 1) + ": " + value + "\r\n";
		else if (value.empty())
			h.erase(name);
		else
			h[name] = value;
	}
	std::string text = method + " " + path + " HTTP/1.1\r\n";
	for (const auto &[name, value] : h)
		text += name + ": " + value + "\r\n";
	text += extra;
	// A caller-given Content-Length replaces the computed one, or drops it when the value is
	// empty.
	if (!changed.contains("Content-Length"))
		text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
	text += "Connection: close\r\n\r\n" + body;
	return round_trip(s.port, text);
}

// The answer of a measurement once it ended (or after 30 s).
nlohmann::json measured(const server &s, int id)
{
	nlohmann::json j;
	// 600 polls × 50 ms gives the 30 s bound; any other state, or a body that is not a JSON
	// object, ends the wait.
	for (int i = 0; i < 600; i++) {
		reply r = call(s, "GET", "/api/measure/" + std::to_string(id), "");
		j = nlohmann::json::parse(r.body, nullptr, false);
		if (!j.is_object() || !j.contains("state") ||
		    (j["state"] != "playing" && j["state"] != "analysing" &&
		     j["state"] != "cancelling"))
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return j;
}

// The level of a measurement at the grid point nearest f.
double level_at(const nlohmann::json &m, double f)
{
	const auto &freq = m["frequency_hz"], &db = m["spl_db"];
	size_t best = 0;
	// Nearest on a log scale: for f = 1000, 1100 (|ln 1.1| ≈ 0.095) beats 900 (|ln 0.9| ≈ 0.105).
	// On a tie the earlier point stays.
	for (size_t i = 0; i < freq.size(); i++)
		if (std::abs(std::log(freq[i].get<double>() / f)) <
		    std::abs(std::log(freq[best].get<double>() / f)))
			best = i;
	return db[best].get<double>();
}

/*
 * Runs the firload binary, or another program, as a child process with the library named by
 * FIRLOAD_SIM_LIB preloaded, and collects its exit status, standard output, standard error and the
 * journal file whose path goes to the child in FIRLOAD_SIM_JOURNAL. run_program and
 * run_on_terminal both go through run_with, which fills standard input from a temporary file and
 * captures standard error either in another temporary file or from a pseudo-terminal drained while
 * the child runs. journal_requests and journal_filters split a journal into normalized request
 * lines and per-filter coefficient lists, and the j_ functions build expected request lines in
 * that same normalized form. capture_stderr and getopt_complaint record what code in this process
 * prints to descriptor 2.
 */
#include "harness.h"

#include "options.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char **environ;

const char *const usage_text = "Usage: firload -d /dev/pcmx.ctl \n"
                               "\t -d, --device [control device]\n"
                               "\t -w, --what [rx_dev,tx_dev,rx_loop,tx_loop, default tx_dev]\n"
                               "\t -p, --part [part number, default 0]\n"
                               "\t -c, --channels [channels, default -1]\n"
                               "\t -f, --file [read input from file, default standard input]\n"
                               "\t -o, --off [disable equalizer]\n"
                               "\t -q, --quiet\n"
                               "\t -h, --help\n";

static std::string make_temp(const std::string &contents)
{
	// mkstemp rewrites the XXXXXX in place, so returning name yields the created file's real path;
	// any failure aborts the whole test process.
	char name[] = "/tmp/firload-test-XXXXXX";
	int fd = mkstemp(name);
	if (fd < 0)
		std::abort();
	size_t done = 0;
	// write may take fewer bytes than asked, so this loops until every byte is written; a return
	// of 0 or -1 aborts.
	while (done < contents.size()) {
		ssize_t n = write(fd, contents.data() + done, contents.size() - done);
		if (n <= 0)
			std::abort();
		done += static_cast<size_t>(n);
	}
	close(fd);
	return name;
}

temp_file::temp_file(const std::string &contents) : path(make_temp(contents)) {}
temp_file::~temp_file()
{
	unlink(path.c_str());
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream all;
	all << in.rdbuf();
	return all.str();
}

run_result run_tool(const std::vector<std::string> &args, const std::string &input,
                    const env_list &env, int timeout_seconds)
{
	return run_program(FIRLOAD_BINARY, "firload", args, input, env, timeout_seconds);
}

namespace
{

// A pseudo-terminal's controlling side, opened with its other side's name.
struct terminal {
	int fd = -1;
	std::string name;
	terminal()
	{
		// All three calls must succeed before the other side can be opened by name; O_NOCTTY keeps
		// this side from becoming the test's controlling terminal.
		fd = posix_openpt(O_RDWR | O_NOCTTY);
		if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname(fd) == nullptr)
			std::abort();
		name = ptsname(fd);
		// Non-blocking, so drain's read loop ends once nothing is waiting instead of blocking.
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	}
	terminal(const terminal &) = delete;
	terminal &operator=(const terminal &) = delete;
	~terminal() { close(fd); }
	// What the program wrote so far.
	void drain(std::string &into) const
	{
		char buffer[4096];
		for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
			into.append(buffer, static_cast<size_t>(n));
	}
};

run_result run_with(const char *binary, const char *argv0, const std::vector<std::string> &args,
                    const std::string &input, const env_list &env, int timeout_seconds,
                    const terminal *stderr_terminal)
{
	temp_file in(input), out(""), err(""), journal("");

	std::vector<std::string> envs;
	// Inherited FIRLOAD_SIM_ and LD_PRELOAD entries are dropped, so only this run's preload,
	// journal path and env's pairs reach the child; the prefix lengths 12 and 11 match those
	// literals.
	for (char **e = environ; *e != nullptr; e++)
		if (std::strncmp(*e, "FIRLOAD_SIM_", 12) != 0 &&
		    std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
			envs.emplace_back(*e);
	envs.push_back(std::string("LD_PRELOAD=") + FIRLOAD_SIM_LIB);
	envs.push_back("FIRLOAD_SIM_JOURNAL=" + journal.path);
	// A sanitized tool sees the stand-in ahead of its runtime; that is meant.
	envs.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1");
	for (const auto &[name, value] : env)
		envs.push_back(name + "=" + value);

	std::vector<std::string> argv_s{argv0};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	// These pointers point into argv_s and envs, which must stay unchanged until posix_spawn has
	// returned.
	std::vector<char *> argv, envp;
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	for (auto &e : envs)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// Standard input comes from a temporary file, so the program sees a regular file; an empty
	// input gives an empty file.
	posix_spawn_file_actions_addopen(&actions, 0, in.path.c_str(), O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, out.path.c_str(), O_WRONLY | O_TRUNC, 0);
	// O_NOCTTY keeps the child from taking the terminal as its controlling terminal.
	if (stderr_terminal != nullptr)
		posix_spawn_file_actions_addopen(&actions, 2, stderr_terminal->name.c_str(),
		                                 O_WRONLY | O_NOCTTY, 0);
	else
		posix_spawn_file_actions_addopen(&actions, 2, err.path.c_str(), O_WRONLY | O_TRUNC,
		                                 0);
	pid_t pid;
	run_result result;
	if (posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data()) != 0)
		std::abort();
	posix_spawn_file_actions_destroy(&actions);

	// With timeout_seconds 60 the child gets 60 seconds from spawn; with 0 it is killed on the
	// first pass that finds it still running.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
	int wstatus = 0;
	for (;;) {
		// Draining on every 2 ms pass keeps the terminal's buffer from filling while the child
		// writes.
		if (stderr_terminal != nullptr)
			stderr_terminal->drain(result.err);
		pid_t done = waitpid(pid, &wstatus, WNOHANG);
		if (done == pid)
			break;
		if (std::chrono::steady_clock::now() > deadline) {
			// After SIGKILL the blocking waitpid reaps the child; status then stays -1.
			kill(pid, SIGKILL);
			waitpid(pid, &wstatus, 0);
			result.timed_out = true;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	// A child ended by a signal fails WIFEXITED, so status also stays -1.
	if (!result.timed_out && WIFEXITED(wstatus))
		result.status = WEXITSTATUS(wstatus);
	result.out = read_file(out.path);
	// This last drain picks up text written between the final poll and the child's exit.
	if (stderr_terminal != nullptr)
		stderr_terminal->drain(result.err);
	else
		result.err = read_file(err.path);
	result.journal = read_file(journal.path);
	return result;
}

} // namespace

run_result run_program(const char *binary, const char *argv0, const std::vector<std::string> &args,
                       const std::string &input, const env_list &env, int timeout_seconds)
{
	return run_with(binary, argv0, args, input, env, timeout_seconds, nullptr);
}

run_result run_on_terminal(const char *binary, const char *argv0,
                           const std::vector<std::string> &args, const env_list &env,
                           int timeout_seconds)
{
	// t must outlive run_with; standard input is empty here.
	terminal t;
	return run_with(binary, argv0, args, "", env, timeout_seconds, &t);
}

std::vector<std::string> journal_requests(const std::string &journal)
{
	// For example "coefficients=0x7ffd10" becomes "coefficients=ADDR", "fd=3" becomes "fd=N", and
	// a trailing " t=12.5" becomes " t=T"; the stamp pattern only matches at the end of a line.
	static const std::regex address("coefficients=0x[0-9a-f]+");
	static const std::regex descriptor("fd=[0-9]+");
	static const std::regex stamp(" t=[0-9]+\\.[0-9]+$");
	std::vector<std::string> lines;
	std::istringstream in(journal);
	// rfind with position 0 is a prefix test; only lines beginning "coefficient " are skipped, not
	// ones merely containing "coefficients=".
	for (std::string line; std::getline(in, line);)
		if (line.rfind("coefficient ", 0) != 0)
			lines.push_back(std::regex_replace(
			        std::regex_replace(
			                std::regex_replace(line, address, "coefficients=ADDR"),
			                descriptor, "fd=N"),
			        stamp, " t=T"));
	return lines;
}

std::vector<std::vector<double>> journal_filters(const std::string &journal)
{
	std::vector<std::vector<double>> filters;
	std::istringstream in(journal);
	for (std::string line; std::getline(in, line);) {
		// Only a write answered "-> loaded" opens a new list; the coefficient lines after it are
		// appended to the most recent list.
		if (line.rfind("ioctl fir_write", 0) == 0 && line.ends_with("-> loaded")) {
			filters.emplace_back();
		} else if (line.rfind("coefficient ", 0) == 0) {
			// The value is the text after the first space past the "coefficient " prefix, for
			// example 0.5 from "coefficient 0 0.5".
			const char *value = std::strchr(line.c_str() + 12, ' ');
			filters.back().push_back(std::strtod(value + 1, nullptr));
		}
	}
	return filters;
}

// Returns a shared static buffer: code("tx_dev", 0x22) finds index 1, so 0x22 + 2 = 0x24 and the
// result is "0xc0184f24".
static const char *code(const char *target, int base)
{
	static char text[16];
	static const char *const names[] = {"rx_dev", "tx_dev", "rx_loop", "tx_loop"};
	for (int i = 0; i < 4; i++)
		if (std::strcmp(names[i], target) == 0)
			std::snprintf(text, sizeof text, "0xc0184f%02x", base + 2 * i);
	return text;
}

std::string j_open(const char *path)
{
	// "fd=N" matches the form journal_requests produces.
	return std::string("open path=") + path + " flags=rdwr -> fd=N";
}
std::string j_rate(int rate)
{
	return "ioctl rate request=0x40044f2a -> " + std::to_string(rate);
}

std::string j_read(const char *target, int part, int length_answered)
{
	std::ostringstream s;
	s << "ioctl fir_read target=" << target << " request=" << code(target, 0x22)
	  << " part=" << part << " channel=0 length=0 gap=0 coefficients=null -> ";
	// INT32_MIN means the read is expected to fail; for example j_read("tx_dev", 0, 64) ends in
	// "-> length=64".
	if (length_answered == INT32_MIN)
		s << "fail";
	else
		s << "length=" << length_answered;
	return s.str();
}

std::string j_write(const char *target, int part, int channel, int length, const char *address,
                    const char *answer)
{
	std::ostringstream s;
	s << "ioctl fir_write target=" << target << " request=" << code(target, 0x23)
	  << " part=" << part << " channel=" << channel << " length=" << length
	  << " gap=0 coefficients=" << address << " -> " << answer;
	return s.str();
}

std::string j_info(const char *kind, int part, const char *answer)
{
	std::ostringstream s;
	// Kind "dev" gives request 0xc0544f01; every other kind gives 0xc0544f03.
	s << "ioctl part_info kind=" << kind << " request=0xc0544f0"
	  << (std::strcmp(kind, "dev") == 0 ? 1 : 3) << " part=" << part << " zeros=yes -> "
	  << answer;
	return s.str();
}

std::string j_close()
{
	return "close fd=N";
}

std::string capture_stderr(const std::function<void()> &body)
{
	// Flushing first keeps earlier buffered output out of the sink.
	std::fflush(stderr);
	FILE *sink = std::tmpfile();
	int saved = dup(2);
	dup2(fileno(sink), 2);
	body();
	// This flush pushes the body's buffered stderr text into the sink before descriptor 2 is
	// restored.
	std::fflush(stderr);
	dup2(saved, 2);
	close(saved);
	std::string text;
	std::rewind(sink);
	char chunk[4096];
	size_t n;
	while ((n = std::fread(chunk, 1, sizeof chunk, sink)) > 0)
		text.append(chunk, n);
	std::fclose(sink);
	return text;
}

std::string getopt_complaint(const std::vector<std::string> &args)
{
	std::vector<std::string> words{"firload"};
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);
#ifdef __GLIBC__
	// With glibc, optind 0 makes getopt_long reinitialize its scanning state; other C libraries
	// use optreset together with optind 1.
	optind = 0; // start afresh
#else
	optreset = 1;
	optind = 1;
#endif
	// opterr 1 makes getopt_long print its complaints, which capture_stderr records.
	opterr = 1;
	std::string said = capture_stderr([&] {
		// The loop runs only for what getopt_long prints; the returned options are ignored.
		while (getopt_long(static_cast<int>(words.size()), argv.data(), short_options,
		                   long_options, nullptr) != -1) {
		}
	});
	// Some C libraries name the running program rather than argv[0].
	size_t colon = said.find(':');
	// For example "prog: unrecognized option" has its colon at 4, so "prog" is replaced and the
	// text reads "firload: unrecognized option".
	if (colon != std::string::npos && said.compare(0, colon, "firload") != 0)
		said.replace(0, colon, "firload");
	return said;
}

// firtune against the device stand-in: the security rules of the server,
// per-channel loads compared with firload's taps, and --apply of profiles.
#include "firtune_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

extern char **environ;

namespace
{

// Every case breaks exactly one rule on top of a request that is otherwise accepted, and expects
// the status for that rule. The closing steps check that the journal stayed empty through all the
// refusals. They then send the same load with nothing broken and expect 200 and exactly one write,
// which shows the refusals came from the rules themselves and not from a setup that fails anyway.
TEST(firtune, refuses_what_the_rules_forbid_and_writes_nothing)
{
	// The port is checked before any call. A port of 0 or less would mean the server never came
	// up, and every case below would fail for that reason alone.
	server s({"-d", "/dev/pcmx.ctl"});
	ASSERT_GT(s.port, 0);
	// The baseline body is channel 0 with a one-line layout. Most cases reuse it unchanged and
	// vary only a header, the method or the path, so the rule they break is the only difference.
	std::string load = R"({"channels":[0],"layout":"100 2\n"})";
	// The port is kept as text because several Host values in the cases are built as name plus ":"
	// plus this port.
	std::string port = std::to_string(s.port);
	// Each case gives a label printed on failure, the request to send and the expected status. The
	// case names show how the headers are meant: "no token" pairs Authorization with an empty
	// value, and "two hosts" uses the key "Host+".
	struct refused {
		const char *what;
		std::string method, path, body;
		std::map<std::string, std::string> headers;
		int status;
	} cases[] = {
	        {"wrong host", "POST", "/api/load", load, {{"Host", "example.org:" + port}}, 421},
	        {"rebinding name",
	         "POST",
	         "/api/load",
	         load,
	         {{"Host", "rebind.example:" + port}},
	         421},
	        {"host without port", "POST", "/api/load", load, {{"Host", "127.0.0.1"}}, 421},
	        {"two hosts", "POST", "/api/load", load, {{"Host+", "localhost:" + port}}, 421},
	        {"no token", "POST", "/api/load", load, {{"Authorization", ""}}, 401},
	        {"measure from elsewhere",
	         "POST",
	         "/api/measure",
	         R"({"channel":0})",
	         {{"Origin", "http://example.org"}},
	         403},
	        {"cancel without token",
	         "DELETE",
	         "/api/measure/1",
	         "{}",
	         {{"Authorization", ""}},
	         401},
	        {"wrong token",
	         "POST",
	         "/api/load",
	         load,
	         {{"Authorization", "Bearer " + std::string(64, '0')}},
	         401},
	        {"token prefix",
	         "POST",
	         "/api/load",
	         load,
	         {{"Authorization", "Bearer " + s.token.substr(0, 10)}},
	         401},
	        {"token on the page only",
	         "GET",
	         "/api/device",
	         "",
	         {{"Authorization", "Basic x"}},
	         401},
	        {"cross origin",
	         "POST",
	         "/api/load",
	         load,
	         {{"Origin", "http://example.org"}},
	         403},
	        {"no origin", "POST", "/api/load", load, {{"Origin", ""}}, 403},
	        {"a cancel without origin", "DELETE", "/api/measure/1", "", {{"Origin", ""}}, 403},
	        {"a number beyond any double",
	         "POST",
	         "/api/design",
	         R"({"layout":"1 1","x":1e400})",
	         {},
	         422},
	        {"a save without origin", "PUT", "/api/profile", "{}", {{"Origin", ""}}, 403},
	        {"text/plain", "POST", "/api/load", load, {{"Content-Type", "text/plain"}}, 415},
	        {"form",
	         "POST",
	         "/api/load",
	         load,
	         {{"Content-Type", "application/x-www-form-urlencoded"}},
	         415},
	        {"oversize body", "POST", "/api/load", "", {{"Content-Length", "300000"}}, 413},
	        {"unknown path", "POST", "/api/loads", load, {}, 404},
	        {"dot dot", "GET", "/../etc/passwd", "", {}, 404},
	        {"encoded dot dot", "GET", "/%2e%2e/%2e%2e/etc/passwd", "", {}, 404},
	        {"page path", "GET", "/index.html/../../CMakeLists.txt", "", {}, 404},
	        {"wrong method", "GET", "/api/load", "", {}, 405},
	        {"unknown field",
	         "POST",
	         "/api/load",
	         R"({"channels":[0],"layout":"","x":1})",
	         {},
	         400},
	        {"malformed", "POST", "/api/load", R"({"channels":[0],)", {}, 400},
	        {"channel as text",
	         "POST",
	         "/api/load",
	         R"({"channels":["0"],"layout":""})",
	         {},
	         400},
	        {"channel the part lacks",
	         "POST",
	         "/api/load",
	         R"({"channels":[0,2],"layout":""})",
	         {},
	         422},
	        {"negative channel", "POST", "/api/off", R"({"channels":[-1]})", {}, 422},
	        {"layout refused",
	         "POST",
	         "/api/load",
	         R"({"channels":[0],"layout":"100 2\n50 x\n"})",
	         {},
	         422},
	        {"layout too long",
	         "POST",
	         "/api/load",
	         R"({"channels":[0],"layout":")" + std::string(65535, '1') + "\"}",
	         {},
	         422},
	        {"encoded NUL", "GET", "/style.css%00.js", "", {}, 404},
	        {"encoded letter", "GET", "/style%2ecss", "", {}, 404},
	        // Refused on the headers: the body announced is never waited for.
	        {"tokenless import",
	         "POST",
	         "/api/import",
	         "",
	         {{"Authorization", ""}, {"Content-Length", "10000000"}},
	         401},
	        {"wrong host with a body",
	         "POST",
	         "/api/import",
	         "",
	         {{"Host", "example.org:" + port}, {"Content-Length", "10000000"}},
	         421},
	        {"peak gain over the limit",
	         "POST",
	         "/api/load",
	         R"({"channels":[0,1],"layout":"90.82 82.2243\n"})",
	         {},
	         422},
	};
	// Each refusal is checked beyond its status. Its head must carry no Access-Control- header at
	// all and must carry nosniff, so error answers grant no cross-origin access and keep the same
	// content-type protection as successful ones.
	for (const refused &c : cases) {
		reply r = call(s, c.method, c.path, c.body, c.headers);
		EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head << "\n" << r.body;
		EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos) << c.what;
		EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff"), std::string::npos)
		        << c.what;
	}
	// The peak-gain case is sent again here to pin its whole body. That body is a one-field JSON
	// object ending in a newline, and it names both the measured peak (+38.3 dB) and the default
	// limit (+12 dB).
	EXPECT_EQ(
	        call(s, "POST", "/api/load", R"({"channels":[0],"layout":"90.82 82.2243\n"})").body,
	        "{\"error\":\"peak gain +38.3 dB exceeds the limit of +12 dB\"}\n");
	// None of the requests above may have reached the device. An empty list of journal writes is
	// the proof that every refusal happened before anything was written.
	EXPECT_TRUE(journal_writes(read_file(s.journal.path)).empty());

	// The same request with every rule kept writes: the refusals above were
	// refusals of the rule each one broke.
	EXPECT_EQ(call(s, "POST", "/api/load", load).status, 200);
	// Exactly one write, for channel 0, from this single accepted load.
	EXPECT_EQ(journal_writes(read_file(s.journal.path)).size(), 1u);
	// The server must shut down with a stop result of 0 after serving refusals and a write.
	EXPECT_EQ(s.stop(), 0);
}

// A connection to port, or -1.
int connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	// sin_port is in network byte order, hence htons; the port must fit in 16 bits.
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// On a failed connect the descriptor is closed here, so callers only ever hold a connected
	// socket or -1.
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Three checks run against one server. First, 40 clients that never finish their headers must not
// block the owner's request. Second, an oversized chunked body must be cut off instead of read to
// its end. Third, clients that trickle header bytes must be closed once the header deadline
// passes, and the server must keep answering afterwards.
TEST(firtune, answers_its_owner_while_other_clients_hold_on)
{
	// -n 512 sets the filter length without opening a device, which is enough for /api/device to
	// answer.
	server s({"-n", "512"});
	ASSERT_GT(s.port, 0);
	// This is the Host value the server accepts: the loopback address with its own port.
	std::string own = "127.0.0.1:" + std::to_string(s.port);
	// More slow clients than connections were allowed once, each with
	// headers that never end.
	std::vector<int> slow;
	// Each client sends the request line, a Host line and the start of a header "X: " with no line
	// end. The server is therefore left waiting for more header bytes on every one of these
	// connections.
	for (int i = 0; i < 40; i++) {
		int fd = connect_to(s.port);
		ASSERT_GE(fd, 0);
		std::string part = "GET / HTTP/1.1\r\nHost: " + own + "\r\nX: ";
		send(fd, part.data(), part.size(), MSG_NOSIGNAL);
		slow.push_back(fd);
	}
	auto start = std::chrono::steady_clock::now();
	// This call opens its own connection. It must get an answer even though 40 half-read
	// connections are already held.
	EXPECT_EQ(call(s, "GET", "/api/device", "").status, 200);
	// The 2 s bound shows the owner's request was not queued behind the slow clients.
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

	// A chunked body over the limit is cut off there, not read to its end.
	int fd = connect_to(s.port);
	ASSERT_GE(fd, 0);
	std::string head =
	        "POST /api/load HTTP/1.1\r\nHost: " + own + "\r\nAuthorization: Bearer " + s.token +
	        "\r\nOrigin: http://" + own +
	        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
	send(fd, head.data(), head.size(), MSG_NOSIGNAL);
	// The chunk-size line "10000" is hexadecimal, which is 65536, so it matches the 65536 spaces
	// of payload that follow.
	std::string chunk = "10000\r\n" + std::string(65536, ' ') + "\r\n";
	size_t sent = 0;
	// Once the server stops reading, the socket's send buffer fills and send blocks. The 10 s send
	// timeout makes send return short or fail, and that ends the loop instead of hanging the test.
	timeval limit{10, 0};
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
	// At most 64 << 20 bytes (1024 chunks of 65536) are offered. The loop stops at the first send
	// that does not take a whole chunk.
	while (sent < (size_t{64} << 20) && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) ==
	                                            static_cast<ssize_t>(chunk.size()))
		sent += 65536;
	// Reaching 64 MiB would mean the server read the oversized body to its end instead of cutting
	// it off at its limit.
	EXPECT_LT(sent, size_t{64} << 20);
	close(fd);

	// Headers get 5 s in all, however slowly their bytes come.
	for (int i = 0; i < 7; i++) {
		std::this_thread::sleep_for(std::chrono::seconds(1));
		for (int f : slow)
			send(f, "x", 1, MSG_NOSIGNAL);
	}
	// A connection counts as closed if it becomes readable within 1 s and recv then returns 0 (end
	// of stream) or -1 (an error such as a reset).
	size_t closed = 0;
	for (int f : slow) {
		char c;
		pollfd p{f, POLLIN, 0};
		closed += poll(&p, 1, 1000) == 1 && recv(f, &c, 1, MSG_DONTWAIT) <= 0;
		close(f);
	}
	// Every one of the 40 slow connections must have been closed by the server.
	EXPECT_EQ(closed, slow.size());
	// After shedding the slow clients, the server still answers its owner.
	EXPECT_EQ(call(s, "GET", "/api/device", "").status, 200);
	EXPECT_EQ(s.stop(), 0);
}

// The page is served only at "/" and "/index.html", with or without a query string. The match is
// case-sensitive and a doubled slash is not folded, so those paths fall through to a JSON 404.
// Every answer, 404s included, must carry the security headers. No token is sent, because the page
// itself needs none.
TEST(firtune, page_is_served_by_exact_name_without_the_token)
{
	server s({"-n", "512"});
	struct page_case {
		std::string path;
		int status;
		const char *type;
	} cases[] = {
	        {"/", 200, "text/html"},
	        {"/index.html", 200, "text/html"},
	        {"/INDEX.HTML", 404, "application/json"},
	        {"/index.html?x=1", 200, "text/html"},
	        {"//index.html", 404, "application/json"},
	};
	for (const page_case &c : cases) {
		// The empty Authorization value stands for a request without a token, as in the first
		// test.
		reply r = call(s, "GET", c.path, "", {{"Authorization", ""}});
		EXPECT_EQ(r.status, c.status) << c.path;
		EXPECT_NE(r.head.find(std::string("Content-Type: ") + c.type), std::string::npos)
		        << c.path << "\n"
		        << r.head;
		// The framing and caching headers are checked on the 404s as well as on the page.
		EXPECT_NE(
		        r.head.find("Content-Security-Policy: default-src 'self'; frame-ancestors "
		                    "'none'"),
		        std::string::npos);
		EXPECT_NE(r.head.find("X-Frame-Options: DENY"), std::string::npos);
		EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos);
	}
	// Without a device nothing loads; a design asked to is answered, saying
	// why it was not written.
	EXPECT_EQ(call(s, "POST", "/api/bypass", R"({"channels":[0]})").status, 409);
	// A design that asks to be loaded still succeeds with 200. Its body explains that nothing was
	// written because the server started without a device.
	reply loaded = call(s, "POST", "/api/design", R"({"layout":"100 2\n","load":[0]})");
	EXPECT_EQ(loaded.status, 200);
	EXPECT_NE(loaded.body.find("started without a device"), std::string::npos) << loaded.body;
}

// The steps run in order against one server. After each step, the writes newly added to the
// journal are compared one by one with the channel and layout the step expects, and their taps are
// compared exactly with expected_taps for that layout. A refused step must add no writes at all,
// and a step can also require a phrase in its answer.
TEST(firtune, loads_a_filter_per_channel_as_firload_designs_it)
{
	server s({"-d", "/dev/pcmx.ctl"});
	ASSERT_GT(s.port, 0);
	// These strings are the same texts as inside the step bodies, decoded. They serve as keys for
	// the expected taps, so each write is compared with the design of exactly the text that was
	// sent.
	const std::string left = "60 2\n150 2\n300 1\n", right = "1000 1\n4000 0.5\n";
	struct step {
		const char *path;
		std::string body;
		int status;
		// What the journal gains: channel and the layout written ("" flat),
		// or "off".
		std::vector<std::pair<int, std::string>> writes;
		// The default "" always passes the check below, because find("") returns 0 and never npos.
		const char *says = ""; // in the answer
	} steps[] = {
	        {"/api/load",
	         R"({"channels":[0],"layout":"60 2\n150 2\n300 1\n"})",
	         200,
	         {{0, left}}},
	        {"/api/load",
	         R"({"channels":[1],"layout":"1000 1\n4000 0.5\n"})",
	         200,
	         {{1, right}}},
	        {"/api/bypass", R"({"channels":[0,1]})", 200, {{0, ""}, {1, ""}}},
	        {"/api/off", R"({"channels":[1]})", 200, {{1, "off"}}},
	        {"/api/load",
	         R"({"channels":[0,1],"layout":"60 2\n150 2\n300 1\n"})",
	         200,
	         {{0, left}, {1, left}}},
	        {"/api/load", R"({"channels":[1,5],"layout":"1000 1\n"})", 422, {}},
	        {"/api/load", R"({"channels":[0],"layout":"1000 1\n500 1\n"})", 422, {}},
	        // Minimum phase, then bypass under it: the unit impulse at tap 0.
	        {"/api/load",
	         R"({"channels":[0,1],"layout":"60 2\n150 2\n300 1\n","phase":"minimum"})",
	         200,
	         {{0, "min:" + left}, {1, "min:" + left}}},
	        {"/api/bypass", R"({"channels":[1]})", 200, {{1, "min:"}}},
	        {"/api/bypass", R"({"channels":[1],"phase":"mixed"})", 422, {}},
	        {"/api/design", R"({"layout":"60 2\n","phase":"minimum"})", 200, {}},
	        {"/api/design", R"({"layout":"60 2\n","phase":1})", 400, {}},
	        // One phase for the part: channel 0 holds minimum phase.
	        {"/api/bypass", R"({"channels":[1],"phase":"linear"})", 409, {}, "channel 0 holds"},
	        {"/api/bypass", R"({"channels":[0,1],"phase":"linear"})", 200, {{0, ""}, {1, ""}}},
	        // A design that is also written: Live's one request.
	        {"/api/design",
	         R"({"layout":"1000 1\n4000 0.5\n","load":[0,1]})",
	         200,
	         {{0, right}, {1, right}},
	         R"("written":true)"},
	        {"/api/design",
	         R"({"layout":"1000 8\n","load":[0]})",
	         200,
	         {},
	         "exceeds the limit"},
	        {"/api/design", R"({"layout":"1000 1\n","load":[7]})", 422, {}, "no channel 7"},
	        {"/api/design", R"({"layout":"1000 1\n","load":"all"})", 400, {}, "'load'"},
	};
	// Expected taps are computed once per key and reused. Keys are the layout text, "" for flat, a
	// "min:" prefix for minimum phase, and "min:" alone for a minimum-phase bypass.
	std::map<std::string, std::vector<double>> expected;
	// seen is the journal length before the step, so only the writes the step added are compared.
	size_t seen = 0;
	for (const step &st : steps) {
		reply r = call(s, "POST", st.path, st.body);
		EXPECT_EQ(r.status, st.status) << st.path << " " << st.body << "\n" << r.body;
		EXPECT_NE(r.body.find(st.says), std::string::npos) << st.body << "\n" << r.body;
		std::vector<journal_write> all = journal_writes(read_file(s.journal.path));
		// ASSERT is used so that a wrong count stops the test before all[seen + i] could run past
		// the end of the journal.
		ASSERT_EQ(all.size() - seen, st.writes.size()) << st.body;
		for (size_t i = 0; i < st.writes.size(); i++) {
			const journal_write &w = all[seen + i];
			const auto &[channel, layout] = st.writes[i];
			EXPECT_EQ(w.channel, channel) << st.body;
			// An "off" write has no taps to compare, so only its result is checked.
			if (layout == "off") {
				EXPECT_EQ(w.result, "off");
				continue;
			}
			EXPECT_EQ(w.result, "loaded");
			if (!expected.contains(layout))
				expected[layout] = expected_taps(layout);
			// With -d, the length comes from the device, and every write here is expected to be
			// 512 taps long.
			ASSERT_EQ(w.taps.size(), 512u);
			// A minimum-phase bypass is the unit impulse: tap 0 is 1.0 and the other 511 taps are
			// exactly zero.
			if (layout == "min:") {
				EXPECT_EQ(w.taps[0], 1.0);
				EXPECT_EQ(std::count(w.taps.begin(), w.taps.end(), 0.0), 511);
			}
			// The taps are compared exactly, with no tolerance, so the server's design must match
			// expected_taps bit for bit.
			EXPECT_EQ(w.taps, expected[layout])
			        << "channel " << channel << ": " << layout;
		}
		seen = all.size();
	}
	EXPECT_EQ(s.stop(), 0);
}

// Each case writes its profile into a fresh temporary folder and runs firtune --apply on it. Where
// it fails, the exit status separates two kinds of error. 65 is used for profile errors found
// before anything is written; 70 is used when the device or part refuses. The loaded writes must
// match the expected channels and taps, and after any 70 every channel written earlier must have
// been switched off again.
TEST(firtune, apply_loads_a_profile_or_refuses_it_where_it_is_bad)
{
	// The right file starts with three extra bytes before its layout line. The two-channel case
	// still expects the taps of "2000 0.5\n" alone for channel 1, so those bytes must not reach
	// the design.
	const std::string left = "60 2\n150 2\n", right = "\xef\xbb\xbf"
	                                                  "2000 0.5\n";
	// env is the environment firtune runs under; most cases use small. message is looked for in
	// standard error. written lists, in order, each channel loaded and the layout text its taps
	// must equal.
	struct apply_case {
		const char *what;
		std::string profile;
		env_list env;
		int status;
		std::string message; // in standard error; "" for none
		std::vector<std::pair<int, std::string>> written;
	} cases[] = {
	        {"two channels",
	         "# room\ndevice /dev/pcmx.ctl\nwhat tx_dev\npart 0\nchannel 0 left.eq\nchannel 1 "
	         "right.eq\n",
	         small,
	         0,
	         "",
	         {{0, left}, {1, "2000 0.5\n"}}},
	        {"a comment after a file's name",
	         "device /dev/pcmx.ctl # the DSP\nchannel 0 left.eq   # left speaker\n",
	         small,
	         0,
	         "",
	         {{0, left}}},
	        {"a channel the device refuses",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nchannel 1 right.eq\n",
	         {{"FIRLOAD_SIM_LENGTH", "512"}, {"FIRLOAD_SIM_FAIL", "write@1"}},
	         70,
	         "firtune: channel 1: right.eq: Cannot set FIR filter on channel",
	         {{0, left}}},
	        {"a channel the part lacks",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nchannel 2 right.eq\n",
	         small,
	         70,
	         "firtune: channel 2: right.eq: part 0 has no channel 2 (it has 2)",
	         {}},
	        {"unknown keyword",
	         "device /dev/pcmx.ctl\nchanel 0 left.eq\n",
	         small,
	         65,
	         "room.profile:2: unknown keyword 'chanel'",
	         {}},
	        {"channel twice",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nchannel 0 right.eq\n",
	         small,
	         65,
	         "room.profile:3: channel 0 given twice",
	         {}},
	        {"missing layout",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nchannel 1 gone.eq\n",
	         small,
	         65,
	         "room.profile:3: gone.eq: No such file or directory",
	         {}},
	        {"no device",
	         "# room\nchannel 0 left.eq\n",
	         small,
	         65,
	         "room.profile:2: no device line",
	         {}},
	        {"the audio side, measurements kept",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\naudio /dev/dsp\nrecord 0\nloopback "
	         "1\nmeasurement 0 a.txt\nmeasurement 0 b.txt\n",
	         small,
	         0,
	         "",
	         {{0, left}}},
	        {"microphone on the loopback",
	         "device /dev/pcmx.ctl\nrecord 1\nloopback 1\nchannel 0 left.eq\n",
	         small,
	         65,
	         "room.profile:3: record and loopback name the same channel",
	         {}},
	        {"a third measurement",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nmeasurement 0 a.txt\nmeasurement 0 "
	         "b.txt\nmeasurement 0 c.txt\n",
	         small,
	         65,
	         "room.profile:5: channel 0 has its two measurements already",
	         {}},
	        {"bad target",
	         "device /dev/pcmx.ctl\nwhat tx\nchannel 0 left.eq\n",
	         small,
	         65,
	         "room.profile:2: what must be",
	         {}},
	        {"layout refused",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nchannel 1 bad.eq\n",
	         small,
	         65,
	         "room.profile:3: bad.eq:2: ",
	         {}},
	        {"no such device",
	         "device /dev/nothing\nchannel 0 left.eq\n",
	         small,
	         70,
	         "Cannot open DSP device",
	         {}},
	        {"two channels, one file",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nchannel 1 ./left.eq\n",
	         small,
	         65,
	         "room.profile:3: channel 1 uses ./left.eq, which channel 0 uses too",
	         {}},
	        {"peak gain over the limit",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nchannel 1 loud.eq\n",
	         small,
	         65,
	         "room.profile:3: loud.eq: peak gain +38.3 dB exceeds the limit of +12 dB; "
	         "nothing written",
	         {}},
	        {"the profile raises the limit",
	         "device /dev/pcmx.ctl\nchannel 0 lifted.eq\nmax-gain 24\n",
	         small,
	         0,
	         "",
	         {{0, "90.82 12\n"}}},
	        {"a limit above the bound",
	         "device /dev/pcmx.ctl\nchannel 0 loud.eq\nmax-gain 40\n",
	         small,
	         65,
	         "room.profile:3: max-gain must be a number of dB from 0 to 24",
	         {}},
	        {"minimum phase",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nphase minimum\n",
	         small,
	         0,
	         "",
	         {{0, "min:" + left}}},
	        {"bad phase",
	         "device /dev/pcmx.ctl\nchannel 0 left.eq\nphase least\n",
	         small,
	         65,
	         "room.profile:3: phase must be linear or minimum, not 'least'",
	         {}},
	        {"control characters",
	         "device /dev/pcmx.ctl\nchan\033[2J\a 0 left.eq\n",
	         small,
	         65,
	         "room.profile:2: unknown keyword 'chan\\033[2J\\a'\n",
	         {}},
	};
	for (const apply_case &c : cases) {
		// mkdtemp fills in the Xs in place. The buffer therefore holds the real name used for
		// cleanup at the end of each case.
		char folder[] = "/tmp/firtune-test-XXXXXX";
		ASSERT_NE(mkdtemp(folder), nullptr);
		std::string dir = folder;
		// The whole text is written in one write call, and a short write fails the assertion.
		auto put = [&](const std::string &name, const std::string &text) {
			int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
			              0644);
			ASSERT_EQ(write(fd, text.data(), text.size()),
			          static_cast<ssize_t>(text.size()));
			close(fd);
		};
		put("left.eq", left);
		put("right.eq", right);
		put("bad.eq", "100 1\n50 1\n");
		put("loud.eq", "90.82 82.2243\n");
		put("lifted.eq", "90.82 12\n");
		put("room.profile", c.profile);
		// Applied through a link from another folder: the layouts are
		// beside the file it leads to.
		ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0755), 0);
		// The link lives in dir/etc, while the layouts live in dir. Relative layout names in the
		// profile can only be found if firtune resolves them beside the link's target, so every
		// passing case proves that it does.
		ASSERT_EQ(symlink("../room.profile", (dir + "/etc/room.profile").c_str()), 0);
		run_result r = run_program(FIRTUNE_BINARY, "firtune",
		                           {"--apply", dir + "/etc/room.profile"}, "", c.env);
		EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
		if (!c.message.empty()) {
			EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n"
			                                                    << r.err;
		}
		// Only "loaded" writes are compared. The "off" writes made while switching channels back
		// off are checked separately below.
		std::vector<journal_write> writes;
		for (const journal_write &w : journal_writes(r.journal))
			if (w.result == "loaded")
				writes.push_back(w);
		ASSERT_EQ(writes.size(), c.written.size()) << c.what;
		for (size_t i = 0; i < writes.size(); i++) {
			EXPECT_EQ(writes[i].channel, c.written[i].first) << c.what;
			EXPECT_EQ(writes[i].taps, expected_taps(c.written[i].second)) << c.what;
			// Standard output must have a "channel N: " line for each channel written.
			EXPECT_NE(
			        r.out.find("channel " + std::to_string(c.written[i].first) + ": "),
			        std::string::npos);
		}
		// A profile that failed half-way leaves none of its channels on.
		std::vector<journal_write> all = journal_writes(r.journal);
		// Take "a channel the device refuses": channel 0 is written, then the write to channel 1
		// fails. Channel 0's last journal entry must then be "off", and standard error must report
		// that it was switched off again.
		for (const auto &[channel, layout] : c.written)
			if (c.status == 70) {
				auto last = std::find_if(all.rbegin(), all.rend(),
				                         [&](const journal_write &w) {
					                         return w.channel == channel;
				                         });
				EXPECT_EQ(last->result, "off") << c.what;
				EXPECT_NE(r.err.find("channel " + std::to_string(channel) +
				                     ": switched off again"),
				          std::string::npos);
			}
		// Unlinking etc/room.profile removes only the link. The profile it pointed to is removed
		// by its own name in the same list.
		for (const char *name : {"left.eq", "right.eq", "bad.eq", "loud.eq", "lifted.eq",
		                         "room.profile", "etc/room.profile"})
			unlink((dir + "/" + name).c_str());
		rmdir((dir + "/etc").c_str());
		rmdir(folder);
	}
}

// Profiles are saved through PUT /api/profile. Each channel's layout goes into a file named from
// the profile's stem, such as room.ch0.eq, and the profile lines point at those files. A refused
// save must leave every file as it was. The test also covers a file edited by hand while firtune
// runs, a mismatch of target, and a default file name that another channel already uses. Finally,
// --apply must load what was saved.
TEST(firtune, saves_a_profile_that_apply_loads_again)
{
	char folder[] = "/tmp/firtune-test-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	std::string dir = folder, path = dir + "/room.profile";
	struct save {
		std::string body;
		int status;
		// An empty string here means the profile must be unchanged from the previous step.
		std::string profile; // the profile file afterwards
	} saves[] = {
	        {R"({"channels":{"0":"60 2\n150 2\n","1":"2000 0.5"}})", 200,
	         "device /dev/pcmx.ctl\nwhat tx_dev\npart 0\nchannel 0 room.ch0.eq\n"
	         "channel 1 room.ch1.eq\n"},
	        // Refused whole: neither file changes.
	        {R"({"channels":{"0":"100 1\n","1":"100 1\n50 1\n"}})", 422, ""},
	        {R"({"channels":{"7":"100 1\n"}})", 422, ""},
	        {R"({"channels":{"0":1}})", 400, ""},
	        // Channel 1 is not in the request: its line and file stay.
	        {R"({"channels":{"0":"60 2\n150 2\n"}})", 200, ""},
	        {R"({"channels":{"0":"60 2\n","00":"60 2\n"}})", 422, ""},
	        {R"({"channels":{},"replace_settings":"yes"})", 400, ""},
	        // The phase of the whole profile: a line once minimum, kept after.
	        {R"({"channels":{},"phase":"minimum"})", 200,
	         "device /dev/pcmx.ctl\nwhat tx_dev\npart 0\nchannel 0 room.ch0.eq\n"
	         "channel 1 room.ch1.eq\nphase minimum\n"},
	        {R"({"channels":{},"phase":"sideways"})", 422, ""},
	        {R"({"channels":{},"phase":"linear"})", 200,
	         "device /dev/pcmx.ctl\nwhat tx_dev\npart 0\nchannel 0 room.ch0.eq\n"
	         "channel 1 room.ch1.eq\nphase linear\n"},
	};
	// What a save killed half-way left: removed by the next save; a name
	// of another pattern is not.
	std::string stale = dir + "/.room.profile.Ab3dE6g8", other = dir + "/.room.profile.kept";
	// Both are created empty before the server starts.
	for (const std::string &name : {stale, other})
		close(open(name.c_str(), O_WRONLY | O_CREAT, 0600));
	{
		// The profile path is passed as the last argument. No file exists at that path until the
		// first save.
		server s({"-d", "/dev/pcmx.ctl", path});
		ASSERT_GT(s.port, 0);
		// last carries the most recent expected profile forward through the steps whose expected
		// text is empty.
		std::string last;
		for (const save &c : saves) {
			reply r = call(s, "PUT", "/api/profile", c.body);
			EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.body;
			if (!c.profile.empty())
				last = c.profile;
			// The file is compared after every step, which is how a refused save is shown to leave
			// the profile byte for byte as it was.
			EXPECT_EQ(read_file(path), last) << c.body;
		}
		// The save stored "2000 0.5" with a newline added. Later saves that omitted channel 1 left
		// the file alone.
		EXPECT_EQ(read_file(dir + "/room.ch1.eq"), "2000 0.5\n");
		// GET returns each channel's layout text and the phase that the last save set.
		std::string got = call(s, "GET", "/api/profile", "").body;
		EXPECT_NE(got.find(R"("1":"2000 0.5\n")"), std::string::npos);
		EXPECT_NE(got.find(R"("phase":"linear")"), std::string::npos) << got;
		EXPECT_NE(call(s, "GET", "/api/device", "").body.find(R"("phase":"linear")"),
		          std::string::npos);
		// Edited by hand while firtune runs: a save is refused until the
		// page reads it again (its GET) or says to replace it.
		struct hand_edit {
			// added is appended to the profile before the save, and body is the save's request.
			// read_again issues a GET before the save. kept is whether "max-gain 9" must still be
			// in the file afterwards.
			const char *added, *body; // to the file; the save's
			bool read_again;
			int status;
			bool kept; // the hand edit is in the file afterwards
		} edits[] = {
		        {"max-gain 9 # quieter\n", R"({"channels":{}})", false, 409, true},
		        {"", R"({"channels":{},"replace_changed":true})", false, 200, false},
		        {"max-gain 9 # quieter\n", R"({"channels":{}})", true, 200, true},
		};
		for (const hand_edit &e : edits) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			// The line is appended behind the server's back, the way a hand edit would be.
			if (*e.added != '\0')
				std::ofstream(path, std::ios::app) << e.added;
			// The GET makes the server read the file again, so the next save no longer conflicts
			// with it.
			if (e.read_again) {
				ASSERT_EQ(call(s, "GET", "/api/profile", "").status, 200);
			}
			reply r = call(s, "PUT", "/api/profile", e.body);
			EXPECT_EQ(r.status, e.status) << r.body;
			if (e.status == 409) {
				EXPECT_NE(r.body.find("the profile changed on disk since firtune "
				                      "read it"),
				          std::string::npos);
			}
			// In the first round the save is refused, so the edit stays. In the second,
			// replace_changed overwrites the file and drops the edit. In the third, the edit is
			// added again and read through GET before saving, so the save keeps it.
			EXPECT_EQ(read_file(path).find("max-gain 9") != std::string::npos, e.kept)
			        << read_file(path);
		}
		// Saving a profile never writes to the device; only loads do.
		EXPECT_TRUE(journal_writes(read_file(s.journal.path)).empty());
		EXPECT_EQ(s.stop(), 0);
	}
	// A save removed the stale temporary file. The other name was left alone, so it still exists
	// and unlink succeeds.
	EXPECT_NE(access(stale.c_str(), F_OK), 0);
	EXPECT_EQ(unlink(other.c_str()), 0);
	{
		// Another target than the profile's: said, and kept on a save.
		server s({"-d", "/dev/pcmx.ctl", "-w", "rx_dev", path});
		ASSERT_GT(s.port, 0);
		EXPECT_NE(call(s, "GET", "/api/profile", "")
		                  .body.find("the profile names what tx_dev, firtune runs with -w "
		                             "rx_dev"),
		          std::string::npos);
		std::string before = read_file(path);
		EXPECT_EQ(call(s, "PUT", "/api/profile", R"({"channels":{}})").status, 200);
		EXPECT_EQ(read_file(path), before);
	}
	{
		// A new channel's default file is one another channel uses.
		std::string shared = dir + "/shared.profile";
		for (const auto &[name, text] :
		     {std::pair<std::string, std::string>{shared, "channel 0 shared.ch1.eq\n"},
		      {dir + "/shared.ch1.eq", "100 1\n"}}) {
			int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			ASSERT_EQ(write(fd, text.data(), text.size()),
			          static_cast<ssize_t>(text.size()));
			close(fd);
		}
		// No device is opened here, because the conflict is found before anything is written.
		server s({"-n", "512", shared});
		ASSERT_GT(s.port, 0);
		reply saved = call(s, "PUT", "/api/profile", R"({"channels":{"1":"100 2\n"}})");
		EXPECT_EQ(saved.status, 422);
		EXPECT_NE(saved.body.find("channel 1 uses shared.ch1.eq, which channel 0 uses too"),
		          std::string::npos)
		        << saved.body;
		EXPECT_EQ(read_file(dir + "/shared.ch1.eq"), "100 1\n");
		unlink(shared.c_str());
		unlink((dir + "/shared.ch1.eq").c_str());
	}
	// With no server running, applying the saved profile writes both channels. Their taps must
	// equal firload_taps for the texts saved earlier.
	run_result r = run_program(FIRTUNE_BINARY, "firtune", {"--apply", path}, "", small);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "channel 0: room.ch0.eq, 512 taps, written\n"
	                 "channel 1: room.ch1.eq, 512 taps, written\n");
	std::vector<journal_write> w = journal_writes(r.journal);
	ASSERT_EQ(w.size(), 2u);
	EXPECT_EQ(w[0].taps, firload_taps("60 2\n150 2\n"));
	EXPECT_EQ(w[1].taps, firload_taps("2000 0.5\n"));
	for (const char *name : {"/room.profile", "/room.ch0.eq", "/room.ch1.eq"})
		unlink((dir + name).c_str());
	// rmdir succeeds only on an empty folder. That shows the saves created no files beyond those
	// unlinked above.
	EXPECT_EQ(rmdir(folder), 0) << "a file was left behind";
}

// Each bad start must end with its status and its exact message. 64 is for misused options, 65 for
// a bad profile and 70 for a device or part it cannot use. Nothing may go to standard output, and
// nothing may be written.
TEST(firtune, refuses_to_start_on_what_it_cannot_serve)
{
	temp_file bad_profile("device /dev/pcmx.ctl\nchannel 0\n");
	struct start {
		std::vector<std::string> args;
		env_list env;
		int status;
		std::string message;
	} cases[] = {
	        {{"-d", "/dev/pcmx.ctl"},
	         {{"FIRLOAD_SIM_CHANNELS", "65"}},
	         70,
	         "firtune: /dev/pcmx.ctl: part 0 answers filter reads for 64 channels and more; "
	         "give "
	         "its number of channels with -c\n"},
	        {{"-d", "/dev/pcmx.ctl"},
	         {{"FIRLOAD_SIM_LENGTH", "0"}},
	         70,
	         "firtune: Invalid filter length\n"},
	        {{"-d", "/dev/pcmx.ctl"},
	         {{"FIRLOAD_SIM_FAIL", "info"}},
	         70,
	         "firtune: /dev/pcmx.ctl: Cannot read part information: Input/output error\n"},
	        {{"-d", "/dev/other.ctl"},
	         {},
	         70,
	         "firtune: /dev/other.ctl: Cannot open DSP device: No such file or directory\n"},
	        {{"-n", "512", bad_profile.path},
	         {},
	         65,
	         "firtune: " + bad_profile.path + ":2: channel 0 needs a layout file\n"},
	        {{"-d", "/dev/pcmx.ctl", "-r", "44100"},
	         {},
	         64,
	         "firtune: -d takes the rate and length from the device; drop -r and -n\n"},
	        {{"--max-gain", "24.5"},
	         {},
	         64,
	         "firtune: max-gain must be a number of dB from 0 to 24: 24.5\n"},
	};
	for (const start &c : cases) {
		run_result r = run_program(FIRTUNE_BINARY, "firtune", c.args, "", c.env, 20);
		EXPECT_EQ(r.status, c.status) << c.message;
		// When standard error has no "usage:", find returns npos and substr keeps the whole text.
		// The expected message must then be the entire standard error; otherwise it must be
		// everything before the usage text.
		EXPECT_EQ(r.err.substr(0, r.err.find("usage:")), c.message);
		EXPECT_EQ(r.out, "");
		// Even the refused starts that did reach the device must not write a filter.
		EXPECT_TRUE(journal_writes(r.journal).empty());
	}
}

// Each import body goes through POST /api/import. A successful answer must contain a layout that
// POST /api/design accepts as it stands, which ties the importers' output to the designer's input.
TEST(firtune, imports_through_the_importers_into_layouts_it_designs)
{
	server s({"-n", "512"});
	std::string measurement = read_file(FIRLOAD_EXAMPLES "/rew-measurement.txt");
	std::string quoted;
	// Newlines, carriage returns and tabs are turned into JSON escapes so the measurement file
	// fits inside a JSON string. No other character is escaped.
	for (char c : measurement)
		quoted += c == '\n'   ? std::string("\\n")
		          : c == '\r' ? std::string("\\r")
		          : c == '\t' ? std::string("\\t")
		                      : std::string(1, c);
	struct import_case {
		std::string body;
		int status;
		std::string found; // in the answer
	} cases[] = {
	        {R"({"text":"Preamp: -3 dB\nFilter 1: ON PK Fc 100 Hz Gain 3 dB Q 1\n","format":null})",
	         200, R"("notes":[)"},
	        {R"({"text":")" + quoted +
	                 R"(","format":"rew","options":{"range":[20,2000],"smooth":3}})",
	         200, R"("measurement":{"frequency_hz":[)"},
	        {R"({"text":")" + quoted + R"(","format":"rew","options":{"range":"20:2000"}})",
	         200, R"("measurement":{"frequency_hz":[)"},
	        {R"({"text":"Filter 1: ON PK Fc x Hz","format":"eqapo"})", 422, R"("line":1)"},
	        {R"({"text":"100 2\n","format":"mp3"})", 400, "format"},
	        {R"({"text":")" + quoted + R"(","format":"rew","options":{"range":[2000,20]}})",
	         422, "range"},
	        {R"({"text":")" + quoted + R"(","format":"rew","options":{"gain":1}})", 400,
	         "gain"},
	        {R"({"text":"1\u00000\u0000 \u00002\u0000","format":null})", 422, "UTF-16"},
	};
	// Failed imports only have their status and found text checked; the layout round trip runs
	// only on 200.
	for (const import_case &c : cases) {
		reply r = call(s, "POST", "/api/import", c.body);
		EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << "\n" << r.body;
		EXPECT_NE(r.body.find(c.found), std::string::npos) << r.body.substr(0, 200);
		if (r.status != 200)
			continue;
		// The layout is one the designer takes.
		size_t start = r.body.find(R"("layout":)") + 9;
		size_t end = r.body.find(R"(","measurement")", start);
		// The answer must have a measurement field right after the layout, otherwise the cut above
		// has no end.
		ASSERT_NE(end, std::string::npos) << r.body.substr(0, 200);
		std::string layout = r.body.substr(start, end + 1 - start);
		// The layout is pasted as a quoted JSON string, exactly as the import returned it.
		EXPECT_EQ(call(s, "POST", "/api/design", R"({"layout":)" + layout + "}").status,
		          200);
	}
}

// Each case starts its own server with the paced environment and, if asked, loads the lift on
// channel 0. It then posts a measurement. While the job runs, the server must refuse a second
// measurement and a load to the channel, yet answer a design at once. The journal then shows what
// was written for the measurement and what was put back afterwards.
TEST(firtune, measures_a_channel_and_puts_its_filter_back)
{
	env_list paced = small;
	// This adds one variable to the small environment, leaving the original list as it was.
	paced.emplace_back("FIRLOAD_SIM_DSP_PACE", "1");
	const std::string lift = R"({"channels":[0],"layout":"20 2\n20000 2\n"})";
	struct measure_case {
		const char *name;
		bool audio;               // -D /dev/dsp
		bool loaded_first;        // channel 0 holds the lift before
		std::string body;         // of the POST
		int status;               // of the POST
		int cancel_ms;            // DELETE this long after; -1: never
		const char *state;        // at the end
		const char *last_written; // channel 0's last write: lift, flat, none
		double lift_db;           // the level at 1 kHz above the flat one's
	} cases[] = {
	        {"flat, filter put back", true, true, R"({"channel":0,"seconds":2})", 202, -1,
	         "done", "lift", 0},
	        {"through the filter", true, true, R"({"channel":0,"seconds":2,"with":"loaded"})",
	         202, -1, "done", "none", 6.02},
	        {"never loaded: left flat", true, false, R"({"channel":0,"seconds":2})", 202, -1,
	         "done", "flat", 0},
	        {"cancelled, filter put back", true, true, R"({"channel":0,"seconds":5})", 202, 300,
	         "cancelled", "lift", 0},
	        {"too loud", true, true, R"({"channel":0,"level_dbfs":-2.9})", 422, -1, "", "none",
	         0},
	        {"no channel 2", true, true, R"({"channel":2})", 422, -1, "", "none", 0},
	        {"no audio device", false, true, R"({"channel":0})", 409, -1, "", "none", 0},
	};
	// The first finished measurement sets the reference level at 1 kHz, and it is a flat one. The
	// "through the filter" case then expects +6.02 dB above it, which is 20·log10(2), a doubling
	// of amplitude.
	double flat_db = NAN;
	for (const measure_case &c : cases) {
		std::vector<std::string> args = {"-d", "/dev/pcmx.ctl"};
		// -D adds the audio device. Without it, a measurement is refused with 409.
		if (c.audio)
			args.insert(args.end(), {"-D", "/dev/dsp"});
		server s(args, paced);
		ASSERT_GT(s.port, 0) << c.name;
		if (c.loaded_first) {
			ASSERT_EQ(call(s, "POST", "/api/load", lift).status, 200);
		}
		// before is counted after the lift load, so "after" below holds only the writes the
		// measurement caused.
		size_t before = journal_writes(read_file(s.journal.path)).size();
		reply r = call(s, "POST", "/api/measure", c.body);
		ASSERT_EQ(r.status, c.status) << c.name << "\n" << r.body;
		if (c.status == 202) {
			// parse is called with exceptions off, and value("id", 0) gives 0 when the body lacks
			// an id.
			int id = nlohmann::json::parse(r.body, nullptr, false).value("id", 0);
			// While it plays: a second one and a write to its channel are
			// refused, a design is answered at once.
			EXPECT_EQ(call(s, "POST", "/api/measure", R"({"channel":1})").status, 409)
			        << c.name;
			EXPECT_EQ(call(s, "POST", "/api/load", lift).status, 409) << c.name;
			auto t0 = std::chrono::steady_clock::now();
			EXPECT_EQ(call(s, "POST", "/api/design", R"({"layout":"100 2\n"})").status,
			          200);
			// The design must answer within 500 ms while the sweep plays. It must not wait for the
			// measurement job.
			EXPECT_LT(std::chrono::steady_clock::now() - t0,
			          std::chrono::milliseconds(500))
			        << c.name;
			// The DELETE answers 202 with the state "cancelling" at once. The job itself ends
			// later, in the state "cancelled".
			if (c.cancel_ms >= 0) {
				std::this_thread::sleep_for(std::chrono::milliseconds(c.cancel_ms));
				// Answered at once; the job then stops and puts the filter back.
				reply d =
				        call(s, "DELETE", "/api/measure/" + std::to_string(id), "");
				EXPECT_EQ(d.status, 202) << d.body;
				EXPECT_NE(d.body.find(R"("state":"cancelling")"),
				          std::string::npos);
			}
			nlohmann::json m = measured(s, id);
			ASSERT_TRUE(m.is_object()) << c.name;
			EXPECT_EQ(m.value("state", ""), c.state) << c.name << "\n" << m.dump();
			if (m["state"] == "done") {
				// The flat filter of 512 taps delays by 256 samples, the
				// stand-in by 96 + 144.
				EXPECT_NEAR(m["delay_ms"].get<double>(), (256 + 240) / 48.0, 0.05);
				EXPECT_GT(m["snr_db"].get<double>(), 50) << c.name;
				EXPECT_NE(m["rew"].get<std::string>().find("Freq(Hz)"),
				          std::string::npos);
				// Only finished measurements have a level to compare. The cancelled and refused
				// cases skip this block.
				double at = level_at(m, 1000);
				if (std::isnan(flat_db))
					flat_db = at;
				EXPECT_NEAR(at - flat_db, c.lift_db, 0.1) << c.name;
			}
		}
		std::vector<journal_write> writes = journal_writes(read_file(s.journal.path));
		std::vector<journal_write> after(writes.begin() + static_cast<long>(before),
		                                 writes.end());
		// The last write of the measurement is classed as "lift" when a lift was loaded first and
		// its taps equal the journal's first write, which is that lift load. Any other write is
		// classed as "flat", and no write at all stays "none".
		std::string last = "none";
		if (!after.empty())
			last = after.back().taps == writes.front().taps && c.loaded_first ? "lift"
			                                                                  : "flat";
		EXPECT_EQ(last, c.last_written) << c.name;
		if (!after.empty()) {
			EXPECT_EQ(after.back().channel, 0);
			// The measurement first writes a flat filter of the same 512 taps: 511 zeros and a
			// single non-zero tap.
			EXPECT_EQ(after.front().taps.size(), 512u);
			// The flat filter of the same length played the sweep.
			EXPECT_EQ(std::count(after.front().taps.begin(), after.front().taps.end(),
			                     0.0),
			          511)
			        << c.name;
		}
		// A load of what was loaded last, while channel 1 is measured
		// through the flat filter designed for it, writes that again.
		if (c.status == 202 && c.loaded_first) {
			// The lift is loaded again first, so it is the last thing channel 0 was given before
			// channel 1 is measured.
			ASSERT_EQ(call(s, "POST", "/api/load", lift).status, 200) << c.name;
			reply other =
			        call(s, "POST", "/api/measure", R"({"channel":1,"seconds":2})");
			ASSERT_EQ(other.status, 202) << other.body;
			ASSERT_EQ(call(s, "POST", "/api/load", lift).status, 200) << c.name;
			writes = journal_writes(read_file(s.journal.path));
			auto last0 =
			        std::find_if(writes.rbegin(), writes.rend(),
			                     [](const journal_write &w) { return w.channel == 0; });
			ASSERT_NE(last0, writes.rend());
			// Channel 0's latest write must be the lift's taps again. The measurement of channel 1
			// must not have changed or replaced it.
			EXPECT_EQ(last0->taps, writes.front().taps) << c.name;
			// The second job is passed to measured before the server is stopped.
			measured(s,
			         nlohmann::json::parse(other.body, nullptr, false).value("id", 0));
		}
		EXPECT_EQ(s.stop(), 0) << c.name;
	}
}

// A band list (Equalizer APO text) is designed, loaded, exported, saved and
// applied as firdesign designs it; every export is firdesign's file.
TEST(firtune, designs_band_lists_and_exports_as_firdesign_writes)
{
	// The same band list goes through design, export, save, load and --apply. Every export must be
	// byte-identical to the file firdesign writes from that text at length 512 with the sampling
	// method. The taps that are loaded and applied must equal firdesign's text export.
	char folder[] = "/tmp/firtune-test-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	std::string dir = folder, profile = dir + "/bands.profile";
	const std::string bands = "Preamp: -4 dB\nFilter 1: ON PK Fc 1000 Hz Gain 6 dB Q 1.41\n"
	                          "Filter 2: ON LSC Fc 105 Hz Gain 3 dB Q 0.7\n";
	// This is the bands text with each newline written as the JSON escape, for use inside request
	// bodies.
	const std::string json_bands = "Preamp: -4 dB\\nFilter 1: ON PK Fc 1000 Hz Gain 6 dB Q "
	                               "1.41\\nFilter 2: ON LSC Fc 105 Hz Gain 3 dB Q 0.7\\n";
	temp_file source(bands);
	// firdesign's files of the same text, at the same rate and length.
	std::map<std::string, std::string> want;
	// firdesign is run once per export kind: -R for the csv response, -T for the tap files. Each
	// output is read into want and then removed, so the folder ends empty.
	for (const char *ext : {"txt", "f32", "f64", "wav", "csv"}) {
		std::string out = dir + "/want." + ext;
		run_result r =
		        run_program(FIRDESIGN_BINARY, "firdesign",
		                    {"-q", "-n", "512", "-i", "eqapo", "--method", "sampling",
		                     std::string(ext) == "csv" ? "-R" : "-T", out, source.path});
		ASSERT_EQ(r.status, 0) << r.err;
		want[ext] = read_file(out);
		unlink(out.c_str());
	}
	std::string minimum = dir + "/want.min.f64";
	ASSERT_EQ(run_program(FIRDESIGN_BINARY, "firdesign",
	                      {"-q", "-n", "512", "--phase", "minimum", "--method", "sampling",
	                       "-T", minimum, source.path})
	                  .status,
	          0);
	want["min.f64"] = read_file(minimum);
	unlink(minimum.c_str());
	// The profile does not exist yet. The PUT cases below create it together with the channel
	// file.
	server s({"-d", "/dev/pcmx.ctl", profile});
	ASSERT_GT(s.port, 0);
	struct api_case {
		const char *method, *path;
		std::string body;
		int status;
		// A leading '~' means a substring check. Anything else must equal the whole body, as the
		// exports do.
		std::string answer; // the whole answer, or found in it after '~'
	} cases[] = {
	        {"POST", "/api/design", R"({"source":")" + json_bands + R"(","format":"eqapo"})",
	         200, "~\"peak_db\""},
	        {"POST", "/api/design", R"({"source":")" + json_bands + R"("})", 200,
	         "~\"peak_db\""},
	        {"POST", "/api/design", R"({"source":"Filter 1: ON PK Fc 100 Hz Gain 3 dB"})", 422,
	         "~\"line\":1"},
	        {"POST", "/api/design", R"({"source":"100 2","layout":"100 2"})", 400, "~either"},
	        {"POST", "/api/design", R"({"source":"100 2","format":"rew"})", 400, "~format"},
	        {"GET", "/api/device", "", 200, "~\"max_gain_db\":12"},
	        {"POST", "/api/export", R"({"source":")" + json_bands + R"(","what":"taps-txt"})",
	         200, want["txt"]},
	        {"POST", "/api/export", R"({"source":")" + json_bands + R"(","what":"taps-f32"})",
	         200, want["f32"]},
	        {"POST", "/api/export",
	         R"({"source":")" + json_bands + R"(","format":"eqapo","what":"taps-f64"})", 200,
	         want["f64"]},
	        {"POST", "/api/export", R"({"source":")" + json_bands + R"(","what":"taps-wav"})",
	         200, want["wav"]},
	        {"POST", "/api/export",
	         R"({"source":")" + json_bands + R"(","phase":"linear","what":"response-csv"})",
	         200, want["csv"]},
	        {"POST", "/api/export", R"({"source":")" + json_bands + R"(","what":"source"})",
	         200, bands},
	        {"POST", "/api/export", R"({"source":"100 2","what":"taps-mp3"})", 422, "~what"},
	        {"POST", "/api/export", R"({"source":"100 2","what":"source","phase":"sideways"})",
	         422, "~phase"},
	        {"PUT", "/api/profile", R"({"channels":{"0":")" + json_bands + R"("}})", 200,
	         "~bands.ch0.apo.txt"},
	        {"PUT", "/api/profile",
	         R"({"channels":{"1":"Filter 1: ON PK Fc 99999 Hz Gain 1 dB Q 1"}})", 422,
	         "~channel 1"},
	};
	for (const api_case &c : cases) {
		reply r = call(s, c.method, c.path, c.body);
		EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 60) << "\n"
		                              << r.body;
		if (c.answer.starts_with('~'))
			EXPECT_NE(r.body.find(c.answer.substr(1)), std::string::npos)
			        << r.body.substr(0, 200);
		else
			EXPECT_TRUE(r.body == c.answer)
			        << c.path << " " << c.body.substr(c.body.size() - 30);
	}
	// A band list is saved under a name firload does not take for a layout.
	EXPECT_EQ(read_file(dir + "/bands.ch0.apo.txt"), bands);
	std::vector<double> taps;
	// Only values that parse are kept, so the loop stops cleanly at the end of the text.
	// firdesign's text export must give exactly 512 of them.
	for (std::istringstream in(want["txt"]); in;) {
		double v = 0;
		if (in >> v)
			taps.push_back(v);
	}
	ASSERT_EQ(taps.size(), 512u);
	// Loaded and applied: the taps of firdesign -i eqapo.
	EXPECT_EQ(call(s, "POST", "/api/load",
	               R"({"channels":[1],"source":")" + json_bands + R"(","format":"eqapo"})")
	                  .status,
	          200);
	// The only write is this load: the design, export and profile calls above never touched the
	// device.
	std::vector<journal_write> w = journal_writes(read_file(s.journal.path));
	ASSERT_EQ(w.size(), 1u);
	EXPECT_EQ(w[0].taps, taps);
	EXPECT_EQ(s.stop(), 0);
	// The saved profile names only channel 0, because the save for channel 1 was refused. Applying
	// it therefore gives one write, with the same taps.
	run_result r = run_program(FIRTUNE_BINARY, "firtune", {"--apply", profile}, "", small);
	EXPECT_EQ(r.status, 0) << r.err;
	w = journal_writes(r.journal);
	ASSERT_EQ(w.size(), 1u);
	EXPECT_EQ(w[0].taps, taps);
	for (const char *name : {"/bands.profile", "/bands.ch0.apo.txt"})
		unlink((dir + name).c_str());
	// rmdir succeeds only if the profile and its band file were the only files the server left.
	EXPECT_EQ(rmdir(folder), 0) << "a file was left behind";
}

} // namespace

/*
 * Parses and writes back the profile text format, normalises file names for comparison, resolves
 * the profile's real location and reads its layout files. parse_profile walks the text line by
 * line and splits each keyword from its value with word. It refuses unknown keywords, repeats and
 * conflicting files, reporting the line number. profile_text writes the fields back in a fixed
 * keyword order. plain_path supplies the key that catches one file named two ways, and
 * read_profile_layouts loads each channel's layout beside the real profile path through
 * read_text_file, which bounds the read and checks the text.
 */
#include "profile.h"

#include "layout.h"
#include "requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace
{

// The first word of s, taken off its front.
std::string_view word(std::string_view &s)
{
	// Splits at the first blank or tab and trims the remainder, so "0  left.eq" gives "0" and
	// leaves "left.eq"; with no blank, the whole of s is the word and s becomes empty.
	size_t end = s.find_first_of(" \t");
	std::string_view w = s.substr(0, end);
	s = end == std::string_view::npos ? std::string_view{} : trimmed(s.substr(end));
	return w;
}

// Accepts only 0 through high, and every caller passes a high that fits in int32_t, so the
// narrowing is lossless.
bool number(std::string_view text, long long high, int32_t &value)
{
	long long v = 0;
	if (!whole_number(text, 0, high, v))
		return false;
	value = static_cast<int32_t>(v);
	return true;
}

} // namespace

bool parse_profile(std::string_view text, profile &p, import_error &err)
{
	// Starts from defaults, so record and loopback stay -1 until given; on failure p keeps
	// whatever was read before the bad line.
	p = profile{};
	std::set<int32_t> seen;
	std::map<std::string, int32_t> files; // plain_path of each file, by channel
	bool keyword_seen = false;
	// Counts every line, blank and comment ones included, so line numbers in errors and in the
	// stored line fields match the file.
	int n = 0;
	while (!text.empty()) {
		std::string_view raw = next_line(text);
		n++;
		std::string_view line = trimmed(raw);
		if (line.empty())
			continue;
		if (line[0] == '#') {
			// Only whole-line comments before the first keyword are kept, as the heading that
			// profile_text writes back; later comment lines are dropped.
			if (!keyword_seen)
				p.heading.emplace_back(line);
			continue;
		}
		keyword_seen = true;
		// A '#' after white space starts a comment: no value holds one.
		for (size_t i = 1; i < line.size(); i++)
			if (line[i] == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
				line = trimmed(line.substr(0, i));
				break;
			}
		std::string_view rest = line;
		std::string_view key = word(rest);
		if (key == "device") {
			if (rest.empty())
				return failed_at(err, n,
				                 "device needs the path of the control device");
			// A repeat is detected by the field already being non-empty, which works because an
			// empty value was refused just above.
			if (!p.device.empty())
				return failed_at(err, n, "device given twice");
			p.device = rest;
		} else if (key == "what") {
			if (find_target(rest) == nullptr)
				return failed_at(
				        err, n,
				        "what must be rx_dev, tx_dev, rx_loop or tx_loop, not '" +
				                std::string(rest) + "'");
			if (!p.what.empty())
				return failed_at(err, n, "what given twice");
			p.what = rest;
		} else if (key == "part") {
			if (!number(rest, INT32_MAX, p.part))
				return failed_at(err, n, "part must be a whole number, 0 or more");
			if (p.part_given)
				return failed_at(err, n, "part given twice");
			p.part_given = true;
		} else if (key == "channel") {
			profile_channel c;
			c.line = n;
			std::string_view digits = word(rest);
			if (!number(digits, profile_channel_limit - 1, c.channel))
				return failed_at(err, n,
				                 "channel needs a number from 0 to " +
				                         std::to_string(profile_channel_limit - 1) +
				                         " and a layout file");
			if (rest.empty())
				return failed_at(err, n,
				                 "channel " + std::to_string(c.channel) +
				                         " needs a layout file");
			// seen catches one channel number given twice; files, keyed by plain_path, catches two
			// channels naming one file, such as "./a.eq" and "a.eq".
			if (!seen.insert(c.channel).second)
				return failed_at(err, n,
				                 "channel " + std::to_string(c.channel) +
				                         " given twice");
			c.file = rest;
			// On a clash, other points at the earlier entry, whose channel the message names as
			// the first user of the file.
			auto [other, fresh] = files.emplace(plain_path(c.file), c.channel);
			if (!fresh)
				return failed_at(err, n,
				                 "channel " + std::to_string(c.channel) + " uses " +
				                         c.file + ", which channel " +
				                         std::to_string(other->second) +
				                         " uses too");
			p.channels.push_back(std::move(c));
		} else if (key == "max-gain") {
			// max_gain keeps the text exactly as written, so that profile_text reproduces it;
			// max_gain_db holds the checked number.
			if (!decimal_number(rest, p.max_gain_db) || p.max_gain_db < 0 ||
			    p.max_gain_db > largest_max_gain)
				return failed_at(err, n,
				                 "max-gain must be a number of dB from 0 to 24");
			if (!p.max_gain.empty())
				return failed_at(err, n, "max-gain given twice");
			p.max_gain = rest;
		} else if (key == "phase") {
			if (rest != "linear" && rest != "minimum")
				return failed_at(err, n,
				                 "phase must be linear or minimum, not '" +
				                         std::string(rest) + "'");
			if (!p.phase.empty())
				return failed_at(err, n, "phase given twice");
			p.phase = rest;
		} else if (key == "audio") {
			if (rest.empty())
				return failed_at(err, n,
				                 "audio needs the path of the audio device");
			if (!p.audio.empty())
				return failed_at(err, n, "audio given twice");
			p.audio = rest;
		} else if (key == "record" || key == "loopback") {
			// c is bound to whichever field the keyword names; -1 means not yet given, so any
			// value of 0 or more marks a repeat.
			int32_t &c = key == "record" ? p.record : p.loopback;
			if (c >= 0)
				return failed_at(err, n, std::string(key) + " given twice");
			if (!number(rest, 63, c)) {
				c = -1;
				return failed_at(err, n,
				                 std::string(key) +
				                         " must be a channel from 0 to 63");
			}
			// This runs on whichever of the two lines comes second; the record >= 0 test stops two
			// unset -1 values from counting as equal.
			if (p.record >= 0 && p.record == p.loopback)
				return failed_at(err, n,
				                 "record and loopback name the same channel");
		} else if (key == "measurement") {
			profile_measurement m;
			m.line = n;
			std::string_view digits = word(rest);
			// The number and the file are checked together, so a missing or bad channel and a
			// missing file give the same message.
			if (!number(digits, profile_channel_limit - 1, m.channel) || rest.empty())
				return failed_at(err, n,
				                 "measurement needs a channel number from 0 to " +
				                         std::to_string(profile_channel_limit - 1) +
				                         " and a file");
			m.file = rest;
			int of_channel = 0;
			// A single pass refuses a file already named by an earlier measurement and counts the
			// earlier measurements of this channel.
			for (const profile_measurement &o : p.measurements) {
				if (plain_path(o.file) == plain_path(m.file))
					return failed_at(err, n, m.file + " named twice");
				of_channel += o.channel == m.channel;
			}
			// files holds only the layouts from channel lines read so far.
			if (files.contains(plain_path(m.file)))
				return failed_at(err, n, m.file + " is a layout");
			// measurements_per_channel is 2, so a third measurement for one channel is refused.
			if (of_channel == measurements_per_channel)
				return failed_at(err, n,
				                 "channel " + std::to_string(m.channel) +
				                         " has its two measurements already");
			p.measurements.push_back(std::move(m));
		} else {
			return failed_at(err, n, "unknown keyword '" + std::string(key) + "'");
		}
	}
	p.lines = n;
	return true;
}

std::string profile_text(const profile &p)
{
	// Only fields that were given are written: heading first, then the keywords in a fixed order.
	// Blank lines and comments after the heading are not kept.
	std::string out;
	for (const std::string &h : p.heading)
		out += h + "\n";
	if (!p.device.empty())
		out += "device " + p.device + "\n";
	if (!p.what.empty())
		out += "what " + p.what + "\n";
	if (p.part_given)
		out += "part " + std::to_string(p.part) + "\n";
	for (const profile_channel &c : p.channels)
		out += "channel " + std::to_string(c.channel) + " " + c.file + "\n";
	if (!p.max_gain.empty())
		out += "max-gain " + p.max_gain + "\n";
	if (!p.phase.empty())
		out += "phase " + p.phase + "\n";
	if (!p.audio.empty())
		out += "audio " + p.audio + "\n";
	if (p.record >= 0)
		out += "record " + std::to_string(p.record) + "\n";
	if (p.loopback >= 0)
		out += "loopback " + std::to_string(p.loopback) + "\n";
	for (const profile_measurement &m : p.measurements)
		out += "measurement " + std::to_string(m.channel) + " " + m.file + "\n";
	return out;
}

std::string plain_path(std::string_view path)
{
	// A leading slash is kept, so absolute and relative names stay distinct. Empty and "." parts
	// are dropped and the rest are joined with single slashes; "//a/./b/" gives "/a/b", while ".."
	// parts are kept as they are.
	std::string out = path.starts_with('/') ? "/" : "";
	while (!path.empty()) {
		size_t slash = path.find('/');
		std::string_view part = path.substr(0, slash);
		path = slash == std::string_view::npos ? std::string_view{}
		                                       : path.substr(slash + 1);
		if (part.empty() || part == ".")
			continue;
		if (!out.empty() && out.back() != '/')
			out += '/';
		out += part;
	}
	return out;
}

std::string profile_real_path(const std::string &profile_path)
{
	// realpath with a null buffer returns memory from malloc, which is released with std::free
	// after copying. When the profile does not resolve, for instance because it does not exist
	// yet, its folder is resolved instead.
	if (char *real = realpath(profile_path.c_str(), nullptr)) {
		std::string out = real;
		std::free(real);
		return out;
	}
	char *real = realpath(folder_of(profile_path).c_str(), nullptr);
	if (real == nullptr)
		return profile_path;
	std::string folder = real;
	std::free(real);
	// Skipping a folder of "/" avoids a doubled slash: folder "/" and name "p" give "/p".
	return (folder == "/" ? "" : folder) + "/" + base_of(profile_path);
}

file_read read_text_file(const std::string &path, size_t limit, std::string &text, std::string &why)
{
	int fd;
	// open is retried while a signal interrupts it.
	do
		fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	while (fd < 0 && errno == EINTR);
	if (fd < 0) {
		int e = errno;
		why = std::strerror(e);
		// ENOENT is kept apart from other errors so that a caller can treat a missing file
		// differently from one it cannot read.
		return e == ENOENT ? file_read::missing : file_read::error;
	}
	std::vector<char> bytes;
	read_result r = read_layout(fd, bytes, limit);
	close(fd);
	switch (r) {
	case read_result::ok: break;
	case read_result::too_much: why = "Too much input data"; return file_read::too_much;
	case read_result::error: why = std::strerror(errno); return file_read::error;
	}
	std::string_view view(bytes.data(), bytes.size() - 1); // without the closing NUL
	if (!plain_text(view, why))
		return file_read::error;
	text.assign(view);
	return file_read::ok;
}

bool read_profile_layouts(const std::string &real_profile, const profile &p,
                          std::map<int32_t, std::string> &layouts, import_error &err)
{
	layouts.clear();
	for (const profile_channel &c : p.channels) {
		std::string text, why;
		// A byte-order mark does not count toward the layout's limit.
		if (read_text_file(beside(real_profile, c.file), max_layout + 3, text, why) !=
		    file_read::ok)
			return failed_at(err, c.line, c.file + ": " + why);
		text = text.c_str(); // a NUL ends the layout
		// The limit is checked after the cut at the first NUL, so bytes after a NUL do not count
		// against max_layout.
		if (text.size() > max_layout)
			return failed_at(err, c.line, c.file + ": Too much input data");
		// Each channel appears only once here, because parse_profile already refused a channel
		// given twice.
		layouts[c.channel] = std::move(text);
	}
	return true;
}

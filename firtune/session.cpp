/*
 * Connects the session to its profile file, its device and the filter designer. load_profile fills
 * the profile and its layouts, open_device learns rate, tap length and part details, and
 * plan_designer must then size s.eq for them. Channel sources become designer layouts through
 * source_layout, directly or through the memoized importer. design_kept caches the design in s.eq
 * under a phase-and-layout key, with its response and summary worked out lazily and dropped
 * whenever that key changes. A save first builds the next profile with profile_to_save;
 * save_profile then stages every file and commits them only once all were written.
 */
#include "session.h"

#include "device.h"
#include "diag.h"
#include "layout.h"
#include "path.h"
#include "response.h"
#include "staged.h"
#include "summary.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace
{

// "<stem>.ch<N>.eq" for a layout, "<stem>.ch<N>.apo.txt" for a band
// list (which firload would not read), for the profile at path.
std::string channel_file(const std::string &profile_path, int32_t channel, bool bands)
{
	// The last extension is dropped unless its dot is the name's first character, so "room.prof"
	// with channel 2 gives "room.ch2.eq" or "room.ch2.apo.txt", while ".prof" keeps its whole name
	// as the stem.
	std::string base = base_of(profile_path);
	size_t dot = base.rfind('.');
	if (dot != std::string::npos && dot > 0)
		base.resize(dot);
	return base + ".ch" + std::to_string(channel) + (bands ? ".apo.txt" : ".eq");
}

bool is_band_list(const std::string &text)
{
	std::string_view plain = text;
	std::string why;
	// Text that fails the plain-text check counts as no band list, so it keeps the layout name.
	return plain_text(plain, why) && detect_format(plain) != input_format::layout;
}

// path as an absolute name, for a profile applied where the working folder
// is another.
std::string absolute_path(const std::string &path)
{
	if (path.starts_with('/'))
		return path;
	// realpath succeeds only for a path that exists; otherwise the path is joined to the working
	// folder unresolved, and returned relative if even that cannot be read.
	if (char *real = realpath(path.c_str(), nullptr)) {
		std::string out = real;
		std::free(real);
		return out;
	}
	char here[PATH_MAX];
	if (getcwd(here, sizeof here) == nullptr)
		return path;
	return std::string(here) + "/" + path;
}

// Removes the temporary files that a save of path killed half-way left
// beside the file path leads to.
void remove_stale_temporaries(const std::string &path)
{
	std::string file = path;
	// Resolving links first makes the search look in the folder of the real file, where its
	// temporaries would have been written.
	if (char *real = realpath(path.c_str(), nullptr)) {
		file = real;
		std::free(real);
	}
	std::string folder = folder_of(file), base = base_of(file);
	// pathconf gives -1 on error or when there is no limit, so 255 is used for any value not above
	// 0.
	long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
	DIR *d = opendir(folder.c_str());
	if (d == nullptr)
		return;
	std::vector<std::string> stale;
	while (const dirent *e = readdir(d))
		if (is_temporary_of(e->d_name, base,
		                    longest > 0 ? static_cast<size_t>(longest) : 255))
			stale.push_back(folder + "/" + e->d_name);
	closedir(d);
	// Names are gathered first and unlinked only after the directory is closed, so the listing is
	// never read while entries are removed.
	for (const std::string &name : stale)
		unlink(name.c_str());
}

} // namespace

file_stamp stamp_of(const std::string &path)
{
	struct stat st {
	};
	file_stamp f;
	// A missing file gives an all-zero stamp with exists false, so two checks of an absent file
	// compare equal.
	if (stat(path.c_str(), &st) != 0)
		return f;
	f.exists = true;
	f.device = static_cast<uint64_t>(st.st_dev);
	f.inode = static_cast<uint64_t>(st.st_ino);
	f.size = static_cast<uint64_t>(st.st_size);
	f.seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
	f.nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
	return f;
}

profile_read load_profile(tune_session &s, std::string &why, int &line)
{
	line = 0;
	// Noted before the read: a change while it reads shows at the next save.
	file_stamp stamp = stamp_of(s.profile_path);
	std::string text;
	switch (read_text_file(s.profile_path, largest_profile, text, why)) {
	case file_read::ok: break;
	// A missing profile is an empty start: profile and layouts are cleared, and the stamp records
	// the absence so a file created later shows as a change.
	case file_read::missing:
		s.prof = profile{};
		s.layouts.clear();
		s.profile_stamp = stamp;
		return profile_read::missing;
	case file_read::too_much: why = "the profile is too large"; return profile_read::too_large;
	case file_read::error: return profile_read::unreadable;
	}
	profile p;
	std::map<int32_t, std::string> layouts;
	import_error err;
	// Parsing goes into locals so that a refused profile leaves s.prof and s.layouts as they were.
	if (!parse_profile(text, p, err) ||
	    !read_profile_layouts(s.real_profile, p, layouts, err)) {
		why = err.what;
		line = err.line;
		return profile_read::refused;
	}
	s.prof = std::move(p);
	s.layouts = std::move(layouts);
	s.profile_stamp = stamp;
	return profile_read::read;
}

int open_device(tune_session &s, const char *path, const eq_target &target, int32_t part,
                int32_t channels)
{
	fir_record fir{};
	fir.part = part;
	int32_t rate = 0;
	if (const char *failed = device_query(path, target, s.device, rate, fir)) {
		// errno is saved before fprintf, which may change it; the failed step's message is printed
		// without its last character.
		int e = errno;
		std::fprintf(stderr, "firtune: %s: %.*s: %s\n", visible(path).c_str(),
		             static_cast<int>(std::strlen(failed) - 1), failed, std::strerror(e));
		return EX_SOFTWARE;
	}
	if (const char *invalid = check_rate_length(rate, fir.length)) {
		std::fprintf(stderr, "firtune: %s", invalid);
		return EX_SOFTWARE;
	}
	part_info_record info{};
	info.part = part;
	if (device_part_info(s.device.get(), target, info) < 0) {
		std::fprintf(stderr, "firtune: %s: Cannot read part information: %s\n",
		             visible(path).c_str(), std::strerror(errno));
		return EX_SOFTWARE;
	}
	// With no channel count given it is counted; a count that reaches the cap of 64 cannot be told
	// from more, so it is refused.
	if (channels == 0) {
		channels = device_count_channels(s.device.get(), target, part, counted_channels);
		if (channels == counted_channels) {
			std::fprintf(
			        stderr,
			        "firtune: %s: part %d answers filter reads for %d channels and "
			        "more; give its number of channels with -c\n",
			        visible(path).c_str(), part, counted_channels);
			return EX_SOFTWARE;
		}
	}
	// The session changes only after every query succeeded; a failure leaves it as before.
	s.has_device = true;
	s.path = path;
	s.target = &target;
	s.part = part;
	s.name.assign(info.name, strnlen(info.name, part_name_size));
	s.rate = rate;
	s.length = fir.length;
	s.channels = channels;
	return 0;
}

int plan_designer(tune_session &s)
{
	// eq_init returns 0 on failure.
	if (eq_init(s.eq, s.rate, s.length) == 0) {
		std::fputs("firtune: Cannot set up filter designer\n", stderr);
		return EX_SOFTWARE;
	}
	// Every drag designs again: responses from the spread grid, planned
	// once.
	s.eq.spread_linear = true;
	return 0;
}

design_outcome design_layout(eq_state &eq, const std::string &text, eq_phase phase)
{
	design_outcome o;
	eq.phase = phase;
	memory_text errors;
	int line = 0;
	// Normal output is discarded and error text goes to memory; eq_design stores the failing line
	// through the pointer.
	eq_output out{printer{}, printer{errors.stream, ""}, &line};
	o.ok = eq_design(eq, text.c_str(), out) != 0;
	if (!o.ok) {
		o.error = errors.text();
		// Trailing newlines and spaces are trimmed; a failure that printed nothing gets a generic
		// message.
		while (!o.error.empty() && (o.error.back() == '\n' || o.error.back() == ' '))
			o.error.pop_back();
		if (o.error.empty())
			o.error = "Invalid equalizer data";
		o.line = line;
	}
	return o;
}

bool source_layout(std::string_view text, input_format format, double rate, std::string &layout,
                   design_outcome &o, import_memo *memo)
{
	o = design_outcome{};
	std::string why;
	if (!plain_text(text, why)) {
		o.error = why;
		return false;
	}
	if (format == input_format::layout) {
		std::string plain(text);
		// Copying through c_str cuts the text at its first NUL, and the size limit applies after
		// the cut.
		layout = plain.c_str(); // a NUL ends the layout
		if (layout.size() > max_layout) {
			o.error = "Too much input data";
			return false;
		}
		return true;
	}
	// The same text imports to the same layout: the importer is a function
	// of the text, format and rate alone.
	if (memo != nullptr && memo->format == format && memo->rate == rate &&
	    memo->source == text) {
		layout = memo->layout;
		return true;
	}
	import_error err;
	if (!import_layout(text, format, rate, correction_options{}, layout, err)) {
		o.error = err.file.empty() ? err.what : err.file + ": " + err.what;
		o.line = err.line;
		return false;
	}
	if (memo != nullptr)
		*memo = import_memo{std::string(text), format, rate, layout};
	return true;
}

bool source_layout(std::string_view text, double rate, std::string &layout, design_outcome &o,
                   import_memo *memo)
{
	std::string_view plain = text;
	std::string why;
	// Text that is not plain is passed as the eqapo format, so the other overload's plain_text
	// check refuses it with its reason.
	input_format format = plain_text(plain, why) ? detect_format(plain) : input_format::eqapo;
	return source_layout(text, format, rate, layout, o, memo);
}

design_outcome design_kept(tune_session &s, const std::string &layout, eq_phase phase)
{
	// The key is never empty because the phase name is not, so an empty kept always means the
	// contents of s.eq are unknown.
	std::string key = std::string(phase_name(phase)) + "\n" + layout;
	// On a hit nothing is designed and the cached response and summary stay valid.
	if (!s.kept.empty() && s.kept == key) {
		design_outcome o;
		o.ok = true;
		return o;
	}
	design_outcome o = design_layout(s.eq, layout, phase);
	// A failed design leaves s.eq in an unknown state, so the key is cleared rather than kept.
	s.kept = o.ok ? std::move(key) : std::string();
	s.kept_response.reset();
	s.kept_summary.reset();
	return o;
}

void forget_kept(tune_session &s)
{
	s.kept.clear();
	s.kept_response.reset();
	s.kept_summary.reset();
}

const response &kept_response(tune_session &s)
{
	// Worked out on first use and shared until design_kept or forget_kept resets it.
	if (!s.kept_response)
		s.kept_response = std::make_shared<const response>(design_response(s.eq));
	return *s.kept_response;
}

const design_summary &kept_summary(tune_session &s)
{
	if (!s.kept_summary) {
		// The layout follows the phase's name in the key.
		std::string layout = s.kept.substr(std::min(s.kept.size(), s.kept.find('\n') + 1));
		s.kept_summary = std::make_shared<const design_summary>(
		        summarize(s.eq, kept_response(s), layout.c_str(), false));
	}
	return *s.kept_summary;
}

design_outcome design_source(eq_state &eq, std::string_view text, eq_phase phase)
{
	std::string layout;
	design_outcome o;
	if (!source_layout(text, eq.rate, layout, o))
		return o;
	return design_layout(eq, layout, phase);
}

const char *phase_name(eq_phase phase)
{
	return phase == eq_phase::minimum ? "minimum" : "linear";
}

eq_phase profile_phase(const profile &p)
{
	return p.phase == "minimum" ? eq_phase::minimum : eq_phase::linear;
}

double peak_db_of(const eq_state &eq)
{
	// The gains alone: the group delay would change nothing here.
	return figures_of(eq, response_at_in_two(eq, response_grid(eq.rate)), audio_band(eq.rate))
	        .top.db;
}

namespace
{

std::string peak_refusal(double peak_db, double limit_db)
{
	// A peak equal to the limit passes; 55.2 against 12 gives "peak gain +55.2 dB exceeds the
	// limit of +12 dB".
	if (!(peak_db > limit_db))
		return "";
	char text[128];
	std::snprintf(text, sizeof text, "peak gain %+.1f dB exceeds the limit of %+g dB", peak_db,
	              limit_db);
	return text;
}

} // namespace

std::string gain_refusal(const eq_state &eq, double limit_db)
{
	return peak_refusal(peak_db_of(eq), limit_db);
}

std::string gain_refusal(double peak_db, double limit_db)
{
	return peak_refusal(peak_db, limit_db);
}

std::string kept_gain_refusal(tune_session &s)
{
	// With no kept design the peak is worked out afresh from s.eq; otherwise the cached summary
	// supplies it.
	if (s.kept.empty())
		return gain_refusal(s.eq, s.max_gain_db);
	return peak_refusal(kept_summary(s).top.db, s.max_gain_db);
}

std::vector<std::string> setting_differences(const tune_session &s)
{
	const profile &p = s.prof;
	std::vector<std::string> out;
	// A session without a device, or a profile that names none, reports no differences.
	if (!s.has_device || p.device.empty())
		return out;
	std::string device = absolute_path(s.path);
	if (absolute_path(p.device) != device)
		out.push_back("the profile names device " + p.device + ", firtune runs with -d " +
		              s.path);
	// An absent what line means tx_dev and an absent part line means part 0, matching how they are
	// compared.
	std::string what = p.what.empty() ? "tx_dev" : p.what;
	if (what != s.target->keyword)
		out.push_back("the profile names what " + what + ", firtune runs with -w " +
		              std::string(s.target->keyword));
	int32_t part = p.part_given ? p.part : 0;
	if (part != s.part)
		out.push_back("the profile names part " + std::to_string(part) +
		              ", firtune runs with -p " + std::to_string(s.part));
	return out;
}

std::string profile_to_save(const tune_session &s, const std::map<int32_t, std::string> &layouts,
                            bool replace_settings, profile &next)
{
	next = s.prof;
	// The settings are replaced only when a device is open and they either agree or replacement is
	// forced; otherwise the profile keeps its own.
	if (s.has_device && (replace_settings || setting_differences(s).empty())) {
		next.device = absolute_path(s.path);
		next.what = std::string(s.target->keyword);
		next.part = s.part;
		next.part_given = true;
	}
	std::set<int32_t> named;
	for (profile_channel &c : next.channels) {
		named.insert(c.channel);
		// A file of the name firtune gives the other kind takes this
		// kind's: a band list saved as a layout's name would be loaded
		// by firload as a layout.
		auto given = layouts.find(c.channel);
		if (given == layouts.end())
			continue;
		bool bands = is_band_list(given->second);
		// Example: channel 1 listed as "room.ch1.eq" whose new text is a band list becomes
		// "room.ch1.apo.txt"; any other file name stays as given.
		if (c.file == channel_file(s.profile_path, c.channel, !bands))
			c.file = channel_file(s.profile_path, c.channel, bands);
	}
	for (const auto &[channel, text] : layouts) {
		if (named.contains(channel))
			continue;
		profile_channel c;
		c.channel = channel;
		c.file = channel_file(s.profile_path, channel, is_band_list(text));
		next.channels.push_back(c);
	}
	// Files are compared by their resolved path beside the real profile, so two spellings of one
	// file still clash.
	std::map<std::string, int32_t> files;
	for (const profile_channel &c : next.channels) {
		auto [other, fresh] =
		        files.emplace(plain_path(beside(s.real_profile, c.file)), c.channel);
		if (!fresh)
			return "channel " + std::to_string(c.channel) + " uses " + c.file +
			       ", which channel " + std::to_string(other->second) + " uses too";
	}
	return "";
}

std::string save_profile(tune_session &s, profile next,
                         const std::map<int32_t, std::string> &layouts,
                         std::vector<std::string> &files,
                         const std::vector<std::pair<std::string, std::string>> &extra)
{
	// The paths follow next.channels in the same order as the write loop below, so paths[i++]
	// there pairs each layout with its path; the profile comes last.
	std::vector<std::string> paths;
	for (const profile_channel &c : next.channels)
		if (layouts.contains(c.channel))
			paths.push_back(beside(s.real_profile, c.file));
	paths.push_back(s.profile_path);
	for (const auto &[path, text] : extra)
		remove_stale_temporaries(path);
	for (const std::string &path : paths)
		remove_stale_temporaries(path);

	// Each staged file is held by pointer so it keeps its address while the vector grows.
	std::vector<std::unique_ptr<staged_file>> staged;
	auto put = [&](const std::string &path, const std::string &text) -> std::string {
		staged.push_back(std::make_unique<staged_file>());
		staged_file &f = *staged.back();
		if (int e = stage(f, path))
			return "cannot create " + path + ": " + std::strerror(e);
		if (int e = write_text(f, text))
			return "cannot write " + path + ": " + std::strerror(e);
		return "";
	};
	size_t i = 0;
	for (const profile_channel &c : next.channels) {
		auto layout = layouts.find(c.channel);
		if (layout == layouts.end())
			continue;
		std::string text = layout->second;
		// A missing final newline is added; empty text is written as it is.
		if (!text.empty() && text.back() != '\n')
			text += '\n';
		if (std::string why = put(paths[i++], text); !why.empty())
			return why;
	}
	for (const auto &[path, text] : extra)
		if (std::string why = put(path, text); !why.empty())
			return why;
	if (std::string why = put(s.profile_path, profile_text(next)); !why.empty())
		return why;
	// On a commit failure, files lists only what was committed before it.
	files.clear();
	for (auto &f : staged) {
		if (int e = commit(*f))
			return "cannot write " + f->path + ": " + std::strerror(e);
		files.push_back(f->path);
	}
	// The session is updated only after every commit; layouts are merged into s.layouts, so
	// channels not saved keep their text.
	s.prof = std::move(next);
	s.profile_stamp = stamp_of(s.profile_path);
	for (const auto &[channel, text] : layouts)
		s.layouts[channel] = text;
	return "";
}

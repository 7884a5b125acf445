/*
 * Checks and unpacks the JSON bodies of the page's requests and turns each fault into an
 * http_answer refusal: 400 for a malformed or mistyped body, 422 for well-formed values outside
 * what is allowed. json_object is the entry point. It bounds the nesting, parses without
 * exceptions, then rejects any top-level key not in the allowed list. The field readers then pull
 * typed values out of the parsed object, and an optional field that is absent or null leaves the
 * output as it was. design_input and channel_list build on those readers to turn a body into a
 * layout text and a deduplicated channel list.
 */
#include "fields.h"

#include "import.h"
#include "layout.h"
#include "session.h"
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

using nlohmann::json;

namespace
{

// JSON bodies nest no deeper than this; deeper ones are refused before
// parsing.
constexpr int deepest_json = 8;

// Whether the brackets of text, outside strings, nest no deeper than
// deepest_json.
bool shallow_json(std::string_view text)
{
	// Only a count is kept, not a stack, so which kind of bracket closes which is left to the
	// parser.
	int depth = 0;
	// escaped is set by a backslash inside a string, so the quote after it does not end the
	// string.
	bool in_string = false, escaped = false;
	for (char c : text) {
		if (in_string) {
			if (escaped)
				escaped = false;
			else if (c == '\\')
				escaped = true;
			else if (c == '"')
				in_string = false;
		} else if (c == '"') {
			in_string = true;
		} else if (c == '[' || c == '{') {
			// With deepest_json at 8, the ninth [ or { open at once returns false before the rest
			// is read.
			if (++depth > deepest_json)
				return false;
		} else if (c == ']' || c == '}') {
			depth--;
		}
	}
	return true;
}

// The first number of text (outside strings) too large for a double, or
// "": what made a parse of well-formed JSON fail.
std::string overflowing_number(std::string_view text)
{
	bool quoted = false;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (quoted) {
			// A backslash skips the next character, so an escaped quote does not end the string.
			if (c == '\\')
				i++;
			else if (c == '"')
				quoted = false;
			continue;
		}
		if (c == '"') {
			quoted = true;
			continue;
		}
		// A number starts at a digit or a minus sign. The scan then takes every character that can
		// belong to a number, so 1e999 is taken whole.
		if ((c < '0' || c > '9') && c != '-')
			continue;
		size_t end = i;
		while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr)
			end++;
		std::string number(text.substr(i, end - i));
		// strtod gives infinity for a value beyond the largest double, such as 1e400, and that is
		// what marks it as overflowing.
		if (std::isinf(std::strtod(number.c_str(), nullptr)))
			return number;
		// i jumps to the end of the number, and the loop's i++ then also steps past the one
		// character after it.
		i = end;
	}
	return "";
}

} // namespace

bool json_object(std::string_view text, field_names allowed, json &object, http_answer &refused)
{
	if (!shallow_json(text)) {
		refused = refusal(400, "the request body nests too deep");
		return false;
	}
	// The parse is asked not to throw; a parse error leaves a discarded value instead, which is
	// checked next.
	object = json::parse(text.begin(), text.end(), nullptr, false);
	if (object.is_discarded()) {
		// A body that fails to parse because of a number beyond a double is 422 with that number
		// named; any other parse failure is 400.
		std::string huge = overflowing_number(text);
		refused = refusal(huge.empty() ? 400 : 422,
		                  huge.empty() ? "the request body must be a JSON object"
		                               : "the number " + huge + " is beyond any double");
		return false;
	}
	if (!object.is_object()) {
		refused = refusal(400, "the request body must be a JSON object");
		return false;
	}
	return known_fields(object, allowed, "field", refused);
}

bool known_fields(const json &object, field_names allowed, std::string_view what,
                  http_answer &refused)
{
	for (const auto &item : object.items()) {
		// The first key, in the object's own iteration order, that is missing from allowed is the
		// one named in the refusal.
		if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) {
			refused = refusal(400,
			                  "unknown " + std::string(what) + " '" + item.key() + "'");
			return false;
		}
	}
	return true;
}

bool string_field(const json &object, const char *name, std::string &value, http_answer &refused)
{
	auto it = object.find(name);
	// A missing key and a non-string value give the same 400.
	if (it == object.end() || !it->is_string()) {
		refused = refusal(400, std::string("'") + name + "' must be a string");
		return false;
	}
	value = it->get_ref<const std::string &>();
	return true;
}

bool optional_bool(const json &object, const char *name, bool &value, http_answer &refused)
{
	auto it = object.find(name);
	// Absent or null leaves value as the caller set it, so the caller's default stands.
	if (it == object.end() || it->is_null())
		return true;
	if (!it->is_boolean()) {
		refused = refusal(400, std::string("'") + name + "' must be true or false");
		return false;
	}
	value = it->get<bool>();
	return true;
}

bool optional_phase(const json &object, eq_phase &phase, http_answer &refused)
{
	auto it = object.find("phase");
	if (it == object.end() || it->is_null())
		return true;
	if (!it->is_string()) {
		refused = refusal(400, "'phase' must be \"linear\" or \"minimum\"");
		return false;
	}
	const std::string &name = it->get_ref<const std::string &>();
	// A string that is neither name is 422 and a non-string is 400: in one case the value is
	// wrong, in the other the type.
	if (name != "linear" && name != "minimum") {
		refused = refusal(422, "'phase' must be \"linear\" or \"minimum\"");
		return false;
	}
	phase = name == "minimum" ? eq_phase::minimum : eq_phase::linear;
	return true;
}

bool optional_number(const json &object, const char *name, double &value, http_answer &refused)
{
	auto it = object.find(name);
	if (it == object.end() || it->is_null())
		return true;
	if (!it->is_number()) {
		refused = refusal(400, std::string("'") + name + "' must be a number");
		return false;
	}
	double v = it->get<double>();
	// Rejects negatives and anything not finite, so -0.5 is 422 while 0 passes.
	if (!std::isfinite(v) || v < 0) {
		refused = refusal(422, std::string("'") + name + "' must be 0 or more");
		return false;
	}
	value = v;
	return true;
}

bool layout_text(std::string_view given, std::string &layout, http_answer &refused)
{
	std::string why;
	if (!plain_text(given, why)) {
		refused = refusal(422, why);
		return false;
	}
	layout.assign(given);
	// Reassigning from c_str() cuts the text at its first NUL byte, so the size check below
	// measures only what comes before it.
	layout = layout.c_str();
	if (layout.size() > max_layout) {
		refused = refusal(422, "Too much input data");
		return false;
	}
	return true;
}

bool design_input(const json &object, double rate, std::string &layout, http_answer &refused,
                  import_memo *memo)
{
	bool has_layout = object.contains("layout"), has_source = object.contains("source");
	// Exactly one of layout and source must be present; both, or neither, is 400.
	if (has_layout == has_source) {
		refused = refusal(400, "give either 'layout' or 'source'");
		return false;
	}
	std::string given;
	if (has_layout) {
		if (object.contains("format")) {
			refused = refusal(400, "'format' goes with 'source'");
			return false;
		}
		return string_field(object, "layout", given, refused) &&
		       layout_text(given, layout, refused);
	}
	if (!string_field(object, "source", given, refused))
		return false;
	// The source's size is checked before any import work is done on it.
	if (given.size() > max_layout) {
		refused = refusal(422, "Too much input data");
		return false;
	}
	design_outcome o;
	bool made = false;
	auto f = object.find("format");
	// With no format, source_layout is called without one. Otherwise only the layout and eqapo
	// formats are accepted here, whatever else format_named recognises.
	if (f == object.end() || f->is_null()) {
		made = source_layout(given, rate, layout, o, memo);
	} else {
		input_format format = input_format::layout;
		if (!f->is_string() || !format_named(f->get_ref<const std::string &>(), format) ||
		    (format != input_format::layout && format != input_format::eqapo)) {
			refused = refusal(400, "'format' must be \"layout\", \"eqapo\" or null");
			return false;
		}
		made = source_layout(given, format, rate, layout, o, memo);
	}
	if (!made)
		refused = refusal(422, o.error, o.line);
	return made;
}

bool channel_list(const json &object, int32_t count, std::vector<int32_t> &channels,
                  http_answer &refused)
{
	auto it = object.find("channels");
	if (it == object.end() || !it->is_array()) {
		refused = refusal(400, "'channels' must be an array of channel numbers");
		return false;
	}
	std::set<int32_t> seen;
	for (const json &c : *it) {
		if (!c.is_number_integer()) {
			refused = refusal(400, "'channels' must be an array of channel numbers");
			return false;
		}
		bool fits =
		        c.is_number_unsigned() && c.get<uint64_t>() < static_cast<uint64_t>(count);
		if (!fits) {
			refused = refusal(422, "the part has no channel " + dumped(c) +
			                               " (channels 0 to " +
			                               std::to_string(count - 1) + ")");
			return false;
		}
		auto channel = static_cast<int32_t>(c.get<uint64_t>());
		// A repeated channel is kept once, at its first place, so [2, 0, 2] gives 2, 0.
		if (seen.insert(channel).second)
			channels.push_back(channel);
	}
	// An empty array is 422.
	if (channels.empty()) {
		refused = refusal(422, "no channel given");
		return false;
	}
	return true;
}

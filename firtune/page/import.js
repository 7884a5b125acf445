// Import: a file (or dropped file) sent to firtune's importer with the
// measurement options; its layout becomes the edited channels' layout.
import { call, failure } from "./api.js";
import { parseLayout, roundTo } from "./layout.js";
import { $, state, targets, reach } from "./state.js";
import { parseBands } from "./bands.js";
import { drawAll } from "./view.js";
import { change } from "./edit.js";

function numberOption(id)
{
	const v = $(id).value.trim();
	return v === "" ? undefined : Number(v);
}

// A refused import leaves no notes of an earlier one. format: as chosen
// on the page when not given. The answer's body, or null when refused.
export async function importText(text, format)
{
	$("import-error").textContent = "";
	$("notes").replaceChildren();
	const options = {};
	const smooth = numberOption("opt-smooth"), boost = numberOption("opt-max-boost"), cut = numberOption("opt-max-cut");
	if (smooth !== undefined)
		options.smooth = smooth;
	if (boost !== undefined)
		options.max_boost = boost;
	if (cut !== undefined)
		options.max_cut = cut;
	const range = $("opt-range").value.trim();
	if (range !== "") {
		const m = /^([0-9.eE+]+)\s*[:\s-]\s*([0-9.eE+]+)$/.exec(range);
		if (m === null) {
			$("import-error").textContent = "Range: low:high in Hz, such as 20:20000";
			return null;
		}
		options.range = [Number(m[1]), Number(m[2])];
	}
	const targetFile = $("opt-target").files[0];
	if (targetFile)
		options.target = await targetFile.text();
	const chosen = format !== undefined ? format : $("import-format").value || null;
	const answer = await call(state.token, "POST", "/api/import", { text, format: chosen, options });
	if (answer.status !== 200 || !answer.body || typeof answer.body.layout !== "string") {
		$("import-error").textContent = `Import refused: ${failure(answer)}`;
		return null;
	}
	// An Equalizer APO band list (AutoEq's and REW's filter settings among
	// them) stays a list of bands; anything else becomes a layout.
	const bands = answer.body.format === "eqapo" ? parseBands(text) : { ok: false };
	// An Equalizer APO file the band editor cannot hold (a modal or
	// all-pass filter, a graphic EQ) comes in as a layout, and says why.
	const asLayout = answer.body.format === "eqapo" && !bands.ok ? `Imported as a layout, not as bands: ${bands.why}.` : null;
	const parsed = bands.ok ? null : parseLayout(answer.body.layout, reach());
	if (parsed !== null && !parsed.ok) {
		$("import-error").textContent = `Import gave a layout this page cannot read (line ${parsed.line}): ${parsed.error}`;
		return null;
	}
	// A measurement's correction gets the preamp that brings its true
	// peak to 0 dB before anything can write it (Live included).
	let preamp = 0, said = null;
	if (parsed !== null && answer.body.measurement) {
		const designed = await call(state.token, "POST", "/api/design", { layout: answer.body.layout, phase: state.phase });
		const peak = designed.status === 200 && designed.body ? designed.body.summary.peak_db : null;
		if (peak === null || !Number.isFinite(peak)) {
			$("import-error").textContent = `Import refused: the correction cannot be designed: ${failure(designed)}`;
			return null;
		}
		preamp = Math.floor(-peak * 100) / 100;
		const factor = Math.pow(10, preamp / 20);
		parsed.points = parsed.points.map((p) => ({ hz: p.hz, gain: roundTo(p.gain * factor, 9) }));
		said = `Preamp ${preamp > 0 ? "+" : ""}${preamp.toFixed(2)} dB: brings the correction's true peak (${peak > 0 ? "+" : ""}${peak.toFixed(2)} dB) to 0 dB before anything is written.`;
	}
	const channels = targets();
	state.active = -1;
	if (!change(bands.ok ? { normalize: false, points: [], preamp: bands.preamp, bands: bands.bands } :
	                       { normalize: parsed.normalize, points: parsed.points, preamp }))
		return null;
	if (asLayout !== null) {
		const li = document.createElement("li");
		li.textContent = asLayout;
		$("notes").appendChild(li);
	}
	if (said !== null) {
		const li = document.createElement("li");
		li.className = "preamp-note";
		li.textContent = said;
		$("notes").appendChild(li);
	}
	for (const n of answer.body.notes || []) {
		const li = document.createElement("li");
		li.textContent = n;
		$("notes").appendChild(li);
	}
	for (const c of channels)
		state.measurements[c] = answer.body.measurement || null;
	drawAll();
	return answer.body;
}

export async function importFile(file)
{
	$("import-name").textContent = `Imported ${file.name}`;
	try {
		if (file.size > 16 * 1024 * 1024) {
			$("notes").replaceChildren();
			$("import-error").textContent = `${file.name}: larger than 16 MiB`;
			return;
		}
		await importText(await file.text());
	} finally {
		// Counted once the import is through, drawn or refused.
		window.firtune.imports = (window.firtune.imports || 0) + 1;
	}
}

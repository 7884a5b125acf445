// The phase of every design, for the whole profile: linear or minimum.
// Changing it reloads every channel holding a filter (a design, Bypass's
// flat one, or the profile's from boot) so that channels stay aligned,
// redesigns what is shown, and says so.
import { call, failure } from "./api.js";
import { $, state } from "./state.js";
import { noteWrites } from "./others.js";

// The phase requests carry.
export function phase()
{
	return state.phase;
}

// Reloads every channel that holds a filter of a phase with the phase now
// chosen, in one request: firtune knows what each holds (what it wrote,
// or the profile's design from boot), the page need not remember. Returns
// the sentence that says what happened, and whether the phase took.
async function reload()
{
	const answer = await call(state.token, "POST", "/api/phase", { phase: state.phase });
	if (answer.status !== 200 || !answer.body || !Array.isArray(answer.body.channels))
		return { took: false, text: `Phase ${state.phase}: NOT changed: ${failure(answer)}` };
	noteWrites(answer.body.channels);
	const done = [], failed = [];
	for (const r of answer.body.channels)
		if (r.written)
			done.push(r.channel);
		else
			failed.push(`channel ${r.channel}: ${r.error || "refused"}`);
	if (done.length === 0 && failed.length === 0)
		return { took: true, text: `Phase ${state.phase}: no channel holds a filter, nothing reloaded` };
	return { took: true, text: `Phase ${state.phase}: reloaded channel${done.length === 1 ? "" : "s"} ${done.join(", ") || "none"}` +
	       (failed.length > 0 ? `; NOT reloaded: ${failed.join("; ")}` : "") };
}

export async function onPhaseChange(redesign, redraw)
{
	const was = state.phase;
	state.phase = $("phase").value === "minimum" ? "minimum" : "linear";
	$("phase-note").textContent = `Phase ${state.phase}: reloading…`;
	const result = await reload();
	// Refused: the channels keep the phase they hold, and so does the page.
	if (!result.took)
		state.phase = was;
	$("phase").value = state.phase;
	redesign();
	$("phase-note").textContent = result.text;
	redraw();
}

export function drawPhase()
{
	$("phase").value = state.phase;
}

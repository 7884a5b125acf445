// Writes to the channels from elsewhere: another page or tab on the same
// firtune. firtune counts each channel's filter writes; the page keeps the
// count its own answers gave, and a count that moved without it means
// someone else wrote: the page says so and takes the channel's state from
// what firtune says it holds.
import { call, stats } from "./api.js";
import { $, state } from "./state.js";

// The counts in write answers' rows ({ channel, writes }), or in
// /api/device's held entries.
export function noteWrites(rows)
{
	for (const r of rows || [])
		if (r && Number.isInteger(r.channel) && Number.isInteger(r.writes))
			state.writes[r.channel] = r.writes;
}

async function held()
{
	const answer = await call(state.token, "GET", "/api/device");
	return answer.status === 200 && answer.body && Array.isArray(answer.body.held) ? answer.body.held : null;
}

// After writes this page made without their counts (a measurement's).
export async function syncWrites()
{
	noteWrites(await held());
}

function kindOf(h)
{
	return h.filter === "flat" ? "bypassed" : h.filter === "off" ? "off" : "unknown";
}

// Looks for writes from elsewhere; redraw when there were. Not while this
// page has a write under way or a measurement playing: those are its own.
export async function checkWrites(redraw)
{
	// Not once firtune stopped answering: the page says so already.
	if (stats.gone || stats.writing > 0 || state.measuring)
		return;
	const entries = await held();
	if (entries === null || stats.writing > 0 || state.measuring)
		return;
	const others = [];
	for (const h of entries) {
		const known = state.writes[h.channel];
		if (known !== undefined && h.writes > known && h.channel < state.device.length) {
			others.push(h.channel);
			state.device[h.channel] = { kind: kindOf(h), text: null };
		}
		state.writes[h.channel] = h.writes;
	}
	if (others.length === 0)
		return;
	$("others-note").textContent = `Channel${others.length === 1 ? "" : "s"} ${others.join(", ")} ${others.length === 1 ? "was" : "were"} written from elsewhere (another page or tab): what this page shows for ${others.length === 1 ? "it" : "them"} is what firtune says ${others.length === 1 ? "it holds" : "they hold"} now.`;
	redraw();
}

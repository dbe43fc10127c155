// Diagnostics for the PC's log ("client:diag"): what went wrong in this browser (script errors, failed joins,
// reconnects, playback trouble) is kept here and sent, at most 20 events a message, once a channel is open.
import type { Link } from './link';

const MAX_KEPT = 100;
const MAX_LEN = 300;
const BATCH = 20;
const DEBUG = /[?&]debug=1/.test(location.search);
const events: string[] = [];

export function diag(text: string): void {
  const line = `${new Date().toISOString()} ${text}`.slice(0, MAX_LEN);
  if (DEBUG) console.log(line);
  events.push(line);
  if (events.length > MAX_KEPT) events.splice(0, events.length - MAX_KEPT);
}

// Sends what is waiting; events stay when the channel is not open.
export function flushDiag(link: Link | null): void {
  while (link && link.open && events.length) {
    const batch = events.slice(0, BATCH);
    try { link.send({ type: 'client:diag', events: batch }); } catch { return; }
    events.splice(0, batch.length);
  }
}

export function watchErrors(): void {
  window.addEventListener('error', (e) => diag(`error: ${e.message} @${e.filename || ''}:${e.lineno || 0}`));
  window.addEventListener('unhandledrejection', (e) => diag(`unhandled: ${e.reason instanceof Error ? e.reason.message : String(e.reason)}`));
}

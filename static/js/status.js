// The session's status: the event stream where the server offers one,
// polling where it does not.
import { POLL_MS } from './state.js';
import { TOKEN, api } from './api.js';
import { render } from './render.js';

export function poll() {
  api('/api/status').then(render, () => {
    // A failed poll changes nothing on screen.
  });
}

// The status as an event stream, where the server offers one: it sends a
// snapshot when one differs from the last, so a page on which nothing
// changes costs nothing, not even a request. Where the server answers
// with the plain status, the page polls every POLL_MS for good; while a
// stream is down (the client restarting, say), it polls and tries the
// stream again every STREAM_RETRY_MS.
export const STREAM_RETRY_MS = 5000;
let streaming = false;
let streamSeen = 0; // snapshots the stream has brought
let pollTimer = null;

// How many snapshots the stream has brought so far.
export function streamMark() {
  return streamSeen;
}

export function startPolling() {
  if (!pollTimer) pollTimer = setInterval(poll, POLL_MS);
}

export function stopPolling() {
  clearInterval(pollTimer);
  pollTimer = null;
}

// The snapshots in a piece of the stream: the data of every complete
// event; what follows the last blank line is left for the next piece.
export function streamEvents(text) {
  const events = text.split('\n\n');
  const rest = events.pop();
  const data = events.map((ev) => ev.split('\n')
    .filter((l) => l.startsWith('data:'))
    .map((l) => l.slice(l.startsWith('data: ') ? 6 : 5))
    .join('\n')).filter(Boolean);
  return { data, rest };
}

export async function watchStatus() {
  let res = null;
  try {
    res = await fetch('/api/status', {
      headers: { Authorization: 'Bearer ' + TOKEN, 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      cache: 'no-store',
    });
  } catch (_) {
    res = null;
  }
  const type = (res && res.headers.get('Content-Type')) || '';
  if (res && res.ok && !type.startsWith('text/event-stream')) {
    // A server without the stream: this was a plain status.
    res.json().then(render, () => {});
    startPolling();
    return;
  }
  if (!res || !res.ok || !res.body) {
    poll();
    startPolling();
    setTimeout(watchStatus, STREAM_RETRY_MS);
    return;
  }
  stopPolling();
  streaming = true;
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let rest = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const got = streamEvents(rest + decoder.decode(value, { stream: true }).replace(/\r\n?/g, '\n'));
      rest = got.rest;
      for (const d of got.data) {
        let snapshot;
        try {
          snapshot = JSON.parse(d);
        } catch (_) {
          continue;
        }
        streamSeen++;
        render(snapshot);
      }
    }
  } catch (_) {
    // The stream broke off: as if it had ended.
  }
  streaming = false;
  startPolling();
  setTimeout(watchStatus, STREAM_RETRY_MS);
}

// An answer sent before the stream's latest snapshot is older than it: the
// stream runs on a connection of its own, so a connect's answer can arrive
// after the event of the session's failure.
export function renderUnlessNewer(seen, snapshot) {
  if (streamSeen === seen) render(snapshot);
}

// A stream speaks only when the server's state changes, so a look the page
// showed by itself (a refused connect) is checked against the server as
// the next poll would.
export function recheckSoon() {
  if (!streaming) return;
  setTimeout(() => {
    const seen = streamSeen;
    api('/api/status').then((s) => renderUnlessNewer(seen, s), () => {});
  }, POLL_MS);
}


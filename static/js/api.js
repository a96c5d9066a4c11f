// The API client: the bearer token from the page's address, and requests
// that carry it; an error answer becomes an Error with the answer's text
// and code.

export const TOKEN = readToken();

function readToken() {
  try {
    if (typeof location === 'undefined') return '';
    return new URLSearchParams(location.search).get('token') || '';
  } catch (_) {
    return '';
  }
}


// ---------------------------------------------------------------------------
// API wrapper: every request carries the bearer token.

export async function api(path, opts) {
  const o = opts || {};
  const headers = Object.assign(
    { Authorization: 'Bearer ' + TOKEN, 'Content-Type': 'application/json' },
    o.headers || {});
  const res = await fetch(path, Object.assign({}, o, { headers }));
  let body = null;
  try {
    const text = await res.text();
    body = text ? JSON.parse(text) : null;
  } catch (_) {
    body = null;
  }
  if (res.status < 200 || res.status > 299) {
    const msg = body && typeof body.error === 'string' && body.error ? body.error : 'error ' + res.status;
    const err = new Error(msg);
    err.code = body && typeof body.code === 'string' ? body.code : '';
    throw err;
  }
  return body;
}


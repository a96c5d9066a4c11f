'use strict';
// The browser suite's guard against a real user's home and keyring.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sandboxProblem } = require('./sandbox.js');

test('only the private home and bus pass', () => {
  const box = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-sandbox-test-'));
  const real = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-real-home-'));
  try {
    fs.mkdirSync(path.join(box, 'home'));
    const base = {
      VESK_TEST_SANDBOX: box,
      HOME: path.join(box, 'home'),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${box}/bus`,
      VESK_TEST_BUS: `unix:path=${box}/bus`,
    };
    const cases = [
      ['private home and bus', {}, ''],
      ['no sandbox', { VESK_TEST_SANDBOX: undefined }, 'VESK_TEST_SANDBOX is not set'],
      ['HOME outside', { HOME: real }, 'is not inside the sandbox'],
      ['HOME leaves through ..', { HOME: path.join(box, 'home', '..', '..') }, 'is not inside the sandbox'],
      ['HOME is the real home', {}, "is the user's real home", path.join(box, 'home')],
      ['XDG_CONFIG_HOME outside', { XDG_CONFIG_HOME: path.join(real, '.config') }, 'XDG_CONFIG_HOME'],
      ["the user's bus", { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/run/user/1000/bus' }, 'session bus'],
    ];
    for (const [name, change, want, realHome] of cases) {
      const env = { ...base, ...change };
      const got = sandboxProblem(env, realHome || real);
      if (want) assert.ok(got.includes(want), `${name}: ${got}`);
      else assert.equal(got, '', name);
    }
  } finally {
    fs.rmSync(box, { recursive: true, force: true });
    fs.rmSync(real, { recursive: true, force: true });
  }
});

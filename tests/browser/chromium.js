// Starting Debian's Chromium headless for the browser tests, with the flags
// that keep it from reaching out to the network, which the test machines do
// not have, and from needing a GPU or a sandbox.
'use strict';

const { chromium } = require('playwright-core');

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A persistent context in `userDataDir` (the caller removes it), with
// `extraArgs` for Chromium.
function launchChromium(userDataDir, viewport, extraArgs = []) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
    viewport,
  });
}

module.exports = { launchChromium };

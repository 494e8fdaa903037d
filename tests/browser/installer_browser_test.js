// Walks the sample installer in headless Chromium the way a person does:
// fills the forms, presses Next and Back, meets the validation page, follows
// the background job, reaches the finish screen and sends a page that is out
// of date. Saves a screenshot of every screen in SCREENSHOT_DIR.
//
// Environment: RUN_INSTALLER (run-installer.sh), KDL_BIN_DIR (the built
// programs), SCREENSHOT_DIR, NODE_PATH (where playwright-core is installed).
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { launchChromium } = require('./chromium');

const started = Date.now();

// How long the walk waits for what it expects (a page, an element, a state)
// before it calls the run hung: minutes, so that a loaded machine never
// decides the verdict.
const PATIENCE_MS = 300000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts run-installer.sh in a process group of its own and resolves once it
// names the address to open (`address`, by default the plain form's) and the
// run folder.
function startInstaller(port, args = [String(port)], address = `http://127.0.0.1:${port}/`) {
  const child = spawn(process.env.RUN_INSTALLER, args, {
    env: { ...process.env, KDL_INSTALL_STEP_SECONDS: '0.3' },
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`installer not ready within ${PATIENCE_MS / 1000} s:\n${output}`)),
      PATIENCE_MS,
    );
    const onData = (data) => {
      output += data;
      if (output.includes(`open ${address}`) && /are in \/\S+\n/.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    exited.then((code) => reject(new Error(`installer exited with ${code}:\n${output}`)));
  });
  return { child, ready, exited, output: () => output };
}

// Ctrl-C for the whole process group, as in a terminal.
async function stopInstaller(installer) {
  try {
    process.kill(-installer.child.pid, 'SIGINT');
  } catch {
    return;
  }
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(`no exit within ${PATIENCE_MS / 1000} s`), PATIENCE_MS);
  });
  const code = await Promise.race([installer.exited, timeout]);
  clearTimeout(timer);
  if (code !== 0) {
    process.kill(-installer.child.pid, 'SIGKILL');
    throw new Error(`installer did not stop cleanly (${code}):\n${installer.output()}`);
  }
}

async function heading(page) {
  return (await page.locator('h1').textContent()).trim();
}

async function shot(page, name) {
  console.log(`${((Date.now() - started) / 1000).toFixed(1)} s: ${name}`);
  await page.screenshot({ path: path.join(process.env.SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

// At phone, tablet and desktop widths the page never scrolls sideways and no
// field, button or step is cut off at the window's right edge (at 420 px the
// page used to scroll and fields were cut off). Leaves a screenshot of each.
async function checkWidths(page, name) {
  const original = page.viewportSize();
  for (const width of [420, 768, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    const overflow = await page.evaluate(() => {
      const limit = document.documentElement.clientWidth;
      const cut = [];
      if (document.documentElement.scrollWidth > limit) {
        cut.push(`page ${document.documentElement.scrollWidth} px wide`);
      }
      for (const e of document.querySelectorAll('input, select, textarea, .buttons, .steps li, h1')) {
        const r = e.getBoundingClientRect();
        if (r.width > 0 && r.right > limit + 0.5) cut.push(`${e.tagName}.${e.className} ends at ${r.right}`);
      }
      return cut;
    });
    assert.deepEqual(overflow, [], `${name} at ${width} px`);
    await shot(page, `${name}-${width}px`);
  }
  if (original) await page.setViewportSize(original);
}

// Runs `fn` in the page once its document is whole and returns its result,
// read from that one document. A page that reloads itself may replace the
// document before or while `fn` runs; then it runs again in the new one.
async function evaluateInOneDocument(page, fn) {
  const expression = `document.readyState === 'complete' ? { value: (${fn})() } : null`;
  for (;;) {
    let result = null;
    try {
      result = await page.evaluate(expression);
    } catch (err) {
      if (!/Execution context was destroyed|navigation/i.test(err.message)) throw err;
    }
    if (result) return result.value;
    await page.waitForLoadState();
  }
}

// Presses a button of the form and waits for the page it leads to.
async function press(page, name) {
  await Promise.all([page.waitForNavigation(), page.click(`input[type=submit][name=${name}]`)]);
}

// The run's engine: the process whose arguments name the run folder's log.
function enginePid(installer) {
  const match = installer.output().match(/are in (\/\S+)\n/);
  assert.ok(match, installer.output());
  const log = `${match[1]}/engine.log`;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (argv[0].endsWith('/engine') && argv.includes(log)) return Number(entry);
  }
  throw new Error(`no engine with ${log}`);
}

async function killEngine(installer) {
  const pid = enginePid(installer);
  process.kill(pid, 'SIGKILL');
  const deadline = Date.now() + PATIENCE_MS;
  while (!/starting it again from its checkpoint/.test(installer.output())) {
    assert.ok(
      Date.now() < deadline,
      `engine not restarted within ${PATIENCE_MS / 1000} s:\n${installer.output()}`,
    );
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Loads the installer's address again, as a person does after an error (a
// reload of a page that came from a post would post again), until the page
// has the heading; meanwhile the gateway answers with its advice.
async function reloadUntilHeading(page, expected) {
  const deadline = Date.now() + PATIENCE_MS;
  const address = new URL('install', page.url()).href;
  for (;;) {
    await page.goto(address);
    const h1 = await page.locator('h1').count();
    if (h1 > 0 && (await heading(page)) === expected) return;
    assert.ok(
      Date.now() < deadline,
      `no "${expected}" within ${PATIENCE_MS / 1000} s of the restart`,
    );
    await page.waitForTimeout(250);
  }
}

// `refusedStale`: the installer is served to another machine, where a form
// without the session's token is refused before the engine sees it.
async function walk(page, base, installer, refusedStale = false) {
  await page.goto(base);
  assert.equal(new URL(page.url()).pathname, '/install');
  assert.equal(await heading(page), 'Welcome');
  // The style sheet is applied: the header bar has its colour.
  const topbar = await page.locator('.topbar').evaluate((e) => getComputedStyle(e).color);
  assert.equal(topbar, 'rgb(255, 255, 255)');
  await shot(page, '01-welcome');
  await press(page, 'Next');

  assert.equal(await heading(page), 'Target system');
  await checkWidths(page, '02-system-width');
  assert.equal(await page.inputValue('input[name=hostname]'), 'kdl-board');
  await page.fill('input[name=hostname]', 'lab-board-3');
  await page.fill('input[name=rootpw]', 'Secr3t&<pass>');
  await page.uncheck('input[name=ssh]');
  await page.check('input[name=board][value=x86]');
  await page.selectOption('select[name=timezone]', 'Europe/Berlin');
  await page.selectOption('select[name=packages]', ['webserver']);
  await page.fill('textarea[name=motd]', 'Property of the lab. Ask before use <ok>?');
  await shot(page, '02-system');
  await press(page, 'Next');

  assert.equal(await heading(page), 'Network settings');
  await page.check('input[name=mode][value=static]');
  await page.fill('input[name=address]', '10.0.0.300');
  await press(page, 'Next');
  assert.equal(await heading(page), 'Network settings');
  const alert = await page.locator('.alert').textContent();
  assert.match(alert, /The address .10\.0\.0\.300. is not an IPv4 address/);
  assert.equal(await page.inputValue('input[name=address]'), '10.0.0.300');
  assert.equal(await page.isChecked('input[name=mode][value=static]'), true);
  await shot(page, '03-network-invalid');

  // Back keeps what was entered on both screens.
  await press(page, 'Prev');
  assert.equal(await heading(page), 'Target system');
  assert.equal(await page.inputValue('input[name=hostname]'), 'lab-board-3');
  assert.equal(await page.isChecked('input[name=ssh]'), false);
  assert.equal(await page.isChecked('input[name=board][value=x86]'), true);
  assert.equal(await page.inputValue('select[name=timezone]'), 'Europe/Berlin');
  assert.equal(await page.inputValue('textarea[name=motd]'), 'Property of the lab. Ask before use <ok>?');
  await press(page, 'Next');
  assert.equal(await heading(page), 'Network settings');
  assert.equal(await page.inputValue('input[name=address]'), '10.0.0.300');

  // The engine dies in the middle; run-installer.sh starts it again from its
  // checkpoint, and a reload finds this screen with what was entered.
  await killEngine(installer);
  await reloadUntilHeading(page, 'Network settings');
  assert.equal(await page.inputValue('input[name=address]'), '10.0.0.300');
  assert.equal(await page.isChecked('input[name=mode][value=static]'), true);
  assert.match(installer.output(), /the engine stopped \(exit status 137\); starting it again/);
  await shot(page, '04-network-after-engine-restart');
  await page.fill('input[name=address]', '10.0.0.30');
  await page.fill('input[name=gateway]', '10.0.0.1');
  await shot(page, '04-network-filled');
  await press(page, 'Next');

  assert.equal(await heading(page), 'Installing');
  await shot(page, '05-install-running');
  // While the job runs the page has no form: it reloads itself.
  const [running, forms] = await evaluateInOneDocument(page, () => [
    document.querySelector('#job-state').textContent,
    document.forms.length,
  ]);
  if (running.startsWith('Installing')) assert.equal(forms, 0);
  // The page reloads itself every second while the job runs.
  const deadline = Date.now() + PATIENCE_MS;
  let state = '';
  while (Date.now() < deadline) {
    state = await page.locator('#job-state').textContent().catch(() => '');
    if (state === 'Finished') break;
    await page.waitForTimeout(250);
  }
  assert.equal(state, 'Finished', `the job not finished within ${PATIENCE_MS / 1000} s`);
  await shot(page, '06-install-finished');
  await press(page, 'Next');

  assert.equal(await heading(page), 'Summary');
  const summary = await page.locator('table.summary').innerText();
  for (const expected of [
    /Host name\s+lab-board-3/,
    /Administrator password\s+set/,
    /SSH server\s+no/,
    /Board\s+x86 industrial PC/,
    /Time zone\s+Europe\/Berlin/,
    /Packages\s+webserver/,
    /Network\s+fixed: 10\.0\.0\.30 \/ 255\.255\.255\.0, gateway 10\.0\.0\.1/,
  ]) {
    assert.match(summary, expected);
  }
  await shot(page, '07-summary');
  await press(page, 'Next');

  assert.equal(await heading(page), 'Installation complete');
  assert.match(await page.locator('.success').textContent(), /lab-board-3 is ready\./);
  await shot(page, '08-finish');

  // A page that is out of date (sent again from another window) posts a
  // field that the current screen does not have.
  await Promise.all([
    page.waitForNavigation(),
    page.evaluate(() => {
      const stale = document.createElement('form');
      stale.method = 'post';
      stale.action = 'install';
      stale.innerHTML = '<input type="hidden" name="hostname" value="stale">';
      document.body.appendChild(stale);
      stale.submit();
    }),
  ]);
  assert.equal(await heading(page), refusedStale ? 'Request refused' : 'This page is out of date');
  await shot(page, '09-bad-post');
  await Promise.all([page.waitForNavigation(), page.click('a.button')]);
  assert.equal(await heading(page), 'Installation complete');
}

async function main() {
  fs.mkdirSync(process.env.SCREENSHOT_DIR, { recursive: true });
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kdl-chromium-'));
  const port = await freePort();
  const installer = startInstaller(port);
  let context;
  let failed = false;
  try {
    await installer.ready;
    context = await launchChromium(userDataDir, { width: 1200, height: 900 });
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(PATIENCE_MS);
    try {
      await walk(page, `http://127.0.0.1:${port}/`, installer);
    } catch (err) {
      await shot(page, 'failure').catch(() => {});
      throw err;
    }
  } catch (err) {
    failed = true;
    console.error(err);
  } finally {
    if (context) await context.close();
    try {
      await stopInstaller(installer);
    } catch (err) {
      failed = true;
      console.error(err);
    }
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  if (failed) {
    console.log('0 passed, 1 failed');
    process.exit(1);
  }
  console.log(`installer walked in Chromium; screenshots in ${process.env.SCREENSHOT_DIR}`);
  console.log('1 passed, 0 failed');
}

if (require.main === module) main();

module.exports = { PATIENCE_MS, freePort, startInstaller, stopInstaller, heading, shot, walk };

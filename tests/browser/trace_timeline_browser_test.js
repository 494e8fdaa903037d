// Opens the HTML timelines that trace_views_test wrote from real traced
// programs in headless Chromium and checks them against the JSON that
// trace-dump wrote of the same files: every thread has its track, the drawn
// slices are the JSON's slices (names and times), the bars count every
// other event, the file checks head the page, and zoom and pan move the
// view. Keeps a screenshot of each page beside it.
//
// Environment: TRACE_VIEWS_DIR (NAME.html and NAME.json of each trace),
// NODE_PATH (where playwright-core is installed).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchChromium } = require('./chromium');

const VIEWS = ['call-tree', 'thread-fast-sample'];

// Per thread: the slices that the B/E pairs of the JSON make (name, begin
// and end in nanoseconds; end null while open) and the count of instants.
function expectedTracks(doc) {
  const tracks = new Map();
  const track = (tid) => {
    if (!tracks.has(tid)) tracks.set(tid, { slices: [], open: [], instants: 0 });
    return tracks.get(tid);
  };
  const ns = (e) => Math.round(e.ts * 1000);
  for (const e of doc.traceEvents) {
    if (e.ph === 'M') {
      track(e.tid);
    } else if (e.ph === 'B') {
      const t = track(e.tid);
      t.open.push(t.slices.length);
      t.slices.push({ name: e.name, begin: ns(e), end: null });
    } else if (e.ph === 'E') {
      const t = track(e.tid);
      assert.ok(t.open.length > 0, `E without B in thread ${e.tid}`);
      t.slices[t.open.pop()].end = ns(e);
    } else {
      assert.equal(e.ph, 'i');
      track(e.tid).instants += 1;
    }
  }
  return tracks;
}

// What the page drew, per track element.
function drawnTracks(page) {
  return page.$$eval('#timeline-svg g.track', (groups) => groups.map((g) => ({
    tid: Number(g.dataset.tid),
    slices: [...g.querySelectorAll('rect.slice')].map((r) => ({
      index: Number(r.dataset.index),
      count: Number(r.dataset.count),
      name: r.querySelector('title').textContent.split('\n')[0],
    })),
    instants: [...g.querySelectorAll('rect.instants')]
        .reduce((sum, r) => sum + Number(r.dataset.count), 0),
  })));
}

async function checkTracks(page, expected) {
  const data = await page.evaluate(() =>
    JSON.parse(document.getElementById('trace-data').textContent));
  const drawn = await drawnTracks(page);
  assert.deepEqual(drawn.map((t) => t.tid).sort(), [...expected.keys()].sort());
  for (const track of drawn) {
    const want = expected.get(track.tid);
    const own = data.tracks.find((t) => t.tid === track.tid);
    assert.equal(own.slices.length, want.slices.length, `slices of thread ${track.tid}`);
    own.slices.forEach(([begin, end, , nameIndex, closed], i) => {
      assert.equal(data.names[nameIndex], want.slices[i].name);
      assert.equal(begin, want.slices[i].begin);
      if (closed) assert.equal(end, want.slices[i].end);
      else assert.equal(want.slices[i].end, null);
    });
    // Every slice is drawn, alone or within a merged sliver.
    const counted = track.slices.reduce((sum, s) => sum + s.count, 0);
    assert.equal(counted, want.slices.length, `drawn slices of thread ${track.tid}`);
    for (const s of track.slices) assert.equal(s.name, want.slices[s.index].name);
    assert.equal(track.instants, want.instants, `events of thread ${track.tid}`);
  }
}

async function checkPage(page, name) {
  const dir = process.env.TRACE_VIEWS_DIR;
  const doc = JSON.parse(fs.readFileSync(path.join(dir, `${name}.json`), 'utf8'));
  const expected = expectedTracks(doc);
  assert.ok(expected.size >= 2, `${name}: at least two threads`);
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.on('request', (request) => {
    if (!request.url().startsWith('file:')) errors.push(new Error(`fetched ${request.url()}`));
  });
  await page.goto(`file://${path.join(dir, `${name}.html`)}`);
  await page.waitForSelector('#timeline-svg g.track');

  // The file checks head the page: one valid row per file.
  const checks = await page.$$eval('table.checks tbody tr', (rows) =>
    rows.map((r) => [r.className, r.cells[2].textContent]));
  assert.deepEqual(checks.map((c) => Number(c[1])).sort(), [...expected.keys()].sort());
  for (const [state] of checks) assert.equal(state, 'valid');

  await checkTracks(page, expected);
  const hasSlices = [...expected.values()].some((t) => t.slices.length > 0);
  if (hasSlices) {
    const functions = await page.$$eval('table.functions tbody td:first-child',
                                        (cells) => cells.map((c) => c.textContent));
    assert.ok(functions.includes('fib'), `functions table: ${functions}`);
  }
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true });

  // Zoom in around the middle of the timeline, then drag: the shown window
  // narrows and then moves, and what is drawn still matches.
  const window = () => page.locator('#window').textContent();
  const whole = await window();
  const box = await page.locator('#timeline-svg').boundingBox();
  await page.mouse.move(box.x + box.width * 0.6, box.y + 40);
  for (let i = 0; i < 4; ++i) await page.mouse.wheel(0, -100);
  await page.waitForFunction((w) => document.getElementById('window').textContent !== w, whole);
  const zoomed = await window();
  await page.screenshot({ path: path.join(dir, `${name}-zoomed.png`), fullPage: true });
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.4, box.y + 40, { steps: 5 });
  await page.mouse.up();
  assert.notEqual(await window(), zoomed, 'dragging pans the view');
  await page.click('#zoom-reset');
  assert.equal(await window(), whole);
  await checkTracks(page, expected);
  assert.deepEqual(errors, []);
  console.log(`${name}: ${expected.size} tracks checked; screenshot ${name}.png`);
}

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kdl-chromium-'));
  let context;
  let failed = 0;
  try {
    context = await launchChromium(userDataDir, { width: 1200, height: 800 });
    for (const name of VIEWS) {
      const page = await context.newPage();
      page.setDefaultTimeout(300000);
      try {
        await checkPage(page, name);
      } catch (err) {
        failed += 1;
        console.error(`${name}:`, err);
      }
      await page.close();
    }
  } catch (err) {
    failed = VIEWS.length;
    console.error(err);
  } finally {
    if (context) await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  console.log(`${VIEWS.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main();

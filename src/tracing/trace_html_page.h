// The fixed parts of trace-dump's HTML page: head and style, the timeline
// section and the script that draws the tracks from the "trace-data"
// element. The script builds every element through the DOM and sets texts
// with textContent, so nothing from a trace is ever read as markup.
#ifndef KDL_TRACING_TRACE_HTML_PAGE_H_
#define KDL_TRACING_TRACE_HTML_PAGE_H_

namespace trace_view {

// Head of the page, up to the title heading. The content security policy allows only the page's
// inline style and inline script, with no other source, so opening the file fetches nothing. Table
// cells after the first use tabular digits so numeric columns line up. The last cell of a row is
// green for class valid and bold red for fault, the classes checks_table sets. Slices of class
// open get a dashed red outline. Slice labels ignore the pointer, so the title of the rect beneath
// still shows on hover.
inline constexpr char kPageHead[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy"
      content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>Trace timeline</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1em 2em; color: #222; }
h1 { font-size: 1.5em; margin: 0 0 .5em; }
h2 { font-size: 1.15em; margin: 1.2em 0 .4em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
td:nth-child(n+2) { font-variant-numeric: tabular-nums; }
tr.valid td:last-child { color: #17692c; }
tr.fault td:last-child { color: #b00020; font-weight: bold; }
.controls { margin: .3em 0; }
.controls button { min-width: 2.5em; margin-right: .3em; }
#window { margin-left: 1em; color: #555; }
#timeline-svg { width: 100%; border: 1px solid #bbb; background: #fcfcfc; cursor: grab;
                user-select: none; }
#timeline-svg.dragging { cursor: grabbing; }
.track-label { font-size: 12px; fill: #222; }
.track-count { font-size: 11px; fill: #666; }
.slice { stroke: #fff; stroke-width: .5; }
.slice.open { stroke: #b00020; stroke-dasharray: 2 2; }
.slice-label { font-size: 10px; fill: #000; pointer-events: none; }
.instants { fill: #5a6e8c; }
.axis line { stroke: #ddd; }
.axis text { font-size: 10px; fill: #555; }
.hint { color: #666; font-size: 12px; }
</style>
</head>
<body>
<h1>Trace timeline</h1>
)html";

// Holds the controls and the empty svg that the script fills on every draw. The ids zoom-in,
// zoom-out, zoom-reset, window and timeline-svg are the ones kPageScript looks up with
// getElementById, so a rename has to be made in both places together. The hint describes the wheel
// zoom, drag panning and slice tooltips that the script implements.
inline constexpr char kTimelineSection[] = R"html(<section id="timeline"><h2>Timeline</h2>
<div class="controls">
<button id="zoom-in" title="Zoom in">+</button><button id="zoom-out" title="Zoom out">&minus;</button><button id="zoom-reset">Whole trace</button>
<span id="window"></span>
</div>
<svg id="timeline-svg" xmlns="http://www.w3.org/2000/svg"></svg>
<p class="hint">Mouse wheel zooms around the pointer, dragging pans; a slice shows its
function and times when the pointer rests on it. Function slices are stacked by call
depth; the bars under them count the other events per pixel.</p>
</section>
)html";

// Runs once at load and again on every zoom, pan or resize. draw() empties the svg and rebuilds
// the axis and the tracks for the window view = {start, end} in nanoseconds. x(t) places time t at
// 170 + (t − start) × scale pixels. total is at least 1, so scale never divides by zero. zoom
// keeps the time under the pointer fixed, clamps the span to between 1 and total, and clamps the
// start to [0, total − span]. The wheel uses factors 0.8 and 1.25; the buttons use 0.5 and 2
// around the middle. Each instant bar is 3 + 13·log(1+count)/log(1+most) pixels high, so the
// fullest column reaches 16.
inline constexpr char kPageScript[] = R"html(<script>
'use strict';
(function () {
  const data = JSON.parse(document.getElementById('trace-data').textContent);
  const svg = document.getElementById('timeline-svg');
  const NS = 'http://www.w3.org/2000/svg';
  const LABEL = 170, AXIS = 22, ROW = 16, INSTANT_ROW = 18, GAP = 10;
  const total = Math.max(data.end, 1);
  let view = { start: 0, end: total };

  function make(name, attrs, parent) {
    const e = document.createElementNS(NS, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function text(parent, attrs, value) {
    make('text', attrs, parent).textContent = value;
  }
  function hue(name) {
    let h = 0;
    for (let i = 0; i < name.length; ++i) h = (h * 31 + name.charCodeAt(i)) % 360;
    return h;
  }
  function us(ns) {
    return (ns / 1000).toLocaleString('en', { maximumFractionDigits: 3 }) + ' \u00b5s';
  }
  function width() { return Math.max(svg.clientWidth, 400); }
  function scale() { return (width() - LABEL) / (view.end - view.start); }
  function x(t) { return LABEL + (t - view.start) * scale(); }

  function niceStep(span, count) {
    const raw = span / count, p = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }
  function drawAxis(height) {
    const g = make('g', { class: 'axis' }, svg);
    const step = niceStep(view.end - view.start, 8);
    for (let t = Math.ceil(view.start / step) * step; t <= view.end; t += step) {
      make('line', { x1: x(t), x2: x(t), y1: AXIS - 4, y2: height }, g);
      text(g, { x: x(t) + 2, y: AXIS - 8 }, us(t));
    }
  }

  // Slices narrower than a pixel that fall into the pixel of the one before
  // at the same depth are drawn once, with their count in data-count.
  function drawSlices(g, track, top) {
    const last = [];
    for (let i = 0; i < track.slices.length; ++i) {
      const [begin, end, depth, nameIndex, closed] = track.slices[i];
      if (end < view.start || begin > view.end) continue;
      const x1 = Math.max(x(begin), LABEL), x2 = Math.min(x(end), width());
      const column = Math.floor(x1);
      if (x2 - x1 < 1 && last[depth] && last[depth].column === column) {
        const r = last[depth].rect;
        r.setAttribute('data-count', Number(r.getAttribute('data-count')) + 1);
        r.classList.add('merged');
        continue;
      }
      const name = data.names[nameIndex];
      const rect = make('rect', {
        class: closed ? 'slice' : 'slice open', x: x1, y: top + depth * ROW,
        width: Math.max(x2 - x1, 1), height: ROW - 1,
        fill: `hsl(${hue(name)},60%,70%)`, 'data-index': i, 'data-count': 1,
      }, g);
      make('title', {}, rect).textContent =
          `${name}\n${us(begin)} to ${us(end)}${closed ? '' : ' (still open)'}\n` +
          `duration ${us(end - begin)}, depth ${depth}`;
      if (x2 - x1 > 40) {
        const label = make('svg', { x: x1 + 2, y: top + depth * ROW, width: x2 - x1 - 4,
                                    height: ROW }, g);
        text(label, { class: 'slice-label', x: 0, y: ROW - 4 }, name);
      }
      last[depth] = { column, rect };
    }
  }

  // Other events: one bar per pixel column, its height growing with the
  // logarithm of the count.
  function drawInstants(g, track, top) {
    const counts = new Map();
    for (const t of track.instants) {
      if (t < view.start || t > view.end) continue;
      const column = Math.floor(x(t));
      counts.set(column, (counts.get(column) || 0) + 1);
    }
    const most = Math.max(1, ...counts.values());
    for (const [column, count] of counts) {
      const h = 3 + (INSTANT_ROW - 5) * Math.log(1 + count) / Math.log(1 + most);
      const rect = make('rect', { class: 'instants', x: column, y: top + INSTANT_ROW - h,
                                  width: 1, height: h, 'data-count': count }, g);
      make('title', {}, rect).textContent = `${count} event${count === 1 ? '' : 's'}`;
    }
  }

  function draw() {
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    let top = AXIS;
    const groups = [];
    for (const track of data.tracks) {
      const depth = track.slices.reduce((m, s) => Math.max(m, s[2] + 1), 0);
      const g = make('g', { class: 'track', 'data-pid': track.pid, 'data-tid': track.tid });
      text(g, { class: 'track-label', x: 4, y: top + 13 }, `thread ${track.tid}`);
      text(g, { class: 'track-count', x: 4, y: top + 27 }, `process ${track.pid}`);
      text(g, { class: 'track-count', x: 4, y: top + 40 },
           `${track.slices.length} calls, ${track.instants.length} events`);
      drawSlices(g, track, top);
      drawInstants(g, track, top + depth * ROW);
      top += Math.max(depth * ROW + INSTANT_ROW, 46) + GAP;
      groups.push(g);
    }
    svg.setAttribute('height', top);
    svg.setAttribute('viewBox', `0 0 ${width()} ${top}`);
    drawAxis(top);
    for (const g of groups) svg.appendChild(g);
    document.getElementById('window').textContent =
        `showing ${us(view.start)} to ${us(view.end)} of ${us(total)}`;
  }

  function zoom(factor, at) {
    const t = view.start + (at - LABEL) / scale();
    let span = Math.min(Math.max((view.end - view.start) * factor, 1), total);
    let start = t - (t - view.start) * span / (view.end - view.start);
    start = Math.min(Math.max(start, 0), total - span);
    view = { start, end: start + span };
    draw();
  }
  function pan(pixels) {
    const span = view.end - view.start;
    const start = Math.min(Math.max(view.start - pixels / scale(), 0), total - span);
    view = { start, end: start + span };
    draw();
  }

  svg.addEventListener('wheel', (e) => {
    e.preventDefault();
    zoom(e.deltaY < 0 ? 0.8 : 1.25, Math.max(e.offsetX, LABEL));
  }, { passive: false });
  let dragFrom = null;
  svg.addEventListener('mousedown', (e) => { dragFrom = e.clientX; svg.classList.add('dragging'); });
  window.addEventListener('mousemove', (e) => {
    if (dragFrom === null) return;
    pan(e.clientX - dragFrom);
    dragFrom = e.clientX;
  });
  window.addEventListener('mouseup', () => { dragFrom = null; svg.classList.remove('dragging'); });
  const middle = () => LABEL + (width() - LABEL) / 2;
  document.getElementById('zoom-in').addEventListener('click', () => zoom(0.5, middle()));
  document.getElementById('zoom-out').addEventListener('click', () => zoom(2, middle()));
  document.getElementById('zoom-reset').addEventListener('click', () => {
    view = { start: 0, end: total };
    draw();
  });
  window.addEventListener('resize', draw);
  draw();
})();
</script>
)html";

}  // namespace trace_view

#endif  // KDL_TRACING_TRACE_HTML_PAGE_H_

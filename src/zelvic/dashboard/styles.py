"""The page's stylesheet, inlined: system fonts only, readable on a laptop screen, and a print
layout (white, each section kept on one page, colours kept)."""

STYLESHEET = """
:root {
  --ink: #1f2933; --muted: #5f6b7a; --line: #e1e5ea; --paper: #ffffff; --ground: #f4f6f8;
  --up: #d9622b; --down: #3d6fa5; --ok: #3f8f4f; --near: #c99a06; --over: #c8373b;
  --accent: #2f5d8c;
}
* { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; }
body {
  margin: 0; background: var(--ground); color: var(--ink);
  font: 14px/1.45 system-ui, -apple-system, "Segoe UI", "Liberation Sans", "DejaVu Sans",
    sans-serif;
}
header { padding: 18px 28px 10px; }
h1 { font-size: 21px; margin: 0 0 2px; font-weight: 650; }
h1 .profile { color: var(--accent); }
h2 { font-size: 16px; margin: 0 0 4px; font-weight: 620; }
h3 { font-size: 13px; margin: 14px 0 4px; font-weight: 620; color: var(--muted);
     text-transform: uppercase; letter-spacing: .04em; }
p { margin: 4px 0 8px; }
.meta, .muted, .source { color: var(--muted); }
.source { font-size: 12px; margin-top: 8px; }
main {
  display: grid; gap: 16px; padding: 8px 28px 28px;
  grid-template-columns: repeat(auto-fit, minmax(520px, 1fr));
}
.card {
  background: var(--paper); border: 1px solid var(--line); border-radius: 8px;
  padding: 16px 18px; min-width: 0;
}
.wide { grid-column: 1 / -1; }
.notes {
  margin: 0 28px 8px; padding: 10px 16px; border-left: 4px solid var(--near);
  background: #fff8e1; border-radius: 4px;
}
.notes ul { margin: 0; padding-left: 18px; }
.figures { display: flex; flex-wrap: wrap; gap: 10px 28px; margin: 6px 0 10px; }
.figure .value { font-size: 22px; font-weight: 650; font-variant-numeric: tabular-nums; }
.figure .what { font-size: 12px; color: var(--muted); }
div.table { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; margin-top: 8px; font-size: 13px; }
th, td { padding: 5px 8px; border-bottom: 1px solid var(--line); text-align: left;
         vertical-align: middle; }
th { font-weight: 600; color: var(--muted); font-size: 12px; white-space: nowrap; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.nowrap { white-space: nowrap; }
tr.served td { background: #eef5ee; }
.swatch { display: inline-block; width: 10px; height: 10px; border-radius: 2px;
          margin-right: 6px; vertical-align: -1px; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 16px; font-size: 12px; margin: 6px 0 0; }
.state-over { color: var(--over); font-weight: 600; }
.state-near { color: var(--near); font-weight: 600; }
.state-ok { color: var(--ok); }
.tag { display: inline-block; padding: 0 6px; border-radius: 9px; font-size: 11px;
       background: #e3eef9; color: var(--accent); font-weight: 600; }
.empty-note { color: var(--muted); font-style: italic; }
svg.chart { display: block; width: 100%; height: auto; margin: 6px 0; overflow: visible; }
svg.meter { width: 120px; display: inline-block; vertical-align: middle; margin: 0 8px 0 0; }
svg text { font-size: 12px; fill: var(--ink); font-family: inherit; }
svg text.axis, svg text.muted { fill: var(--muted); font-size: 11px; }
svg text.label { font-weight: 600; }
svg text.in-bar { font-size: 11px; font-weight: 600; }
svg text.marker-label { font-weight: 650; font-size: 12px; paint-order: stroke;
                        stroke: #ffffff; stroke-width: 3px; }
svg text.cap-label { fill: var(--over); font-size: 11px; }
svg .grid { stroke: #edf0f3; stroke-width: 1; }
svg .zero { stroke: #9aa5b1; stroke-width: 1; }
svg .cap { stroke: var(--over); stroke-width: 1.5; stroke-dasharray: 5 4; }
svg rect.segment { stroke: #ffffff; stroke-width: 1; }
svg rect.empty { stroke: var(--line); stroke-dasharray: 4 3; }
svg .bar-up { color: var(--up); }
svg .bar-down { color: var(--down); }
svg .faint { opacity: .45; }
svg .day-bar { color: #7d9cc0; }
svg .day-bar.over { color: var(--over); }
svg .meter-track { color: #edf0f3; }
svg .meter-fill.ok { color: var(--ok); }
svg .meter-fill.near { color: var(--near); }
svg .meter-fill.over { color: var(--over); }
svg .frontier { fill: none; stroke: var(--accent); stroke-width: 2; }
svg .frontier-point { fill: var(--accent); }
svg .reference { fill: #c4ccd5; stroke: #8a96a3; stroke-width: 1; }
svg .marker circle { stroke: #ffffff; stroke-width: 2; }
svg .series { fill: none; stroke: var(--accent); stroke-width: 2; }
svg .series-point { fill: var(--accent); }
svg .series-point.strong { fill: var(--ok); stroke: #ffffff; stroke-width: 2; }
footer { padding: 0 28px 24px; font-size: 12px; color: var(--muted); }
@media (max-width: 700px) {
  main { grid-template-columns: 1fr; padding: 8px 12px 20px; }
  header, footer { padding-left: 12px; padding-right: 12px; }
  .notes { margin: 0 12px 8px; }
}
@media print {
  @page { margin: 12mm; }
  body { background: #ffffff; font-size: 11pt; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  main { display: block; padding: 0; }
  header, footer { padding-left: 0; padding-right: 0; }
  .notes { margin: 0 0 10px; }
  .card { break-inside: avoid; page-break-inside: avoid; margin: 0 0 10px;
          border-color: #c9cfd6; }
  div.table { overflow: visible; }
  table { font-size: 8.5pt; }
  th, td { padding: 3px 4px; }
  td.num, th.num, td.nowrap { white-space: normal; }
  svg.chart { max-height: 90mm; }
}
"""

// The fit of a type layer's drawing onto its stored pixels (assets/js/text-fit.js),
// without a browser: which differences move or scale an edit, and which leave it be.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const load = () => import(pathToFileURL(path.join(__dirname, '..', '..', 'assets', 'js', 'text-fit.js')).href);
const box = (left, top, width, height) => ({ left, top, right: left + width, bottom: top + height });

test('a drawing is fitted onto the stored words only where it lies apart from them', async () => {
  const { fit, fitted } = await load();
  const T = [1, 0, 0, 1, 100, 200];
  const cases = [
    // name, stored, drawn, transform, align, may_scale, expected fit (null: none)
    ['substitute face within 2 px', box(100, 180, 200, 24), box(101, 181, 198, 25), T, 'left', true, null],
    ['transform read at a third of the size', box(100, 150, 300, 75), box(100, 190, 100, 25), T, 'left', true,
      { scale: 3, ex: 0, ey: -20, apart: true }],
    ['centred words in a wider fallback face', box(194, 188, 250, 39), box(174, 188, 290, 39), [2, 0, 0, 2, 40, 188], 'center', false,
      null],
    ['right-aligned, drawn 20 px low', box(100, 180, 200, 24), box(120, 200, 180, 24), T, 'right', true,
      { scale: 1, ex: 0, ey: -20, apart: true }],
    ['a fallback face is never scaled', box(100, 150, 300, 75), box(100, 190, 100, 25), T, 'left', false,
      { scale: 1, ex: 0, ey: -40, apart: true }],
    ['words that wrap to two lines are not shrunk', box(100, 180, 200, 24), box(100, 180, 120, 50), T, 'left', true, null],
    ['too little ink tells nothing', box(100, 180, 2, 2), box(140, 220, 2, 2), T, 'left', true, null],
    ['a drawing 4 px off, nothing more', box(100, 180, 200, 24), box(104, 180, 200, 24), T, 'left', true,
      { scale: 1, ex: -4, ey: 0, apart: false }],
  ];
  for (const [name, stored, drawn, transform, align, may_scale, expected] of cases) {
    const f = fit(stored, drawn, transform, align, may_scale);
    if (expected === null) { assert.equal(f, null, name); continue; }
    assert.ok(f, name);
    assert.ok(Math.abs(f.scale - expected.scale) < 1e-9, `${name}: scale ${f.scale}`);
    assert.deepEqual([f.ex, f.ey, f.apart], [expected.ex, expected.ey, expected.apart], name);
    // The drawing's anchor lands on the stored one under the fitted transform.
    const m = fitted(transform, f);
    // (A point the drawing put at canvas y lies at m[5] + scale x (y - ty) under it.)
    const top = m[5] + f.scale * (drawn.top - transform[5]);
    assert.ok(Math.abs(top - stored.top) <= 0.5, `${name}: top ${top} vs ${stored.top}`);
  }
});

// The corpus's type layers drawn again by the server as an edit draws them (the
// record as the page holds it, the transform where the layer stands): where the
// layer's fonts or metric-compatible substitutes are installed, the ink box lands
// within 1 px of the stored pixels' and its ink height (to a fraction of a pixel)
// within 3 %. Figures per layer.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./helpers');

// Every corpus document with type layers.
const DOCUMENTS = ['text.psd', 'text.psb', 'blend-and-clipping.psd', 'layers/type-layer.psd',
  'layers-minimal/type-layer.psd', 'adjustment-fillers.psd', 'effect-stroke-gradient.psd', 'clip-adjustment.psd',
  'pen-text.psd', 'pen-text.psb', 'layer_effects.psd', 'masks.psd', 'masks.psb', 'masks2.psd', 'masks2.psb',
  'artboard.psd', 'transparency/fill-opacity.psd'];

// Layers this renderer does not yet draw within the limits, with what is known of
// why: printed with their figures, and failing the test once they draw within them
// (then they leave this table).
const NOT_YET = new Map([
  ['layers/type-layer.psd / A', 'strong anti-aliasing: Photoshop grows the 30 px outlines more than the renderer does'],
  ['layers-minimal/type-layer.psd / A', 'strong anti-aliasing, as layers/type-layer.psd'],
  ['transparency/fill-opacity.psd / A', 'the stored pixels are the words under fill opacity and effects, narrower than the words'],
  ['adjustment-fillers.psd / TEXT', 'ink 5 % shorter than the stored words (box text, 91 px)'],
  ['effect-stroke-gradient.psd / Text', 'ink 5 % shorter than the stored words (bold, crisp)'],
]);

// In the page: every type layer's stored ink box and the ink box of the drawing an
// edit that keeps its words would get.
async function measure_in_page() {
  const { ink_box } = await import('/assets/js/text-fit.js');
  const ed = window.layovaEditor;
  const doc = ed.document();
  return Promise.all(doc.layers.filter((l) => l.type === 'text' && l.text && Array.isArray(l.text.runs)).map(async (l) => {
    const req = await ed.type_request(l.id);
    const draw = async (record) => {
      const body = { text: record, width: doc.width, height: doc.height };
      const reply = await (await fetch('/render_text', { method: 'POST', body: JSON.stringify(body) })).json();
      return { reply, ink: reply.image ? await ink_box(reply.image, reply.bounds.left, reply.bounds.top) : null };
    };
    const { reply, ink: drawn } = await draw(req.record);
    // The record's own transform, before any fitting onto the stored pixels.
    const raw = req.fit ? (await draw(Object.assign({}, req.record, { transform: l.text.transform }))).ink : drawn;
    const stored = await ink_box(l.image, l.bounds.left, l.bounds.top);
    return {
      name: l.name, size: l.text.size, stored, drawn, raw, fit: req.fit,
      fonts: (reply.fonts || []).map((f) => `${f.requested} -> ${f.family}${f.exact ? '' : f.missing ? ' (missing)' : ' (substitute)'}`).join(', '),
      missing: (reply.fonts || []).some((f) => f.missing),
    };
  }));
}

test('a no-op edit of each corpus type layer keeps its ink box within 1 px and its height within 3 % (printed)', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    let checked = 0;
    const failures = [];
    for (const file of DOCUMENTS) {
      await h.open_in_page(page, path.join(h.CORPUS, file));
      for (const f of await page.evaluate(measure_in_page)) {
        const box = (b) => (b ? `(${b.left}, ${b.top})-(${b.right}, ${b.bottom})` : 'none');
        let line = `  ${file.padEnd(27)} ${String(f.name).slice(0, 22).padEnd(22)} stored ${box(f.stored)} drawn ${box(f.drawn)}`;
        if (f.stored && f.drawn) {
          const off = Math.max(Math.abs(f.stored.left - f.drawn.left), Math.abs(f.stored.top - f.drawn.top),
            Math.abs(f.stored.right - f.drawn.right), Math.abs(f.stored.bottom - f.drawn.bottom));
          const height = f.drawn.height / f.stored.height;
          line += ` off ${off} px, height ${(100 * (height - 1)).toFixed(1)} %`;
          if (f.missing) line += ' (font missing: not checked)';
          else if (/^Courier/.test(f.fonts)) line += ' (Apple\'s Courier, whose metrics no installed face shares: not checked)';
          else {
            checked++;
            const name = `${file} / ${f.name}`;
            const within = off <= 1 && Math.abs(height - 1) <= 0.03;
            if (NOT_YET.has(name)) {
              line += ` (not yet: ${NOT_YET.get(name)})`;
              if (within) failures.push(`${name} now draws within the limits: take it out of NOT_YET`);
            } else if (!within) {
              failures.push(`${name}: off ${off} px, height x${height.toFixed(3)}`);
            }
          }
        }
        if (f.fit) line += ` (fitted: unfitted drawing ${box(f.raw)}, scale ${f.fit.scale.toFixed(3)})`;
        console.log(`${line}  ${f.fonts}`);
      }
    }
    console.log(`  ${checked} layers with their fonts or substitutes installed, ${failures.length} outside the limits`);
    assert.ok(checked >= 10, `layers checked: ${checked}`);
    assert.deepEqual(failures, []);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// Stored pixels that lie far from where the record draws the words (warped text, text
// on a path, another writer's layout): an edit lands where the stored words stood, at
// their size, and the text panel says the layer is drawn apart.
test('an edit of words stored far from where their record draws them stays where they stood', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const width = 800;
    const height = 600;
    const text = {
      text: 'Far away', font: 'ArialMT', size: 40, color: { r: 20, g: 40, b: 200 }, bgColor: null, bold: false, italic: false,
      runs: [{ length: 8, font: 'ArialMT', size: 40, color: { r: 20, g: 40, b: 200 } }],
      paragraphs: [{ length: 8, align: 'left' }], transform: [1, 0, 0, 1, 100, 400], box: null, antiAlias: 'smooth', missingFonts: [],
    };
    // The stored pixels: the record's own drawing at twice the size, 200 px right and 300 px up.
    const big = Object.assign({}, text, { transform: [2, 0, 0, 2, 300, 100] });
    const stored = await (await fetch(`${s.server.url}/render_text`, { method: 'POST', body: JSON.stringify({ text: big, width, height }) })).json();
    assert.equal(stored.success, true);
    const doc = {
      success: true, width, height,
      layers: [
        h.layer('layer_1_1700000000', 'Far away', stored.bounds, stored.image, { type: 'text', text }),
        h.layer('layer_0_1700000000', 'Background', { left: 0, top: 0, width, height }, h.solid(width, height, [240, 240, 240, 255])),
      ],
    };
    await h.open_in_page(page, h.project_file('apart.layova', doc));
    await page.locator('#layers li', { hasText: 'Background' }).click();
    await page.locator('#layers li', { hasText: 'Far away' }).click();
    await page.locator('#prop-text').focus();
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    await page.waitForFunction(() => {
      const l = window.layovaEditor.document().layers[0];
      return l.text.drawn === true && l.text.text.endsWith('!');
    }, null, { polling: 20, timeout: 20000 });
    await page.evaluate(() => window.layovaEditor.text_settled(20000));
    const layer = await page.evaluate(() => window.layovaEditor.document().layers[0]);
    console.log(`  stored at (${stored.bounds.left}, ${stored.bounds.top}) ${stored.bounds.width} x ${stored.bounds.height}; ` +
      `edited at (${layer.bounds.left}, ${layer.bounds.top}) ${layer.bounds.width} x ${layer.bounds.height}`);
    assert.ok(Math.abs(layer.bounds.left - stored.bounds.left) <= 2, 'starts where the stored words started');
    assert.ok(Math.abs(layer.bounds.top - stored.bounds.top) <= 2, 'at their top');
    assert.ok(Math.abs(layer.bounds.height - stored.bounds.height) <= 3, 'at their height');
    assert.ok(layer.bounds.width > stored.bounds.width, 'one character wider');
    assert.match(await page.locator('#text-state').textContent(), /apart from their stored pixels/);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// The faithful view: PSD documents from the corpus opened in the page, the canvas at
// 100 % compared with the document's merged image as the PSD reader renders it, and
// screenshots of the page with real documents for people to look at.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

// `required`: made only of pixel layers with normal blend modes, masks and effects
// drawn inside the layers, so the page must match the merged image. The others hold effects, adjustments, blend modes or
// fills that the layer records cannot carry; their figures are printed for reference.
const DOCUMENTS = [
  { file: '1layer.psd', required: true },
  { file: '2layers.psd', required: true },
  { file: 'mask.psd', required: true },
  { file: 'mask-disabled.psd', required: true },
  { file: 'semi-transparent-layers.psd', required: true },
  { file: 'hidden-layer.psd', required: true },
  { file: 'group.psd', required: true },
  { file: 'broken-groups.psd', required: true },
  { file: 'clipping-mask.psd', required: true },
  { file: 'gray1.psd', required: true },
  { file: 'mask-index.psd', required: true },
  { file: 'empty-layer.psd', required: true },
  { file: '2layers.psb', required: true },
  { file: 'clipping-mask.psb', required: true },
  { file: 'layers/pixel-layer.psd', required: true },
  { file: 'mask-density-vectormask.psd', required: true },
  { file: 'mask-density-layervectormask.psd', required: true },
  { file: 'mask-vector-density.psd', required: true },
  { file: 'masks2.psd', required: true },
  { file: 'masks3.psd', required: true },
  { file: 'vector-mask3.psd', required: true },
  { file: '300dpi.psd', required: true },
  { file: 'artboard.psd', required: true },
  // A path combined onto an initially filled area shows the path alone.
  { file: 'vector-mask.psd', required: true },
  // Fill opacity scales the layer's own pixels (a colour fill, a clipped gradient).
  { file: 'opacity-fill.psd', required: true },
  { file: 'transparency/clip-opacity.psd', required: true },
  // A shape at fill opacity 0 whose inner stroke effect alone shows.
  { file: 'effects/stroke-effect-transparent-shape.psd', required: true },
  // Shapes cut by a user mask at reduced density: the masks match, the shapes' path
  // edges are anti-aliased a little differently where two shapes meet (29.5 dB).
  { file: 'mask-density-layermask.psd', required: false },
  // Feathered masks (applied as a Gaussian blur: 18.8 -> 20.9 dB); the merged image's
  // background is a blue grey that no layer of the document shows.
  { file: 'layer_mask_data.psd', required: false },
  // Type layers: drawn from their stored pixels until edited.
  { file: 'text.psd', required: false },
  // Outer strokes and shadows, which reach beyond the layers' rectangles.
  { file: 'layer_params.psd', required: false },
  { file: 'stroke.psd', required: false },
  // Blend modes inside pass-through groups.
  { file: 'passthrough_blendmodes1.psd', required: false },
  // Effects drawn inside the layers (overlays, inner strokes) beside outer strokes,
  // shadows, clipped effects and advanced blending that the records cannot carry.
  { file: 'masks.psd', required: false },
  { file: 'effects/shape-fx2.psd', required: false },
  { file: 'effects/stroke-composite.psd', required: false },
  { file: 'effects/stroke-effects.psd', required: false },
  { file: 'advanced-blending.psd', required: false },
];

// Opens a document in a fresh page sized so that it fits at 100 %.
async function show_at_actual_size(s, file) {
  const { page } = s;
  await page.goto(`${s.server.url}/`);
  await page.waitForFunction(() => !!window.layovaEditor);
  await h.open_in_page(page, file);
  const doc = await page.evaluate(() => ({ w: window.layovaEditor.document().width, h: window.layovaEditor.document().height }));
  await page.setViewportSize({ width: Math.max(1280, doc.w + 380), height: Math.max(800, doc.h + 140) });
  await page.selectOption('#backdrop', 'white');
  await page.click('#zoom-100');
  return doc;
}

test('the canvas at 100 % matches the merged image of corpus documents', async () => {
  assert.ok(h.CORPUS && fs.existsSync(h.CORPUS), 'LAYOVA_CORPUS must name the psd-tools corpus');
  assert.ok(h.MERGED_TOOL, 'LAYOVA_MERGED_TOOL must name psd_merged_png');
  const s = await h.session();
  const figures = [];
  const failures = [];
  try {
    for (const d of DOCUMENTS) {
      const psd = path.join(h.CORPUS, d.file);
      let line;
      try {
        const expected = h.merged_png(psd);
        await show_at_actual_size(s, psd);
        const shot = await h.shoot_document(s.page);
        const r = await h.psnr(s.page, shot, expected);
        if (r.error) throw new Error(r.error);
        line = `${d.file.padEnd(34)} ${Number.isFinite(r.psnr) ? r.psnr.toFixed(2).padStart(7) : '    inf'} dB${d.required ? '  (required >= 30)' : ''}`;
        if (d.required && !(r.psnr >= 30)) failures.push(`${d.file}: ${r.psnr.toFixed(2)} dB`);
      } catch (e) {
        line = `${d.file.padEnd(34)} failed: ${e.message.split('\n')[0]}`;
        if (d.required) failures.push(`${d.file}: ${e.message.split('\n')[0]}`);
      }
      figures.push(line);
      console.log(`PSNR ${line}`);
    }
  } finally {
    await s.close();
  }
  fs.mkdirSync(h.SCREENSHOTS, { recursive: true });
  fs.writeFileSync(path.join(h.SCREENSHOTS, 'psnr.txt'), `${figures.join('\n')}\n`);
  assert.deepEqual(failures, [], 'documents of pixel layers must match their merged image');
});

test('screenshots of the page with real documents open', async () => {
  const s = await h.session({ width: 1440, height: 900 });
  try {
    const { page } = s;
    h.save_screenshot('01-start.png', await page.screenshot());

    await h.open_in_page(page, path.join(h.CORPUS, 'text.psd'));
    await page.click('#zoom-fit');
    const text_row = page.locator('#layers li', { has: page.locator('.kind-text') }).first();
    await text_row.click();
    await h.wait_drawn(page);
    h.save_screenshot('02-text-document.png', await page.screenshot());
    const selected = () => page.evaluate(() => {
      const id = window.layovaEditor.selected();
      return window.layovaEditor.document().layers.find((l) => l.id === id);
    });
    const text_before = await h.shoot_document(page);

    await page.fill('#prop-text', 'Edited in Layova');
    await page.fill('#prop-size', '36');
    await page.click('#prop-italic');
    await h.wait_drawn(page);
    h.save_screenshot('03-text-edited.png', await page.screenshot());
    const edited = (await selected()).text;
    assert.equal(edited.text, 'Edited in Layova');
    assert.equal(Number(edited.size), 36);
    assert.equal(edited.italic, true);
    assert.ok(!(await h.shoot_document(page)).equals(text_before), 'the edited text is drawn');

    await page.goto(`${s.server.url}/`);
    await h.open_in_page(page, path.join(h.CORPUS, 'clipping-mask.psd'));
    await page.click('#zoom-fit');
    await page.locator('#layers li').first().click();
    await h.wait_drawn(page);
    h.save_screenshot('04-clipping-document.png', await page.screenshot());

    await page.goto(`${s.server.url}/`);
    await h.open_in_page(page, path.join(h.CORPUS, 'layer_params.psd'));
    await page.locator('#layers li').nth(1).click();
    const unrotated = await h.shoot_document(page);
    await page.fill('#prop-rotation', '-12');
    await h.wait_drawn(page);
    h.save_screenshot('05-rotated-layer.png', await page.screenshot());
    assert.equal(Number((await selected()).rotation), -12);
    assert.ok(!(await h.shoot_document(page)).equals(unrotated), 'the layer is drawn turned');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

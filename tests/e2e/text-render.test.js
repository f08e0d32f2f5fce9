// Type layers drawn by the server after an edit: unchanged words show the original
// rendering exactly, new words come back from "/render_text" in the layer's own
// style, a missing font is marked, and a font file is added from the page.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

async function open_type_layer(page, file) {
  await h.open_in_page(page, path.join(h.CORPUS, file));
  const doc = await page.evaluate(() => window.layovaEditor.document());
  const index = doc.layers.findIndex((l) => l.type === 'text');
  assert.ok(index >= 0, `${file} has a type layer`);
  await page.locator('#layers li').nth(index).click();
  return { doc, index };
}

function current_layer(page, index) {
  return page.evaluate((i) => window.layovaEditor.document().layers[i], index);
}

async function wait_server_drawn(page, index) {
  await page.waitForFunction((i) => {
    const l = window.layovaEditor.document().layers[i];
    return l.text && l.text.drawn === true;
  }, index, { polling: 20, timeout: 20000 });
}

test('typing a space and deleting it again shows the original rendering exactly', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const { doc, index } = await open_type_layer(page, 'layer_effects.psd');
    const original = doc.layers[index];
    await page.locator('#prop-text').focus();
    await page.keyboard.press('End');
    await page.keyboard.press('Space');
    await wait_server_drawn(page, index);
    await page.keyboard.press('Backspace');
    await page.waitForFunction(([i, image]) => window.layovaEditor.document().layers[i].image === image,
      [index, original.image], { polling: 20, timeout: 20000 });
    const layer = await current_layer(page, index);
    assert.deepEqual(layer.bounds, original.bounds);
    assert.equal(layer.text.text, original.text.text);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('new words come back from the server in the layer\'s own style', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const { doc, index } = await open_type_layer(page, 'text.psd');
    const original = doc.layers[index];
    await page.fill('#prop-text', 'Line 1 with more words\nLine 2\nLine 3 and text');
    await page.waitForFunction(([i, image]) => {
      const l = window.layovaEditor.document().layers[i];
      return l.text.drawn === true && l.image !== image;
    }, [index, original.image], { polling: 20, timeout: 20000 });
    const layer = await current_layer(page, index);
    assert.ok(layer.bounds.width > original.bounds.width + 40, `wider: ${layer.bounds.width} vs ${original.bounds.width}`);
    assert.ok(Math.abs(layer.bounds.left - original.bounds.left) <= 2, 'starts where it stood');
    assert.ok(Math.abs(layer.bounds.height - original.bounds.height) <= 2, 'same lines, same height');
    assert.equal(layer.text.runs[0].font, 'ArialMT', 'the record keeps the document\'s font');
    // Moving the layer moves the next rendering with it.
    await page.locator('#view').focus();
    await page.keyboard.press('ArrowRight');
    await page.locator('#prop-text').focus();
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    await page.waitForFunction(([i, image]) => {
      const l = window.layovaEditor.document().layers[i];
      return l.text.drawn === true && l.text.text.endsWith('!') && l.image !== image;
    }, [index, layer.image], { polling: 20, timeout: 20000 });
    const moved = await current_layer(page, index);
    assert.ok(Math.abs(moved.bounds.left - (layer.bounds.left + 1)) <= 1, `moved by one: ${moved.bounds.left} vs ${layer.bounds.left}`);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('new words keep the layer\'s effects', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await h.open_in_page(page, path.join(h.CORPUS, 'layer_effects.psd'));
    const doc = await page.evaluate(() => window.layovaEditor.document());
    const index = doc.layers.findIndex((l) => l.name === 'Drop Shadow');
    assert.ok(index >= 0 && typeof doc.layers[index].text.effects === 'string', 'the record carries the effects');
    const original = doc.layers[index];
    await page.locator('#layers li', { hasText: 'Drop Shadow' }).click();
    await page.locator('#prop-text').focus();
    await page.keyboard.press('End');
    await page.keyboard.type('s');
    await page.waitForFunction(([i, image]) => {
      const l = window.layovaEditor.document().layers[i];
      return l.text.drawn === true && l.text.text.endsWith('s') && l.image !== image;
    }, [index, original.image], { polling: 20, timeout: 20000 });
    const layer = await current_layer(page, index);
    // The shadow lies far below and right of the words (about 95 px): the words alone
    // are some 50 px tall.
    assert.ok(Math.abs(layer.bounds.height - original.bounds.height) <= 8,
      `as tall as with its shadow: ${layer.bounds.height} vs ${original.bounds.height}`);
    assert.ok(Math.abs(layer.bounds.top - original.bounds.top) <= 4, `${layer.bounds.top} vs ${original.bounds.top}`);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('a missing font is marked and a font file can be added from the page', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await open_type_layer(page, 'layer_effects.psd');  // Arial Black is not installed
    const note = await page.locator('#text-state').textContent();
    assert.match(note, /Font missing: Arial-Black/);
    assert.match(await page.locator('#layers li').first().textContent(), /font missing/, 'the layers panel marks it');
    const options = await page.locator('#prop-font option').allTextContents();
    assert.ok(options.includes('Liberation Sans'), 'the server\'s own faces are offered');

    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#add-font-button')]);
    await chooser.setFiles({ name: '../Brand Face.ttf', mimeType: 'font/ttf',
      buffer: fs.readFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf') });
    await page.waitForFunction(() => /Added Brand Face\.ttf/.test(document.getElementById('font-state').textContent),
      null, { timeout: 20000 });
    assert.ok(fs.existsSync(path.join(s.server.dir, 'Layova-Fonts', 'Brand Face.ttf')));
    await page.waitForFunction(() => [...document.querySelectorAll('#prop-font option')].some((o) => o.textContent === 'Brand Face'),
      null, { timeout: 20000 });

    const [refused] = await Promise.all([page.waitForEvent('filechooser'), page.click('#add-font-button')]);
    await refused.setFiles({ name: 'notes.ttf', mimeType: 'font/ttf', buffer: Buffer.from('just some text') });
    await page.waitForFunction(() => /Font not added/.test(document.getElementById('font-state').textContent),
      null, { timeout: 20000 });
    assert.ok(!fs.existsSync(path.join(s.server.dir, 'Layova-Fonts', 'notes.ttf')));
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

// A figure, not a requirement: how long a key press takes to reach the canvas on a
// 4000 px wide document, and how long the server's image takes.
test('key press to canvas on a 4000 px document (printed)', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const width = 4000;
    const height = 3000;
    const text = {
      text: 'Big headline', font: 'ArialMT', size: 200, color: { r: 20, g: 40, b: 200 }, bgColor: null, bold: false, italic: false,
      runs: [{ length: 13, font: 'ArialMT', size: 200, color: { r: 20, g: 40, b: 200 } }],
      paragraphs: [{ length: 13, align: 'left' }], transform: [1, 0, 0, 1, 300, 800], box: null, antiAlias: true, missingFonts: [],
    };
    const doc = {
      success: true, width, height,
      layers: [
        h.layer('layer_1_1700000000', 'Headline', { left: 300, top: 640, width: 1200, height: 200 }, h.solid(1200, 200, [20, 40, 200, 255]), { type: 'text', text }),
        h.layer('layer_0_1700000000', 'Background', { left: 0, top: 0, width, height }, h.solid(width, height, [240, 240, 240, 255])),
      ],
    };
    await h.open_in_page(page, h.project_file('big.layova', doc));
    await page.locator('#layers li', { hasText: 'Headline' }).click();
    await page.locator('#prop-text').focus();
    await page.keyboard.press('End');
    const figures = await page.evaluate(() => new Promise((resolve) => {
      const start = performance.now();
      const ed = window.layovaEditor;
      let shown = null;
      const layer = () => ed.document().layers[0];
      const check = () => {
        if (shown === null && document.body.dataset.rendered === 'yes' && (layer().text.drawn === false || layer().text.text.endsWith('!'))) shown = performance.now() - start;
        if (layer().text.drawn === true && layer().text.text.endsWith('!') && layer().bounds.width > 0 && shown !== null) {
          resolve({ shown, drawn: performance.now() - start });
          return;
        }
        requestAnimationFrame(check);
      };
      const el = document.getElementById('prop-text');
      el.value += '!';
      el.dispatchEvent(new Event('input', { bubbles: true }));
      requestAnimationFrame(check);
    }));
    console.log(`  key press on a ${width} px document: in the text at once, on the canvas after ${figures.shown.toFixed(0)} ms, ` +
      `server image after ${figures.drawn.toFixed(0)} ms`);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

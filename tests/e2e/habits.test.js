// Editing habits users bring from other layered editors: unsaved edits marked and
// asked about, picking by pixels, a locked Background, resizing with handles and
// fields, renaming by double-click, a properties panel that fits a small screen, the
// shortcuts help, plain-words error banners, and progress with Cancel while opening.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./helpers');

const GRAY = [128, 128, 128, 255];

// Topmost first: a ring (a square outline 4 pixels thick with a transparent hole), a
// text layer, and a gray Background.
function ring_project() {
  const ring = h.data_uri(h.make_png(40, 40, (x, y) => (x < 4 || y < 4 || x >= 36 || y >= 36 ? [0, 0, 255, 255] : [0, 0, 0, 0])));
  return {
    success: true, width: 200, height: 120,
    layers: [
      h.layer('layer_2_1', 'Ring', { left: 20, top: 20, width: 40, height: 40 }, ring),
      h.layer('layer_1_1', 'Caption', { left: 100, top: 60, width: 60, height: 20 }, h.solid(60, 20, [200, 0, 0, 255]), {
        type: 'text',
        text: { text: 'Hello', font: 'Arial', size: 16, color: { r: 200, g: 0, b: 0 }, bgColor: null, bold: false, italic: false },
      }),
      h.layer('layer_0_1', 'Background', { left: 0, top: 0, width: 200, height: 120 }, h.solid(200, 120, GRAY)),
    ],
  };
}

async function open_ring(page) {
  await h.open_in_page(page, h.project_file('ring.layova', ring_project()));
  await page.click('#zoom-100');
  await h.wait_drawn(page);
  return page.evaluate(() => window.layovaEditor.document_rect());
}

const selected = (page) => page.evaluate(() => window.layovaEditor.selected());
const layer_of = (page, id) => page.evaluate((id) => window.layovaEditor.document().layers.find((l) => l.id === id), id);

test('unsaved edits show in the title, and opening another file or quitting asks first', async () => {
  const s = await h.session();
  try {
    const { page, server } = s;
    const rect = await open_ring(page);
    assert.doesNotMatch(await page.title(), /•/, 'a fresh document has no unsaved mark');
    await page.mouse.click(rect.x + 22, rect.y + 22);
    await page.keyboard.press('ArrowRight');
    assert.match(await page.title(), /^• ring/, 'an edit marks the title');

    // Declining keeps the document; the question names it.
    let question = '';
    page.once('dialog', (d) => { question = d.message(); d.dismiss(); });
    await page.setInputFiles('#file-input', h.project_file('other.layova', { width: 10, height: 10, layers: [] }));
    await h.sleep(300);
    assert.match(question, /“ring” has unsaved edits/);
    assert.equal(await page.evaluate(() => window.layovaEditor.document().layers.length), 3, 'the edited document stays');

    page.once('dialog', (d) => d.dismiss());
    await page.click('#quit-button');
    await h.sleep(1500);
    assert.ok(server.is_running(), 'quitting was declined');
    assert.equal(await page.isHidden('#ended'), true);

    // Saving clears the mark; then opening asks nothing.
    await Promise.all([page.waitForEvent('download'), page.click('#save-button')]);
    await page.waitForFunction(() => !document.title.startsWith('•'));
    await h.open_in_page(page, h.project_file('other.layova', { width: 10, height: 10, layers: [] }));
    assert.match(await page.title(), /^other/);
  } finally {
    await s.close();
  }
});

test('a click picks the layer whose pixels are there, a hole in a shape reaching the layer below', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const rect = await open_ring(page);
    const cases = [
      [22, 22, 'layer_2_1', 'on the ring\'s stroke'],
      [40, 40, 'layer_0_1', 'in the ring\'s hole, far from its strokes'],
      [25, 40, 'layer_2_1', 'in the hole but within a few pixels of the stroke'],
      [61, 40, 'layer_2_1', 'just outside the ring\'s edge'],
      [120, 70, 'layer_1_1', 'on the text layer'],
      [150, 110, 'layer_0_1', 'on the background alone'],
    ];
    for (const [x, y, id, what] of cases) {
      await page.mouse.click(rect.x + x, rect.y + y);
      assert.equal(await selected(page), id, what);
      await page.keyboard.press('Escape');
    }
  } finally {
    await s.close();
  }
});

test('the Background stays put until unlocked, then moves and undoes', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const rect = await open_ring(page);
    await page.mouse.move(rect.x + 150, rect.y + 100);
    await page.mouse.down();
    await page.mouse.move(rect.x + 170, rect.y + 110, { steps: 4 });
    await page.mouse.up();
    assert.equal(await selected(page), 'layer_0_1', 'a click selects the Background');
    assert.deepEqual((await layer_of(page, 'layer_0_1')).bounds, { left: 0, top: 0, width: 200, height: 120 }, 'a drag does not move it');
    await page.locator('#view').focus();
    await page.keyboard.press('ArrowLeft');
    assert.equal((await layer_of(page, 'layer_0_1')).bounds.left, 0, 'nor do the arrow keys');
    assert.match(await page.textContent('#status-message'), /locked/);
    assert.equal(await page.isChecked('#prop-locked'), true);
    assert.equal(await page.isDisabled('#prop-x'), true);

    await page.uncheck('#prop-locked');
    await page.mouse.move(rect.x + 150, rect.y + 100);
    await page.mouse.down();
    await page.mouse.move(rect.x + 170, rect.y + 110, { steps: 4 });
    await page.mouse.up();
    assert.deepEqual((await layer_of(page, 'layer_0_1')).bounds, { left: 20, top: 10, width: 200, height: 120 });
    await page.keyboard.press('Control+z');
    assert.equal((await layer_of(page, 'layer_0_1')).bounds.left, 0);
    await page.keyboard.press('Control+z');
    assert.notEqual((await layer_of(page, 'layer_0_1')).locked, false, 'unlocking is a step of its own');
    await page.click('#layers li[data-id="layer_0_1"]');
    assert.equal(await page.isChecked('#prop-locked'), true);
  } finally {
    await s.close();
  }
});

test('resizing by a corner handle and by the width and height fields, each undoable', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const rect = await open_ring(page);
    await page.mouse.click(rect.x + 22, rect.y + 22);
    // Drag the bottom-right handle from (60, 60) to (80, 70): 60 x 50, top left kept.
    await page.mouse.move(rect.x + 60, rect.y + 60);
    await page.mouse.down();
    await page.mouse.move(rect.x + 80, rect.y + 70, { steps: 5 });
    await page.mouse.up();
    let l = await layer_of(page, 'layer_2_1');
    assert.deepEqual([l.bounds.left, l.bounds.top, l.scaleX, l.scaleY], [20, 20, 1.5, 1.25]);
    assert.equal(await page.inputValue('#prop-width'), '60');
    // The stretched ring's far stroke is drawn at its new place.
    const px = await h.pixel_on_screen(page, 78, 68);
    assert.deepEqual(px, [0, 0, 255], 'the stretched layer is drawn stretched');

    await page.fill('#prop-height', '80');
    await page.locator('#prop-height').dispatchEvent('change');
    l = await layer_of(page, 'layer_2_1');
    assert.deepEqual([l.bounds.left, l.bounds.top, l.scaleX, l.scaleY], [20, 20, 1.5, 2]);

    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    l = await layer_of(page, 'layer_2_1');
    assert.equal(l.scaleY, 1.25, 'undo takes back the field');
    await page.keyboard.press('Control+z');
    l = await layer_of(page, 'layer_2_1');
    assert.deepEqual([l.scaleX ?? 1, l.scaleY ?? 1], [1, 1], 'one drag is one step');
  } finally {
    await s.close();
  }
});

test('double-clicking a layer row renames the layer', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await open_ring(page);
    const row = page.locator('#layers li[data-id="layer_2_1"]');
    await row.locator('.name').dblclick();
    const input = row.locator('input.rename');
    await input.fill('Frame');
    await input.press('Enter');
    assert.equal((await layer_of(page, 'layer_2_1')).name, 'Frame');
    assert.equal(await page.textContent('#layers li[data-id="layer_2_1"] .name'), 'Frame');
    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    assert.equal((await layer_of(page, 'layer_2_1')).name, 'Ring');
  } finally {
    await s.close();
  }
});

test('at 1366 x 768 every control of a text layer\'s properties can be reached', async () => {
  const s = await h.session({ width: 1366, height: 768 });
  try {
    const { page } = s;
    await open_ring(page);
    await page.click('#layers li[data-id="layer_1_1"]');
    const ids = ['prop-name', 'prop-x', 'prop-width', 'prop-opacity', 'prop-blend', 'prop-visible', 'prop-locked',
      'prop-text', 'prop-font', 'prop-size', 'prop-color', 'prop-bold', 'prop-italic', 'delete-button'];
    for (const id of ids) {
      const reachable = await page.evaluate((id) => {
        const el = document.getElementById(id);
        el.scrollIntoView({ block: 'nearest' });
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.bottom > window.innerHeight || r.right > window.innerWidth) return false;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !!hit && (hit === el || el.contains(hit) || hit.contains(el) || (hit.tagName === 'LABEL' && hit.contains(el)));
      }, id);
      assert.ok(reachable, `#${id} can be scrolled to and clicked`);
    }
    // The layers panel keeps room of its own.
    const list = await page.locator('.layers-panel').boundingBox();
    assert.ok(list.height >= 120, `the layers panel keeps ${list.height} px`);
  } finally {
    await s.close();
  }
});

test('the shortcuts help opens with "?" and lists the keys', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await page.locator('body').press('?');
    await page.waitForSelector('#shortcuts-help', { state: 'visible' });
    const text = await page.textContent('#shortcuts-help');
    for (const key of ['Ctrl+Z', 'Ctrl+S', 'Delete', 'Arrow keys']) assert.ok(text.includes(key), `lists ${key}`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#shortcuts-help', { state: 'hidden' });
    await page.click('#help-button');
    await page.waitForSelector('#shortcuts-help', { state: 'visible' });
  } finally {
    await s.close();
  }
});

test('a cut-short document gets a banner naming it in plain words, the detail one click away', async () => {
  const s = await h.session();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layova-cut-'));
  try {
    const { page } = s;
    const whole = fs.readFileSync(path.join(h.CORPUS, 'layer_params.psd'));
    const cut = path.join(dir, 'poster.psd');
    fs.writeFileSync(cut, whole.subarray(0, Math.floor(whole.length * 0.2)));
    await assert.rejects(h.open_in_page(page, cut), (e) => e.message.startsWith('Failed: '));
    assert.equal(await page.textContent('#error .error-title'), 'Could not open “poster.psd”');
    assert.match(await page.textContent('#error-plain'), /cut short/);
    assert.equal(await page.isVisible('#error-text'), false, 'the detail is folded away');
    await page.click('#error summary');
    assert.match(await page.textContent('#error-text'), /^Failed: /);
    assert.equal(await page.isVisible('#error-text'), true);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await s.close();
  }
});

test('opening shows each phase with its fraction, and Cancel stops it', async () => {
  const s = await h.session();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layova-progress-'));
  try {
    const { page } = s;
    await page.evaluate(() => {
      window.seen = [];
      new MutationObserver(() => {
        if (!document.getElementById('busy').hidden) {
          window.seen.push([document.getElementById('busy-label').textContent, document.getElementById('progress-bar').style.width]);
        }
      }).observe(document.getElementById('busy'), { attributes: true, subtree: true, childList: true, characterData: true });
    });
    await h.open_in_page(page, path.join(h.CORPUS, 'layer_params.psd'));
    const seen = await page.evaluate(() => window.seen);
    for (const phase of [/^Uploading layer_params/, /^Building the layers/, /^Receiving the layers/, /^Decoding the images/]) {
      assert.ok(seen.some(([label]) => phase.test(label)), `${phase} shown`);
    }
    assert.ok(seen.some(([label, width]) => /^Decoding/.test(label) && width === '100%'), 'decoding reaches 100 %');

    const big = path.join(dir, 'big.psd');
    fs.writeFileSync(big, Buffer.alloc(64 << 20, 7));
    await page.setInputFiles('#file-input', big);
    await page.waitForSelector('#busy', { state: 'visible' });
    await page.click('#busy-cancel');
    await page.waitForSelector('#busy', { state: 'hidden' });
    assert.match(await page.textContent('#status-message'), /Stopped opening big\.psd/);
    assert.equal(await page.isHidden('#error'), true);
    assert.equal(await page.evaluate(() => window.layovaEditor.document().name), 'layer_params', 'the open document stays');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    await s.close();
  }
});

test('while one layer is dragged or toggled, the picture stays what a full composite gives', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    const half = (rgba) => h.data_uri(h.make_png(60, 40, (x) => (x < 30 ? rgba : [rgba[0], rgba[1], rgba[2], 128])));
    const doc = {
      success: true, width: 200, height: 120,
      layers: [
        h.layer('top', 'Top', { left: 90, top: 50, width: 60, height: 40 }, half([0, 200, 0, 255]), { opacity: 0.7 }),
        h.layer('clip', 'Clipped', { left: 60, top: 30, width: 60, height: 40 }, half([250, 250, 0, 255]), { clipping: true }),
        h.layer('mid', 'Middle', { left: 40, top: 20, width: 60, height: 40 }, half([0, 0, 255, 255])),
        h.layer('low', 'Low', { left: 10, top: 10, width: 60, height: 40 }, half([255, 0, 0, 255]), { blendMode: 'multiply' }),
        h.layer('layer_0_1', 'Background', { left: 0, top: 0, width: 200, height: 120 }, h.solid(200, 120, GRAY)),
      ],
    };
    await h.open_in_page(page, h.project_file('split.layova', doc));
    await page.click('#zoom-100');
    await h.wait_drawn(page);
    const rect = await page.evaluate(() => window.layovaEditor.document_rect());
    const full_again = async () => {
      // Another area and back: composited from scratch.
      await page.click('#zoom-fit');
      await h.wait_drawn(page);
      await page.click('#zoom-100');
      return h.shoot_document(page);
    };
    // Drag the topmost layer (split), then the blue layer that a layer clips to (no split).
    for (const [x, y] of [[100, 60], [45, 25]]) {
      await page.mouse.move(rect.x + x, rect.y + y);
      await page.mouse.down();
      await page.mouse.move(rect.x + x + 12, rect.y + y + 6, { steps: 4 });
      await page.mouse.up();
      const during = await h.shoot_document(page);
      const r = await h.psnr(page, during, await full_again());
      assert.equal(r.psnr, Infinity, `dragging at (${x}, ${y}) draws the full composite's pixels`);
    }
    for (const id of ['low', 'low', 'top']) {
      await page.click(`#layers li[data-id="${id}"] .eye`);
      const during = await h.shoot_document(page);
      const r = await h.psnr(page, during, await full_again());
      assert.equal(r.psnr, Infinity, `toggling ${id} draws the full composite's pixels`);
    }
  } finally {
    await s.close();
  }
});

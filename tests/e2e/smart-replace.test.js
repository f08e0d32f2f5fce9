// Replacing a smart object's contents in the page: a corpus document's embedded PNG
// smart object given a new picture through the properties panel's button and through
// the layer row's menu (Fill, then Fit), the server's drawing shown in the layer's
// place; undo gives the previous picture and bounds back exactly; the saved project
// keeps the new contents; a file that is no image is refused in plain words; a linked
// smart object says which file it links to.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

const CORPUS = process.env.LAYOVA_CORPUS;
const RED = [255, 0, 0, 255];
const BLUE = [0, 0, 255, 255];

const layers = (page) => page.evaluate(() => window.layovaEditor.document().layers);
const named = async (page, name) => (await layers(page)).find((l) => l.name === name);
const row = (id) => `#layers li[data-id="${id}"]`;
const pixel = (page, x, y) => page.evaluate(([x, y]) => window.layovaEditor.pixel(x, y), [x, y]);

function near(actual, want, what) {
  for (let k = 0; k < 3; k++) assert.ok(Math.abs(actual[k] - want[k]) <= 3, `${what}: ${actual} instead of ${want}`);
}

// A picture whose left half is red and right half blue.
function halves(w, h_) {
  return { name: 'halves.png', mimeType: 'image/png', buffer: h.make_png(w, h_, (x) => (x < w / 2 ? RED : BLUE)) };
}

async function replace_through(page, open_chooser, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), open_chooser()]);
  await chooser.setFiles(file);
}


test('a smart object takes a new picture, filled or fitted, undoably, and the project keeps it', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    await h.open_in_page(page, path.join(CORPUS, 'placedLayer.psd'));
    const before = await named(page, 'embedded-png');
    assert.ok(before && before.smartObject, 'the corpus layer is a smart object');
    const id = before.id;
    // The contents' rectangle lies at 96..160 on both axes, unscaled.
    assert.deepEqual(before.smartObject.corners, [[96, 96], [160, 96], [160, 160], [96, 160]]);

    // A layer that is no smart object offers nothing.
    const background = await named(page, 'Background');
    await page.click(row(background.id));
    assert.equal(await page.isHidden('#smart-props'), true);
    await page.click(row(background.id), { button: 'right' });
    assert.equal(await page.locator('#context-menu [data-action="replace-contents"]').count(), 0);
    await page.keyboard.press('Escape');

    // A linked smart object names its file.
    const linked = await named(page, 'linked-psd');
    await page.click(row(linked.id));
    assert.match(await page.textContent('#smart-contents'), /Linked to the file “1layer\.psd”/);

    // Fill through the panel's button.
    await page.click(row(id));
    assert.equal(await page.isVisible('#smart-props'), true);
    assert.match(await page.textContent('#smart-contents'), /“linked-layer\.png”, an embedded PNG of 64 × 64 px/);
    const pixel_before = await pixel(page, 104, 128);
    await page.selectOption('#smart-fit', 'fill');
    await replace_through(page, () => page.click('#smart-replace'), halves(40, 40));
    await page.waitForFunction((id) => {
      const l = window.layovaEditor.document().layers.find((x) => x.id === id);
      return l.smartObject.replaced && window.layovaEditor.ready() && !document.body.classList.contains('is-busy');
    }, id, { polling: 50, timeout: 60000 });
    await h.wait_drawn(page);
    const filled = await named(page, 'embedded-png');
    assert.deepEqual(filled.bounds, { left: 96, top: 96, width: 64, height: 64 });
    assert.equal(filled.smartObject.replaced.name, 'halves.png');
    assert.equal(filled.smartObject.replaced.fit, 'fill');
    near(await pixel(page, 104, 128), RED, 'left of the placement');
    near(await pixel(page, 152, 128), BLUE, 'right of the placement');
    assert.match(await page.textContent('#smart-replaced'), /Replaced by “halves\.png” \(fill\)/);

    // Undo: the exact picture and bounds of before; redo: the new ones again.
    await page.click('#undo-button');
    await h.wait_drawn(page);
    const undone = await named(page, 'embedded-png');
    assert.equal(undone.image, before.image);
    assert.equal(undone.thumbnail, before.thumbnail);
    assert.deepEqual(undone.bounds, before.bounds);
    assert.deepEqual(undone.smartObject, before.smartObject);
    assert.deepEqual(await pixel(page, 104, 128), pixel_before);
    await page.click('#redo-button');
    await h.wait_drawn(page);
    assert.equal((await named(page, 'embedded-png')).image, filled.image);
    near(await pixel(page, 104, 128), RED, 'after redo');

    // Fit through the row's menu: a picture four times as wide as high fills a band
    // 16 pixels high across the middle of the 64 x 64 rectangle.
    await page.click(row(id), { button: 'right' });
    const item = page.locator('#context-menu [data-action="replace-contents"]');
    assert.equal(await item.isEnabled(), true);
    // The choice in the panel holds for the menu too; the menu closes when it is made.
    await page.keyboard.press('Escape');
    await page.selectOption('#smart-fit', 'fit');
    await page.click(row(id), { button: 'right' });
    await replace_through(page, () => item.click(), halves(80, 20));
    await page.waitForFunction((id) => {
      const l = window.layovaEditor.document().layers.find((x) => x.id === id);
      return l.smartObject.replaced.fit === 'fit' && window.layovaEditor.ready() && !document.body.classList.contains('is-busy');
    }, id, { polling: 50, timeout: 60000 });
    await h.wait_drawn(page);
    const fitted = await named(page, 'embedded-png');
    assert.deepEqual(fitted.bounds, { left: 96, top: 120, width: 64, height: 16 });
    near(await pixel(page, 100, 128), RED, 'fitted, left');
    near(await pixel(page, 156, 128), BLUE, 'fitted, right');

    // A file that is no image: refused in plain words naming it; the layer keeps its picture.
    await replace_through(page, () => page.click('#smart-replace'),
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('these are notes, not a picture') });
    await page.waitForSelector('#error:not([hidden])');
    assert.match(await page.textContent('#error .error-title'), /“notes\.txt”/);
    assert.match(await page.textContent('#error-plain'), /not really a PNG or JPEG/);
    assert.equal((await named(page, 'embedded-png')).image, fitted.image);
    await page.click('#error-close');

    // Save as PSD: the picture becomes the smart object's embedded file and its pixels.
    const [psd_download] = await Promise.all([page.waitForEvent('download'), page.click('#save-psd-button')]);
    const saved_psd = fs.readFileSync(await psd_download.path());
    assert.equal(saved_psd.subarray(0, 4).toString('latin1'), '8BPS');

    // The project keeps the new picture and what it replaced.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-button')]);
    const saved = fs.readFileSync(await download.path());
    await h.open_in_page(page, { name: 'placed.layova', mimeType: 'application/json', buffer: saved });
    await h.wait_drawn(page);
    const reopened = await named(page, 'embedded-png');
    assert.deepEqual(reopened.bounds, fitted.bounds);
    // The picture's own bytes come back as a file of the page's, not as the text they were.
    const without_source = (r) => Object.assign({}, r, { source: undefined });
    assert.deepEqual(without_source(reopened.smartObject.replaced), without_source(fitted.smartObject.replaced));
    assert.equal(typeof reopened.smartObject.replaced.source, 'string');
    near(await pixel(page, 100, 128), RED, 'reopened, left');
    near(await pixel(page, 156, 128), BLUE, 'reopened, right');
    // A project is not the document: the server has nothing to draw from.
    await page.click(row(reopened.id));
    assert.equal(await page.isDisabled('#smart-replace'), true);

    // The saved PSD, opened again: the layer shows the new picture and holds it.
    await h.open_in_page(page, { name: 'placed-saved.psd', mimeType: 'application/octet-stream', buffer: saved_psd });
    await h.wait_drawn(page);
    const resaved = await named(page, 'embedded-png');
    assert.equal(resaved.smartObject.contents.name, 'halves.png');
    assert.equal(resaved.smartObject.contents.kind, 'png');
    assert.deepEqual(resaved.smartObject.corners, before.smartObject.corners);
    assert.deepEqual(resaved.bounds, fitted.bounds);
    near(await pixel(page, 100, 128), RED, 'saved PSD, left');
    near(await pixel(page, 156, 128), BLUE, 'saved PSD, right');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('the smart filters the new contents did not get are named on the layer', async () => {
  const s = await h.session();
  try {
    const { page } = s;
    // The corpus holds no smart filters: the server's own reply for the same request,
    // with the lists a layer with Gaussian Blur and Motion Blur gets.
    const picture = halves(64, 64);
    await page.route('**/replace_contents', async (route) => {
      const form = new FormData();
      form.append('file', new Blob([fs.readFileSync(path.join(CORPUS, 'placedLayer.psd'))]), 'placedLayer.psd');
      form.append('layer', (await named(page, 'embedded-png')).id);
      form.append('fit', 'fill');
      form.append('contents', new Blob([picture.buffer]), picture.name);
      const json = await (await fetch(`${s.server.url}/replace_contents`, { method: 'POST', body: form })).json();
      assert.equal(json.success, true, JSON.stringify(json).slice(0, 300));
      json.filters = { applied: ['Gaussian Blur'], notApplied: ['Motion Blur', 'Lens Flare'] };
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(json) });
    });
    await h.open_in_page(page, path.join(CORPUS, 'placedLayer.psd'));
    const layer = await named(page, 'embedded-png');
    await page.click(row(layer.id));
    await replace_through(page, () => page.click('#smart-replace'), picture);
    await page.waitForFunction((id) => {
      const l = window.layovaEditor.document().layers.find((x) => x.id === id);
      return l.smartObject.replaced && !document.body.classList.contains('is-busy');
    }, layer.id, { polling: 50, timeout: 60000 });
    const note = await page.textContent('#smart-replaced');
    assert.match(note, /Applied: Gaussian Blur\./);
    assert.match(note, /Not applied, Layova does not draw them: Motion Blur, Lens Flare\./);
    assert.deepEqual((await named(page, 'embedded-png')).smartObject.replaced.filtersNotApplied, ['Motion Blur', 'Lens Flare']);
  } finally {
    await s.close();
  }
});

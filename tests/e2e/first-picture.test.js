// The document's own merged image is shown while its layers are being made, at the
// view's size, and gives way to the composite; the program's kept pictures of a
// document are let go when another document replaces it.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./helpers');

// A large document (3300 x 5100, CMYK) whose layers take seconds to make.
const LARGE = path.join(h.CORPUS, 'cmyk-alpha-spot.psd');

test('the merged image shows before the layers are ready, then gives way to the composite', async () => {
  const s = await h.session({ width: 1200, height: 800 });
  try {
    const stage_side = await s.page.evaluate(() => {
      const r = document.getElementById('stage').getBoundingClientRect();
      return Math.round(Math.max(r.width, r.height));
    });
    await s.page.setInputFiles('#file-input', LARGE);
    const shown = await (await s.page.waitForFunction(() => {
      const img = document.getElementById('first-picture');
      if (img.hidden || !img.complete || img.naturalWidth === 0) return false;
      return {
        width: img.naturalWidth,
        height: img.naturalHeight,
        on_screen: img.getBoundingClientRect().width > 100,
        layers_ready: performance.getEntriesByName('layova:layers-ready').length > 0,
        busy: document.body.classList.contains('is-busy'),
      };
    }, null, { timeout: 120000, polling: 20 })).jsonValue();
    assert.equal(shown.layers_ready, false, 'the picture came after the layers');
    assert.ok(shown.busy, 'the import was still under way');
    assert.ok(shown.on_screen, 'the picture is not on screen');
    // The document's proportions, at the view's size at most.
    assert.ok(Math.max(shown.width, shown.height) <= stage_side, `${shown.width} x ${shown.height} for a view of ${stage_side}`);
    assert.ok(Math.max(shown.width, shown.height) >= stage_side / 2, `${shown.width} x ${shown.height} is smaller than the view needs`);
    assert.ok(Math.abs(shown.width / shown.height - 3300 / 5100) < 0.01, `${shown.width} x ${shown.height}`);

    await h.wait_outcome(s.page);
    const after = await s.page.evaluate(() => {
      const at = (name) => performance.getEntriesByName(name)[0].startTime;
      return {
        first: at('layova:first-picture'),
        composite: at('layova:first-composite'),
        ready: at('layova:layers-ready'),
        hidden: document.getElementById('first-picture').hidden,
      };
    });
    assert.ok(after.first < after.composite && after.composite <= after.ready, JSON.stringify(after));
    assert.ok(after.hidden, 'the picture stays over the composite');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

test('opening another document lets the program drop the pictures it kept of the first', async () => {
  const s = await h.session();
  try {
    // Pictures are kept only when the page asks for their halvings.
    await s.page.goto(`${s.server.url}/?levels=1`);
    await s.page.waitForFunction(() => !!window.layovaEditor);
    const kept = () => {
      const folders = fs.readdirSync(s.server.dir).filter((n) => n.startsWith('temp_pictures_'));
      return folders.flatMap((f) => fs.readdirSync(path.join(s.server.dir, f)));
    };
    await h.open_in_page(s.page, path.join(h.CORPUS, 'gray1.psd'));
    const first = kept();
    assert.equal(first.length, 1, 'the first document is kept');
    await h.open_in_page(s.page, path.join(h.CORPUS, 'masks2.psd'));
    let now = kept();
    for (let i = 0; i < 50 && now.includes(first[0]); i++) {
      await h.sleep(100);
      now = kept();
    }
    assert.equal(now.length, 1, now.join(', '));
    assert.notEqual(now[0], first[0], 'the first document is still kept');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

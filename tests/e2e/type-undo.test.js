// Undo and redo of type edits: after every kind of edit (words, size, font, colour,
// a move) and then every undo and every redo, the type layer's record and picture
// are exactly what they were at that step, wherever the server drew the new words.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./helpers');

// The layer as the document holds it, settled: no drawing on its way.
async function settled_layer(page, index) {
  await page.evaluate(() => window.layovaEditor.text_settled(20000));
  await page.waitForFunction((i) => window.layovaEditor.document().layers[i].text.drawn === true, index,
    { polling: 20, timeout: 20000 });
  return page.evaluate((i) => JSON.parse(JSON.stringify(window.layovaEditor.document().layers[i])), index);
}

async function move(page, key, times) {
  await page.locator('#view').focus();
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
}

// Each edit, as a user makes it; `check` says what the edit must have changed.
const EDITS = [
  { name: 'words', run: (page) => page.fill('#prop-text', 'Undo gives this back'),
    check: (before, after) => {
      assert.notEqual(after.image, before.image, 'new words, new picture');
      // A layer named by its words takes the new words as its name; others keep theirs.
      const named_by_words = before.name === before.text.text.replace(/\s+/g, ' ').trim();
      assert.equal(after.name, named_by_words ? 'Undo gives this back' : before.name);
    } },
  { name: 'move', run: (page) => move(page, 'ArrowRight', 1),
    check: (before, after) => assert.equal(after.bounds.left, before.bounds.left + 1) },
  { name: 'size', run: async (page) => page.fill('#prop-size', String(Math.round(Number(await page.inputValue('#prop-size')) * 1.5))),
    check: (before, after) => assert.ok(after.bounds.height > before.bounds.height * 1.2, `taller: ${after.bounds.height} vs ${before.bounds.height}`) },
  { name: 'font', run: (page) => page.selectOption('#prop-font', 'Liberation Serif'),
    check: (before, after) => assert.notEqual(after.image, before.image) },
  { name: 'move', run: (page) => move(page, 'ArrowDown', 1),
    check: (before, after) => assert.equal(after.bounds.top, before.bounds.top + 1) },
  { name: 'colour', run: (page) => page.fill('#prop-color', '#c01040'),
    check: (before, after) => assert.deepEqual(after.text.runs[0].color, { r: 0xc0, g: 0x10, b: 0x40 }) },
  { name: 'words', run: async (page) => { await page.locator('#prop-text').focus(); await page.keyboard.press('End'); await page.keyboard.type('!'); },
    check: (before, after) => assert.ok(after.text.text.endsWith('!')) },
];

function same_state(actual, expected, what) {
  assert.equal(actual.image, expected.image, `${what}: the picture`);
  assert.deepEqual(actual.bounds, expected.bounds, `${what}: the bounds`);
  assert.deepEqual(actual.text, expected.text, `${what}: the words and style`);
  assert.deepEqual(actual, expected, `${what}: the whole record`);
}

for (const file of ['text.psd', 'layer_effects.psd']) {
  test(`${file}: undo and redo give back each type edit exactly`, async () => {
    const s = await h.session();
    try {
      const { page } = s;
      await h.open_in_page(page, path.join(h.CORPUS, file));
      const doc = await page.evaluate(() => window.layovaEditor.document());
      const index = doc.layers.findIndex((l) => l.type === 'text');
      assert.ok(index >= 0);
      console.log(`  ${file}: type layer "${doc.layers[index].name}"`);
      await page.locator('#layers li').nth(index).click();
      const states = [await settled_layer(page, index)];
      for (const edit of EDITS) {
        await edit.run(page);
        await page.locator('#view').focus();  // leaves the field: the edit is one step
        const after = await settled_layer(page, index);
        edit.check(states[states.length - 1], after);
        states.push(after);
        console.log(`  ${file} after ${edit.name}: at (${after.bounds.left}, ${after.bounds.top}) ${after.bounds.width} x ${after.bounds.height}`);
      }
      // The properties show the layer's box as it is now.
      const last = states[states.length - 1];
      assert.equal(Number(await page.inputValue('#prop-x')), last.bounds.left);
      assert.equal(Number(await page.inputValue('#prop-width')), last.bounds.width);
      await page.locator('#view').focus();
      for (let i = EDITS.length - 1; i >= 0; i--) {
        await page.keyboard.press('Control+z');
        same_state(await settled_layer(page, index), states[i], `undo of ${EDITS[i].name} (step ${i + 1})`);
      }
      for (let i = 0; i < EDITS.length; i++) {
        await page.keyboard.press('Control+y');
        same_state(await settled_layer(page, index), states[i + 1], `redo of ${EDITS[i].name} (step ${i + 1})`);
      }
      // Back and forth in another order: half-way down, one edit, then all the way back.
      for (let i = 0; i < 4; i++) await page.keyboard.press('Control+z');
      same_state(await settled_layer(page, index), states[EDITS.length - 4], 'four undos');
      await move(page, 'ArrowLeft', 1);
      const moved = await settled_layer(page, index);
      assert.equal(moved.bounds.left, states[EDITS.length - 4].bounds.left - 1);
      await page.locator('#view').focus();
      for (let i = 0; i < EDITS.length - 3; i++) await page.keyboard.press('Control+z');
      same_state(await settled_layer(page, index), states[0], 'all undone after a new move');
      assert.deepEqual(s.errors, []);
    } finally {
      await s.close();
    }
  });
}

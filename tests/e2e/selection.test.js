// Habits from other layer editors, at 1366 x 768: several layers selected and moved,
// nudged, hidden and deleted as one step; a selected layer dragged where others cover
// it, and reached through them with Ctrl-click; the lock message naming its layer;
// filtered zoom below 200 %; the justify button.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./helpers');

const SMALL_SCREEN = { width: 1366, height: 768 };
const GRAY = [128, 128, 128, 255];

// Topmost first: "Top" (blue) partly covering "Low" (red), a group "Pair" of two green
// squares, a locked "Layer 3", and a gray Background.
function stack_project() {
  return {
    success: true, width: 200, height: 120,
    groups: [{ id: 'pair', name: 'Pair', parent: null, visible: true, opacity: 1, blendKey: 'norm', blendMode: 'source-over' }],
    layers: [
      h.layer('top', 'Top', { left: 40, top: 30, width: 40, height: 40 }, h.solid(40, 40, [0, 0, 255, 255])),
      h.layer('low', 'Low', { left: 20, top: 20, width: 40, height: 40 }, h.solid(40, 40, [255, 0, 0, 255])),
      h.layer('g1', 'Green 1', { left: 120, top: 10, width: 10, height: 10 }, h.solid(10, 10, [0, 200, 0, 255]), { parent: 'pair' }),
      h.layer('g2', 'Green 2', { left: 150, top: 30, width: 10, height: 10 }, h.solid(10, 10, [0, 200, 0, 255]), { parent: 'pair' }),
      h.layer('l3', 'Layer 3', { left: 100, top: 80, width: 30, height: 30 }, h.solid(30, 30, [250, 200, 0, 255]), { locked: true }),
      h.layer('layer_0_1', 'Background', { left: 0, top: 0, width: 200, height: 120 }, h.solid(200, 120, GRAY)),
    ],
  };
}

async function open_stack(page) {
  await h.open_in_page(page, h.project_file('stack.layova', stack_project()));
  await page.click('#zoom-100');
  await h.wait_drawn(page);
  return page.evaluate(() => window.layovaEditor.document_rect());
}

const selected_all = (page) => page.evaluate(() => window.layovaEditor.selected_all());
const layer_of = (page, id) => page.evaluate((id) => window.layovaEditor.document().layers.find((l) => l.id === id), id);
const places = async (page, ids) => {
  const out = {};
  for (const id of ids) { const b = (await layer_of(page, id)).bounds; out[id] = [b.left, b.top]; }
  return out;
};
const row = (id) => `#layers li[data-id="${id}"]`;

async function drag(page, rect, from, to) {
  await page.mouse.move(rect.x + from[0], rect.y + from[1]);
  await page.mouse.down();
  await page.mouse.move(rect.x + to[0], rect.y + to[1], { steps: 5 });
  await page.mouse.up();
}

test('Shift-click takes a range and Ctrl-click toggles; the selection moves, nudges, hides and deletes as one undo step', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const rect = await open_stack(page);
    await page.click(row('top'));
    await page.click(row('pair'), { modifiers: ['Shift'] });
    assert.deepEqual((await selected_all(page)).sort(), ['low', 'pair', 'top'], 'Shift-click: the rows from the first to the clicked one');
    await page.click(row('low'), { modifiers: ['Control'] });
    assert.deepEqual((await selected_all(page)).sort(), ['pair', 'top'], 'Ctrl-click takes a row out');
    await page.click(row('low'), { modifiers: ['Control'] });
    assert.deepEqual((await selected_all(page)).sort(), ['low', 'pair', 'top'], 'and puts it back');
    assert.equal(await page.locator('#layers li.selected').count(), 3, 'every selected row shows it');

    const ids = ['top', 'low', 'g1', 'g2'];
    const before = await places(page, ids);
    const moved = (dx, dy) => Object.fromEntries(ids.map((id) => [id, [before[id][0] + dx, before[id][1] + dy]]));

    // Dragging one of them moves all, the group's layers too; one undo takes it back.
    await drag(page, rect, [45, 35], [55, 40]);
    assert.deepEqual(await places(page, ids), moved(10, 5), 'a drag moves the whole selection');
    assert.deepEqual((await selected_all(page)).sort(), ['low', 'pair', 'top'], 'the selection stays');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await places(page, ids), before, 'one undo step');

    // Arrow keys nudge them all; a held key is one step.
    await page.locator('#view').focus();
    for (let i = 0; i < 3; i++) await page.keyboard.down('ArrowRight');
    await page.keyboard.up('ArrowRight');
    assert.deepEqual(await places(page, ids), moved(3, 0));
    await page.keyboard.press('Shift+ArrowDown');
    assert.deepEqual(await places(page, ids), moved(3, 10));
    await page.keyboard.press('Control+z');
    assert.deepEqual(await places(page, ids), moved(3, 0));
    await page.keyboard.press('Control+z');
    assert.deepEqual(await places(page, ids), before, 'a held key\'s nudges are one step');

    // The eye of a selected row hides all of them.
    await page.click(`${row('low')} .eye`);
    const visible = async () => (await page.evaluate(() => window.layovaEditor.document())).layers.filter((l) => l.visible).map((l) => l.id);
    const groups_visible = async () => (await page.evaluate(() => window.layovaEditor.document())).groups.find((g) => g.id === 'pair').visible;
    assert.deepEqual(await visible(), ['g1', 'g2', 'l3', 'layer_0_1']);
    assert.equal(await groups_visible(), false);
    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    assert.deepEqual(await visible(), ['top', 'low', 'g1', 'g2', 'l3', 'layer_0_1']);
    assert.equal(await groups_visible(), true);

    // Delete removes them all; one undo brings them all back.
    await page.keyboard.press('Delete');
    const layer_ids = async () => (await page.evaluate(() => window.layovaEditor.document())).layers.map((l) => l.id);
    assert.deepEqual(await layer_ids(), ['l3', 'layer_0_1']);
    await page.keyboard.press('Control+z');
    assert.deepEqual(await layer_ids(), ['top', 'low', 'g1', 'g2', 'l3', 'layer_0_1']);
  } finally {
    await s.close();
  }
});

test('a selected group has position fields and moves as one, by the fields and by a drag inside its box', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const rect = await open_stack(page);
    await page.click(row('pair'));
    assert.equal(await page.isVisible('#prop-x'), true);
    assert.equal(await page.inputValue('#prop-x'), '120', 'the group\'s left edge');
    assert.equal(await page.inputValue('#prop-y'), '10');
    await page.fill('#prop-x', '100');
    await page.locator('#prop-x').dispatchEvent('change');
    assert.deepEqual(await places(page, ['g1', 'g2']), { g1: [100, 10], g2: [130, 30] });
    // A press between its members (on the Background) still drags the group.
    await drag(page, rect, [120, 25], [120, 45]);
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'pair');
    assert.deepEqual(await places(page, ['g1', 'g2']), { g1: [100, 30], g2: [130, 50] });
    assert.equal((await layer_of(page, 'layer_0_1')).bounds.top, 0, 'the Background stays');
    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await places(page, ['g1', 'g2']), { g1: [120, 10], g2: [150, 30] });
  } finally {
    await s.close();
  }
});

test('a selected layer is dragged where another covers it, and Ctrl-click reaches it through the one above', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const rect = await open_stack(page);
    // (50, 40) lies on "Top", which covers "Low" there.
    await page.click(row('low'));
    await drag(page, rect, [50, 40], [60, 50]);
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'low');
    assert.deepEqual(await places(page, ['low', 'top']), { low: [30, 30], top: [40, 30] }, 'the covered, selected layer moves');
    // A plain click there (no drag) picks the layer on top, as before.
    await page.mouse.click(rect.x + 50, rect.y + 40);
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'top');
    // Ctrl-click goes one layer deeper each time, then back to the top.
    const expect = ['low', 'layer_0_1', 'top'];
    const click_with = async (key) => {
      await page.keyboard.down(key);
      await page.mouse.click(rect.x + 50, rect.y + 40);
      await page.keyboard.up(key);
    };
    for (const id of expect) {
      await click_with('Control');
      assert.equal(await page.evaluate(() => window.layovaEditor.selected()), id);
    }
    // Alt-click reaches through as well.
    await click_with('Alt');
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'low');
  } finally {
    await s.close();
  }
});

test('the lock message names the layer that was locked', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const rect = await open_stack(page);
    await drag(page, rect, [110, 90], [130, 100]);
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'l3');
    assert.deepEqual(await places(page, ['l3']), { l3: [100, 80] });
    const text = await page.textContent('#status-message');
    assert.match(text, /“Layer 3” is locked/);
    assert.doesNotMatch(text, /Background/);
    await page.locator('#view').focus();
    await page.keyboard.press('ArrowLeft');
    assert.match(await page.textContent('#status-message'), /“Layer 3” is locked/);
  } finally {
    await s.close();
  }
});

test('below 200 % the view is filtered, from 200 % up drawn as square pixels', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    // Hard diagonal edges and one-pixel lines, where nearest-neighbour scaling steps.
    const W = 100;
    const png = h.make_png(W, W, (x, y) => ((x * 3 + y * 2) % 17 < 8 || x === y ? [0, 0, 0, 255] : [255, 255, 255, 255]));
    await h.open_in_page(page, h.project_file('edges.layova', {
      success: true, width: W, height: W, layers: [h.layer('edges', 'Edges', { left: 0, top: 0, width: W, height: W }, h.data_uri(png))],
    }));
    await page.selectOption('#backdrop', 'white');
    await page.evaluate(() => window.layovaEditor.show_selection(false));
    for (const [zoom, filtered] of [[1.13, true], [1.5, true], [2, false], [3, false]]) {
      await page.evaluate((z) => window.layovaEditor.set_zoom(z), zoom);
      await h.wait_drawn(page);
      // The view's pixels against the fixture scaled in the page both ways.
      const d = await page.evaluate(async ({ src, zoom, W }) => {
        const view = document.getElementById('view');
        const r = window.layovaEditor.document_rect();
        const vr = view.getBoundingClientRect();
        const x0 = Math.round(r.x - vr.left);
        const y0 = Math.round(r.y - vr.top);
        const n = Math.floor(W * zoom) - 2;
        const shown = view.getContext('2d').getImageData(x0 + 1, y0 + 1, n, n).data;
        const img = new Image();
        img.src = src;
        await img.decode();
        const ref = (smooth) => {
          const c = document.createElement('canvas');
          c.width = c.height = n + 2;
          const x = c.getContext('2d');
          x.imageSmoothingEnabled = smooth;
          x.imageSmoothingQuality = 'high';
          x.drawImage(img, 0, 0, W * zoom, W * zoom);
          return x.getImageData(1, 1, n, n).data;
        };
        const diff = (a) => { let s = 0; for (let i = 0; i < a.length; i += 4) s += Math.abs(a[i] - shown[i]); return s / (a.length / 4); };
        let grey = 0;
        for (let i = 0; i < shown.length; i += 4) if (shown[i] > 20 && shown[i] < 235) grey++;
        return { filtered: diff(ref(true)), nearest: diff(ref(false)), grey: grey / (shown.length / 4) };
      }, { src: h.data_uri(png), zoom, W });
      if (filtered) {
        assert.ok(d.filtered < 8 && d.filtered < d.nearest / 4, `at ${zoom * 100} % the view matches the filtered scaling (${JSON.stringify(d)})`);
        assert.ok(d.grey > 0.05, `at ${zoom * 100} % edges are smoothed (${JSON.stringify(d)})`);
      } else {
        assert.ok(d.nearest < 1, `at ${zoom * 100} % the view shows square pixels (${JSON.stringify(d)})`);
      }
    }
  } finally {
    await s.close();
  }
});

test('a justified paragraph shows justify pressed, and each alignment button sets its alignment', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const text = (align) => ({
      text: 'Some words to set', font: 'Arial', size: 16, color: { r: 0, g: 0, b: 0 }, bgColor: null, bold: false, italic: false,
      paragraphs: [{ length: 18, align }],
    });
    await h.open_in_page(page, h.project_file('para.layova', {
      success: true, width: 200, height: 120,
      layers: [
        h.layer('j', 'Justified', { left: 10, top: 10, width: 150, height: 40 }, h.solid(150, 40, [0, 0, 0, 0]), { type: 'text', text: text('justify-left') }),
        h.layer('c', 'Centred', { left: 10, top: 60, width: 150, height: 40 }, h.solid(150, 40, [0, 0, 0, 0]), { type: 'text', text: text('center') }),
      ],
    }));
    const pressed = () => page.evaluate(() => [...document.querySelectorAll('.align[aria-pressed="true"]')].map((b) => b.dataset.align));
    await page.click(row('j'));
    assert.deepEqual(await pressed(), ['justify']);
    await page.click(row('c'));
    assert.deepEqual(await pressed(), ['center']);
    for (const align of ['left', 'right', 'justify', 'center']) {
      await page.click(`.align[data-align="${align}"]`);
      assert.deepEqual(await pressed(), [align]);
    }
    assert.equal((await layer_of(page, 'c')).text.align, 'center');
    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    assert.equal((await layer_of(page, 'c')).text.align, 'justify-left');
    assert.deepEqual(await pressed(), ['justify']);
  } finally {
    await s.close();
  }
});

test('copy, paste, cut and duplicate, each one undo step; a paste into the next document opened; the context menu', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const rect = await open_stack(page);
    const layer_ids = async () => (await page.evaluate(() => window.layovaEditor.document())).layers.map((l) => l.id);
    const all = ['top', 'low', 'g1', 'g2', 'l3', 'layer_0_1'];

    await page.click(row('top'));
    await page.keyboard.press('Control+c');
    await page.keyboard.press('Control+v');
    assert.deepEqual(await layer_ids(), ['top_copy', ...all], 'the copy lands above the selected layer');
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'top_copy');
    assert.equal((await layer_of(page, 'top_copy')).name, 'Top');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await layer_ids(), all);

    // Duplicate a group: its layers come along, under a copy of the group.
    await page.click(row('pair'));
    await page.keyboard.press('Control+j');
    assert.deepEqual(await layer_ids(), ['top', 'low', 'g1_copy', 'g2_copy', 'g1', 'g2', 'l3', 'layer_0_1']);
    const groups = (await page.evaluate(() => window.layovaEditor.document())).groups;
    assert.equal(groups.find((g) => g.id === 'pair_copy').name, 'Pair copy');
    assert.equal((await layer_of(page, 'g1_copy')).parent, 'pair_copy');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await layer_ids(), all);

    // Cut, then paste: the layer is back, under a new id.
    await page.click(row('low'));
    await page.keyboard.press('Control+x');
    assert.deepEqual(await layer_ids(), ['top', 'g1', 'g2', 'l3', 'layer_0_1']);
    await page.click(row('top'));
    await page.keyboard.press('Control+v');
    assert.deepEqual(await layer_ids(), ['low_copy', 'top', 'g1', 'g2', 'l3', 'layer_0_1']);
    await page.keyboard.press('Control+z');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await layer_ids(), all, 'undo takes back the paste, then the cut');

    // The context menu of a row lists the actions with their shortcuts.
    await page.click(row('l3'), { button: 'right' });
    await page.waitForSelector('#context-menu', { state: 'visible' });
    const menu = await page.textContent('#context-menu');
    for (const bit of ['Copy', 'Ctrl+C', 'Cut', 'Ctrl+X', 'Paste', 'Ctrl+V', 'Duplicate', 'Ctrl+J', 'Delete']) assert.ok(menu.includes(bit), `the menu lists ${bit}`);
    await page.click('#context-menu [data-action="duplicate"]');
    assert.equal(await page.isHidden('#context-menu'), true);
    assert.deepEqual(await layer_ids(), ['top', 'low', 'g1', 'g2', 'l3_copy', 'l3', 'layer_0_1']);
    // On the canvas it acts on the layer under the pointer.
    await page.mouse.click(rect.x + 70, rect.y + 60, { button: 'right' });
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'top');
    await page.click('#context-menu [data-action="delete"]');
    assert.deepEqual(await layer_ids(), ['low', 'g1', 'g2', 'l3_copy', 'l3', 'layer_0_1']);
    await page.keyboard.press('Escape');

    // A copied layer pastes into the document opened next, pixels and all.
    await page.click(row('low'));
    await page.keyboard.press('Control+c');
    page.once('dialog', (d) => d.accept());
    await h.open_in_page(page, h.project_file('other.layova', {
      success: true, width: 100, height: 80,
      layers: [h.layer('bg', 'Background', { left: 0, top: 0, width: 100, height: 80 }, h.solid(100, 80, [255, 255, 255, 255]))],
    }));
    await page.click(row('bg'));
    await page.keyboard.press('Control+v');
    assert.deepEqual(await layer_ids(), ['low_copy', 'bg']);
    await h.wait_drawn(page);
    assert.deepEqual(await page.evaluate(() => window.layovaEditor.pixel(30, 30)), [255, 0, 0, 255], 'the pasted layer is drawn');
  } finally {
    await s.close();
  }
});

test('the search field keeps the rows whose name or text matches, inside their groups', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const doc = stack_project();
    doc.layers.unshift(h.layer('t', 'Caption', { left: 0, top: 0, width: 50, height: 20 }, h.solid(50, 20, [0, 0, 0, 0]), {
      type: 'text', text: { text: 'Summer sale today', font: 'Arial', size: 12, color: { r: 0, g: 0, b: 0 }, bgColor: null, bold: false, italic: false },
    }));
    await h.open_in_page(page, h.project_file('search.layova', doc));
    const shown = () => page.evaluate(() => [...document.querySelectorAll('#layers li[data-id]')].map((li) => li.dataset.id));
    const cases = [
      ['green 2', ['pair', 'g2'], 'by name, with its group'],
      ['SALE', ['t'], 'by the words of a type layer, ignoring case'],
      ['pair', ['pair', 'g1', 'g2'], 'a group by its name, with its rows'],
      ['nothing like it', [], 'no match'],
      ['', ['t', 'top', 'low', 'pair', 'l3', 'layer_0_1'], 'an empty search shows the panel as before, the group closed'],
    ];
    for (const [query, ids, what] of cases) {
      await page.fill('#layer-search', query);
      assert.deepEqual(await shown(), ids, what);
    }
    // A match can be selected and edited as any row.
    await page.fill('#layer-search', 'green 1');
    await page.click(row('g1'));
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), 'g1');
  } finally {
    await s.close();
  }
});

test('align to the selection and to the canvas, a group as one, and distribute; each one undo step', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    await open_stack(page);
    await page.click(row('top'));
    await page.click(row('low'), { modifiers: ['Control'] });
    await page.click(row('pair'), { modifiers: ['Control'] });
    const align = async (edge, to) => {
      await page.selectOption('#align-to', to);
      await page.click(`.align-row [data-edge="${edge}"]`);
    };
    const ids = ['top', 'low', 'g1', 'g2'];
    const before = await places(page, ids);
    // Selection box: left 20, right 160, top 10, bottom 70. The group keeps its shape.
    await align('left', 'selection');
    assert.deepEqual(await places(page, ids), { top: [20, 30], low: [20, 20], g1: [20, 10], g2: [50, 30] });
    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    assert.deepEqual(await places(page, ids), before, 'one undo step');
    await align('bottom', 'canvas');
    assert.deepEqual(await places(page, ids), { top: [40, 80], low: [20, 80], g1: [120, 90], g2: [150, 110] });
    await page.keyboard.press('Control+z');
    await align('vcentre', 'selection');
    assert.deepEqual(await places(page, ids), { top: [40, 20], low: [20, 20], g1: [120, 25], g2: [150, 45] });
    await page.keyboard.press('Control+z');
    // Distribute: low (20-60), top (40-80), pair (120-160): 140 wide, 120 used, gaps of 10.
    await align('distribute-h', 'selection');
    assert.deepEqual(await places(page, ids), { top: [70, 30], low: [20, 20], g1: [120, 10], g2: [150, 30] });
    await page.keyboard.press('Control+z');
    // One layer alone aligns to the canvas.
    await page.click(row('top'));
    await align('hcentre', 'selection');
    assert.deepEqual((await places(page, ['top'])).top, [80, 30]);
    // A locked layer in the selection keeps it in place and says so.
    await page.click(row('l3'), { modifiers: ['Control'] });
    await align('left', 'canvas');
    assert.deepEqual(await places(page, ['top', 'l3']), { top: [80, 30], l3: [100, 80] });
    assert.match(await page.textContent('#status-message'), /“Layer 3” is locked/);
  } finally {
    await s.close();
  }
});

test('at 1366 x 768 the layers list shows ten rows and the text box six lines, the page not scrolling', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const doc = stack_project();
    for (let i = 0; i < 10; i++) doc.layers.unshift(h.layer(`x${i}`, `Extra ${i}`, { left: i * 5, top: 0, width: 10, height: 10 }, h.solid(10, 10, [i * 20, 0, 0, 255])));
    doc.layers.unshift(h.layer('t', 'Caption', { left: 0, top: 0, width: 50, height: 20 }, h.solid(50, 20, [0, 0, 0, 0]), {
      type: 'text', text: { text: 'One\nTwo\nThree\nFour\nFive\nSix', font: 'Arial', size: 12, color: { r: 0, g: 0, b: 0 }, bgColor: null, bold: false, italic: false },
    }));
    await h.open_in_page(page, h.project_file('room.layova', doc));
    await page.click(row('t'));
    const room = await page.evaluate(() => {
      const list = document.getElementById('layers').getBoundingClientRect();
      const rows = [...document.querySelectorAll('#layers li[data-id]')].filter((li) => {
        const r = li.getBoundingClientRect();
        return r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5 && r.bottom <= window.innerHeight;
      }).length;
      const ta = document.getElementById('prop-text');
      const r = ta.getBoundingClientRect();
      const line = parseFloat(getComputedStyle(ta).lineHeight) || parseFloat(getComputedStyle(ta).fontSize) * 1.2;
      return {
        rows, lines: ta.clientHeight / line, text_on_screen: r.top >= 0 && r.bottom <= window.innerHeight,
        page_scrolls: document.scrollingElement.scrollHeight > window.innerHeight + 1,
        stage: document.getElementById('stage').getBoundingClientRect().width,
      };
    });
    assert.ok(room.rows >= 10, `${room.rows} rows show whole`);
    assert.ok(room.lines >= 6, `the text box shows ${room.lines.toFixed(1)} lines`);
    assert.equal(room.text_on_screen, true, 'the text box is on screen without scrolling');
    assert.equal(room.page_scrolls, false);
    assert.ok(room.stage >= 700, `the canvas keeps ${room.stage} px of width`);
  } finally {
    await s.close();
  }
});

test('the font box is sorted by family, symbol and math faces apart, and marks the fonts the note names as missing', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    await h.open_in_page(page, h.project_file('fonts.layova', {
      success: true, width: 200, height: 120,
      layers: [h.layer('t', 'Caption', { left: 0, top: 0, width: 50, height: 20 }, h.solid(50, 20, [0, 0, 0, 0]), {
        type: 'text',
        text: { text: 'Hi', font: 'NoSuchFace-Bold', size: 12, color: { r: 0, g: 0, b: 0 }, bgColor: null, bold: false, italic: false, missingFonts: ['NoSuchFace-Bold'] },
      })],
    }));
    await page.click(row('t'));
    // Two faces of the server's list put in unsorted, one of them a math face.
    await page.evaluate(() => {
      const box = document.getElementById('prop-font');
      const g = document.createElement('optgroup');
      g.label = 'Drawn by the server';
      for (const n of ['Zed Sans', 'cmex10', 'Alpha Serif']) { const o = document.createElement('option'); o.value = n; o.textContent = n; g.appendChild(o); }
      box.appendChild(g);
    });
    await page.waitForFunction(() => !!document.querySelector('#prop-font optgroup[data-symbols]'));
    const groups = await page.evaluate(() => [...document.querySelectorAll('#prop-font optgroup')].map((g) => [g.label, [...g.children].map((o) => o.textContent)]));
    const [last_label, symbols] = groups[groups.length - 1];
    assert.equal(last_label, 'Symbol and math faces');
    assert.ok(symbols.includes('cmex10'), 'the math face is apart');
    for (const [label, names] of groups.slice(0, -1)) {
      assert.ok(!names.some((n) => /^cm(ex|sy|mi)\d+$/.test(n)), `no math face among ${label}`);
    }
    const server = groups.filter(([label]) => label === 'Drawn by the server').map(([, names]) => names);
    assert.ok(server.some((names) => names.includes('Alpha Serif') && names.indexOf('Alpha Serif') < names.indexOf('Zed Sans')), 'text faces stay, sorted');
    for (const [label, names] of groups) {
      if (label === 'Symbol and math faces') continue;
      assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base', numeric: true })), `${label} is sorted`);
    }
    // The box shows the layer's font marked missing, as the note names it.
    assert.equal(await page.inputValue('#prop-font'), 'NoSuchFace-Bold');
    assert.equal(await page.evaluate(() => document.getElementById('prop-font').selectedOptions[0].textContent), 'NoSuchFace-Bold (missing)');
    assert.match(await page.textContent('#text-state'), /NoSuchFace-Bold/);
  } finally {
    await s.close();
  }
});

test('on the canvas, Shift-click adds a layer to the selection and Shift+drag selects the layers a rectangle touches', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const rect = await open_stack(page);
    await page.mouse.click(rect.x + 25, rect.y + 25);
    const shift = async (fn) => { await page.keyboard.down('Shift'); await fn(); await page.keyboard.up('Shift'); };
    await shift(() => page.mouse.click(rect.x + 125, rect.y + 15));
    assert.deepEqual((await selected_all(page)).sort(), ['g1', 'low']);
    await shift(() => page.mouse.click(rect.x + 25, rect.y + 25));
    assert.deepEqual(await selected_all(page), ['g1'], 'a second Shift-click takes it out');
    // A rectangle from (75, 5) to (155, 50), from a point on the Background (locked: left out).
    await page.keyboard.press('Escape');
    assert.deepEqual(await selected_all(page), []);
    await shift(async () => {
      await page.mouse.move(rect.x + 75, rect.y + 5);
      await page.mouse.down();
      await page.mouse.move(rect.x + 70, rect.y + 40, { steps: 3 });
      await page.mouse.move(rect.x + 155, rect.y + 50, { steps: 3 });
      await page.mouse.up();
    });
    assert.deepEqual((await selected_all(page)).sort(), ['g1', 'g2', 'top']);
    // They move as one.
    await page.locator('#view').focus();
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await places(page, ['top', 'g1', 'g2', 'low']), { top: [40, 29], g1: [120, 9], g2: [150, 29], low: [20, 20] });
  } finally {
    await s.close();
  }
});

test('the selection is grouped with Ctrl+G and reordered by dragging one of its rows, each one undo step', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    await open_stack(page);
    const order = async () => (await page.evaluate(() => window.layovaEditor.document())).layers.map((l) => [l.id, l.parent]);
    const start = await order();
    await page.click(row('top'));
    await page.click(row('l3'), { modifiers: ['Control'] });
    // Drag "Top" (with "Layer 3") below the Background's top half: both land above it, in order.
    await page.locator(row('top')).dragTo(page.locator(row('layer_0_1')), { targetPosition: { x: 20, y: 2 } });
    assert.deepEqual((await order()).map(([id]) => id), ['low', 'g1', 'g2', 'top', 'l3', 'layer_0_1']);
    await page.locator('#view').focus();
    await page.keyboard.press('Control+z');
    assert.deepEqual(await order(), start, 'one undo step');

    await page.keyboard.press('Control+g');
    const groups = (await page.evaluate(() => window.layovaEditor.document())).groups;
    const g = groups.find((x) => !['pair'].includes(x.id));
    assert.ok(g, 'a new group');
    assert.equal(await page.evaluate(() => window.layovaEditor.selected()), g.id);
    assert.deepEqual(await order(), [['top', g.id], ['l3', g.id], ['low', null], ['g1', 'pair'], ['g2', 'pair'], ['layer_0_1', null]]);
    await page.keyboard.press('Control+z');
    assert.deepEqual(await order(), start);
    assert.equal((await page.evaluate(() => window.layovaEditor.document())).groups.length, 1);
  } finally {
    await s.close();
  }
});

test('the bar between the properties and the layers gives one panel\'s room to the other, kept for the next visit', async () => {
  const s = await h.session();  // a tall window: the panels stand one above the other
  try {
    const { page } = s;
    await open_stack(page);
    const heights = () => page.evaluate(() => [document.getElementById('properties-panel'), document.querySelector('.layers-panel')]
      .map((el) => Math.round(el.getBoundingClientRect().height)));
    const [p0, l0] = await heights();
    const bar = await page.locator('#panel-split').boundingBox();
    await page.mouse.move(bar.x + bar.width / 2, bar.y + 3);
    await page.mouse.down();
    await page.mouse.move(bar.x + bar.width / 2, bar.y - 150, { steps: 5 });
    await page.mouse.up();
    const [p1, l1] = await heights();
    assert.ok(Math.abs(p1 - (p0 - 153)) <= 4 && Math.abs(l1 - (l0 + 153)) <= 4, `the layers took 150 px: ${[p0, l0]} -> ${[p1, l1]}`);
    await page.reload();
    assert.deepEqual(await heights(), [p1, l1], 'kept after a reload');
    await page.dblclick('#panel-split');
    assert.deepEqual(await heights(), [p0, l0], 'a double-click puts it back');
  } finally {
    await s.close();
  }
});

test('a moved layer snaps to the document\'s guide, which is shown; Shift moves it freely', async () => {
  const s = await h.session(SMALL_SCREEN);
  try {
    const { page } = s;
    const project = {
      success: true, width: 200, height: 120,
      guides: [{ direction: 'vertical', position: 50 }, { direction: 'horizontal', position: 90 }],
      layers: [
        h.layer('box', 'Box', { left: 10, top: 10, width: 40, height: 40 }, h.solid(40, 40, [255, 0, 0, 255])),
        h.layer('layer_0_1', 'Background', { left: 0, top: 0, width: 200, height: 120 }, h.solid(200, 120, GRAY)),
      ],
    };
    const rect = await open_stack_of(page, project);
    assert.deepEqual((await page.evaluate(() => window.layovaEditor.document())).guides, project.guides, 'the guides are kept');
    // The guide is drawn over the document where nothing else would be.
    assert.notDeepEqual(await h.pixel_on_screen(page, 50, 100), [128, 128, 128], 'the vertical guide shows');
    assert.deepEqual(await h.pixel_on_screen(page, 70, 100), [128, 128, 128]);

    // Dragged 37 to the right: its left edge would stop 3 short of the guide, and snaps onto it.
    await drag(page, rect, [30, 30], [67, 30]);
    assert.deepEqual(await places(page, ['box']), { box: [50, 10] }, 'snapped to the guide');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await places(page, ['box']), { box: [10, 10] });
    // With Shift held once the drag has begun (Shift at the press draws a marquee), no snap.
    await page.mouse.move(rect.x + 30, rect.y + 30);
    await page.mouse.down();
    await page.keyboard.down('Shift');
    await page.mouse.move(rect.x + 67, rect.y + 30, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.up('Shift');
    assert.deepEqual(await places(page, ['box']), { box: [47, 10] }, 'Shift moves freely');
    await page.keyboard.press('Control+z');
    // Down towards the horizontal guide: the bottom edge (at 48 + 40) snaps onto it at 90.
    await drag(page, rect, [30, 30], [30, 68]);
    assert.deepEqual(await places(page, ['box']), { box: [10, 50] }, 'the bottom edge snapped to the horizontal guide');

    // A new guide dragged out of the left ruler lands where the button is let go.
    const view = await page.evaluate(() => { const r = document.getElementById('view').getBoundingClientRect(); return { x: r.left, y: r.top }; });
    await page.mouse.move(view.x + 8, rect.y + 100);
    await page.mouse.down();
    await page.mouse.move(rect.x + 150, rect.y + 100, { steps: 5 });
    await page.mouse.up();
    const guides = (await page.evaluate(() => window.layovaEditor.document())).guides;
    assert.deepEqual(guides[guides.length - 1], { direction: 'vertical', position: 150 }, 'a guide from the ruler');
    assert.deepEqual(await places(page, ['box']), { box: [10, 50] }, 'the press on the ruler moved nothing');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
  }
});

async function open_stack_of(page, project) {
  await h.open_in_page(page, h.project_file('guides.layova', project));
  await page.click('#zoom-100');
  await h.wait_drawn(page);
  return page.evaluate(() => window.layovaEditor.document_rect());
}

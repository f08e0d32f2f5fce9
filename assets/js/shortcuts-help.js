// The keyboard shortcuts help panel: one table of what each key does, shown in a
// dialog that "?" or F1 (or the help button) opens and Escape closes.

export const SHORTCUTS = [
  ['File', [
    ['Ctrl+O', 'Open a document or project'],
    ['Ctrl+S', 'Save the project'],
  ]],
  ['Edit', [
    ['Ctrl+Z', 'Undo'],
    ['Ctrl+Shift+Z, Ctrl+Y', 'Redo'],
    ['Delete', 'Delete the selected layers'],
    ['Arrow keys', 'Move the selected layers by 1 pixel (Shift: 10)'],
    ['Ctrl+C / Ctrl+X / Ctrl+V', 'Copy, cut, paste layers'],
    ['Ctrl+J', 'Duplicate the selected layers'],
    ['Ctrl+G', 'Put the selected layers in a new group'],
    ['Shift-click a row', 'Select the rows from the last one clicked'],
    ['Ctrl-click a row', 'Add the row to the selection, or take it out'],
    ['Shift-click on the canvas', 'Add the layer there to the selection'],
    ['Shift+drag on empty canvas', 'Select the layers the rectangle touches'],
    ['Ctrl-click or Alt-click on the canvas', 'Select the layer under the one selected there'],
    ['Drag inside the selection', 'Move the selection, even under other layers'],
    ['Right click', 'The actions on the selection'],
    ['Shift while resizing', 'Keep the aspect ratio'],
    ['Shift while rotating', 'Turn in steps of 15°'],
    ['Double-click a layer row', 'Rename the layer'],
    ['Double-click a text layer', 'Edit its text'],
    ['Escape', 'Deselect, or leave a field'],
  ]],
  ['View', [
    ['Ctrl+0', 'Fit the document in the window'],
    ['Ctrl+1', 'Actual pixels'],
    ['Ctrl+= / Ctrl+−', 'Zoom in / out'],
    ['Mouse wheel', 'Zoom at the pointer'],
    ['Space+drag, middle drag', 'Pan the view'],
    ['? or F1', 'Show or hide this list'],
  ]],
];

function build_dialog() {
  const dialog = document.createElement('dialog');
  dialog.id = 'shortcuts-help';
  dialog.className = 'shortcuts-help';
  dialog.setAttribute('aria-label', 'Keyboard shortcuts');
  const head = document.createElement('div');
  head.className = 'shortcuts-head';
  const h = document.createElement('h2');
  h.textContent = 'Keyboard shortcuts';
  const close = document.createElement('button');
  close.className = 'icon';
  close.setAttribute('aria-label', 'Close');
  close.textContent = '×';
  close.addEventListener('click', () => dialog.close());
  head.append(h, close);
  dialog.appendChild(head);
  for (const [group, rows] of SHORTCUTS) {
    const h3 = document.createElement('h3');
    h3.textContent = group;
    const table = document.createElement('table');
    for (const [keys, what] of rows) {
      const tr = table.insertRow();
      const k = tr.insertCell();
      for (const [i, key] of keys.split(', ').entries()) {
        if (i) k.append(' or ');
        const kbd = document.createElement('kbd');
        kbd.textContent = key;
        k.appendChild(kbd);
      }
      tr.insertCell().textContent = what;
    }
    dialog.append(h3, table);
  }
  dialog.addEventListener('click', (e) => { if (e.target === dialog) dialog.close(); });
  document.body.appendChild(dialog);
  return dialog;
}

let dialog = null;

export function toggle_shortcuts_help(force) {
  if (!dialog) dialog = build_dialog();
  const show = force === undefined ? !dialog.open : force;
  if (show && !dialog.open) dialog.showModal();
  else if (!show && dialog.open) dialog.close();
}

function in_field(target) {
  const tag = target && target.tagName;
  return tag === 'TEXTAREA' || tag === 'SELECT' || (tag === 'INPUT' && !['checkbox', 'range', 'button', 'color'].includes(target.type)) ||
    !!(target && target.isContentEditable);
}

// Wires the keys and, when given, a button that opens the panel.
export function install_shortcuts_help(button) {
  if (button) button.addEventListener('click', () => toggle_shortcuts_help(true));
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey || in_field(e.target)) return;
    if (e.key === '?' || e.key === 'F1') {
      e.preventDefault();
      toggle_shortcuts_help();
    }
  });
}

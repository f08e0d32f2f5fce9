// The menu a right click opens on a layer row or on the canvas: the common actions on
// the selection, each with its shortcut. It closes on a choice, a click elsewhere,
// Escape, or a scroll.

// items: [{ label, shortcut, run(), disabled }] or 'separator'.
export function show_context_menu(x, y, items) {
  close_context_menu();
  const menu = document.createElement('div');
  menu.id = 'context-menu';
  menu.className = 'context-menu';
  menu.setAttribute('role', 'menu');
  for (const it of items) {
    if (it === 'separator') {
      const hr = document.createElement('div');
      hr.className = 'separator';
      menu.appendChild(hr);
      continue;
    }
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.disabled = !!it.disabled;
    b.dataset.action = it.action || '';
    const label = document.createElement('span');
    label.textContent = it.label;
    const key = document.createElement('kbd');
    key.textContent = it.shortcut || '';
    b.append(label, key);
    b.addEventListener('click', () => { close_context_menu(); it.run(); });
    menu.appendChild(b);
  }
  document.body.appendChild(menu);
  // Kept inside the window.
  const r = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(0, Math.min(x, window.innerWidth - r.width - 4))}px`;
  menu.style.top = `${Math.max(0, Math.min(y, window.innerHeight - r.height - 4))}px`;
  const first = menu.querySelector('button:not([disabled])');
  if (first) first.focus();
}

export function close_context_menu() {
  const m = document.getElementById('context-menu');
  if (m) m.remove();
}

document.addEventListener('mousedown', (e) => {
  const m = document.getElementById('context-menu');
  if (m && !m.contains(e.target)) close_context_menu();
}, true);
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && document.getElementById('context-menu')) {
    e.stopPropagation();
    close_context_menu();
  }
}, true);
window.addEventListener('blur', close_context_menu);

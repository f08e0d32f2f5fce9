// The bar between the properties and the layers: dragged up or down it gives one
// panel's room to the other; a double-click puts it back. The share is kept for the
// next visit. (On a short, wide screen the panels stand side by side and the bar hides.)

const KEY = 'layova.propertiesHeight';
const MIN = 80;  // pixels either panel keeps

export function install_panel_split(bar, top) {
  const apply = (px) => {
    if (px == null) { top.style.flexBasis = ''; return; }
    const room = top.parentElement.getBoundingClientRect().height - bar.offsetHeight;
    const h = Math.max(MIN, Math.min(room - MIN, px));
    top.style.flexBasis = `${Math.round(h)}px`;
  };
  const saved = Number(localStorage.getItem(KEY));
  if (saved > 0) apply(saved);
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const y0 = e.clientY;
    const h0 = top.getBoundingClientRect().height;
    const move = (m) => apply(h0 + m.clientY - y0);
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      localStorage.setItem(KEY, String(top.getBoundingClientRect().height));
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  });
  bar.addEventListener('dblclick', () => { localStorage.removeItem(KEY); apply(null); });
}

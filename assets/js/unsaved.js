// Unsaved edits: the page's title marks them, and opening another file or quitting
// asks first, as desktop editors do.

const base_title = document.title;

// Shows the document's name in the title, with a leading "•" while it has unsaved edits.
export function show_unsaved(name, modified) {
  document.title = name ? `${modified ? '• ' : ''}${name} — ${base_title}` : base_title;
  document.body.classList.toggle('has-unsaved', !!modified);
}

// Asks whether unsaved edits of `name` may be lost to `action` (for instance
// "open poster.psd"); true when there are none or the user agrees.
export function may_discard(name, modified, action) {
  if (!modified) return true;
  return window.confirm(`“${name}” has unsaved edits. Discard them and ${action}?`);
}

/* The body of a page function that answers the texts of the log screen that
   do not fit their box: toolbar controls (the shown option, the placeholder),
   table headers, form labels and buttons. Read as text by the browser test and
   sent as one line through the window's test hook, so: no line comments. */
const ctx = document.createElement('canvas').getContext('2d');
const out = [];
const inner = (el) => {
  const cs = getComputedStyle(el);
  return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
};
for (const el of document.querySelectorAll('.log-toolbar select, .log-toolbar input[type="search"], .entry select')) {
  ctx.font = getComputedStyle(el).font;
  const text = el.tagName === 'SELECT' ? (el.options[el.selectedIndex]?.text ?? '') : el.placeholder;
  if (ctx.measureText(text).width > inner(el) + 0.5) out.push(text);
}
for (const el of document.querySelectorAll('.log table.qsos th, .log-toolbar button, .entry .label, .entry button'))
  if (el.scrollWidth > el.clientWidth + 1) out.push(el.textContent.trim());
return out;

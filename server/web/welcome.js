// The welcome page: the Copy buttons put an instrument's VISA resource string
// on the clipboard.
'use strict';

function copyText(text, button) {
  const done = () => {
    button.textContent = 'Copied';
    setTimeout(() => { button.textContent = 'Copy'; }, 1500);
  };
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).then(done, () => { button.textContent = 'Select and copy'; });
    return;
  }
  // Plain http on another host is no secure context: select the text instead.
  const code = button.closest('tr').querySelector('code.resource');
  const range = document.createRange();
  range.selectNodeContents(code);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  button.textContent = 'Selected: press Ctrl+C';
}

document.addEventListener('DOMContentLoaded', () => {
  for (const button of document.querySelectorAll('button.copy')) {
    button.addEventListener('click', () => copyText(button.dataset.copy, button));
  }
});

// The page hit-test script under a real JavaScript engine, with a small fake page: what it reports
// at install, for points over content, over the bare background and outside, and for repeats; the
// blur of the focused element; and nothing at all without the native reporter.
'use strict';
const assert = require('assert');
const fs = require('fs');
const vm = require('vm');

const script = fs.readFileSync(process.argv[2], 'utf8');

function page(withReporter) {
  const body = { name: 'body' };
  const root = { name: 'html' };
  const button = { name: 'button', blurred: 0, blur() { this.blurred += 1; } };
  const layout = (x, y) => (x < 0 || y < 0 || x > 1000 ? null : x < 100 ? button : body);
  const reports = [];
  const window = {};
  if (withReporter) window.__halyard_hittest = (over) => reports.push(over);
  const document = { body, documentElement: root, activeElement: button, elementFromPoint: layout };
  const context = vm.createContext({ window, document });
  vm.runInContext(script, context);
  return { window, document, reports, button, root };
}

const cases = [];
function test(name, body) { cases.push([name, body]); }

test('reports false once at install', () => {
  const p = page(true);
  assert.deepStrictEqual(p.reports, [false]);
});

test('a point over content is true, over the background or outside false, repeats say nothing', () => {
  const p = page(true);
  p.window.__halyard_cursor(10, 10);   // the button
  p.window.__halyard_cursor(10, 10);   // the same point again
  p.window.__halyard_cursor(500, 10);  // the body
  p.window.__halyard_cursor(10, 10);
  p.window.__halyard_cursor(5000, 10); // outside the document
  p.window.__halyard_cursor(-1, 10);   // not over this browser
  assert.deepStrictEqual(p.reports, [false, true, false, true, false]);
});

test('a negative x is false whatever lies there', () => {
  const p = page(true);
  p.document.elementFromPoint = () => p.button;
  p.window.__halyard_cursor(-1, 5);
  assert.deepStrictEqual(p.reports, [false]);
  p.window.__halyard_cursor(0, 5);
  assert.deepStrictEqual(p.reports, [false, true]);
});

test('the root element counts as background', () => {
  const p = page(true);
  p.document.elementFromPoint = () => p.root;
  p.window.__halyard_cursor(3, 3);
  assert.deepStrictEqual(p.reports, [false]);
});

test('blur drops the focused element and tolerates none', () => {
  const p = page(true);
  p.window.__halyard_blur();
  assert.strictEqual(p.button.blurred, 1);
  p.document.activeElement = null;
  p.window.__halyard_blur();
  p.document.activeElement = {};
  p.window.__halyard_blur();
});

test('without the native reporter nothing is defined', () => {
  const p = page(false);
  assert.strictEqual(p.window.__halyard_cursor, undefined);
  assert.strictEqual(p.window.__halyard_blur, undefined);
});

let failed = 0;
for (const [name, body] of cases) {
  try {
    body();
  } catch (error) {
    failed += 1;
    console.error(`FAILED ${name}: ${error.message}`);
  }
}
console.log(`${cases.length - failed} of ${cases.length} passed`);
process.exit(failed === 0 ? 0 : 1);

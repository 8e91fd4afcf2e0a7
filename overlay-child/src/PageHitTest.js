// Decides whether the cursor is over the page's own content and tells the overlay when that
// changes; also drops the page's keyboard focus when the game takes the keyboard.
(function () {
  if (typeof window.__halyard_hittest !== 'function') return;
  var lastOver = false;
  var lastX = -1;
  var lastY = -1;
  // Where nothing of the page is drawn a point resolves to the body or the root element: the game's.
  function isContent(element) {
    return !!element && element !== document.body && element !== document.documentElement;
  }
  function report() {
    var over = lastX >= 0 && isContent(document.elementFromPoint(lastX, lastY));
    if (over === lastOver) return;
    lastOver = over;
    window.__halyard_hittest(over);
  }
  window.__halyard_cursor = function (x, y) {
    lastX = x;
    lastY = y;
    report();
  };
  // A browser losing keyboard focus does not blur its focused element by itself.
  window.__halyard_blur = function () {
    var active = document.activeElement;
    if (active && typeof active.blur === 'function') active.blur();
  };
  window.__halyard_hittest(false);
})();
